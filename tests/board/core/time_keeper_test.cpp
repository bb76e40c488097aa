// The time keeper alone, on synthetic instruction sequences: no engine, a fake
// view of the core.
#include "core/time_keeper.hpp"

#include <gtest/gtest.h>

#include <ostream>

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
