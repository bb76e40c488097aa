/*
 * Runs an image on the virtual board and gathers what each run left. Rig boots one machine and
 * then configures, resets and runs it again for each set of faults. observeReference uses a
 * machine of its own, with hooks on instructions, bus and data accesses, to find the window and
 * the points where faults can go; at its end it makes a fault-free run through a Rig for the
 * times. Both collect their results through observe.
 */
#include "campaign/rig.hpp"

#include "base/memory_map.hpp"

#include <stdexcept>

namespace board::campaign {

namespace {

Observed observe(Machine& machine, std::string& console, const RunResult& r) {
    Observed o;
    o.console = std::move(console);
    // A moved-from string has no defined content, so it is emptied for the next run.
    console.clear();
    o.bus = machine.chip().i2c0.transactions();
    o.result = r;
    o.status = exitStatus(r);
    o.clockSource = machine.chip().sysctl.source();
    o.sysclkHz = machine.chip().sysctl.sysclkHz();
    return o;
}

} // namespace

Rig::Rig(const ElfImage& image, Picos limit) {
    base_.maxTime = limit;
    machine_ = std::make_unique<Machine>(base_);
    Uart& uart = machine_->chip().uart0;
    // The sink keeps this, so a Rig must stay where it was built. terminal_ is empty until the
    // first run, and characters sent before that are dropped.
    uart.setTxSink([this, &uart](uint8_t) {
        if (terminal_) terminal_->carry(uart.character(), uart.line());
    });
    machine_->boot(image);
}

Observed Rig::run(const MachineOptions& faults) {
    MachineOptions o = faults;
    // These settings overrule the caller's, so that runs differ in their faults alone.
    o.maxTime = base_.maxTime;
    o.ramSeed = base_.ramSeed;
    o.startAtEntry = false;
    o.pollFastForward = true;
    machine_->configure(o);
    machine_->reset();
    // observe empties the text after a normal end; a run that threw may have left some.
    console_.clear();
    terminal_.emplace(SerialFormat{},
                      [this](uint8_t byte) { console_.push_back(static_cast<char>(byte)); });
    // a run that throws leaves the machine to the next power-on, as any run does
    RunResult r = machine_->run();
    // Ends a character still being received, so it has to come before observe takes the console.
    terminal_->finish();
    return observe(*machine_, console_, r);
}

uint32_t phasesOf(const I2cTransaction& t) {
    uint32_t phases = 0;
    for (unsigned p = bus_phase::kStart; p <= bus_phase::kAddressAck; ++p) phases |= 1u << p;
    // Data bytes share one set of bits, so two bytes mark the same phases as one.
    if (!t.data.empty())
        for (unsigned p = bus_phase::kDataBit7; p <= bus_phase::kDataAck; ++p) phases |= 1u << p;
    if (t.stopped) phases |= 1u << bus_phase::kStop;
    return phases;
}

Reference observeReference(const ElfImage& image, Picos limit) {
    Reference ref;
    ref.limit = limit;
    MachineOptions o;
    o.maxTime = limit;
    o.pollFastForward = false;
    Machine machine(o);
    std::string console;
    machine.chip().uart0.setTxSink(
        [&console](uint8_t byte) { console.push_back(static_cast<char>(byte)); });
    Cpu& cpu = machine.cpu();
    Chip& chip = machine.chip();
    uint64_t index = 0; // the instruction about to run, from 1
    std::unordered_map<uint32_t, uint64_t>& executions = ref.executions;
    std::vector<std::pair<uint32_t, uint64_t>> ran; // (pc, execution) from the window's start
    bool inWindow = false;
    cpu.observeInstructions([&](uint32_t pc, unsigned, uint64_t) {
        // Counted before the instruction's accesses are seen, so index names the instruction that
        // makes them.
        ++index;
        uint64_t n = ++executions[pc];
        if (inWindow) ran.push_back({pc, n});
    });
    chip.bus.setObserver([&](const Access& a) {
        if (a.address < i2c::BASE || a.address >= i2c::BASE + i2c::SIZE) return;
        if (!inWindow && a.write && a.address == i2c::BASE + i2c::MCS) {
            inWindow = true;
            ref.windowBegin = index;
            ref.windowBeginAt = chip.clock.now();
            // The instruction that opens the window was observed before inWindow was set, so it is
            // added by hand. Its count was already raised.
            ran.push_back({cpu.reg(Reg::Pc), executions[cpu.reg(Reg::Pc)]});
        }
        if (inWindow) {
            // Moves on with each I2C0 access, so the last one is left as the end.
            ref.windowEnd = index;
            ref.windowEndAt = chip.clock.now();
        }
    });
    uint32_t low = UINT32_MAX, high = 0;
    cpu.onDataAccess(
        [&](uint32_t address, unsigned size, bool write) {
            if (write && inSram(address, size)) {
                low = std::min(low, address);
                high = std::max(high, address + size - 1);
            }
            return false;
        },
        false);
    machine.boot(image);
    RunResult r = machine.run();
    ref.run = observe(machine, console, r);
    ref.instructions = index;
    if (ref.windowBegin == 0 || ref.run.bus.empty())
        throw std::runtime_error("the fault-free run made no I2C0 transaction: nothing to place "
                                 "faults at");
    // what ran after the window's last I2C0 access is no transfer
    std::unordered_map<uint32_t, bool> seen;
    uint64_t at = ref.windowBegin;
    // The first entry has the number windowBegin. For a window from 100 to 102 three entries are
    // taken, and the fourth, 103, ends the loop.
    for (const auto& [pc, n] : ran) {
        if (at++ > ref.windowEnd) break;
        if (!seen[pc]) ref.firstInWindow.push_back({pc, n});
        seen[pc] = true;
    }
    // No store leaves low at its start value; the range is then the one byte at the SRAM's base.
    ref.sramLow = low == UINT32_MAX ? kSramBase : low;
    ref.sramHigh = low == UINT32_MAX ? kSramBase : high;
    for (const I2cTransaction& t : ref.run.bus) ref.phases.push_back(phasesOf(t));
    Rig rig(image, limit);
    ref.warm = rig.run({});
    return ref;
}

} // namespace board::campaign
