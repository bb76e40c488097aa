#include "core/time_keeper.hpp"

#include <algorithm>

namespace board {

bool TimeKeeper::catchUp() {
    syncClock(cycles_);
    bool limit = timeAt(cycles_) >= maxTime_;
    updateDeadline();
    return limit;
}

void TimeKeeper::spinToDeadline() {
    if (deadline_ > cycles_) cycles_ = deadline_;
}

void TimeKeeper::reset() {
    cycles_ = deadline_ = changes_ = spent_ = 0;
    setAnchor(0, 0, 1);
    last_ = {};
    regsNow_.reset();
    lastFault_ = {};
    countedRefused_ = false;
}

void TimeKeeper::anchor() {
    lastFault_.valid = false; // between runs a debugger may have changed memory
    setAnchor(cycles_, clock_.now(), clock_.sysclkHz());
    updateDeadline();
}

Picos TimeKeeper::drain(Picos parkedAt) {
    if (clock_.now() < parkedAt) clock_.advanceTo(parkedAt);
    while (clock_.pending() && clock_.nextEventTime() <= maxTime_)
        clock_.advanceTo(clock_.nextEventTime());
    setAnchor(cycles_, clock_.now(), anchorHz_);
    return clock_.now();
}

uint64_t TimeKeeper::cycleAt(Picos when) const {
    if (when <= anchorTime_) return anchorCycle_;
    if (Picos narrow = when - anchorTime_; narrow <= narrowSpan_) {
        uint64_t product = narrow * anchorHz_; // the same quotient as below, in 64 bits
        return anchorCycle_ + product / kPicosPerSecond + (product % kPicosPerSecond != 0);
    }
    auto span = static_cast<unsigned __int128>(when - anchorTime_) * anchorHz_;
    return anchorCycle_ + static_cast<uint64_t>((span + kPicosPerSecond - 1) / kPicosPerSecond);
}

// Every register access asks for the deadline: the cycles of the limit and of
// the next event are kept until the anchor or the event changes.
void TimeKeeper::setAnchor(uint64_t cycle, Picos time, uint32_t hz) {
    anchorCycle_ = cycle;
    anchorTime_ = time;
    anchorHz_ = hz;
    narrowSpan_ = UINT64_MAX / hz;
    limitCycle_ = cycleAt(maxTime_);
    eventCycleValid_ = false;
    if (onAnchor_) onAnchor_();
}

uint64_t TimeKeeper::wakeCycle() {
    return clock_.pending() ? std::min(limitCycle_, nextEventCycle()) : limitCycle_;
}

void TimeKeeper::readStarts(uint32_t pc, uint32_t address, unsigned size, PollProbe& probe) {
    regsNow_.reset();
    syncClock(current());
    if (pollFastForward_) fastForwardPoll(pc, address, size, probe);
}

void TimeKeeper::readDone(uint32_t pc, uint32_t address, uint32_t value, const PollProbe& probe) {
    ++accesses_;
    if (pollFastForward_) {
        // the registers as the poll check read them: the read itself changed none
        last_.valid = true;
        last_.pc = pc;
        last_.address = address;
        last_.value = value;
        last_.cycle = current();
        last_.changes = changes_;
        last_.regs = regsNow_ ? *regsNow_ : probe.registers();
        regsNow_.reset();
    }
    updateDeadline();
}

void TimeKeeper::writeStarts() {
    syncClock(current());
}

void TimeKeeper::writeDone() {
    ++accesses_;
    last_.valid = false; // a write ends any polling loop
    syncClock(current());
    updateDeadline();
}

// The same instruction reads the same register again, sees the same value, and
// nothing else changed since the last read (registers, SRAM, callbacks): the
// loop in between can only end when an event changes the register (the models
// put every change of what a register reads on the clock, even one that needs
// no action), so its rounds up to that event are skipped whole. With no event to
// come such a loop waits for ever: it runs, so that a debugger can still break
// into it.
void TimeKeeper::fastForwardPoll(uint32_t pc, uint32_t address, unsigned size, PollProbe& probe) {
    if (!last_.valid || last_.pc != pc || last_.address != address || last_.changes != changes_) {
        countedRefused_ = false; // whatever loop comes next is another one
        return;
    }
    uint64_t cycle = current();
    uint64_t loop = cycle - last_.cycle;
    if (loop == 0) return;
    // the registers first: the record of this read needs them anyway, and a loop
    // that counts (a wait with a time-out) differs there, so its peek is saved
    regsNow_ = probe.registers();
    if (*regsNow_ != last_.regs) return fastForwardCounted(pc, address, size, loop, probe);
    if (!clock_.pending()) return;
    std::optional<uint32_t> value = probe.peek(address, size);
    if (!value || *value != last_.value) return;
    uint64_t k = roundsToSkip(cycle, loop, probe);
    if (k == 0) return;
    cycles_ += k * loop;
    probe.skipped(k * loop, loop);
    syncClock(current());
}

// Whole rounds from `cycle`, up to the first that reads at or after the next
// event: that read sees the register the event changed, as it would have. With
// no event to come, nothing can change it: every round repeats (a counted wait
// still ends where its counter says). An event that
// stops the core is taken before the instruction it falls on, so every read
// skipped to comes before it, and before the limit; and within what a
// debugger's step count leaves.
uint64_t TimeKeeper::roundsToSkip(uint64_t cycle, uint64_t loop, const PollProbe& probe) {
    uint64_t k = UINT64_MAX;
    if (clock_.pending()) {
        uint64_t target = nextEventCycle();
        if (target <= cycle) return 0;
        k = (target - cycle + loop - 1) / loop;
    }
    uint64_t before = limitCycle_;
    if (Picos interruption = probe.nextInterruption(); interruption != UINT64_MAX)
        before = std::min(before, cycleAt(interruption));
    if (before <= cycle) return 0;
    k = std::min(k, (before - cycle - 1) / loop);
    return std::min(k, probe.skipRoom(loop) / loop);
}

// The rounds differ in one register alone, R0-R12, and the read sees the same
// value: a wait that counts its polls. Once the core has proved from a round's
// instructions that the counter feeds only its own step, every round repeats
// the watched one as long as that step sets the same flags: the rounds up to
// the event, or to the last such round, are skipped, the counter moved on by as
// many steps. With nothing scheduled, the skips go from one change of the step's
// flags to the next: a bounded wait (an oscillator that never starts) ends in
// one skip or a few.
void TimeKeeper::fastForwardCounted(uint32_t pc, uint32_t address, unsigned size, uint64_t loop,
                                    PollProbe& probe) {
    if (countedRefused_) return;
    std::array<uint32_t, 16>& now = *regsNow_;
    unsigned reg = 0, differing = 0;
    for (unsigned i = 0; i < now.size(); ++i)
        if (now[i] != last_.regs[i]) reg = i, ++differing;
    if (differing != 1 || reg > 12) return;
    std::optional<uint32_t> value = probe.peek(address, size);
    if (!value || *value != last_.value) return;
    PollProbe::CountedRound round = probe.countedRound(pc, reg);
    if (round.state == PollProbe::CountedRound::State::Refused) countedRefused_ = true;
    if (round.state != PollProbe::CountedRound::State::Proven) return;
    uint64_t same = counted::roundsWithSameFlags(round.step, last_.regs[reg], now[reg]);
    // with no event to come, only a counter that ends the wait's rounds before the
    // limit is skipped to; one that would run into it runs, as a plain poll does,
    // and is not watched again round after round
    if (!clock_.pending() &&
        (limitCycle_ <= current() || same > (limitCycle_ - current()) / loop)) {
        countedRefused_ = true;
        return;
    }
    uint64_t k = std::min(roundsToSkip(current(), loop, probe), same);
    if (k == 0) return;
    cycles_ += k * loop;
    probe.skipped(k * loop, loop);
    uint32_t moved = static_cast<uint32_t>(k) * round.step.delta();
    probe.addToRegister(reg, moved);
    now[reg] += moved; // as the read's record must have it
    syncClock(current());
}

// The core is exactly as it was at the last fault, memory is unchanged (no SRAM
// store changed a byte, no exception frame differed), no register of a model was
// accessed and no callback ran: the round from that fault to this one did
// nothing but come back, and so will every round after it. The rounds that end
// before the deadline are skipped whole; the rest of the way runs as usual.
uint64_t TimeKeeper::faultRaised(std::span<const uint32_t> state, uint64_t room) {
    uint64_t skipped = 0;
    LastFault& last = lastFault_;
    if (last.valid && cycles_ > last.cycle && last.changes == changes_ &&
        last.accesses == accesses_ && std::ranges::equal(last.state, state) &&
        deadline_ > cycles_) {
        uint64_t loop = cycles_ - last.cycle, spentLoop = spent_ - last.spent;
        uint64_t instructions = loop - spentLoop;
        uint64_t rounds = (deadline_ - cycles_) / loop;
        if (instructions) rounds = std::min(rounds, room / instructions);
        cycles_ += rounds * loop;
        spent_ += rounds * spentLoop;
        skipped = rounds * instructions;
    }
    last.valid = true;
    last.state.assign(state.begin(), state.end()); // no allocation once it has its size
    last.cycle = cycles_;
    last.changes = changes_;
    last.accesses = accesses_;
    last.spent = spent_;
    return skipped;
}

} // namespace board
