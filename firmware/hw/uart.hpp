// UART registers (offsets from a UART's base).
#pragma once

#include <stdint.h>

namespace hw::uart {

constexpr uint32_t UART0_BASE = 0x4000C000;
constexpr uint32_t UART1_BASE = 0x4000D000;
constexpr uint32_t UART2_BASE = 0x4000E000;

constexpr uint32_t DR = 0x000;
constexpr uint32_t FR = 0x018;
constexpr uint32_t IBRD = 0x024;
// Remainder in 64ths: 16 MHz at 115200 baud gives 556, so IBRD 8 and FBRD 44.
constexpr uint32_t FBRD = 0x028;
// Written after IBRD and FBRD, since this write latches them.
constexpr uint32_t LCRH = 0x02C;
constexpr uint32_t CTL = 0x030;
constexpr uint32_t CC = 0xFC8;

constexpr uint32_t FR_BUSY = 1u << 3;
constexpr uint32_t FR_TXFF = 1u << 5;
constexpr uint32_t LCRH_FEN = 1u << 4;
constexpr uint32_t CTL_UARTEN = 1u << 0;
// Samples each bit 8 times, not 16, so the divisor uses half the baud.
constexpr uint32_t CTL_HSE = 1u << 5;
constexpr uint32_t CTL_TXE = 1u << 8;
constexpr uint32_t CTL_RXE = 1u << 9;

} // namespace hw::uart
