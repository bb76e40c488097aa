// Driver operations called one by one on the board: the clock set-up and the
// I2C timer period, with what the silicon was left with.
#include "firmware_call.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

using namespace board;
using systest::FirmwareCalls;

namespace {

// One row for ClockSetUp: the two arguments of the call, its expected return value, and the clock
// expected afterwards. The last two fields are checked for refused rows too, so a refusal that
// still touched the clock fails.
struct ClockCase {
    const char* name;
    uint32_t config;
    uint32_t requested;
    uint32_t returned; // 0: refused, the clock left as it was
    uint32_t sysclkHz;
    SysclkSource source;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClockCase; without it a failure prints the row as raw bytes.
void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockSetUp : public ::testing::TestWithParam<ClockCase> {};

// Each row builds its own FirmwareCalls, which runs the image to main first, so no row sees the
// clock a previous one set. Refused rows expect 16 MHz from the internal oscillator, the state at
// that point.
TEST_P(ClockSetUp, ReturnsTheFrequencyItSetOrZeroAndLeavesTheClock) {
    const ClockCase& c = GetParam();
    FirmwareCalls fc;
    EXPECT_EQ(fc.call("SysCtlClockFreqSet", {c.config, c.requested}), c.returned);
    const SysCtl& sc = fc.machine.chip().sysctl;
    EXPECT_EQ(sc.sysclkHz(), c.sysclkHz);
    EXPECT_EQ(sc.source(), c.source);
    EXPECT_TRUE(sc.flashTimingAdequate());
    // The streamed message is evaluated only when the check fails, so entries()[0] is never read
    // from an empty list.
    EXPECT_TRUE(fc.machine.chip().diagnostics.empty())
        << fc.machine.chip().diagnostics.entries()[0].text;
}

// The expected rate is the source's divided by a whole number: 25 MHz / 2 gives 12500000, and 25
// MHz / 1024 gives 24414 after truncation. Asking for 24390 needs divisor 1025 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ClockSetUp,
    ::testing::Values(
        ClockCase{"Crystal25MHz", 0x3E80, 25000000, 25000000, 25000000, SysclkSource::Mosc},
        ClockCase{"CrystalHalved", 0x3E80, 12500000, 12500000, 12500000, SysclkSource::Mosc},
        ClockCase{"AboveTheCrystalRunsAtIt", 0x3E80, 30000000, 25000000, 25000000,
                  SysclkSource::Mosc},
        ClockCase{"InternalOscillator", 0x3810, 16000000, 16000000, 16000000, SysclkSource::Piosc},
        ClockCase{"InternalQuartered", 0x3810, 4000000, 4000000, 4000000, SysclkSource::Piosc},
        ClockCase{"PllIsRefused", 0x0680, 25000000, 0, 16000000, SysclkSource::Piosc},
        ClockCase{"CrystalCode8IsRefused", 0x3A00, 25000000, 0, 16000000, SysclkSource::Piosc},
        ClockCase{"CrystalCode27IsRefused", 0x3EC0, 25000000, 0, 16000000, SysclkSource::Piosc},
        ClockCase{"ZeroRequestIsRefused", 0x3E80, 0, 0, 16000000, SysclkSource::Piosc},
        // OSYSDIV holds divisors 1 to 1024; a larger one must not spill into OSCSRC
        ClockCase{"CrystalDivisor1024IsTheLargest", 0x3E80, 24414, 24414, 24414,
                  SysclkSource::Mosc},
        ClockCase{"CrystalDivisor1025IsRefused", 0x3E80, 24390, 0, 16000000, SysclkSource::Piosc},
        ClockCase{"CrystalDivisor2500IsRefused", 0x3E80, 10000, 0, 16000000, SysclkSource::Piosc},
        ClockCase{"InternalDivisor1024IsTheLargest", 0x3810, 15625, 15625, 15625,
                  SysclkSource::Piosc},
        ClockCase{"InternalDivisor1600IsRefused", 0x3810, 10000, 0, 16000000, SysclkSource::Piosc}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The wait states go with the clock the call sets: none up to and including
// 16 MHz, one above.
struct WaitStateCase {
    const char* name;
    uint32_t config;
    uint32_t requested;
    uint32_t memtim0; // as applied by the switch
};

void PrintTo(const WaitStateCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockWaitStates : public ::testing::TestWithParam<WaitStateCase> {};

TEST_P(ClockWaitStates, AreTheFewestTheNewClockAllows) {
    const WaitStateCase& c = GetParam();
    FirmwareCalls fc;
    ASSERT_EQ(fc.call("SysCtlClockFreqSet", {c.config, c.requested}), c.requested);
    EXPECT_EQ(fc.machine.chip().sysctl.memtim0Applied(), c.memtim0);
    EXPECT_TRUE(fc.machine.chip().diagnostics.empty())
        << fc.machine.chip().diagnostics.entries()[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockWaitStates,
    ::testing::Values(WaitStateCase{"Internal16MHzExactly", 0x3810, 16000000, 0x00200020},
                      WaitStateCase{"InternalQuartered", 0x3810, 4000000, 0x00200020},
                      WaitStateCase{"CrystalHalved", 0x3E80, 12500000, 0x00200020},
                      WaitStateCase{"Crystal25MHz", 0x3E80, 25000000, 0x00810081}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Once the crystal is up the call clears its power-up flag, so that the flag
// says something again at the next power-up.
TEST(ClockSetUpFromTheCrystal, ClearsTheOscillatorsPowerUpFlag) {
    FirmwareCalls fc;
    ASSERT_EQ(fc.machine.chip().sysctl.peek(sysctl::RIS) & sysctl::RIS_MOSCPUPRIS, 0u);
    ASSERT_EQ(fc.call("SysCtlClockFreqSet", {0x3E80, 25000000}), 25000000u);
    EXPECT_TRUE(fc.machine.chip().sysctl.moscRunning());
    EXPECT_EQ(fc.machine.chip().sysctl.peek(sysctl::RIS) & sysctl::RIS_MOSCPUPRIS, 0u);
}

TEST(ClockSetUpWithoutCrystal, GivesUpAfterABoundedWaitAndLeavesTheInternalOscillator) {
    MachineOptions options;
    options.moscNeverPowersUp = true;
    FirmwareCalls fc(options);
    EXPECT_EQ(fc.call("SysCtlClockFreqSet", {0x3E80, 25000000}), 0u);
    EXPECT_EQ(fc.machine.chip().sysctl.sysclkHz(), 16000000u);
    EXPECT_EQ(fc.machine.chip().sysctl.source(), SysclkSource::Piosc);
}

TEST(SelfTestWithoutCrystal, StillReportsOnTheConsoleFromTheInternalOscillator) {
    MachineOptions options;
    options.moscNeverPowersUp = true;
    // With false the image is not run to main here, so the run below covers the start-up code too
    // and the sink is in place before the first console byte.
    FirmwareCalls fc(options, false);
    std::string console;
    fc.machine.chip().uart0.setTxSink([&](uint8_t b) { console.push_back(static_cast<char>(b)); });
    RunResult r = fc.machine.run();
    EXPECT_EQ(r.stop, RunResult::Stop::ParkedThread);
    EXPECT_TRUE(golden::isReport(console)); // the console does not depend on the system clock
    // a zero clock gets the slowest period, and nothing outside the period's field
    EXPECT_EQ(fc.machine.chip().i2c0.peek(i2c::MTPR), 127u);
}

// tpr is the clock divided by 20 times the bus rate (100 kHz, or 400 kHz when fast), rounded up,
// less one, and held to 127. For 25 MHz standard: 12.5 rounds up to 13, giving 12.
struct Period {
    uint32_t clockHz;
    bool fast;
    uint32_t tpr;
};

TEST(I2cTimerPeriod, IsTheSmallestThatKeepsTheBusAtOrBelowItsRate) {
    const Period cases[] = {{25000000, false, 12}, {16000000, false, 7},     {120000000, false, 59},
                            {120000000, true, 14}, {16000000, true, 1},      {0, false, 127},
                            {1000000, false, 0},   {4000000000u, false, 127}};
    // All rows share one machine, so each call must replace the period left by the row before, as
    // when 1 becomes 127 for the zero clock.
    FirmwareCalls fc;
    // I2C0 needs its clock before the first register access; a load from the unclocked block
    // bus-faults.
    fc.call("SysCtlPeripheralEnable", {0xF0002000});
    for (const Period& p : cases) {
        SCOPED_TRACE(::testing::Message() << p.clockHz << (p.fast ? " fast" : " standard"));
        fc.call("I2CMasterInitExpClk", {0x40020000, p.clockHz, p.fast ? 1u : 0u});
        EXPECT_EQ(fc.machine.chip().i2c0.peek(i2c::MTPR), p.tpr); // nothing outside TPR
        EXPECT_NE(fc.machine.chip().i2c0.mcr() & 0x10, 0u);       // the master is enabled first
    }
}

} // namespace
