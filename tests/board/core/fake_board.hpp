// A core alone on its own clock and bus, with the fake device at 0x40000000:
// what the polling tests run their small images on.
#pragma once

#include "core/cpu.hpp"
#include "fake_device.hpp"

namespace board {

// What a run on the fake board ends with: the result, the clock, the device's
// reads and the registers the polling images leave their counts in.
struct FakeRun {
    RunResult result;
    Picos now;
    int reads;
    uint32_t r0, r4, r5;
};

struct FakeBoard {
    Clock clock;
    Bus bus;
    FakeDevice device{clock};
    Cpu cpu;

    // Loaded and reset; `readyAfter` is the device's delay after each start.
    FakeBoard(const ElfImage& image, bool fastForward, Picos maxTime = MachineOptions{}.maxTime,
              Picos readyAfter = microseconds(100))
        : cpu(clock, bus, options(fastForward, maxTime)) {
        bus.attach(0x40000000, 0x1000, device);
        device.readyAfter = readyAfter;
        cpu.load(image);
        cpu.reset();
    }

    FakeRun run() {
        RunResult r = cpu.run();
        return {r, clock.now(), device.reads, cpu.reg(Reg::R0), cpu.reg(Reg::R4), cpu.reg(Reg::R5)};
    }

  private:
    static MachineOptions options(bool fastForward, Picos maxTime) {
        MachineOptions o;
        o.pollFastForward = fastForward;
        o.maxTime = maxTime;
        return o;
    }
};

} // namespace board
