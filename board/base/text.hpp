// Text the board prints in its messages and traces.
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace board {

enum class HexCase { Lower, Upper };

// "0x" and `digits` hex digits of v.
inline std::string hex(uint32_t v, int digits, HexCase letters = HexCase::Upper) {
    char buf[16];
    std::snprintf(buf, sizeof buf, letters == HexCase::Upper ? "0x%0*X" : "0x%0*x", digits, v);
    return buf;
}

// An address or word as error messages give it: "0x0000abcd".
inline std::string hexWord(uint32_t v) {
    return hex(v, 8, HexCase::Lower);
}

// A register value as reports and traces give it: "0x0000ABCD", "0xAB".
inline std::string hex32(uint32_t v) {
    return hex(v, 8);
}
inline std::string hex8(uint32_t v) {
    return hex(v & 0xFFu, 2);
}

// "16 MHz", "32.768 kHz", "12.5 MHz": whole units stay short.
inline std::string formatHz(double hz) {
    char buf[32];
    const char* unit = hz >= 1e6 ? "MHz" : hz >= 1e3 ? "kHz" : "Hz";
    double scaled = hz >= 1e6 ? hz / 1e6 : hz >= 1e3 ? hz / 1e3 : hz;
    std::snprintf(buf, sizeof buf, "%.3f", scaled);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + " " + unit;
}

// Simulated time in milliseconds, the number right-aligned in `width` columns:
// "0.000125 ms", or "   0.000125 ms" with width 11 for columns of traces.
inline std::string formatMs(Picos t, int width = 0) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%*.6f ms", width, static_cast<double>(t) / 1e9);
    return buf;
}

} // namespace board
