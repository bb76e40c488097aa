// SysTick, the core's 24-bit down-counter (SYST_CSR, RVR, CVR, CALIB). Its count
// is computed from its clock when read, never stepped: from the processor's
// cycles (CLKSOURCE 1) or from simulated time at the alternate source's rate
// (CLKSOURCE 0). A count to 0 is a Clock event only while something depends on
// it (TICKINT, or a COUNTFLAG that would change), so that a fast-forward stops
// there and a sleeping core wakes there.
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace board {

namespace systick {
constexpr uint32_t CSR_ENABLE = 1u << 0, CSR_TICKINT = 1u << 1, CSR_CLKSOURCE = 1u << 2,
                   CSR_COUNTFLAG = 1u << 16;
constexpr uint32_t CSR_WRITABLE = CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE;
constexpr uint32_t RELOAD_MASK = 0x00FFFFFF;
// The alternate source: the precision internal oscillator divided by 4.
constexpr uint32_t kAlternateHz = 4'000'000;
constexpr Picos kAlternateTick = kPicosPerSecond / kAlternateHz; // 250 ns
// TENMS: 10 ms of the alternate source, which it gives exactly (SKEW 0, NOREF 0)
constexpr uint32_t CALIB_VALUE = kAlternateHz / 100 - 1;
} // namespace systick

// The processor's cycles as the core counts them.
class CycleCount {
  public:
    // The cycle the current time falls in: the instruction running now starts it.
    virtual uint64_t cycleNow() const = 0;
    virtual Picos timeOfCycle(uint64_t cycle) const = 0;

  protected:
    ~CycleCount() = default;
};

class SysTick {
  public:
    explicit SysTick(Clock& clock) : clock_(clock) {}
    ~SysTick();
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    // Without one (the model alone) the processor's cycles are the Clock's system
    // clock's since time 0.
    void setCycles(const CycleCount* cycles) { cycles_ = cycles; }
    // A count to 0 with TICKINT set: SysTick's exception is pended.
    void setOnWrap(std::function<void()> fn) { onWrap_ = std::move(fn); }

    // CSR, RVR and CVR 0, the event cancelled.
    void reset();
    uint32_t csr() const;
    uint32_t readCsr(); // the value, and COUNTFLAG cleared
    void writeCsr(uint32_t value);
    uint32_t rvr() const { return reload_; }
    void writeRvr(uint32_t value);
    uint32_t cvr() const;
    void writeCvr(uint32_t value); // any value: 0, COUNTFLAG cleared, nothing pended
    uint32_t calib() const { return systick::CALIB_VALUE; }

    // Counting with TICKINT: its counts to 0 pend the exception.
    bool interrupting() const {
        return (csr_ & (systick::CSR_ENABLE | systick::CSR_TICKINT)) ==
               (systick::CSR_ENABLE | systick::CSR_TICKINT);
    }
    // The cycles' times changed (the system clock's rate, a new anchor): the
    // processor-clocked count's event moves with them.
    void retime();
    // The core has stopped for good (parked, asleep, locked up, its clock stopped):
    // no more events, until resume() at the next run.
    void halt();
    void resume();

  private:
    bool counting() const { return csr_ & systick::CSR_ENABLE; }
    bool processorClocked() const { return csr_ & systick::CSR_CLKSOURCE; }
    uint64_t ticksNow() const;
    Picos timeOfTick(uint64_t tick) const;
    // From the base: the value after `n` ticks, whether one of them counted to 0,
    // and the first count to 0 after `n`.
    uint32_t valueAfter(uint64_t n) const;
    std::optional<uint64_t> firstZero() const;
    std::optional<uint64_t> zeroAfter(uint64_t n) const;
    bool flagNow() const;
    // The base moved to now, the value and COUNTFLAG carried over.
    void rebase();
    // `past`: the tick of the count to 0 that calls it, after which the next one lies
    void schedule(std::optional<uint64_t> past = std::nullopt);
    void cancel();
    void counted(); // the event: a count to 0

    Clock& clock_;
    const CycleCount* cycles_ = nullptr;
    std::function<void()> onWrap_;
    uint32_t csr_ = 0, reload_ = 0;
    uint64_t baseTick_ = 0; // the source's ticks when the count held baseValue_
    uint32_t baseValue_ = 0;
    bool flag_ = false;
    bool halted_ = false;
    std::optional<Clock::EventId> event_;
    uint64_t eventTick_ = 0;
};

} // namespace board
