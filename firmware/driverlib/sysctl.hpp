// System control: the system clock and peripheral clock gating.
#pragma once

#include <stdint.h>

#include "named.hpp"

// Clock configuration word: bits 13:11 the clock path (7: straight from the
// oscillator, anything else the PLL), bits 10:6 the crystal code, bits 5:3 the
// oscillator source (0 main oscillator, 2 the 16 MHz internal one).
constexpr uint32_t SYSCTL_USE_OSC = 7u << 11;
constexpr uint32_t SYSCTL_XTAL_25MHZ = 26u << 6;
constexpr uint32_t SYSCTL_OSC_MAIN = 0u << 3;
constexpr uint32_t SYSCTL_OSC_INT = 2u << 3;

// Peripheral identifiers: 0xF000 | bank offset << 8 | instance bit.
constexpr uint32_t SYSCTL_PERIPH_GPIOA = 0xF0000800;
constexpr uint32_t SYSCTL_PERIPH_GPIOB = 0xF0000801;
constexpr uint32_t SYSCTL_PERIPH_UART0 = 0xF0001800;
constexpr uint32_t SYSCTL_PERIPH_I2C0 = 0xF0002000;

extern "C" {
CORVALE_NAMED uint32_t SysCtlClockFreqSet(uint32_t ui32Config, uint32_t ui32SysClock);
CORVALE_NAMED void SysCtlPeripheralEnable(uint32_t ui32Peripheral);
}
