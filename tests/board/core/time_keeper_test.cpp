// The time keeper alone, on synthetic instruction sequences: no engine, a fake
// view of the core.
#include "core/counted_wait.hpp"
#include "core/time_keeper.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace board;

namespace {

constexpr uint32_t kPc = 0x100, kStatus = 0x40000000;
constexpr uint32_t kBusy = 0, kReady = 1;
constexpr Picos kCycle = 62'500; // at the reset clock of 16 MHz

struct FakeProbe : PollProbe {
    std::array<uint32_t, 16> regs{};
    uint32_t value = kBusy;
    std::array<uint32_t, 16> registers() const override { return regs; }
    std::optional<uint32_t> peek(uint32_t, unsigned) const override { return value; }
    CountedRound countedRound(uint32_t, unsigned) override {
        return {CountedRound::State::Refused, {}};
    }
    void addToRegister(unsigned, uint32_t) override {}
    uint64_t skipRoom(uint64_t) const override { return UINT64_MAX; }
    void skipped(uint64_t, uint64_t) override {}
    Picos nextInterruption() const override { return UINT64_MAX; }
};

// What happens between the two reads of a three-instruction polling loop.
enum class Between { Nothing, OtherPc, OtherAddress, ValueChanged, RegisterChanged, Change, Write };

struct PollCase {
    const char* name;
    Between between;
    bool eventScheduled;
    bool fastForward;
    Picos maxTime;
    uint64_t cyclesAfter; // counted when the second read starts
};

void PrintTo(const PollCase& c, std::ostream* os) {
    *os << c.name;
}

class PollDecision : public ::testing::TestWithParam<PollCase> {};

} // namespace

// ldr at cycle 0 reads busy; cmp, b; ldr again at cycle 3. The event that makes
// the device ready is due at 100 us, cycle 1600: a skip lands on the first round
// that reads after it, cycle 3 + 533 * 3 = 1602.
TEST_P(PollDecision, SkipsWholeRoundsOnlyWhenNothingButTimeCanChange) {
    const PollCase& c = GetParam();
    Clock clock;
    if (c.eventScheduled) clock.scheduleAt(microseconds(100), [] {});
    TimeKeeper time(clock, c.maxTime, c.fastForward);
    FakeProbe probe;
    time.anchor();

    time.count();
    time.readStarts(kPc, kStatus, 4, probe);
    time.readDone(kPc, kStatus, kBusy, probe);
    time.count();
    time.count();
    uint32_t pc = kPc, address = kStatus;
    switch (c.between) {
    case Between::Nothing:
        break;
    case Between::OtherPc:
        pc += 4;
        break;
    case Between::OtherAddress:
        address += 4;
        break;
    case Between::ValueChanged:
        probe.value = kReady;
        break;
    case Between::RegisterChanged:
        probe.regs[3] = 1;
        break;
    case Between::Change:
        time.noteChange();
        break;
    case Between::Write:
        time.writeStarts();
        time.writeDone();
        break;
    }
    time.count();
    time.readStarts(pc, address, 4, probe);

    EXPECT_EQ(time.cycles(), c.cyclesAfter);
    // the Clock stands at the start of the reading instruction
    EXPECT_EQ(clock.now(), (c.cyclesAfter - 1) * kCycle);
}

constexpr Picos kLongLimit = 10 * kPicosPerSecond;

INSTANTIATE_TEST_SUITE_P(
    Cases, PollDecision,
    ::testing::Values(
        PollCase{"SameLoopSkipsToTheEvent", Between::Nothing, true, true, kLongLimit, 1603},
        PollCase{"OtherInstruction", Between::OtherPc, true, true, kLongLimit, 4},
        PollCase{"OtherRegister", Between::OtherAddress, true, true, kLongLimit, 4},
        PollCase{"ValueChanged", Between::ValueChanged, true, true, kLongLimit, 4},
        PollCase{"RegisterChanged", Between::RegisterChanged, true, true, kLongLimit, 4},
        PollCase{"SramOrCallback", Between::Change, true, true, kLongLimit, 4},
        PollCase{"WriteBetween", Between::Write, true, true, kLongLimit, 4},
        PollCase{"NothingScheduled", Between::Nothing, false, true, kLongLimit, 4},
        PollCase{"FastForwardOff", Between::Nothing, true, false, kLongLimit, 4},
        // limit at cycle 800: 265 rounds fit, the 266th would pass it
        PollCase{"StopsShortOfTheTimeLimit", Between::Nothing, true, true, microseconds(50),
                 4 + 265 * 3},
        // limit at cycle 801: a 266th round's read would start at the limit itself
        PollCase{"NeverStartsAReadAtTheTimeLimit", Between::Nothing, true, true, 801 * kCycle,
                 4 + 265 * 3}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TimeKeeper, ARateChangeReanchorsTheCount) {
    Clock clock;
    TimeKeeper time(clock, kLongLimit, true);
    time.anchor();
    for (int i = 0; i < 16; ++i) time.count(); // 1 us at 16 MHz
    time.writeStarts();                        // the 16th instruction writes the clock
    clock.setSysclkHz(120'000'000);
    time.writeDone();
    EXPECT_EQ(clock.now(), 15 * kCycle);
    for (int i = 0; i < 120; ++i) time.count();
    EXPECT_EQ(time.timeAt(time.cycles()), 15 * kCycle + Clock::cyclesAt(121, 120'000'000));
    EXPECT_EQ(time.cycleAt(15 * kCycle + microseconds(1)), 15u + 120u);
}

TEST(TimeKeeper, CatchUpRunsDueEventsAndReportsTheLimit) {
    Clock clock;
    int fired = 0;
    clock.scheduleAt(10 * kCycle, [&] { ++fired; });
    TimeKeeper time(clock, 20 * kCycle, true);
    time.anchor();
    int stops = 0;
    for (int i = 0; i < 30; ++i) {
        if (time.due() && time.catchUp()) {
            ++stops;
            break;
        }
        time.count();
    }
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(time.cycles(), 20u); // the 21st instruction does not start
    EXPECT_EQ(clock.now(), 20 * kCycle);
}

namespace {

// What happens between two faults six instructions apart.
enum class Round { Same, OtherState, Change, Read, Write, NewRun, FirstFault };

struct FaultCase {
    const char* name;
    Round round;
    Picos eventAt; // 0: none
    uint64_t room;
    uint64_t skipped;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultLoopDecision : public ::testing::TestWithParam<FaultCase> {};

} // namespace

// Faults at cycles 10 and 16 (counted: the faulting instruction has started).
TEST_P(FaultLoopDecision, SkipsWholeRoundsOnlyWhenARoundChangedNothing) {
    const FaultCase& c = GetParam();
    Clock clock;
    if (c.eventAt) clock.scheduleAt(c.eventAt, [] {});
    TimeKeeper time(clock, microseconds(50), true);
    FakeProbe probe;
    time.anchor();
    const std::vector<uint32_t> state = {1, 2, 3};
    for (int i = 0; i < 10; ++i) time.count();
    if (c.round != Round::FirstFault) {
        EXPECT_EQ(time.faultRaised(state, UINT64_MAX), 0u);
    }
    for (int i = 0; i < 6; ++i) time.count();
    std::vector<uint32_t> now = state;
    switch (c.round) {
    case Round::Same:
    case Round::FirstFault:
        break;
    case Round::OtherState:
        now[2] = 4;
        break;
    case Round::Change:
        time.noteChange();
        break;
    case Round::Read:
        time.readStarts(kPc, kStatus, 4, probe);
        time.readDone(kPc, kStatus, kBusy, probe);
        break;
    case Round::Write:
        time.writeStarts();
        time.writeDone();
        break;
    case Round::NewRun:
        time.anchor();
        break;
    }
    EXPECT_EQ(time.faultRaised(now, c.room), c.skipped);
    EXPECT_EQ(time.cycles(), 16 + c.skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultLoopDecision,
    ::testing::Values(
        // the limit at cycle 800: 130 rounds end before it
        FaultCase{"SameRoundSkipsToTheLimit", Round::Same, 0, UINT64_MAX, 130 * 6},
        // the event at cycle 160: 24 rounds end before it
        FaultCase{"SameRoundSkipsToTheEvent", Round::Same, microseconds(10), UINT64_MAX, 24 * 6},
        FaultCase{"RoomBoundsTheSkip", Round::Same, 0, 100, 16 * 6},
        FaultCase{"OtherState", Round::OtherState, 0, UINT64_MAX, 0},
        FaultCase{"SramOrCallback", Round::Change, 0, UINT64_MAX, 0},
        FaultCase{"RegisterRead", Round::Read, 0, UINT64_MAX, 0},
        FaultCase{"RegisterWrite", Round::Write, 0, UINT64_MAX, 0},
        FaultCase{"ANewRun", Round::NewRun, 0, UINT64_MAX, 0},
        FaultCase{"FirstFault", Round::FirstFault, 0, UINT64_MAX, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The cycles of the limit and of the next event follow the rate. At 16 MHz up
// to the write at cycle 799 (49.9375 us), then 8 MHz, 125 ns a cycle: the event
// at 75 us falls at cycle 799 + 201, the limit of 100 us at 799 + 401.
TEST(TimeKeeper, DeadlinesFallAtTheirTimesAfterTheRateChanges) {
    Clock clock;
    uint64_t firedAt = 0;
    TimeKeeper time(clock, microseconds(100), true);
    clock.scheduleAt(microseconds(75), [&] { firedAt = time.cycles(); });
    time.anchor();
    for (int i = 0; i < 800; ++i) {
        ASSERT_FALSE(time.due());
        time.count();
    }
    time.writeStarts();
    clock.setSysclkHz(8'000'000);
    time.writeDone();
    EXPECT_EQ(clock.now(), 799 * kCycle); // the write's own start
    int stops = 0;
    while (time.cycles() < 5000) {
        if (time.due() && time.catchUp()) {
            ++stops;
            break;
        }
        time.count();
    }
    EXPECT_EQ(firedAt, 1000u);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(time.cycles(), 1200u);
    EXPECT_EQ(time.timeAt(time.cycles()), 799 * kCycle + 401 * nanoseconds(125));
}

namespace {
// A second's picoseconds times the cycles over the rate, in 128 bits throughout.
Picos wideTime(uint64_t cycles, uint32_t hz) {
    return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPicosPerSecond / hz);
}
} // namespace

// The 64-bit way is taken only while the product fits: on both sides of its
// edge, at rates that divide a second's picoseconds and at one that does not.
TEST(ClockTime, CyclesTakeTheSameTimeOnEitherSideOfTheSixtyFourBitEdge) {
    constexpr uint64_t edge = Clock::kNarrowCycles;
    for (uint32_t hz : {16'000'000u, 25'000'000u, 120'000'000u, 32'768u})
        for (uint64_t cycles : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{123'457}, edge - 1,
                                edge, edge + 1, 1000 * edge})
            EXPECT_EQ(Clock::cyclesAt(cycles, hz), wideTime(cycles, hz))
                << cycles << " cycles at " << hz << " Hz";
}

// The first cycle at or after a time, at 120 MHz (8333.3 ps a cycle): a time a
// little past a cycle's start rounds up to the next, the same below the 64-bit
// edge of the product and above it.
TEST(ClockTime, TheFirstCycleAtATimeRoundsUpOnEitherSideOfTheSixtyFourBitEdge) {
    constexpr uint32_t hz = 120'000'000;
    Clock clock;
    clock.advanceTo(microseconds(3));
    clock.setSysclkHz(hz);
    TimeKeeper time(clock, 10 * kPicosPerSecond, true);
    time.anchor();
    const Picos edge = UINT64_MAX / hz;
    for (Picos span : {Picos{1}, Picos{8'333}, Picos{8'334}, Picos{25'000}, Picos{25'001}, edge - 1,
                       edge, edge + 1, 1000 * edge}) {
        auto product = static_cast<unsigned __int128>(span) * hz;
        auto expected = static_cast<uint64_t>((product + kPicosPerSecond - 1) / kPicosPerSecond);
        EXPECT_EQ(time.cycleAt(microseconds(3) + span), expected) << span << " ps";
    }
}

// Events run by time, those at one time in the order they were scheduled, also
// one an event schedules for its own time; a cancelled one never runs.
TEST(ClockQueue, RunsEventsByTimeAndThoseAtOneTimeInTheOrderScheduled) {
    Clock clock;
    std::string ran;
    clock.scheduleAt(200, [&] { ran += 'c'; });
    clock.scheduleAt(100, [&] {
        ran += 'a';
        clock.scheduleAt(100, [&] { ran += 'e'; }); // its own time: after those already there
    });
    Clock::EventId dropped = clock.scheduleAt(100, [&] { ran += 'x'; });
    clock.scheduleAt(100, [&] { ran += 'b'; });
    clock.scheduleAt(300, [&] { ran += 'd'; });
    clock.cancel(dropped);
    ASSERT_EQ(clock.nextEventTime(), 100u);
    clock.advanceTo(250);
    EXPECT_EQ(ran, "abec");
    EXPECT_EQ(clock.now(), 250u);
    EXPECT_EQ(clock.nextEventTime(), 300u);
    clock.scheduleAt(10, [&] { ran += 'f'; }); // in the past: now
    clock.advanceTo(1000);
    EXPECT_EQ(ran, "abecfd");
    EXPECT_FALSE(clock.pending());
}

namespace {

// Proves every counted round it is asked about: R5 counts down by one.
struct CountingProbe : FakeProbe {
    int proofs = 0;
    CountedRound countedRound(uint32_t, unsigned) override {
        ++proofs;
        return {CountedRound::State::Proven, counted::Step{true, 1}};
    }
};

} // namespace

// A wait that counts R5 down, five cycles a round, with nothing scheduled: a count
// that runs out before the limit is skipped to its end, one that would count into the
// limit runs every round, and its proof is asked for once, not again each round.
TEST(CountedDecision, WithNothingScheduledSkipsOnlyACountThatEndsBeforeTheLimit) {
    struct Case {
        uint32_t count;
        Picos limit;
        bool skips;
    };
    for (const Case& c :
         {Case{1'000, microseconds(10'000), true}, Case{100'000'000, microseconds(1'000), false}}) {
        SCOPED_TRACE(c.count);
        Clock clock;
        TimeKeeper time(clock, c.limit, true);
        CountingProbe probe;
        time.anchor();
        probe.regs[5] = c.count;
        constexpr uint64_t kRound = 5, kRounds = 20;
        for (uint64_t round = 0; round < kRounds && time.cycles() < 1'000 * kRound; ++round) {
            time.count(); // the read
            time.readStarts(kPc, kStatus, 4, probe);
            time.readDone(kPc, kStatus, kBusy, probe);
            for (int i = 0; i < 4; ++i) time.count(); // test, branch, count, branch back
            probe.regs[5] -= 1;
        }
        EXPECT_EQ(probe.proofs, 1);
        if (c.skips)
            EXPECT_GE(time.cycles(), (c.count - 1) * kRound) << "skipped to the count's end";
        else
            EXPECT_EQ(time.cycles(), kRounds * kRound);
    }
}
