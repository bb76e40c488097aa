// Decoding a peripheral identifier into its bank register and bit.
#pragma once

#include <stdint.h>

#include "hw/reg.hpp"
#include "hw/sysctl.hpp"

namespace periph_id {

// Address of the identifier's register in a per-peripheral bank (PP, RCGC, PR).
constexpr uint32_t bankRegister(uint32_t ui32Bank, uint32_t ui32Peripheral) {
    return hw::sysctl::BASE + ui32Bank + ((ui32Peripheral >> 8) & 0xFF);
}

constexpr uint32_t bit(uint32_t ui32Peripheral) {
    return 1u << (ui32Peripheral & 0x1F);
}

// Turns on the peripheral's run-mode clock so that its registers can be used.
inline void enableClock(uint32_t ui32Peripheral) {
    hw::reg(bankRegister(hw::sysctl::RCGC_BANK, ui32Peripheral)) |= bit(ui32Peripheral);
}

static_assert(bankRegister(hw::sysctl::RCGC_BANK, 0xF0002000) == 0x400FE620);
static_assert(bankRegister(hw::sysctl::PP_BANK, 0xF0001802) == 0x400FE318);
static_assert(bit(0xF0000801) == 2);

} // namespace periph_id
