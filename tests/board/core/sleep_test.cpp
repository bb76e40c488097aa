// SysTick and sleep on tests/images/irq.S: SysTick's periods at both clock
// sources, its COUNTFLAG polled, WFI, WFE and sleep-on-exit, each the same with
// the fast-forward as cycle by cycle, and a core asleep with nothing left that
// could wake it.
#include "irq_board.hpp"
#include "machine/machine.hpp"
#include "same_result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

using namespace board;
using namespace board::irqimage;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

constexpr uint32_t kIrq0 = 16;

// What a run leaves that the fast-forward must not change.
struct Outcome {
    RunResult r;
    Picos now;
    std::vector<uint32_t> log;
    std::vector<uint64_t> entries; // the cycles SysTick's handler began at
    int reads;                     // of the test device
    uint64_t engineRuns;
};

Outcome runOn(IrqBoard& b, const char* scenario, uint32_t r4) {
    Outcome o{};
    b.cpu.observeInstructions([&o](uint32_t pc, unsigned, uint64_t cycle) {
        if (pc == sym("systick_handler")) o.entries.push_back(cycle);
    });
    uint64_t before = b.cpu.engineRuns();
    o.r = b.run(scenario, r4);
    o.now = b.clock.now();
    o.log = b.log();
    o.reads = b.device.reads;
    o.engineRuns = b.cpu.engineRuns() - before;
    return o;
}

void expectSame(const Outcome& fast, const Outcome& plain) {
    EXPECT_TRUE(sameResult(fast.r, plain.r));
    EXPECT_EQ(fast.now, plain.now);
    EXPECT_EQ(fast.log, plain.log);
    EXPECT_EQ(fast.entries, plain.entries);
}

struct TickCase {
    const char* name;
    bool processorClock; // CLKSOURCE
    uint32_t reload;
    uint64_t periodCycles; // at the core's 16 MHz
};

void PrintTo(const TickCase& c, std::ostream* os) {
    *os << c.name;
}

class SysTickPeriod : public ::testing::TestWithParam<TickCase> {};

} // namespace

// Enabled at cycle 0 with the count at 0: it loads RELOAD at the first tick and
// counts to 0 RELOAD ticks later, then every RELOAD + 1; each count to 0 wakes
// the sleeping core into the handler 12 cycles on. The alternate source, 4 MHz,
// ticks every fourth cycle.
TEST_P(SysTickPeriod, WakesTheCoreEveryReloadPlusOneTicks) {
    const TickCase& c = GetParam();
    Outcome runs[2];
    for (bool fast : {false, true}) {
        IrqBoard b(fast);
        b.scb().write(SYST_RVR, c.reload);
        b.scb().write(SYST_CSR, systick::CSR_ENABLE | systick::CSR_TICKINT |
                                    (c.processorClock ? systick::CSR_CLKSOURCE : 0));
        runs[fast] = runOn(b, "tick_sleep", 4);
        EXPECT_EQ(b.count(8), 4u);
    }
    const Outcome& plain = runs[0];
    ASSERT_EQ(plain.r.stop, Stop::ParkedThread) << plain.r.reason;
    std::vector<uint64_t> want;
    for (uint64_t k = 1; k <= 4; ++k) want.push_back(k * c.periodCycles + 12);
    EXPECT_EQ(plain.entries, want);
    EXPECT_EQ(plain.log.back(), kEnd);
    expectSame(runs[1], plain);
}

INSTANTIATE_TEST_SUITE_P(Sources, SysTickPeriod,
                         ::testing::Values(TickCase{"ProcessorClock100", true, 99, 100},
                                           TickCase{"ProcessorClock777", true, 776, 777},
                                           TickCase{"AlternateClock100", false, 99, 400},
                                           TickCase{"AlternateClock250", false, 249, 1000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// COUNTFLAG without TICKINT: the poll sees it once per count to 0, each read
// clearing it; its rounds are skipped up to each count, and the loop ends at the
// same read as without the fast-forward.
TEST(SysTickCountFlag, APollSeesEachCountToZeroOnceWithAndWithoutFastForward) {
    std::vector<uint64_t> seen[2];
    Outcome runs[2];
    for (bool fast : {false, true}) {
        IrqBoard b(fast);
        int reads = 0;
        b.bus.setObserver([&reads](const Access& a) {
            if (a.address == 0xE000E010 && !a.write) ++reads;
        });
        b.scb().write(SYST_RVR, 999);
        b.scb().write(SYST_CSR, systick::CSR_ENABLE | systick::CSR_CLKSOURCE);
        runs[fast] = runOn(b, "flag_poll", 3);
        runs[fast].reads = reads;
        EXPECT_EQ(b.cpu.reg(Reg::R6), 3u);
        EXPECT_EQ(b.scb().peek(SYST_CSR) & systick::CSR_COUNTFLAG, 0u)
            << "the last read cleared it";
    }
    const Outcome& plain = runs[0];
    ASSERT_EQ(plain.r.stop, Stop::ParkedThread) << plain.r.reason;
    expectSame(runs[1], plain);
    // three counts to 0, 1000 cycles apart, the last seen within a round of it
    EXPECT_GE(plain.r.cycles, 3000u);
    EXPECT_LT(plain.r.cycles, 3000u + 20);
    EXPECT_LT(runs[1].reads * 20, plain.reads) << "the polls between the counts were skipped";
}

namespace {

struct SleepCase {
    const char* name;
    const char* scenario;
    std::function<void(IrqBoard&)> setUp;
    Stop stop;
    std::vector<uint32_t> log;
    Picos parkedAt; // for an end asleep: when it fell asleep
};

void PrintTo(const SleepCase& c, std::ostream* os) {
    *os << c.name;
}

class Sleep : public ::testing::TestWithParam<SleepCase> {};

constexpr Picos kRise = microseconds(100);
// irq_sleep's WFI: three instructions of `start`, the CPSIE, the WFI itself
constexpr Picos kWfiDone = 5 * kCycle;

} // namespace

TEST_P(Sleep, WakesForWhatCanWakeItAndEndsWhenNothingCan) {
    const SleepCase& c = GetParam();
    Outcome runs[2];
    for (bool fast : {false, true}) {
        IrqBoard b(fast);
        c.setUp(b);
        runs[fast] = runOn(b, c.scenario, 0);
    }
    const Outcome& plain = runs[0];
    EXPECT_EQ(plain.r.stop, c.stop) << plain.r.reason;
    EXPECT_EQ(plain.log, c.log);
    if (c.stop == Stop::Asleep) {
        EXPECT_EQ(plain.r.parkedAt, c.parkedAt);
        EXPECT_EQ(exitStatus(plain.r), kAsleepStatus);
    }
    expectSame(runs[1], plain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sleep,
    ::testing::Values(
        SleepCase{"NothingEnabled", "irq_sleep", [](IrqBoard&) {}, Stop::Asleep, {}, kWfiDone},
        // enabled, but no event is to come that could raise it
        SleepCase{"EnabledLineWithoutEvents",
                  "irq_sleep",
                  [](IrqBoard& b) { b.enable(0, 0x40); },
                  Stop::Asleep,
                  {},
                  kWfiDone},
        // SysTick counts, but without TICKINT its counts to 0 only set COUNTFLAG
        SleepCase{"SysTickWithoutTickint",
                  "irq_sleep",
                  [](IrqBoard& b) {
                      b.enable(0, 0x40);
                      b.scb().write(SYST_RVR, 99);
                      b.scb().write(SYST_CSR, systick::CSR_ENABLE);
                  },
                  Stop::Asleep,
                  {},
                  kWfiDone},
        // the event comes and raises nothing: asleep since the WFI, told at the event
        SleepCase{"AnEventThatRaisesNothing",
                  "irq_sleep",
                  [](IrqBoard& b) {
                      b.enable(0, 0x40);
                      b.clock.scheduleAt(kRise, [] {});
                  },
                  Stop::Asleep,
                  {},
                  kWfiDone},
        // BASEPRI holds it off: its rise could not wake the core
        SleepCase{"MaskedByBasepri",
                  "irq_sleep",
                  [](IrqBoard& b) {
                      b.enable(0, 0x80);
                      b.cpu.setReg(Reg::Basepri, 0x40);
                      b.pulseAt(0, kRise);
                  },
                  Stop::Asleep,
                  {},
                  kWfiDone},
        SleepCase{"WokenByALine",
                  "irq_sleep",
                  [](IrqBoard& b) {
                      b.enable(0, 0x40);
                      b.pulseAt(0, kRise);
                  },
                  Stop::ParkedThread,
                  {kIrq0, kIrq0 | kExit, kEnd},
                  0},
        // PRIMASK set: the pending line wakes the core, which goes on; the CPSIE takes it
        SleepCase{"MaskedWakesWithoutTaking",
                  "irq_sleep_masked",
                  [](IrqBoard& b) {
                      b.enable(0, 0x40);
                      b.pulseAt(0, kRise);
                  },
                  Stop::ParkedThread,
                  {kMid, kIrq0, kIrq0 | kExit, kEnd},
                  0},
        // WFE: a disabled line's pend is an event under SEVONPEND ...
        SleepCase{"WfeWokenBySevOnPend",
                  "event_sleep",
                  [](IrqBoard& b) {
                      b.scb().write(SCR, SCR_SEVONPEND);
                      b.pulseAt(0, kRise);
                  },
                  Stop::ParkedThread,
                  {kEnd},
                  0},
        // ... and without it nothing at all; SEV's event went to the first WFE
        SleepCase{"WfeWithoutSevOnPend",
                  "event_sleep",
                  [](IrqBoard& b) { b.pulseAt(0, kRise); },
                  Stop::Asleep,
                  {},
                  6 * kCycle},
        // an interrupt's entry and return register an event: WFE goes on after it
        SleepCase{"WfeWokenByAnInterrupt",
                  "event_sleep",
                  [](IrqBoard& b) {
                      b.enable(0, 0x40);
                      b.cpu.setReg(Reg::Primask, 0);
                      b.pulseAt(0, kRise);
                  },
                  Stop::ParkedThread,
                  {kIrq0, kIrq0 | kExit, kEnd},
                  0},
        // back in thread mode the core sleeps again: the mark after the CPSIE never runs
        SleepCase{"SleepOnExit",
                  "irq_unmask",
                  [](IrqBoard& b) {
                      b.scb().write(SCR, SCR_SLEEPONEXIT);
                      b.enable(0, 0x40);
                      b.device.write(LineDevice::PULSE, 1);
                      b.pulseAt(0, kRise);
                  },
                  Stop::Asleep,
                  {kIrq0, kIrq0 | kExit, kIrq0, kIrq0 | kExit},
                  // the second return: woken at the rise (cycle 1600), 12 to enter,
                  // the handler's 21 instructions, 10 to return
                  (1600 + 12 + 21 + 10) * kCycle}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Sleep, TheTimeLimitComesFirstWhenTheWakingEventIsLater) {
    IrqBoard b(true, microseconds(50));
    b.enable(0, 0x40);
    b.pulseAt(0, kRise);
    RunResult r = b.run("irq_sleep");
    EXPECT_EQ(r.stop, Stop::TimeLimit) << r.reason;
    EXPECT_EQ(b.clock.now(), microseconds(50));
    EXPECT_EQ(r.pc, sym("irq_sleep") + 10) << "after the WFI";
}
