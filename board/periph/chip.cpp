#include "chip.hpp"

namespace board {

namespace {

// A reserved offset of any of the chip's peripherals is a precise bus fault.
constexpr Undecoded kReserved = Undecoded::Fault;

// The models' interrupt lines (docs/hardware.md, "Interrupt lines of the models").
constexpr unsigned kIrqGpioA = 0, kIrqGpioB = 1, kIrqI2c0 = 8, kIrqSysCtl = 28;
constexpr unsigned kIrqUart[] = {5, 6, 33};

// GPIO port n: APB aperture (ports A-D) and AHB aperture share one register set.
void attachPort(Bus& bus, const SysCtl& sysctl, GpioPort& port, unsigned n) {
    bus.attach(gpio::APB_BASE + n * 0x1000, gpio::SIZE, port, sysctl.gate(sysctl::CLASS_GPIO, n),
               kReserved);
    bus.attach(gpio::AHB_BASE + n * 0x1000, gpio::SIZE, port, sysctl.gate(sysctl::CLASS_GPIO, n),
               kReserved);
}

bool forI2c(FaultKind k) {
    return isBusFamily(k) || k == FaultKind::RegisterStuck;
}

I2cFaults i2cFaults(const MachineOptions& o) {
    I2cFaults f{o.slaveNack, o.slaveHang, o.rxDamageSlave, o.rxDamageMaster, {}};
    for (const PlantedFault& fault : o.faults)
        if (forI2c(fault.kind)) f.placed.push_back(fault);
    return f;
}

std::optional<Picos> moscFailure(const MachineOptions& o) {
    std::optional<Picos> at;
    for (const PlantedFault& f : o.faults)
        if (f.kind == FaultKind::MoscFail && (!at || *f.at < *at)) at = f.at;
    return at;
}

} // namespace

Chip::Chip(const MachineOptions& options)
    : sysctl(clock, diagnostics, kIrqSysCtl), gpioA('A', diagnostics, kIrqGpioA),
      gpioB('B', diagnostics, kIrqGpioB), i2c0(clock, diagnostics, 0, kIrqI2c0, i2cFaults(options)),
      uart0(0, kIrqUart[0], clock, sysctl, diagnostics),
      uart1(1, kIrqUart[1], clock, sysctl, diagnostics),
      uart2(2, kIrqUart[2], clock, sysctl, diagnostics), models_{&sysctl, &gpioA, &gpioB, &i2c0,
                                                                 &uart0,  &uart1, &uart2} {
    configure(options);
    bus.setDiagnostics(diagnostics);
    bus.attach(sysctl::BASE, sysctl::SIZE, sysctl, {}, kReserved);
    attachPort(bus, sysctl, gpioA, 0);
    attachPort(bus, sysctl, gpioB, 1);
    bus.attach(i2c::BASE, i2c::SIZE, i2c0, sysctl.gate(sysctl::CLASS_I2C, 0), kReserved);
    Uart* uarts[] = {&uart0, &uart1, &uart2};
    for (unsigned n = 0; n < 3; ++n) {
        // An absent port's window does not fault: the model reads 0 and reports each
        // access, so firmware that touches it before its presence test runs on.
        bus.attach(uart::BASE + n * 0x1000, uart::SIZE, *uarts[n],
                   sysctl.gateOrAbsent(sysctl::CLASS_UART, n), kReserved);
    }
    // Tried after the modelled blocks: the bus looks through its windows in order.
    for (const blocks::Block& b : blocks::unmodelled()) {
        auto& block = *unmodelled_.emplace_back(std::make_unique<UnmodelledBlock>(b, diagnostics));
        for (uint32_t base : b.bases)
            bus.attach(base, blocks::kWindowSize, block,
                       b.gate ? sysctl.gate(b.gate->classOffset, b.gate->bit) : Bus::Gate{},
                       kReserved);
    }
}

void Chip::configure(const MachineOptions& options) {
    options_ = options;
    sysctl.setMoscNeverPowersUp(options.moscNeverPowersUp);
    sysctl.setMoscFailAt(moscFailure(options));
    for (unsigned n = 0; n < 3; ++n) sysctl.setAbsent(sysctl::CLASS_UART, n, options.absentUart[n]);
    i2c0.setFaults(i2cFaults(options));
}

std::vector<std::string> Chip::faults() const {
    std::vector<std::string> lines;
    // the families with fields of their own, in the words a planted one has
    auto family = [&lines](FaultKind kind, unsigned uart = 0) {
        PlantedFault f;
        f.kind = kind;
        f.uart = uart;
        lines.push_back(describe(f));
    };
    if (options_.moscNeverPowersUp) family(FaultKind::MoscNeverReady);
    for (unsigned n = 0; n < options_.absentUart.size(); ++n)
        if (options_.absentUart[n]) family(FaultKind::AbsentUart, n);
    if (options_.slaveNack) family(FaultKind::SlaveNack);
    if (options_.slaveHang) family(FaultKind::SlaveHang);
    if (options_.rxDamageSlave) lines.push_back(rxDamageText(false, options_.rxDamageSlave));
    if (options_.rxDamageMaster) lines.push_back(rxDamageText(true, options_.rxDamageMaster));
    for (const PlantedFault& placed : options_.faults) lines.push_back(describe(placed));
    return lines;
}

// The lines and their numbers are the models' own (UART0 5, UART1 6, UART2 33,
// I2C0 8, GPIO A 0, GPIO B 1, system control 28: docs/hardware.md).
void Chip::connectInterrupts(InterruptSink& controller) {
    connectLine(sysctl, controller);
    connectLine(gpioA, controller);
    connectLine(gpioB, controller);
    connectLine(i2c0, controller);
    connectLine(uart0, controller);
    connectLine(uart1, controller);
    connectLine(uart2, controller);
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
