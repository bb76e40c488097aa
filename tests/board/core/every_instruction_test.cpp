// The two ways an instruction is looked at before it runs: the full one that
// steps, polls, breakpoints and observers need, and the short one; a run is the
// same either way.
#include "core/cpu.hpp"

#include "fake_board.hpp"
#include "same_result.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

using namespace board;

namespace {

// The polling image, with the full look asked for or not.
FakeRun runPoll(bool everyInstruction, bool fastForward) {
    FakeBoard b(testimage::load("poll.elf"), fastForward);
    if (everyInstruction) b.cpu.requireEveryInstruction(true);
    EXPECT_EQ(b.cpu.needsEveryInstruction(), everyInstruction);
    return b.run();
}

struct Fixture {
    Clock clock;
    Bus bus;
    Cpu cpu{clock, bus};
};

} // namespace

TEST(EveryInstruction, NeededOnlyWhileSomethingLooksAtEachInstruction) {
    {
        Fixture f;
        EXPECT_FALSE(f.cpu.needsEveryInstruction());
        f.cpu.requireEveryInstruction(true);
        f.cpu.requireEveryInstruction(true);
        f.cpu.requireEveryInstruction(false);
        EXPECT_TRUE(f.cpu.needsEveryInstruction()); // one of the two still asks
        f.cpu.requireEveryInstruction(false);
        EXPECT_FALSE(f.cpu.needsEveryInstruction());
    }
    {
        Fixture f;
        f.cpu.onPoll(4096, [] {});
        EXPECT_TRUE(f.cpu.needsEveryInstruction());
        f.cpu.onPoll(0, {});
        EXPECT_FALSE(f.cpu.needsEveryInstruction());
    }
    {
        Fixture f;
        f.cpu.onExecute(0x100, [] {});
        EXPECT_TRUE(f.cpu.needsEveryInstruction());
    }
    {
        Fixture f;
        f.cpu.observeInstructions([](uint32_t, unsigned, uint64_t) {});
        EXPECT_TRUE(f.cpu.needsEveryInstruction());
    }
    {
        // a watchpoint's undo keeps what each instruction overwrote
        Fixture f;
        f.cpu.onDataAccess([](uint32_t, unsigned, bool) { return false; }, false);
        EXPECT_TRUE(f.cpu.needsEveryInstruction());
        f.cpu.onDataAccess({}, false);
        EXPECT_FALSE(f.cpu.needsEveryInstruction());
    }
}

// Cycles, times, reads and registers agree, with the fast-forward and without.
TEST(EveryInstruction, TheFullLookGivesTheSameRunAsTheShortOne) {
    for (bool fastForward : {true, false}) {
        SCOPED_TRACE(fastForward ? "fast-forward" : "plain");
        FakeRun shortWay = runPoll(false, fastForward);
        FakeRun fullWay = runPoll(true, fastForward);
        ASSERT_EQ(shortWay.result.stop, RunResult::Stop::ParkedThread);
        EXPECT_TRUE(sameResult(fullWay.result, shortWay.result));
        EXPECT_EQ(fullWay.now, shortWay.now);
        EXPECT_EQ(fullWay.reads, shortWay.reads);
        EXPECT_EQ(fullWay.r0, shortWay.r0);
        EXPECT_EQ(fullWay.r4, shortWay.r4);
    }
}
