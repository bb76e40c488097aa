// UART: the baud-rate generator's clock source.
#pragma once

#include <stdint.h>

constexpr uint32_t UART0_BASE = 0x4000C000;

constexpr uint32_t UART_CLOCK_SYSTEM = 0;
constexpr uint32_t UART_CLOCK_PIOSC = 5; // the alternate clock, the 16 MHz internal oscillator

extern "C" void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source);
