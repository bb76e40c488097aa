// The polling fast-forward and the parked core's drain, on a fake device.
#include "core/cpu.hpp"

#include "fake_board.hpp"
#include "same_result.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace board;
using Stop = RunResult::Stop;

namespace {

FakeRun runPoll(bool fastForward, Picos readyAfter, Picos maxTime = 10 * kPicosPerSecond) {
    return FakeBoard(testimage::load("poll.elf"), fastForward, maxTime, readyAfter).run();
}

constexpr uint64_t kLoopCycles = 3; // ldr, cmp, beq
constexpr Picos kLoopTime = kLoopCycles * 62'500;

const ElfImage& countedWaitImage() {
    return testimage::load("counted_wait.elf");
}

FakeRun runCountedWait(bool fastForward, uint32_t count) {
    FakeBoard b(countedWaitImage(), fastForward);
    b.cpu.setReg(Reg::R5, count);
    return b.run();
}

struct WaitCase {
    uint32_t count;
    const char* exit; // where it parks: "ready" or "timed_out"
    uint32_t r5;
    uint64_t parkCycle; // the self-branch's cycle; 16 MHz, so 62.5 ns each
    int reads;
    Picos now; // after the drain
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << "count " << c.count;
}

class CountedWaitRun : public ::testing::TestWithParam<WaitCase> {};

} // namespace

TEST(PollFastForward, GivesTheSameRunAsPlainExecution) {
    FakeRun plain = runPoll(false, microseconds(100));
    FakeRun fast = runPoll(true, microseconds(100));
    ASSERT_EQ(plain.result.stop, Stop::ParkedThread);
    ASSERT_EQ(fast.result.stop, Stop::ParkedThread);
    EXPECT_EQ(fast.r0, plain.r0);
    EXPECT_EQ(fast.r4, 0u);
    EXPECT_NEAR(double(fast.result.parkedAt), double(plain.result.parkedAt), double(kLoopTime));
    EXPECT_NEAR(double(fast.result.cycles), double(plain.result.cycles), double(kLoopCycles));
    EXPECT_GT(plain.result.parkedAt, 3 * microseconds(100));
    // it did skip: most of the polling reads never happened
    EXPECT_LT(fast.reads * 20, plain.reads);
}

// Where a wait's skip starts: the first read of a round still sees r0 as the
// last round left it, the second is the loop's first round as it will repeat,
// the third finds that round unchanged and skips to the device's event, reading
// ready. Three reads a round, three rounds: a check that looks at less (or at a
// stale record) skips a read early, one that looks at more skips late or never.
TEST(PollFastForward, SkipsFromTheThirdReadOfEachWait) {
    FakeRun fast = runPoll(true, microseconds(100));
    ASSERT_EQ(fast.result.stop, Stop::ParkedThread);
    EXPECT_EQ(fast.reads, 3 * 3);
}

// The round also adds in the FPU, which the registers the check compares do not
// show: every round runs, and S0 counts them all.
TEST(PollFastForward, NeverSkipsALoopThatComputesInTheFpu) {
    float sums[2];
    uint64_t cycles[2];
    for (bool fastForward : {false, true}) {
        FakeBoard b(testimage::load("fp_poll.elf"), fastForward);
        RunResult r = b.cpu.run();
        ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
        EXPECT_EQ(r.pc, testimage::symbol("fp_poll.elf", "done"));
        uint32_t s0 = b.cpu.fpState()[0];
        std::memcpy(&sums[fastForward], &s0, sizeof s0);
        cycles[fastForward] = r.cycles;
    }
    EXPECT_GT(sums[false], 100.0f);
    EXPECT_EQ(sums[true], sums[false]);
    EXPECT_EQ(cycles[true], cycles[false]);
}

TEST(PollFastForward, NeverSkipsWhenNothingIsScheduled) {
    FakeRun plain = runPoll(false, 0, microseconds(200));
    FakeRun fast = runPoll(true, 0, microseconds(200));
    EXPECT_EQ(fast.result.stop, Stop::TimeLimit);
    EXPECT_EQ(fast.result.cycles, plain.result.cycles);
    EXPECT_EQ(fast.reads, plain.reads);
}

TEST(PollFastForward, NeverSkipsPastTheTimeLimit) {
    FakeRun fast = runPoll(true, microseconds(5000), microseconds(1000));
    FakeRun plain = runPoll(false, microseconds(5000), microseconds(1000));
    EXPECT_EQ(fast.result.stop, Stop::TimeLimit);
    EXPECT_LE(fast.now, microseconds(1000) + kLoopTime);
    EXPECT_NEAR(double(fast.result.cycles), double(plain.result.cycles), double(kLoopCycles));
}

// Whatever the phase of the loop at the limit, the run ends on the very
// instruction it ends on without the fast-forward.
TEST(PollFastForward, EndsAtTheTimeLimitExactlyAsPlainExecution) {
    for (Picos limit :
         {microseconds(1000), microseconds(1000) + 62'500, microseconds(1000) + 125'000}) {
        SCOPED_TRACE(limit);
        FakeRun fast = runPoll(true, microseconds(5000), limit);
        FakeRun plain = runPoll(false, microseconds(5000), limit);
        EXPECT_EQ(fast.result.stop, Stop::TimeLimit);
        EXPECT_TRUE(sameResult(fast.result, plain.result));
        EXPECT_EQ(fast.now, plain.now);
        EXPECT_EQ(fast.now, limit);
    }
}

// The write is cycle 2 and readies the device at 100.125 us, cycle 1602; round
// k reads at cycle 3 + 5k, so rounds 0..319 read busy and round 320 reads ready.
// The loop changes R5 every round. Its first round starts with other flags;
// the fast-forward watches the round from the second read to the third, and the
// fourth skips: it becomes the read of the round whose count runs out, or of the
// first round that reads ready. The run ends as it does without it.
TEST_P(CountedWaitRun, EndsAsWithoutFastForwardAfterFourReads) {
    const WaitCase& c = GetParam();
    for (bool fastForward : {false, true}) {
        SCOPED_TRACE(fastForward ? "fast-forward" : "plain");
        FakeRun w = runCountedWait(fastForward, c.count);
        ASSERT_EQ(w.result.stop, Stop::ParkedThread) << w.result.reason;
        EXPECT_EQ(w.result.pc, testimage::symbol("counted_wait.elf", c.exit));
        EXPECT_EQ(w.r5, c.r5);
        EXPECT_EQ(w.reads, fastForward ? 4 : c.reads);
        EXPECT_EQ(w.result.cycles, c.parkCycle + 1);
        EXPECT_EQ(w.result.parkedAt, Picos(c.parkCycle * 62'500));
        EXPECT_EQ(w.result.drainedAt, c.now);
        EXPECT_EQ(w.now, c.now);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CountedWaitRun,
    ::testing::Values(WaitCase{100, "timed_out", 0, 503, 100, 100'125'000}, // ready event drains
                      WaitCase{320, "timed_out", 0, 1603, 320, 1603 * 62'500},
                      WaitCase{321, "ready", 1, 1606, 321, 1606 * 62'500},
                      WaitCase{100'000, "ready", 99'680, 1606, 321, 1606 * 62'500}),
    [](const auto& param_info) { return "Count" + std::to_string(param_info.param.count); });

namespace {

FakeRun runShape(bool fastForward, const std::string& shape, uint32_t r4) {
    FakeBoard b(testimage::load("counted_shapes.elf"), fastForward);
    b.cpu.setReg(Reg::Pc, testimage::symbol("counted_shapes.elf", shape) | 1);
    b.cpu.setReg(Reg::R4, r4);
    return b.run();
}

struct ShapeCase {
    const char* shape;
    uint32_t r4;
    const char* exit; // the label suffix it parks at
    bool skips;       // whether the fast-forward may skip rounds
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.shape << " from " << c.r4;
}

class CountedShape : public ::testing::TestWithParam<ShapeCase> {};

} // namespace

// Whatever the loop does with its count, the fast-forward changes nothing of
// the run; it skips only where the count feeds nothing but its own step.
TEST_P(CountedShape, EndsAsWithoutFastForward) {
    const ShapeCase& c = GetParam();
    FakeRun plain = runShape(false, c.shape, c.r4);
    FakeRun fast = runShape(true, c.shape, c.r4);
    ASSERT_EQ(plain.result.stop, Stop::ParkedThread) << plain.result.reason;
    EXPECT_EQ(plain.result.pc,
              testimage::symbol("counted_shapes.elf", std::string(c.shape) + "_" + c.exit));
    EXPECT_TRUE(sameResult(fast.result, plain.result));
    EXPECT_EQ(fast.r4, plain.r4);
    EXPECT_EQ(fast.now, plain.now);
    if (c.skips)
        EXPECT_LE(fast.reads, 5) << "of " << plain.reads;
    else
        EXPECT_EQ(fast.reads, plain.reads);
}

// call_wait's round is 8 cycles and step3's, count_up's 5: the device is ready
// after about 200 and 320 rounds.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CountedShape,
    ::testing::Values(ShapeCase{"call_wait", 100, "timed_out", true},
                      ShapeCase{"call_wait", 100'000, "ready", true},
                      ShapeCase{"step3", 301, "timed_out", true}, // ends on 1: C clear
                      ShapeCase{"step3", 300, "timed_out", true}, // ends on 0: Z set
                      ShapeCase{"step3", 3'000, "ready", true},
                      ShapeCase{"count_up", 0u - 100, "timed_out", true},
                      ShapeCase{"count_up", 0u - 100'000, "ready", true},
                      ShapeCase{"compared", 100, "early", false},
                      ShapeCase{"compared", 40, "timed_out", false},
                      ShapeCase{"shifted", 600, "early", false},
                      ShapeCase{"shifted", 100, "timed_out", false},
                      ShapeCase{"shifted", 1'000, "ready", false}),
    [](const ::testing::TestParamInfo<ShapeCase>& shape) {
        return std::string(shape.param.shape) + "_" + std::to_string(shape.index);
    });

TEST(ParkedCore, LetsThePeripheralsFinishAfterParking) {
    const ElfImage& image = testimage::load("core.elf");
    Clock clock;
    Bus bus;
    int fired = 0;
    clock.scheduleAt(microseconds(50), [&] { ++fired; });
    clock.scheduleAt(microseconds(80), [&] { ++fired; });
    Cpu cpu(clock, bus);
    cpu.load(image);
    cpu.reset();
    RunResult r = cpu.run();
    EXPECT_EQ(r.stop, Stop::ParkedThread);
    EXPECT_EQ(r.parkedAt, Clock::cyclesAt(3, 16'000'000));
    EXPECT_EQ(r.drainedAt, microseconds(80));
    EXPECT_EQ(fired, 2);
}

// With the device never ready nothing is scheduled, so no event ends the wait's
// rounds: a wait whose count runs out before the limit is skipped to its last
// round at once, exactly; one that would count into the limit runs, every read
// of it, as a plain poll with nothing to come does (a debugger can break in).
TEST(CountedWaitWithNothingScheduled, SkipsOnlyToAnEndBeforeTheLimit) {
    struct Case {
        uint32_t count;
        Picos limit;
        Stop stop;
        bool skips;
    };
    for (const Case& c : {Case{5'000, microseconds(10'000), Stop::ParkedThread, true},
                          Case{100'000'000, microseconds(1'000), Stop::TimeLimit, false}}) {
        SCOPED_TRACE(c.count);
        FakeRun runs[2];
        for (bool fastForward : {false, true}) {
            FakeBoard b(testimage::load("counted_wait.elf"), fastForward, c.limit, 0);
            b.cpu.setReg(Reg::R5, c.count);
            runs[fastForward] = b.run();
        }
        const FakeRun &plain = runs[false], &fast = runs[true];
        ASSERT_EQ(plain.result.stop, c.stop) << plain.result.reason;
        EXPECT_TRUE(sameResult(fast.result, plain.result));
        EXPECT_EQ(fast.r5, plain.r5);
        EXPECT_EQ(fast.now, plain.now);
        if (c.skips) {
            EXPECT_EQ(plain.result.pc, testimage::symbol("counted_wait.elf", "timed_out"));
            EXPECT_LE(fast.reads, 5) << "of " << plain.reads;
        } else {
            EXPECT_EQ(fast.reads, plain.reads);
        }
    }
}
