// Text the board prints in its messages and traces.
#pragma once

#include "core/clock.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace board {

// An address or word as error messages give it: "0x0000abcd".
inline std::string hexWord(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Simulated time in milliseconds, the number right-aligned in `width` columns:
// "0.000125 ms", or "   0.000125 ms" with width 11 for columns of traces.
inline std::string formatMs(Picos t, int width = 0) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%*.6f ms", width, static_cast<double>(t) / 1e9);
    return buf;
}

} // namespace board
