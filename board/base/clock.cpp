#include "clock.hpp"

namespace board {

Clock::EventId Clock::scheduleAt(Picos when, Action action) {
    if (when < now_) when = now_;
    EventId id = nextId_++;
    queue_.emplace(Key{when, id}, std::move(action));
    whenOf_.emplace(id, when);
    return id;
}

void Clock::cancel(EventId id) {
    auto it = whenOf_.find(id);
    if (it == whenOf_.end()) return;
    queue_.erase(Key{it->second, id});
    whenOf_.erase(it);
}

Picos Clock::nextEventTime() const {
    return queue_.begin()->first.when;
}

void Clock::advanceTo(Picos when) {
    while (!queue_.empty() && queue_.begin()->first.when <= when) {
        auto node = queue_.extract(queue_.begin());
        whenOf_.erase(node.key().id);
        now_ = node.key().when;
        node.mapped()();
    }
    if (when > now_) now_ = when;
}

void Clock::reset() {
    queue_.clear();
    whenOf_.clear();
    now_ = 0;
    sysclkHz_ = kResetSysclkHz;
}

} // namespace board
