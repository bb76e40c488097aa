// One GPIO port: pin directions, alternate functions, pad configuration, the
// lock/commit protection, the masked DATA register and the pins' interrupt
// detection, with its line to the interrupt controller.
#pragma once

#include "base/bus.hpp"
#include "base/diagnostics.hpp"
#include "base/interrupts.hpp"
#include "base/regs.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace board {

namespace gpio {
constexpr uint32_t APB_BASE = 0x40004000; // ports A-D, + n * 0x1000
constexpr uint32_t AHB_BASE = 0x40058000; // every port, + n * 0x1000
constexpr uint32_t SIZE = 0x1000;

constexpr uint32_t DATA = 0x000, DATA_LAST = 0x3FC, DIR = 0x400, IS = 0x404, IBE = 0x408,
                   IEV = 0x40C, IM = 0x410, RIS = 0x414, MIS = 0x418, ICR = 0x41C, AFSEL = 0x420,
                   DR2R = 0x500, DR4R = 0x504, DR8R = 0x508, ODR = 0x50C, PUR = 0x510, PDR = 0x514,
                   SLR = 0x518, DEN = 0x51C, LOCK = 0x520, CR = 0x524, AMSEL = 0x528, PCTL = 0x52C,
                   ADCCTL = 0x530, DMACTL = 0x534, SI = 0x538, DR12R = 0x53C, WAKEPEN = 0x540,
                   WAKELVL = 0x544, WAKESTAT = 0x548, PP = 0xFC0, PC = 0xFC4;
constexpr uint32_t LOCK_KEY = 0x4C4F434B;
constexpr unsigned PINS = 8;
} // namespace gpio

class GpioPort : public Peripheral {
  public:
    // `irq`: the number of the port's interrupt line.
    GpioPort(char letter, Diagnostics& diagnostics, unsigned irq);
    GpioPort(const GpioPort&) = delete; // the register file points back at its port
    GpioPort& operator=(const GpioPort&) = delete;

    std::string_view name() const override { return name_; }
    uint32_t peek(uint32_t offset) const override;
    uint32_t read(uint32_t offset) override; // reports undecoded offsets
    void write(uint32_t offset, uint32_t value) override;
    void writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) override {
        write(offset, regs_.laneValue(offset, merged, lanes));
    }
    std::string_view regName(uint32_t offset) const override;
    void reset() override;

    // This port's registers with their power-on values.
    std::span<const RegDef<GpioPort>> registers() const { return defs_; }

    char letter() const { return letter_; }
    // What a register holds now (DATA: the output latch).
    uint32_t reg(uint32_t offset) const;
    uint32_t dir() const { return reg(gpio::DIR); }
    uint32_t afsel() const { return reg(gpio::AFSEL); }
    uint32_t odr() const { return reg(gpio::ODR); }
    uint32_t pur() const { return reg(gpio::PUR); }
    uint32_t pdr() const { return reg(gpio::PDR); }
    uint32_t den() const { return reg(gpio::DEN); }
    uint32_t amsel() const { return reg(gpio::AMSEL); }
    uint32_t pctl() const { return reg(gpio::PCTL); }
    bool locked() const { return reg(gpio::LOCK) != 0; }
    // Level driven or read on each pin (outputs: latch; inputs: their pull).
    uint32_t pinLevels() const;
    // Asserted while MIS is not zero.
    InterruptLine& interruptLine() { return line_; }
    const InterruptLine& interruptLine() const { return line_; }

  private:
    static std::vector<RegDef<GpioPort>> table(char letter);

    uint32_t at(uint32_t offset) const { return regs_.stored(offset); }
    uint32_t& at(uint32_t offset) { return regs_.stored(offset); }
    void writeData(uint32_t offset, uint32_t value);

    // What the rows point at.
    uint32_t levelsView(uint32_t latch) const;
    uint32_t rawStatusView(uint32_t edges) const;
    uint32_t maskedStatusView(uint32_t) const;
    void interruptClearWritten(uint32_t value, uint32_t before);
    void lockWritten(uint32_t value, uint32_t before);
    void commitWritten(uint32_t value, uint32_t before);
    template <uint32_t Offset> void committedWritten(uint32_t value, uint32_t before);
    template <uint32_t Offset> void driveWritten(uint32_t value, uint32_t before);
    template <uint32_t Offset> void pullWritten(uint32_t value, uint32_t before);
    void keepUncommitted(uint32_t offset, uint32_t before);
    void clearInOthers(uint32_t offset, std::span<const uint32_t> group, uint32_t before);
    // interrupt detection
    uint32_t detectorInputs() const;
    void sense();

    char letter_;
    std::string name_;
    Diagnostics& diagnostics_;
    std::vector<RegDef<GpioPort>> defs_; // per port: the locked pins' reset values differ
    RegisterFile<GpioPort> regs_;
    uint32_t seen_ = 0; // the detector's inputs as last sensed: edges are changes of these
    InterruptLine line_;
};

} // namespace board
