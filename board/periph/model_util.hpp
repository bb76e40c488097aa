// Register-name tables of the peripheral models.
#pragma once

#include <cstdint>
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

} // namespace board::detail
