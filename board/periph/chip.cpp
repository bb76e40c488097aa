#include "chip.hpp"

namespace board {

namespace {

// GPIO port n: APB aperture (ports A-D) and AHB aperture share one register set.
void attachPort(Bus& bus, const SysCtl& sysctl, GpioPort& port, unsigned n) {
    bus.attach(gpio::APB_BASE + n * 0x1000, gpio::SIZE, port, sysctl.gate(sysctl::CLASS_GPIO, n));
    bus.attach(gpio::AHB_BASE + n * 0x1000, gpio::SIZE, port, sysctl.gate(sysctl::CLASS_GPIO, n));
}

} // namespace

Chip::Chip(const MachineOptions& options)
    : sysctl(clock, diagnostics), gpioA('A', diagnostics), gpioB('B', diagnostics),
      i2c0(clock, diagnostics, 0), uart0(0, clock, sysctl, diagnostics),
      uart1(1, clock, sysctl, diagnostics),
      uart2(2, clock, sysctl, diagnostics), models_{&sysctl, &gpioA, &gpioB, &i2c0,
                                                    &uart0,  &uart1, &uart2} {
    sysctl.setMoscNeverPowersUp(options.moscNeverPowersUp);
    bus.attach(sysctl::BASE, sysctl::SIZE, sysctl);
    attachPort(bus, sysctl, gpioA, 0);
    attachPort(bus, sysctl, gpioB, 1);
    bus.attach(i2c::BASE, i2c::SIZE, i2c0, sysctl.gate(sysctl::CLASS_I2C, 0));
    Uart* uarts[] = {&uart0, &uart1, &uart2};
    for (unsigned n = 0; n < 3; ++n)
        bus.attach(uart::BASE + n * 0x1000, uart::SIZE, *uarts[n],
                   sysctl.gate(sysctl::CLASS_UART, n));
}

Peripheral* Chip::model(std::string_view name) const {
    for (Peripheral* m : models_)
        if (m->name() == name) return m;
    return nullptr;
}

void Chip::reset() {
    for (Peripheral* m : models_) m->reset();
}

} // namespace board
