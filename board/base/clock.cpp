/*
 * Orders and runs the events of simulated time. Both ways of scheduling end in place, which sorts
 * the event into the queue; runDue takes events off the back and sets the time to each one's own
 * before running it. Stopping the system domain empties the queue of its events and makes place
 * drop later ones until a reset.
 */
#include "clock.hpp"

#include <algorithm>

namespace board {

// After every event due at the same time or earlier: those scheduled before it run first.
Clock::EventId Clock::scheduleAt(Picos when, Action action) {
    return place(Event{when, 0, std::move(action), nullptr, nullptr, domain_});
}

Clock::EventId Clock::scheduleCallIn(Picos delay, Call call, void* context) {
    return place(Event{now_ + delay, 0, {}, call, context, domain_});
}

Clock::EventId Clock::place(Event e) {
    if (e.when < now_) e.when = now_;
    e.id = nextId_++;
    if (systemStopped_ && domain_ == ClockDomain::System) return e.id; // never runs
    Picos when = e.when;
    // Goes in front of the first entry due no later, so equals run oldest first: with 30, 20, 10
    // queued, a new 20 lands between 30 and the old 20.
    auto at = std::find_if(queue_.begin(), queue_.end(),
                           [when](const Event& q) { return q.when <= when; });
    EventId id = e.id;
    queue_.insert(at, std::move(e));
    return id;
}

void Clock::cancel(EventId id) {
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
    if (it != queue_.end()) queue_.erase(it);
}

void Clock::runDue(Picos when) {
    while (!queue_.empty() && queue_.back().when <= when) {
        // Off the queue before it runs: the action may schedule or cancel, which moves the
        // vector's elements.
        Event e = std::move(queue_.back());
        queue_.pop_back();
        now_ = e.when;
        ClockDomain outer = domain_;
        domain_ = e.domain;
        if (e.call)
            e.call(e.context);
        else
            e.action();
        domain_ = outer;
    }
}

void Clock::stopSystemDomain() {
    systemStopped_ = true;
    std::erase_if(queue_, [](const Event& e) { return e.domain == ClockDomain::System; });
}

void Clock::reset() {
    queue_.clear();
    domain_ = ClockDomain::Free;
    systemStopped_ = false;
    now_ = 0;
    sysclkHz_ = kResetSysclkHz;
    for (const Hook& h : resetHooks_) h.action();
}

Clock::HookId Clock::onReset(Action action) {
    resetHooks_.push_back({nextHook_, std::move(action)});
    return nextHook_++;
}

void Clock::dropOnReset(HookId id) {
    std::erase_if(resetHooks_, [id](const Hook& h) { return h.id == id; });
}

} // namespace board
