// System control: oscillators, the system clock, memory timing, clock gating of
// the peripherals and their present/ready registers.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/interrupts.hpp"
#include "base/regs.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace board {

namespace sysctl {
constexpr uint32_t BASE = 0x400FE000;
constexpr uint32_t SIZE = 0x1000;

constexpr uint32_t DID0 = 0x000, DID1 = 0x004, RIS = 0x050, IMC = 0x054, MISC = 0x058, RESC = 0x05C,
                   MOSCCTL = 0x07C, RSCLKCFG = 0x0B0, MEMTIM0 = 0x0C0, ALTCLKCFG = 0x138,
                   DSCLKCFG = 0x144, DIVSCLK = 0x148, PLLFREQ0 = 0x160, PLLFREQ1 = 0x164,
                   PLLSTAT = 0x168;

// Per-peripheral banks: register = group + class offset, one bit per instance.
constexpr uint32_t PP = 0x300, SR = 0x500, RCGC = 0x600, SCGC = 0x700, DCGC = 0x800, PC = 0x900,
                   PR = 0xA00;
constexpr uint32_t CLASS_GPIO = 0x08, CLASS_UART = 0x18, CLASS_I2C = 0x20;

constexpr uint32_t RIS_BORRIS = 1u << 1, RIS_MOFRIS = 1u << 3, RIS_PLLLRIS = 1u << 6,
                   RIS_MOSCPUPRIS = 1u << 8, IMC_MASK = 0x1FF;

constexpr uint32_t MOSCCTL_CVAL = 1u << 0, MOSCCTL_MOSCIM = 1u << 1, MOSCCTL_NOXTAL = 1u << 2,
                   MOSCCTL_PWRDN = 1u << 3, MOSCCTL_OSCRNG = 1u << 4, MOSCCTL_MASK = 0x1F;

constexpr uint32_t RSCLKCFG_PSYSDIV_MASK = 0x3FF;
constexpr unsigned RSCLKCFG_OSYSDIV_SHIFT = 10, RSCLKCFG_OSCSRC_SHIFT = 20,
                   RSCLKCFG_PLLSRC_SHIFT = 24;
constexpr uint32_t RSCLKCFG_USEPLL = 1u << 28, RSCLKCFG_ACG = 1u << 29, RSCLKCFG_NEWFREQ = 1u << 30,
                   RSCLKCFG_MEMTIMU = 1u << 31;
constexpr uint32_t OSCSRC_PIOSC = 0, OSCSRC_LFIOSC = 2, OSCSRC_MOSC = 3, OSCSRC_RTC = 4;

constexpr uint32_t MEMTIM0_FWS_MASK = 0xF, MEMTIM0_FBCE = 1u << 5;
constexpr unsigned MEMTIM0_FBCHT_SHIFT = 6, MEMTIM0_EWS_SHIFT = 16, MEMTIM0_EBCHT_SHIFT = 22;
constexpr uint32_t MEMTIM0_EBCE = 1u << 21, MEMTIM0_MASK = 0x03EF03EF;

constexpr uint32_t ALTCLK_PIOSC = 0, ALTCLK_RTC = 3, ALTCLK_LFIOSC = 4, ALTCLKCFG_MASK = 0xF;
// PLLFREQ0: MINT 9:0, MFRAC 19:10, PLLPWR; PLLFREQ1: N 4:0, Q 12:8.
constexpr uint32_t PLLFREQ0_PLLPWR = 1u << 23, PLLFREQ0_MASK = 0x008FFFFF,
                   PLLFREQ1_MASK = 0x00001F1F;

// The reset values the board chooses where the chip's are uncertain (docs/hardware.md).
constexpr uint32_t MOSCCTL_RESET = 0x0000000C, MEMTIM0_RESET = 0x00200030;
} // namespace sysctl

enum class SysclkSource { Piosc, Mosc, Rtc };

class SysCtl : public Peripheral {
  public:
    static constexpr uint32_t kPioscHz = 16'000'000;
    static constexpr uint32_t kMoscHz = 25'000'000;
    static constexpr uint32_t kRtcHz = 32'768;
    // The board's crystal starts this long after software powers the amplifier up.
    static constexpr Picos kMoscStartup = microseconds(100);
    // A peripheral's registers answer this many system clocks after its RCGC bit is set.
    static constexpr unsigned kReadyCycles = 3;

    // `irq`: the number of the system control interrupt's line.
    SysCtl(Clock& clock, Diagnostics& diagnostics, unsigned irq);

    std::string_view name() const override { return "SYSCTL"; }
    uint32_t peek(uint32_t offset) const override { return regs_.peek(offset); }
    // a read of an undecoded or unmodelled offset is reported
    uint32_t read(uint32_t offset) override { return regs_.read(offset); }
    void write(uint32_t offset, uint32_t value) override { regs_.write(offset, value); }
    void writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) override {
        write(offset, regs_.laneValue(offset, merged, lanes));
    }
    std::string_view regName(uint32_t offset) const override { return regs_.name(offset); }
    void reset() override;

    // Asserted while MISC (RIS & IMC) is not zero.
    InterruptLine& interruptLine() { return line_; }
    const InterruptLine& interruptLine() const { return line_; }

    // Board options.
    void setMoscNeverPowersUp(bool never) { moscNeverUp_ = never; }
    // An absent instance reads 0 in PP and keeps none of its gate bits, so it never gets ready.
    void setAbsent(uint32_t classOffset, unsigned bit, bool absent = true);
    // The main oscillator fails at this time of each run (none: it never does).
    void setMoscFailAt(std::optional<Picos> at) { moscFailAt_ = at; }
    // What a failure does beyond these registers: the system clock stops (the
    // oscillator clocked it and nothing watched it; `why` says so), or the
    // failure detection resets the system.
    void setOnSysclkStopped(std::function<void(const std::string& why)> fn) {
        onSysclkStopped_ = std::move(fn);
    }
    void setOnFailureReset(std::function<void()> fn) { onFailureReset_ = std::move(fn); }
    bool sysclkStopped() const { return sysclkStopped_; }
    bool present(uint32_t classOffset, unsigned bit) const {
        return bit < 32 && (presentBits(classOffset) >> bit) & 1;
    }

    // Gating: `classOffset` is 0x08 GPIO, 0x18 UART, 0x20 I2C.
    bool ready(uint32_t classOffset, unsigned bit) const;
    Bus::Gate gate(uint32_t classOffset, unsigned bit) const;
    // The same, open also while the instance is absent (a board option): an absent
    // block's window answers with its own report instead of a fault.
    Bus::Gate gateOrAbsent(uint32_t classOffset, unsigned bit) const;

    // 0 once the oscillator that made it failed unwatched
    uint32_t sysclkHz() const { return sysclkStopped_ ? 0 : sysclkHz_; }
    SysclkSource source() const { return source_; }
    uint32_t altclkHz() const;
    bool moscRunning() const { return mosc_ == Mosc::Running; }
    bool moscFailed() const { return mosc_ == Mosc::Failed; }
    // The MEMTIM0 fields the last MEMTIMU loaded (at reset, the reset value's).
    uint32_t memtim0Applied() const { return memtimApplied_; }
    bool flashTimingAdequate() const;

  private:
    enum class Mosc { Off, Starting, Running, Failed };

    static std::span<const RegDef<SysCtl>> registers();
    // register behaviour
    uint32_t miscView(uint32_t stored) const;
    template <uint32_t Class> uint32_t presentView(uint32_t stored) const;
    template <uint32_t Class> uint32_t readyView(uint32_t stored) const;
    void miscWritten(uint32_t value, uint32_t before);
    void imcWritten(uint32_t value, uint32_t before);
    void moscctlWritten(uint32_t value, uint32_t before);
    void rsclkcfgWritten(uint32_t value, uint32_t before);
    void pllfreq0Written(uint32_t value, uint32_t before);
    template <uint32_t Class> void rcgcWritten(uint32_t value, uint32_t before);
    template <uint32_t Offset> void sleepGateWritten(uint32_t value, uint32_t before);
    template <uint32_t Class> void unmodelledGateWritten(uint32_t value, uint32_t before);
    void reportUnmodelled(uint32_t classOffset, uint32_t bits);
    // behaviour
    uint32_t presentBits(uint32_t classOffset) const;
    uint32_t readyBits(uint32_t classOffset) const;
    void clockGateChanged(uint32_t classOffset, uint32_t before);
    void selectSysclk(uint32_t cfg);
    void setSysclk(SysclkSource src, uint32_t hz);
    void checkMemoryTiming();
    // time
    void scheduleMoscStartup();
    void moscStarted();
    void moscFails();
    void markReadyAt(Picos when);
    // the line from the masked status, after every change of RIS or IMC
    void updateLine() { line_.set(miscView(0) != 0); }

    Clock& clock_;
    Diagnostics& diagnostics_;
    RegisterFile<SysCtl> regs_;
    InterruptLine line_;
    // the timing fields the memory logic runs on: the reserved bits are not timing
    uint32_t memtimApplied_ = sysctl::MEMTIM0_RESET & sysctl::MEMTIM0_MASK;
    Mosc mosc_ = Mosc::Off;
    Clock::EventId moscEvent_ = 0, failEvent_ = 0;
    bool sysclkStopped_ = false;
    std::function<void(const std::string&)> onSysclkStopped_;
    std::function<void()> onFailureReset_;
    SysclkSource source_ = SysclkSource::Piosc;
    uint32_t sysclkHz_ = kPioscHz;
    // when each instance's registers answer after its RCGC bit rose: GPIO, UART, I2C
    std::array<std::array<Picos, 32>, 3> readyAt_{};
    // The empty events that wake a skipped PR poll, with their times.
    std::vector<std::pair<Picos, Clock::EventId>> readyMarks_;
    // board options: configuration that survives reset
    bool moscNeverUp_ = false;
    std::optional<Picos> moscFailAt_;
    std::array<uint32_t, 3> absent_{}; // PP bits a board option removed
};

} // namespace board
