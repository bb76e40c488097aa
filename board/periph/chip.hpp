// The chip's peripherals on one bus and one clock, attached with their gates.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "periph/gpio.hpp"
#include "periph/i2c.hpp"
#include "periph/sysctl.hpp"
#include "periph/uart.hpp"

#include <string>
#include <vector>

namespace board {

struct ChipOptions {
    bool moscNeverPowersUp = false;
};

class Chip {
  public:
    explicit Chip(ChipOptions options = {});
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Every model's warnings, each prefixed with the model's name ("I2C0: ...").
    std::vector<std::string> warnings() const;

    // Declared in construction order: the models hold references to the clock.
    Clock clock;
    Bus bus;
    SysCtl sysctl;
    GpioPort gpioA, gpioB;
    I2c i2c0;
    Uart uart0, uart1, uart2;
};

} // namespace board
