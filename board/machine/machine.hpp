// The virtual board: the chip's peripheral models and the core that runs the
// firmware on them.
#pragma once

#include "core/cpu.hpp"
#include "periph/chip.hpp"

namespace board {

struct MachineOptions {
    Picos maxTime = 10 * kPicosPerSecond;
    std::optional<uint64_t> ramSeed;
    bool startAtEntry = false;
    bool moscNeverPowersUp = false;
    bool pollFastForward = true;
};

class Machine {
  public:
    explicit Machine(MachineOptions options = {});

    Chip& chip() { return chip_; }
    Cpu& cpu() { return cpu_; }
    Scb& scb() { return cpu_.scb(); }

    void load(const ElfImage& image) { cpu_.load(image); }
    void loadRom(std::span<const uint8_t> bytes) { cpu_.loadRom(bytes); }
    void reset() { cpu_.reset(); }
    RunResult run() { return cpu_.run(); }

    void injectAt(Picos when, InjectedException e) { cpu_.injectAt(when, e); }
    void onExecute(uint32_t address, std::function<void()> fn) {
        cpu_.onExecute(address, std::move(fn));
    }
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
    Chip chip_; // before the core: the core attaches the SCB to the chip's bus
    Cpu cpu_;
};

} // namespace board
