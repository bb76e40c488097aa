#include "machine/machine.hpp"

#include "base/memory_map.hpp"
#include "rom/rom_image.hpp"

#include <stdexcept>

namespace board {

int exitStatus(const RunResult& r) {
    switch (r.stop) {
    case RunResult::Stop::ParkedThread:
        // the run-time's final loop is the image's own: one in the ROM did not finish
        return within(r.pc, 1, kRomBaseAddress, romImage().size()) ? 1 : 0;
    case RunResult::Stop::ParkedHandler:
    case RunResult::Stop::LockedUp:
        return 1;
    case RunResult::Stop::Asleep:
        return kAsleepStatus;
    case RunResult::Stop::TimeLimit:
    case RunResult::Stop::Requested:
    case RunResult::Stop::ResetRequested:
        break;
    }
    return 3;
}

Machine::Machine(const MachineOptions& options)
    : chip_(options), cpu_(chip_.clock, chip_.bus, chip_.diagnostics, options) {
    configure(options);
    chip_.connectInterrupts(cpu_.scb().nvic());
    // I2C0 runs from the system clock, so it stops with it; the UARTs keep their time
    cpu_.setSystemClocked(i2c::BASE, i2c::SIZE);
    chip_.sysctl.setOnSysclkStopped([this](const std::string& why) { cpu_.stopSystemClock(why); });
    chip_.sysctl.setOnFailureReset([this] { cpu_.requestSystemReset(); });
}

namespace {

// A fault the text form would never give: the board's caller erred, and says so
// before any model takes it.
void checkFault(const PlantedFault& f) {
    auto bad = [&f](const std::string& why) {
        throw std::invalid_argument("fault " + format(f) + ": " + why);
    };
    if (f.transaction && f.phase >= bus_phase::kCount) bad("no such bus phase");
    if (f.kind == FaultKind::FlipRegister && f.coreRegister >= kCoreRegisters)
        bad("no such core register");
    if ((f.kind == FaultKind::FlipRegister || f.kind == FaultKind::RegisterStuck) && f.bit >= 32)
        bad("no such bit");
    if ((f.kind == FaultKind::FlipSram || f.kind == FaultKind::RxDamage) && f.bit >= 8)
        bad("no such bit");
    if (f.kind == FaultKind::FlipSram && !inSram(f.address)) bad("not an SRAM byte");
    if (f.kind == FaultKind::AbsentUart && f.uart >= 3) bad("no such UART");
    if (static_cast<unsigned>(f.i2cRegister) >= kI2cRegisters) bad("no such I2C register");
}

} // namespace

void Machine::configure(const MachineOptions& options) {
    for (const PlantedFault& f : options.faults) checkFault(f);
    chip_.configure(options);
    cpu_.setFaults(options.faults);
    injections_.clear();
    for (const PlantedFault& f : options.faults)
        if ((f.kind == FaultKind::Nmi || f.kind == FaultKind::HardFault) && f.at)
            injections_.push_back({*f.at, f.kind == FaultKind::Nmi ? InjectedException::Nmi
                                                                   : InjectedException::HardFault});
}

void Machine::boot(const ElfImage& image) {
    cpu_.loadRom(romImage());
    cpu_.load(image);
    cpu_.reset();
    for (auto [when, e] : injections_) cpu_.injectAt(when, e);
}

void Machine::reset() {
    chip_.reset();
    chip_.diagnostics.clear();
    chip_.clock.reset();
    cpu_.powerOn();
    // Comes after the clock's reset, which empties its queue; injections_ keeps its entries for
    // the next power-on.
    for (auto [when, e] : injections_) cpu_.injectAt(when, e);
}

RunResult Machine::run() {
    for (;;) {
        RunResult r = cpu_.run();
        if (r.stop != RunResult::Stop::ResetRequested) return r;
        systemReset();
    }
}

RunResult Machine::step() {
    RunResult r = cpu_.runFor(1);
    if (r.stop != RunResult::Stop::ResetRequested) return r;
    systemReset();
    // The result predates the reset: the stop reason, pc and ipsr are replaced to show the
    // restarted core.
    r.stop = RunResult::Stop::Requested;
    r.pc = cpu_.reg(Reg::Pc);
    r.ipsr = cpu_.ipsr();
    return r;
}

// The chip's system reset: every peripheral and the core; time runs on.
void Machine::systemReset() {
    chip_.reset();
    cpu_.systemReset();
}

} // namespace board
