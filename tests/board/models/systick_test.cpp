// SysTick alone, through the SCB's registers on its own clock: the count at
// both sources, COUNTFLAG, the exception pended at each count to 0, and the
// events it keeps on the clock only while something depends on them. Without a
// core the processor's cycles are the clock's at 16 MHz (62.5 ns each).
#include "periph/scb.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace board::test {
namespace {

using namespace scb;
using namespace systick;

constexpr Picos kCycle = 62'500, kTick = 250'000; // processor, alternate

struct SysTickUnderTest {
    // each pend taken at once, as a core would: the next one pends anew
    SysTickUnderTest() {
        scb.setOnPend([this] {
            pends.push_back(clock.now());
            scb.clearPended(15);
        });
    }
    // At the given time, with what ran up to it.
    uint32_t cvrAt(Picos t) {
        clock.advanceTo(t);
        return scb.read(SYST_CVR);
    }
    uint32_t csrAt(Picos t) {
        clock.advanceTo(t);
        return scb.read(SYST_CSR);
    }

    Clock clock;
    Diagnostics diagnostics{clock};
    Scb scb{clock, diagnostics};
    std::vector<Picos> pends;
};

struct CountCase {
    const char* name;
    bool processorClock;
    uint32_t reload;
    uint64_t ticks; // after enabling
    uint32_t cvr;
    bool flag;
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class SysTickCount : public ::testing::TestWithParam<CountCase> {};

} // namespace

// Enabled with the count at 0: the first tick loads RELOAD, RELOAD ticks later
// it is 0 again and COUNTFLAG set, the next tick reloads.
TEST_P(SysTickCount, CountsDownFromReloadAtItsSourcesRate) {
    const CountCase& c = GetParam();
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, c.reload);
    t.scb.write(SYST_CSR, CSR_ENABLE | (c.processorClock ? CSR_CLKSOURCE : 0));
    Picos at = c.ticks * (c.processorClock ? kCycle : kTick);
    t.clock.advanceTo(at);
    EXPECT_EQ(t.scb.peek(SYST_CVR), c.cvr);
    EXPECT_EQ((t.scb.peek(SYST_CSR) & CSR_COUNTFLAG) != 0, c.flag);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, SysTickCount,
    ::testing::Values(CountCase{"NotYetTicked", true, 9, 0, 0, false},
                      CountCase{"FirstTickLoadsReload", true, 9, 1, 9, false},
                      CountCase{"Counting", true, 9, 4, 6, false},
                      CountCase{"AtZero", true, 9, 10, 0, true},
                      CountCase{"Reloaded", true, 9, 11, 9, true},
                      CountCase{"ThirdPeriod", true, 9, 25, 5, true},
                      // the alternate source's ticks are 250 ns: four cycles each
                      CountCase{"AlternateCounting", false, 99, 40, 60, false},
                      CountCase{"AlternateAtZero", false, 99, 100, 0, true},
                      // a RELOAD of 0 stays at 0 and never counts from 1 to 0
                      CountCase{"ReloadZeroNeverCounts", true, 0, 50, 0, false},
                      // 24 bits
                      CountCase{"ReloadKeeps24Bits", true, 0xFF000010, 1, 0x10, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SysTick, CountFlagClearsOnACsrReadAndOnAnyCvrWrite) {
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, 9);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    EXPECT_EQ(t.csrAt(10 * kCycle) & CSR_COUNTFLAG, CSR_COUNTFLAG);
    EXPECT_EQ(t.scb.read(SYST_CSR) & CSR_COUNTFLAG, 0u) << "the read before cleared it";
    EXPECT_EQ(t.csrAt(20 * kCycle) & CSR_COUNTFLAG, CSR_COUNTFLAG) << "the next count to 0";
    t.clock.advanceTo(30 * kCycle);
    EXPECT_EQ(t.scb.peek(SYST_CSR) & CSR_COUNTFLAG, CSR_COUNTFLAG) << "a peek clears nothing";
    t.scb.write(SYST_CVR, 0x1234); // any value: the count to 0, the flag cleared
    EXPECT_EQ(t.scb.peek(SYST_CVR), 0u);
    EXPECT_EQ(t.scb.peek(SYST_CSR), CSR_ENABLE | CSR_CLKSOURCE);
    EXPECT_EQ(t.cvrAt(31 * kCycle), 9u) << "reloaded at the next tick";
    EXPECT_TRUE(t.pends.empty()) << "no TICKINT, no exception";
}

TEST(SysTick, TickintPendsTheExceptionAtEachCountToZero) {
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, 99);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_TICKINT);
    t.clock.advanceTo(1000 * kTick);
    std::vector<Picos> want;
    for (Picos k = 1; k <= 10; ++k) want.push_back(k * 100 * kTick);
    EXPECT_EQ(t.pends, want);
}

// A new RELOAD is taken at the next reload; the count in progress goes on.
TEST(SysTick, AReloadWrittenMidCountTakesEffectAtTheNextReload) {
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, 9);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    t.clock.advanceTo(5 * kCycle);
    t.scb.write(SYST_RVR, 99);
    EXPECT_EQ(t.cvrAt(6 * kCycle), 4u);
    EXPECT_EQ(t.cvrAt(10 * kCycle), 0u);
    EXPECT_EQ(t.cvrAt(11 * kCycle), 99u);
}

TEST(SysTick, DisabledTheCountHoldsAndGoesOnWhenEnabledAgain) {
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, 9);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    t.clock.advanceTo(3 * kCycle);
    t.scb.write(SYST_CSR, CSR_CLKSOURCE);
    EXPECT_EQ(t.cvrAt(100 * kCycle), 7u);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    EXPECT_EQ(t.cvrAt(102 * kCycle), 5u);
}

// Switched to the alternate source mid-count: the count so far stays, the rest
// goes at 4 MHz.
TEST(SysTick, ASourceSwitchKeepsTheCount) {
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, 99);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    t.clock.advanceTo(8 * kTick); // 32 cycles: 99 loaded, then 31 down
    t.scb.write(SYST_CSR, CSR_ENABLE);
    EXPECT_EQ(t.scb.peek(SYST_CVR), 68u);
    EXPECT_EQ(t.cvrAt(18 * kTick), 58u);
}

// Only TICKINT, or a COUNTFLAG that the next count to 0 would set, keeps an event on
// the clock: nothing else could tell the count's moment.
TEST(SysTick, KeepsAnEventOnlyWhileSomethingDependsOnTheCount) {
    SysTickUnderTest t;
    t.scb.write(SYST_RVR, 9);
    EXPECT_FALSE(t.clock.pending()) << "disabled";
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE);
    ASSERT_TRUE(t.clock.pending()) << "COUNTFLAG would rise";
    EXPECT_EQ(t.clock.nextEventTime(), 10 * kCycle);
    t.clock.advanceTo(10 * kCycle);
    EXPECT_FALSE(t.clock.pending()) << "set: the next counts change nothing";
    t.scb.read(SYST_CSR);
    ASSERT_TRUE(t.clock.pending()) << "cleared by the read";
    EXPECT_EQ(t.clock.nextEventTime(), 20 * kCycle);
    t.scb.write(SYST_CSR, CSR_ENABLE | CSR_CLKSOURCE | CSR_TICKINT);
    t.clock.advanceTo(20 * kCycle);
    ASSERT_TRUE(t.clock.pending()) << "TICKINT: every count";
    EXPECT_EQ(t.clock.nextEventTime(), 30 * kCycle);
    t.scb.reset();
    EXPECT_FALSE(t.clock.pending()) << "a reset cancels it";
}

TEST(SysTick, CalibrationSaysTenMillisecondsOfTheAlternateSource) {
    SysTickUnderTest t;
    EXPECT_EQ(t.scb.read(SYST_CALIB), 39'999u); // NOREF 0, SKEW 0
    t.scb.write(SYST_CALIB, 0);
    EXPECT_EQ(t.scb.read(SYST_CALIB), 39'999u);
    EXPECT_EQ(t.scb.read(SYST_CSR), 0u);
    EXPECT_TRUE(t.diagnostics.empty());
}

} // namespace board::test
