#include "periph/systick.hpp"

#include <algorithm>

namespace board {

using namespace systick;

SysTick::~SysTick() {
    cancel();
}

void SysTick::reset() {
    cancel();
    csr_ = reload_ = baseValue_ = 0;
    baseTick_ = 0;
    flag_ = halted_ = false;
}

// The source's ticks so far: the processor's cycles, or the alternate clock's
// edges, one every 250 ns of simulated time.
uint64_t SysTick::ticksNow() const {
    if (!processorClocked()) return clock_.now() / kAlternateTick;
    if (cycles_) return cycles_->cycleNow();
    auto product = static_cast<unsigned __int128>(clock_.now()) * clock_.sysclkHz();
    return static_cast<uint64_t>((product + kPicosPerSecond - 1) / kPicosPerSecond);
}

Picos SysTick::timeOfTick(uint64_t tick) const {
    if (!processorClocked()) return tick * kAlternateTick;
    if (cycles_) return cycles_->timeOfCycle(tick);
    return Clock::cyclesAt(tick, clock_.sysclkHz());
}

// The count goes RELOAD..0 and reloads on the tick after 0: from the base value
// v it reaches 0 after v ticks, then every RELOAD + 1. A RELOAD of 0 stays at 0.
uint32_t SysTick::valueAfter(uint64_t n) const {
    if (n <= baseValue_) return baseValue_ - static_cast<uint32_t>(n);
    if (reload_ == 0) return 0;
    return reload_ - static_cast<uint32_t>((n - baseValue_ - 1) % (uint64_t{reload_} + 1));
}

// Only a count from 1 to 0 is one: a 0 at the base, or one RELOAD 0 keeps, is not.
std::optional<uint64_t> SysTick::firstZero() const {
    if (baseValue_ > 0) return baseValue_;
    if (reload_ > 0) return uint64_t{reload_} + 1;
    return std::nullopt;
}

std::optional<uint64_t> SysTick::zeroAfter(uint64_t n) const {
    std::optional<uint64_t> first = firstZero();
    if (!first || *first > n) return first;
    if (reload_ == 0) return std::nullopt;
    uint64_t period = uint64_t{reload_} + 1;
    return *first + ((n - *first) / period + 1) * period;
}

bool SysTick::flagNow() const {
    if (flag_ || !counting()) return flag_;
    uint64_t now = ticksNow();
    std::optional<uint64_t> first = firstZero();
    return first && now > baseTick_ && now - baseTick_ >= *first;
}

uint32_t SysTick::csr() const {
    return csr_ | (flagNow() ? CSR_COUNTFLAG : 0);
}

uint32_t SysTick::cvr() const {
    if (!counting()) return baseValue_;
    uint64_t now = ticksNow();
    return valueAfter(now > baseTick_ ? now - baseTick_ : 0);
}

void SysTick::rebase() {
    uint64_t now = ticksNow();
    if (counting()) {
        uint64_t n = now > baseTick_ ? now - baseTick_ : 0;
        std::optional<uint64_t> first = firstZero();
        if (first && n >= *first) flag_ = true;
        baseValue_ = valueAfter(n);
    }
    baseTick_ = now;
}

uint32_t SysTick::readCsr() {
    uint32_t v = csr();
    if (v & CSR_COUNTFLAG) {
        rebase();
        flag_ = false;
        schedule(); // the flag's next rise is a change again
    }
    return v;
}

void SysTick::writeCsr(uint32_t value) {
    rebase();
    csr_ = value & CSR_WRITABLE;
    baseTick_ = ticksNow(); // the new source's count from here
    schedule();
}

void SysTick::writeRvr(uint32_t value) {
    rebase(); // the count goes on; the next reload takes the new value
    reload_ = value & RELOAD_MASK;
    schedule();
}

void SysTick::writeCvr(uint32_t) {
    rebase();
    baseValue_ = 0;
    flag_ = false;
    schedule();
}

// The next count to 0, if anything depends on it: the exception, or a COUNTFLAG
// that would rise. A processor-clocked count belongs to the system clock's domain.
void SysTick::schedule(std::optional<uint64_t> past) {
    cancel();
    if (!counting() || halted_) return;
    if (!(csr_ & CSR_TICKINT) && flagNow()) return;
    uint64_t now = ticksNow();
    uint64_t n = now > baseTick_ ? now - baseTick_ : 0;
    // the event that calls this has had its own count to 0
    if (past && *past > baseTick_) n = std::max(n, *past - baseTick_);
    std::optional<uint64_t> zero = zeroAfter(n);
    if (!zero) return;
    eventTick_ = baseTick_ + *zero;
    ClockDomain outer = clock_.domain();
    clock_.setDomain(processorClocked() ? ClockDomain::System : ClockDomain::Free);
    event_ = clock_.scheduleAt(timeOfTick(eventTick_), [this] { counted(); });
    clock_.setDomain(outer);
}

void SysTick::cancel() {
    if (event_) clock_.cancel(*event_);
    event_.reset();
}

void SysTick::counted() {
    event_.reset();
    flag_ = true;
    if ((csr_ & CSR_TICKINT) && onWrap_) onWrap_();
    schedule(eventTick_);
}

void SysTick::retime() {
    if (!event_ || !processorClocked()) return;
    clock_.cancel(*event_);
    ClockDomain outer = clock_.domain();
    clock_.setDomain(ClockDomain::System);
    event_ = clock_.scheduleAt(timeOfTick(eventTick_), [this] { counted(); });
    clock_.setDomain(outer);
}

void SysTick::halt() {
    cancel();
    halted_ = true;
}

void SysTick::resume() {
    halted_ = false;
    if (!event_) schedule();
}

} // namespace board
