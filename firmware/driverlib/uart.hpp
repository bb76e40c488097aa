// UART: the baud-rate generator's clock source.
#pragma once

#include <stdint.h>

#include "named.hpp"

#include "hw/uart.hpp"

constexpr uint32_t UART0_BASE = hw::uart::UART0_BASE;

constexpr uint32_t UART_CLOCK_SYSTEM = 0;
constexpr uint32_t UART_CLOCK_PIOSC = 5; // the alternate clock, the 16 MHz internal oscillator

extern "C" CORVALE_NAMED void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source);
