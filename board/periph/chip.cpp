#include "chip.hpp"

namespace board {

namespace {

// GPIO port n: APB aperture (ports A-D) and AHB aperture share one register set.
void attachPort(Bus& bus, const SysCtl& sysctl, GpioPort& port, unsigned n) {
    bus.attach(gpio::APB_BASE + n * 0x1000, gpio::SIZE, port, sysctl.gate(sysctl::CLASS_GPIO, n));
    bus.attach(gpio::AHB_BASE + n * 0x1000, gpio::SIZE, port, sysctl.gate(sysctl::CLASS_GPIO, n));
}

template <typename Model> void collect(std::vector<std::string>& out, const Model& m) {
    for (const auto& w : m.warnings()) out.push_back(std::string(m.name()) + ": " + w);
}

} // namespace

Chip::Chip(ChipOptions options)
    : sysctl(clock), gpioA('A'), gpioB('B'), i2c0(clock, 0), uart0(0, clock, sysctl),
      uart1(1, clock, sysctl), uart2(2, clock, sysctl) {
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

std::vector<std::string> Chip::warnings() const {
    std::vector<std::string> out;
    collect(out, sysctl);
    collect(out, gpioA);
    collect(out, gpioB);
    collect(out, i2c0);
    collect(out, uart0);
    collect(out, uart1);
    collect(out, uart2);
    return out;
}

} // namespace board
