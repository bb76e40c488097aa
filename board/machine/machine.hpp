// The virtual board: the chip's peripheral models and the core that runs the
// firmware on them.
#pragma once

#include "base/options.hpp"
#include "core/cpu.hpp"
#include "periph/chip.hpp"

#include <utility>
#include <vector>

namespace board {

// The board's exit status for how a run ended: 0 parked in thread mode, 1 in a
// handler, in the ROM (an unimplemented routine or not) or locked up, 3 out of
// time, 7 asleep with nothing to wake it.
constexpr int kAsleepStatus = 7;
int exitStatus(const RunResult& r);

class Machine {
  public:
    explicit Machine(const MachineOptions& options = {});

    Chip& chip() { return chip_; }
    Cpu& cpu() { return cpu_; }
    Scb& scb() { return cpu_.scb(); }

    // The chip's ROM and the image, then the reset: ready to run from the reset vector.
    void boot(const ElfImage& image);
    void load(const ElfImage& image) { cpu_.load(image); }
    void loadRom(std::span<const uint8_t> bytes) { cpu_.loadRom(bytes); }
    // The faults (and only they) of `options` for the runs from the next reset(),
    // in place of those given before: injections included, so that a campaign runs
    // variant after variant on one warm machine.
    void configure(const MachineOptions& options);
    // Power-on: every model, the clock and its queue, the diagnostics and the
    // core as before the first run; the loaded image and ROM stay, and the
    // injections given are scheduled again.
    void reset();
    // Runs to a stop; a system reset the firmware requests is carried out on the way.
    RunResult run();
    // One instruction, as a debugger steps; a system reset that instruction asked
    // for is carried out after it, one a debugger's store asked for in its place.
    RunResult step();

    // Kept: a power-on reset runs the scenario again, its injections included.
    void injectAt(Picos when, InjectedException e) {
        injections_.push_back({when, e});
        cpu_.injectAt(when, e);
    }
    Cpu::ExecuteId onExecute(uint32_t address, std::function<void()> fn) {
        return cpu_.onExecute(address, std::move(fn));
    }
    void dropExecute(uint32_t address, Cpu::ExecuteId id) { cpu_.dropExecute(address, id); }
    void requestStop() { cpu_.requestStop(); }

    uint32_t reg(Reg r) const { return cpu_.reg(r); }
    void setReg(Reg r, uint32_t value) { cpu_.setReg(r, value); }
    uint32_t readWord(uint32_t address) const { return cpu_.readWord(address); }
    std::vector<uint8_t> readMemory(uint32_t address, size_t n) const {
        return cpu_.readMemory(address, n);
    }
    uint32_t ipsr() const { return cpu_.ipsr(); }
    uint32_t stackHighWater(uint32_t initialSp) const { return cpu_.stackHighWater(initialSp); }

  private:
    void systemReset();

    Chip chip_; // before the core: the core attaches the SCB to the chip's bus
    Cpu cpu_;
    std::vector<std::pair<Picos, InjectedException>> injections_;
};

} // namespace board
