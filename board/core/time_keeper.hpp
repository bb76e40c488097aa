// The core's time: cycles counted one an instruction, anchored to the Clock's
// simulated time at the current system clock, the deadline at which the Clock
// must catch up, and two fast-forwards to the next event: of polling loops that
// only wait on a register (counting their polls or not), and of fault loops
// whose every round is the same.
#pragma once

#include "base/clock.hpp"
#include "core/counted_wait.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace board {

// What the polling detection looks at when an instruction reads a register.
class PollProbe {
  public:
    // R0-R12, SP, LR and xPSR.
    virtual std::array<uint32_t, 16> registers() const = 0;
    // The register's value now, without side effects; nullopt where it cannot be known.
    virtual std::optional<uint32_t> peek(uint32_t address, unsigned size) const = 0;

    // A loop whose rounds differ in one register, `reg`: the first call starts
    // watching the round up to the next read by this instruction; the call at
    // that read proves from the round's instructions how `reg` counts, or refuses.
    struct CountedRound {
        enum class State { Watching, Refused, Proven } state;
        counted::Step step;
    };
    virtual CountedRound countedRound(uint32_t pc, unsigned reg) = 0;
    // Adds `value` to R0-R12 `reg` before the next instruction runs: the read
    // under way cannot change the core's registers itself.
    virtual void addToRegister(unsigned reg, uint32_t value) = 0;
    // Instructions a skip of rounds `loop` instructions long may stand for (a
    // debugger's step count, a core fault still to strike), and the skip's count
    // of them.
    virtual uint64_t skipRoom(uint64_t loop) const = 0;
    virtual void skipped(uint64_t instructions, uint64_t loop) = 0;
    // When the next event that stops the core is due (an injected exception,
    // taken before the instruction it falls on); UINT64_MAX for none.
    virtual Picos nextInterruption() const = 0;

  protected:
    ~PollProbe() = default;
};

class TimeKeeper {
  public:
    TimeKeeper(Clock& clock, Picos maxTime, bool pollFastForward)
        : TimeKeeper(clock, maxTime, pollFastForward, ownCycles_, ownDeadline_) {}
    // The cycle count and the deadline kept where the engine counts them itself.
    TimeKeeper(Clock& clock, Picos maxTime, bool pollFastForward, uint64_t& cycles,
               uint64_t& deadline)
        : clock_(clock), maxTime_(maxTime), pollFastForward_(pollFastForward), cycles_(cycles),
          deadline_(deadline) {
        cycles_ = deadline_ = 0;
        setAnchor(0, 0, 1);
    }
    TimeKeeper(const TimeKeeper&) = delete;
    TimeKeeper& operator=(const TimeKeeper&) = delete;

    uint64_t cycles() const { return cycles_; }

    // ---- per instruction; an instruction is counted once it starts ----
    bool due() const { return cycles_ >= deadline_; }
    void count() { ++cycles_; }
    void uncount() { --cycles_; } // the instruction counted last was undone before it ran
    // At a due deadline: the Clock catches up. True once the time limit is reached.
    bool catchUp();
    // A parked core waiting for an event: its spinning runs up to the deadline at once.
    void spinToDeadline();
    // Cycles that pass with no instruction: an exception's entry or return, a
    // sleep; none past the time limit, where the run ends. They end a polling
    // loop's record: its rounds are instructions alone.
    void spend(uint64_t n) {
        if (cycles_ < limitCycle_) n = std::min(n, limitCycle_ - cycles_);
        cycles_ += n;
        spent_ += n;
        last_.valid = false;
    }
    // Where a sleeping core looks next: the cycle of the next event, or of the
    // time limit, whichever comes first.
    uint64_t wakeCycle();

    // Power-on: no cycle has run; the Clock is reset by its owner.
    void reset();
    // A run starts: cycles from here on take the Clock's current time and rate.
    void anchor();
    // The core runs no more code: the peripherals finish what they started, up to
    // the time limit. Returns when the last of it happened.
    Picos drain(Picos parkedAt);
    // Brings the Clock to the start of instruction `cycle`, running what falls due.
    // Inline, as every register access does it.
    void syncClock(uint64_t cycle) {
        Picos t = timeAt(cycle);
        if (t > clock_.now()) clock_.advanceTo(t);
        // a new rate, or events that moved the Clock past the count: re-anchor here
        if (clock_.sysclkHz() != anchorHz_ || clock_.now() > t)
            setAnchor(cycle, clock_.now(), clock_.sysclkHz());
    }
    void updateDeadline() {
        deadline_ = std::min(limitCycle_, strikeCycle_);
        if (clock_.pending()) deadline_ = std::min(deadline_, nextEventCycle());
    }
    // Called whenever cycles take new times (a run's start, a new system clock
    // rate, the drain): what keeps an event at a cycle moves it.
    void setOnAnchor(std::function<void()> fn) { onAnchor_ = std::move(fn); }
    // The cycle at which the core must look before the next instruction (a
    // register flip due after that many instructions); UINT64_MAX for none. It
    // bounds the deadline, so every skip stops short of it.
    void setStrikeCycle(uint64_t cycle) {
        strikeCycle_ = cycle;
        updateDeadline();
    }
    uint64_t strikeCycle() const { return strikeCycle_; }

    // ---- register accesses by the instruction counted last ----
    // Before a read: the Clock to the instruction's start, then perhaps skip the
    // rounds of a polling loop.
    void readStarts(uint32_t pc, uint32_t address, unsigned size, PollProbe& probe);
    void readDone(uint32_t pc, uint32_t address, uint32_t value, const PollProbe& probe);
    void writeStarts();
    void writeDone(); // the write may have changed the system clock
    // Something a polling loop could depend on changed besides the register: an
    // SRAM write, a callback that ran.
    void noteChange() { ++changes_; }

    // At a fault, before its exception is taken, with everything of the core the
    // next round can depend on besides memory. Skips whole rounds of a fault loop,
    // at most `room` instructions of them; returns the instructions skipped (the
    // rounds' exception entries and returns take cycles besides).
    uint64_t faultRaised(std::span<const uint32_t> state, uint64_t room);

    Picos timeAt(uint64_t cycle) const {
        if (cycle < anchorCycle_) {
            Picos back = Clock::cyclesAt(anchorCycle_ - cycle, anchorHz_);
            return back < anchorTime_ ? anchorTime_ - back : 0;
        }
        return anchorTime_ + Clock::cyclesAt(cycle - anchorCycle_, anchorHz_);
    }
    uint64_t cycleAt(Picos when) const; // first cycle whose time is >= when

  private:
    struct LastRead {
        bool valid = false;
        uint32_t pc = 0, address = 0, value = 0;
        uint64_t cycle = 0, changes = 0;
        std::array<uint32_t, 16> regs{};
    };
    struct LastFault {
        bool valid = false;
        std::vector<uint32_t> state;
        uint64_t cycle = 0, changes = 0, accesses = 0, spent = 0;
    };
    void fastForwardPoll(uint32_t pc, uint32_t address, unsigned size, PollProbe& probe);
    void fastForwardCounted(uint32_t pc, uint32_t address, unsigned size, uint64_t loop,
                            PollProbe& probe);
    uint64_t roundsToSkip(uint64_t cycle, uint64_t loop, const PollProbe& probe);
    uint64_t current() const { return cycles_ - 1; }
    void setAnchor(uint64_t cycle, Picos time, uint32_t hz);
    uint64_t nextEventCycle() {
        Picos when = clock_.nextEventTime();
        if (!eventCycleValid_ || when != eventTime_) {
            eventTime_ = when;
            eventCycle_ = cycleAt(when);
            eventCycleValid_ = true;
        }
        return eventCycle_;
    }

    Clock& clock_;
    Picos maxTime_;
    bool pollFastForward_;
    uint64_t ownCycles_ = 0, ownDeadline_ = 0;
    uint64_t& cycles_;
    uint64_t& deadline_;
    uint64_t anchorCycle_ = 0, changes_ = 0;
    uint64_t spent_ = 0;    // cycles without an instruction
    uint64_t accesses_ = 0; // register accesses that reached a model
    Picos anchorTime_ = 0;
    uint32_t anchorHz_ = 1;
    Picos narrowSpan_ = UINT64_MAX; // the longest span whose cycles a 64-bit product gives
    uint64_t limitCycle_ = 0;       // cycleAt(maxTime_) at this anchor
    uint64_t strikeCycle_ = UINT64_MAX;
    Picos eventTime_ = 0; // the next event's time and cycle at this anchor
    uint64_t eventCycle_ = 0;
    bool eventCycleValid_ = false;
    LastRead last_;
    // the core's registers at the read under way, once the poll check needed them
    std::optional<std::array<uint32_t, 16>> regsNow_;
    LastFault lastFault_;
    bool countedRefused_ = false; // the polling loop under way is no counted wait to skip
    std::function<void()> onAnchor_;
};

} // namespace board
