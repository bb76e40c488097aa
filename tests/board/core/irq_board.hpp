// A core alone on its own clock and bus with tests/images/irq.S loaded, and a
// test device at 0x40001000 whose eight interrupt lines are wired to the core's
// NVIC: what the interrupt, SysTick and sleep tests run on.
#pragma once

#include "base/interrupts.hpp"
#include "core/cpu.hpp"
#include "test_image.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

// Offset 0 LEVEL reads the lines' levels and sets them (bit n, line n); a write
// to 4 PULSE raises and drops each line it names; a write of n to 8 ACK drops
// line n once it has been acknowledged as many times as hold() asked (once by
// default).
class LineDevice : public Peripheral {
  public:
    static constexpr uint32_t kBase = 0x40001000, LEVEL = 0, PULSE = 4, ACK = 8;
    std::string_view name() const override { return "LINES"; }
    uint32_t read(uint32_t offset) override {
        ++reads;
        return peek(offset);
    }
    uint32_t peek(uint32_t offset) const override {
        uint32_t v = 0;
        if (offset == LEVEL)
            for (unsigned n = 0; n < lines.size(); ++n) v |= lines[n].asserted() ? 1u << n : 0;
        return v;
    }
    void write(uint32_t offset, uint32_t value) override {
        for (unsigned n = 0; n < lines.size(); ++n) {
            bool named = value & (1u << n);
            if (offset == LEVEL) lines[n].set(named);
            if (offset == PULSE && named) {
                lines[n].set(true);
                lines[n].set(false);
            }
        }
        if (offset == ACK && value < lines.size() && holds[value] > 0 && --holds[value] == 0)
            lines[value].set(false);
    }
    std::string_view regName(uint32_t offset) const override {
        return offset == LEVEL ? "LEVEL" : offset == PULSE ? "PULSE" : offset == ACK ? "ACK" : "";
    }
    void reset() override {}
    void hold(unsigned n, unsigned acks) { holds[n] = acks; }

    std::array<InterruptLine, 8> lines{InterruptLine(0), InterruptLine(1), InterruptLine(2),
                                       InterruptLine(3), InterruptLine(4), InterruptLine(5),
                                       InterruptLine(6), InterruptLine(7)};
    std::array<unsigned, 8> holds{1, 1, 1, 1, 1, 1, 1, 1};
    int reads = 0;
};

namespace irqimage {
constexpr const char* kImage = "irq.elf";
constexpr uint32_t kLogPtr = 0x20000400, kLogBase = 0x20000404, kActions = 0x20000800,
                   kCounts = 0x20000880;
constexpr uint32_t kMid = 0xA0, kEnd = 0xA1, kExit = 0x100; // what the image logs
constexpr Picos kCycle = 62'500;                            // 16 MHz
inline uint32_t sym(const std::string& name) {
    return testimage::symbol(kImage, name) & ~1u;
}
} // namespace irqimage

struct IrqBoard {
    Clock clock;
    Bus bus;
    LineDevice device;
    Cpu cpu;

    explicit IrqBoard(bool fastForward = true, Picos maxTime = microseconds(2000))
        : cpu(clock, bus, options(fastForward, maxTime)) {
        bus.attach(LineDevice::kBase, 0x1000, device);
        for (InterruptLine& l : device.lines) l.connect(&cpu.scb().nvic());
        cpu.load(testimage::load(irqimage::kImage));
        cpu.reset();
        // the log, the actions and the counts start empty
        cpu.writeMemory(irqimage::kLogPtr, std::vector<uint8_t>(0x500, 0));
        cpu.setReg(Reg::Primask, 1); // nothing is taken before the scenario unmasks
    }

    Scb& scb() { return cpu.scb(); }
    // IRQ n enabled at `priority` (IPR's byte, written alone).
    void enable(unsigned n, uint32_t priority) {
        scb().write(nvic::ISER0 + 4 * (n / 32), 1u << (n % 32));
        unsigned lane = 8 * (n % 4);
        scb().writeLanes(nvic::IPR0 + (n & ~3u), priority << lane, 0xFFu << lane);
    }
    void prigroup(uint32_t group) { scb().write(scb::AIRCR, scb::AIRCR_VECTKEY | group << 8); }
    // IRQ n's handler stores `value` to `address` after it counts its entry.
    void action(unsigned n, uint32_t address, uint32_t value) {
        writeWord(irqimage::kActions + 8 * n, address);
        writeWord(irqimage::kActions + 8 * n + 4, value);
    }
    void writeWord(uint32_t address, uint32_t value) {
        std::array<uint8_t, 4> b{};
        for (unsigned i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
        cpu.writeMemory(address, b);
    }
    // Line n rises (or drops) when the clock reaches `at`.
    void lineAt(unsigned n, Picos at, bool level = true) {
        clock.scheduleAt(at, [this, n, level] { device.lines[n].set(level); });
    }
    // Line n rises and drops again when the clock reaches `at`.
    void pulseAt(unsigned n, Picos at) {
        clock.scheduleAt(at, [this, n] { device.write(LineDevice::PULSE, 1u << n); });
    }
    uint32_t count(unsigned n) const { return cpu.readWord(irqimage::kCounts + 4 * n); }
    std::vector<uint32_t> log() const {
        std::vector<uint32_t> out;
        for (uint32_t a = irqimage::kLogBase;
             a < cpu.readWord(irqimage::kLogPtr) && out.size() < 64; a += 4)
            out.push_back(cpu.readWord(a));
        return out;
    }
    RunResult run(const char* scenario, uint32_t r4 = 0, uint32_t r5 = 0) {
        cpu.setReg(Reg::R4, r4);
        cpu.setReg(Reg::R5, r5);
        cpu.setReg(Reg::Pc, irqimage::sym(scenario));
        return cpu.run();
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
