// The summary's lines about what the firmware left the chip with: the system
// clock, a UART's line settings, a GPIO pin's configuration.
#pragma once

#include "periph/gpio.hpp"
#include "periph/sysctl.hpp"
#include "periph/uart.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace board {

std::string_view sourceName(SysclkSource s);
// "25.000 MHz from the main oscillator, flash timing adequate (MEMTIM0 0x00810081)"
std::string clockReport(const SysCtl& sysctl);
// "115200 baud (-0.08 %) 8-N-1 from ALTCLK 16 MHz (CC 5)"
std::string lineReport(const Uart& uart);
// "PB3: I2C0 SDA, open-drain, 2 mA"
std::string pinReport(const GpioPort& port, unsigned pin);
// The pins with AFSEL or DEN set.
std::vector<std::string> pinReports(const GpioPort& port);
// The names the board gives the routed functions ("UART0 TX"); empty for others.
std::string_view functionName(char port, unsigned pin, unsigned function);

} // namespace board
