// Simulated time: cycles of the current system clock, turned into picoseconds,
// and a queue of things that happen later.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace board {

using Picos = uint64_t;

constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;
constexpr Picos microseconds(uint64_t us) {
    return us * 1'000'000ULL;
}
constexpr Picos nanoseconds(uint64_t ns) {
    return ns * 1'000ULL;
}

// The clock a model's events run from, so that a system clock that stops holds
// back the events of what it clocks: an event belongs to the domain current when
// it was scheduled, and while it runs that domain is current.
enum class ClockDomain : uint8_t { Free, System };

class Clock {
  public:
    using EventId = uint64_t;
    using Action = std::function<void()>;

    Picos now() const { return now_; }
    uint32_t sysclkHz() const { return sysclkHz_; }
    void setSysclkHz(uint32_t hz) { sysclkHz_ = hz; }

    // Time that `cycles` cycles of a clock of `hz` take.
    static Picos cyclesAt(uint64_t cycles, uint32_t hz) {
        // the same quotient in 64 bits while the product fits: a 128-bit division costs more
        if (cycles <= kNarrowCycles) return cycles * kPicosPerSecond / hz;
        return static_cast<Picos>((static_cast<unsigned __int128>(cycles) * kPicosPerSecond) / hz);
    }
    static constexpr uint64_t kNarrowCycles = UINT64_MAX / kPicosPerSecond;
    Picos cycles(uint64_t n) const { return cyclesAt(n, sysclkHz_); }

    // Events at the same time run in the order they were scheduled.
    EventId scheduleAt(Picos when, Action action);
    EventId scheduleIn(Picos delay, Action action) {
        return scheduleAt(now_ + delay, std::move(action));
    }
    // The same for a plain function of `context`: what a model schedules for every
    // character needs no std::function built, moved and called.
    using Call = void (*)(void* context);
    EventId scheduleCallIn(Picos delay, Call call, void* context);
    void cancel(EventId id);
    ClockDomain domain() const { return domain_; }
    void setDomain(ClockDomain d) { domain_ = d; }
    // The system clock has stopped: its events pending and to come never run.
    void stopSystemDomain();
    bool systemDomainStopped() const { return systemStopped_; }
    bool pending() const { return !queue_.empty(); }
    Picos nextEventTime() const { return queue_.back().when; } // only meaningful when pending()

    // Back to time 0 at the reset clock, with nothing scheduled: a machine's
    // power-on. The models cancel their own events on their reset.
    void reset();
    // What a power-on puts on the queue anew (a fault planted for a time): run at the
    // end of every reset, in the order given. The id drops it again.
    using HookId = uint64_t;
    HookId onReset(Action action);
    void dropOnReset(HookId id);

    // Moves time forward, running every event that falls due on the way at its own time.
    // Every register access comes here, most with nothing due.
    void advanceTo(Picos when) {
        if (!queue_.empty() && queue_.back().when <= when) runDue(when);
        if (when > now_) now_ = when;
    }
    void advanceCycles(uint64_t n) { advanceTo(now_ + cycles(n)); }

  private:
    void runDue(Picos when);
    struct Event {
        Picos when;
        EventId id;
        Action action;
        Call call = nullptr; // with its context, instead of the action
        void* context = nullptr;
        ClockDomain domain = ClockDomain::Free;
    };
    EventId place(Event e);
    // Latest first, so the next event is the last: a handful are pending at a
    // time, and a vector that keeps its room allocates nothing per event.
    std::vector<Event> queue_;
    Picos now_ = 0;
    static constexpr uint32_t kResetSysclkHz = 16'000'000; // the internal oscillator
    uint32_t sysclkHz_ = kResetSysclkHz;
    EventId nextId_ = 1;
    struct Hook {
        HookId id;
        Action action;
    };
    std::vector<Hook> resetHooks_;
    HookId nextHook_ = 1;
    ClockDomain domain_ = ClockDomain::Free;
    bool systemStopped_ = false;
};

} // namespace board
