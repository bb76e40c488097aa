// Small helpers the peripheral models share: register-name tables and the
// formatting of values in reports.
#pragma once

#include "core/clock.hpp"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace board::detail {

struct RegName {
    uint32_t offset;
    std::string_view name;
};

inline std::string_view findReg(std::span<const RegName> table, uint32_t offset) {
    for (const auto& r : table)
        if (r.offset == offset) return r.name;
    return {};
}

inline std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

inline std::string hex8(uint32_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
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

} // namespace board::detail
