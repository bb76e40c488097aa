// A system reset that the firmware requests: the core starts again from the
// reset vector with every peripheral at its reset values, while SRAM and time
// run on; and the machine's own power-on reset, which starts everything anew.
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace board;
using Stop = RunResult::Stop;

namespace {

const ElfImage& image() {
    return testimage::load("sysreset.elf");
}

constexpr uint32_t kStarts = 0x20000100;

TEST(SystemReset, RestartsFromTheVectorWithThePeripheralsReset) {
    Machine m;
    m.load(image());
    m.reset();
    RunResult r = m.run();
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_EQ(r.pc, testimage::symbol("sysreset.elf", "second")) << image().nameAt(r.pc);
    EXPECT_EQ(m.readWord(kStarts), 2u) << "SRAM keeps its contents across a system reset";
    EXPECT_EQ(m.reg(Reg::R5), 0u) << "IMC kept its value across the reset";
    EXPECT_EQ(m.chip().sysctl.peek(0x054), 0x40u);
    EXPECT_GT(r.parkedAt, Clock::cyclesAt(20, 16'000'000)) << "time went on";
    EXPECT_TRUE(m.chip().diagnostics.empty());
}

TEST(SystemReset, APowerOnResetStartsTheRunAnew) {
    Machine m;
    m.load(image());
    m.reset();
    RunResult first = m.run();
    m.reset();
    EXPECT_EQ(m.chip().clock.now(), 0u);
    EXPECT_EQ(m.chip().sysctl.peek(0x054), 0u);
    RunResult second = m.run();
    EXPECT_EQ(second.pc, first.pc);
    EXPECT_EQ(second.parkedAt, first.parkedAt);
    EXPECT_EQ(second.cycles, first.cycles);
    EXPECT_EQ(m.readWord(kStarts), 2u) << "SRAM is as it was before the first run";
}

} // namespace
