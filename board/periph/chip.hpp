// The chip's peripherals on one bus and one clock, attached with their gates.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/interrupts.hpp"
#include "base/options.hpp"
#include "periph/blocks.hpp"
#include "periph/gpio.hpp"
#include "periph/i2c.hpp"
#include "periph/sysctl.hpp"
#include "periph/uart.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace board {

class Chip {
  public:
    explicit Chip(const MachineOptions& options = {});
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Every model once, in bus order: for reset, reports and lookups by name.
    std::span<Peripheral* const> models() const { return models_; }
    Peripheral* model(std::string_view name) const;
    // Every model back to its power-on state, its pending events cancelled; the
    // diagnostics stay, as the record of the run.
    void reset();
    // The faults of the options, for the runs after the next reset: a campaign
    // runs variant after variant on one chip.
    void configure(const MachineOptions& options);
    // The faults the board options gave this chip, one readable line each, for
    // the summary; empty for a sound chip.
    std::vector<std::string> faults() const;
    // Every model's interrupt line to the controller (the NVIC, which the core
    // holds): the one place the chip's lines are wired.
    void connectInterrupts(InterruptSink& controller);

    // Declared in construction order: the models hold references to the clock
    // and the diagnostics.
    Clock clock;
    Diagnostics diagnostics{clock};
    Bus bus;
    SysCtl sysctl;
    GpioPort gpioA, gpioB;
    I2c i2c0;
    Uart uart0, uart1, uart2;

  private:
    std::vector<Peripheral*> models_;
    // Each block of the chip the board does not model, answering at its windows.
    std::vector<std::unique_ptr<UnmodelledBlock>> unmodelled_;
    MachineOptions options_; // the faults, for faults()
};

} // namespace board
