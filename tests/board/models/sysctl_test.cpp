#include "chip_fixture.hpp"

#include <algorithm>

namespace board::test {
namespace {

using namespace sysctl;

constexpr uint32_t kRsclkMosc = OSCSRC_MOSC << RSCLKCFG_OSCSRC_SHIFT;

class SysCtlTest : public ChipTest {
  protected:
    uint32_t reg(uint32_t offset) { return rd(BASE + offset); }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
    bool warned(std::string_view text) const {
        const auto w = diagnosticsOf("SYSCTL");
        return std::any_of(w.begin(), w.end(),
                           [&](const std::string& s) { return s.find(text) != s.npos; });
    }
};

TEST_F(SysCtlTest, ResetStateFollowsBoardDecisions) {
    EXPECT_EQ(reg(MOSCCTL), 0x0000000Cu);
    EXPECT_EQ(reg(MEMTIM0), 0x00200030u);
    EXPECT_EQ(reg(RSCLKCFG), 0u);
    EXPECT_EQ(chip.clock.sysclkHz(), 16'000'000u);
    EXPECT_EQ(reg(PP + CLASS_GPIO), 0x7FFFu);
    EXPECT_EQ(reg(PP + CLASS_UART), 0xFFu);
    EXPECT_EQ(reg(PP + CLASS_I2C), 0x3FFu);
    EXPECT_EQ(chip.sysctl.clockReport(),
              "16.000 MHz from the internal oscillator (PIOSC), flash timing adequate "
              "(MEMTIM0 0x00200030)");
}

TEST_F(SysCtlTest, MainOscillatorReportsPowerUpAFixedTimeAfterItIsPoweredUp) {
    advance(microseconds(7));
    Picos on = chip.clock.now();
    set(MOSCCTL, MOSCCTL_OSCRNG);
    chip.clock.advanceTo(on + SysCtl::kMoscStartup - 1);
    EXPECT_EQ(reg(RIS) & RIS_MOSCPUPRIS, 0u);
    chip.clock.advanceTo(on + SysCtl::kMoscStartup);
    EXPECT_EQ(reg(RIS) & RIS_MOSCPUPRIS, RIS_MOSCPUPRIS);
    EXPECT_TRUE(chip.sysctl.moscRunning());
    // MISC shows only unmasked bits; writing 1 there clears the raw bit
    EXPECT_EQ(reg(MISC), 0u);
    set(IMC, RIS_MOSCPUPRIS);
    EXPECT_EQ(reg(MISC), RIS_MOSCPUPRIS);
    set(MISC, RIS_MOSCPUPRIS);
    EXPECT_EQ(reg(RIS) & RIS_MOSCPUPRIS, 0u);
}

struct ClearCase {
    const char* what;
    uint32_t imc;
    uint32_t misc;
    uint32_t ris; // after the MISC write
};

void PrintTo(const ClearCase& c, std::ostream* os) {
    *os << c.what;
}

class MiscClear : public SysCtlTest, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(MiscClear, WritingMiscClearsTheWrittenRawBitsWhateverTheMask) {
    const ClearCase& c = GetParam();
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(SysCtl::kMoscStartup);
    ASSERT_EQ(reg(RIS), RIS_MOSCPUPRIS);
    set(IMC, c.imc);
    set(MISC, c.misc);
    EXPECT_EQ(reg(RIS), c.ris) << c.what;
    EXPECT_EQ(reg(MISC), c.ris & c.imc) << c.what;
}

constexpr uint32_t kOtherRis = RIS_BORRIS | RIS_MOFRIS | RIS_PLLLRIS;

INSTANTIATE_TEST_SUITE_P(
    Cases, MiscClear,
    ::testing::Values(ClearCase{"masked bit written", 0, RIS_MOSCPUPRIS, 0},
                      ClearCase{"masked bit, other mask bits", kOtherRis, RIS_MOSCPUPRIS, 0},
                      ClearCase{"unmasked bit written", RIS_MOSCPUPRIS, RIS_MOSCPUPRIS, 0},
                      ClearCase{"other bits written", RIS_MOSCPUPRIS, kOtherRis, RIS_MOSCPUPRIS},
                      ClearCase{"all but the bit", 0x1FF, ~RIS_MOSCPUPRIS, RIS_MOSCPUPRIS},
                      ClearCase{"nothing written", 0, 0, RIS_MOSCPUPRIS}));

struct MoscCase {
    const char* what;
    uint32_t moscctl;
    bool neverOption;
    bool powersUp;
};

void PrintTo(const MoscCase& c, std::ostream* os) {
    *os << c.what;
}

class MoscStart : public SysCtlTest, public ::testing::WithParamInterface<MoscCase> {};

TEST_P(MoscStart, OscillatorStartsOnlyWhenPoweredInHighRange) {
    const MoscCase& c = GetParam();
    chip.sysctl.setMoscNeverPowersUp(c.neverOption);
    set(MOSCCTL, c.moscctl);
    advance(microseconds(10'000));
    EXPECT_EQ((reg(RIS) & RIS_MOSCPUPRIS) != 0, c.powersUp) << c.what;
    EXPECT_EQ(chip.sysctl.moscRunning(), c.powersUp) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoscStart,
    ::testing::Values(MoscCase{"high range, powered", MOSCCTL_OSCRNG, false, true},
                      MoscCase{"board option: never", MOSCCTL_OSCRNG, true, false},
                      MoscCase{"low range", 0, false, false},
                      MoscCase{"NOXTAL still set", MOSCCTL_OSCRNG | MOSCCTL_NOXTAL, false, false},
                      MoscCase{"PWRDN still set", MOSCCTL_OSCRNG | MOSCCTL_PWRDN, false, false}));

TEST_F(SysCtlTest, SwitchingToTheCrystalRunsTheSystemAt25MHz) {
    runFrom25MHzCrystal();
    EXPECT_EQ(chip.clock.sysclkHz(), 25'000'000u);
    EXPECT_EQ(chip.sysctl.source(), SysclkSource::Mosc);
    EXPECT_EQ(reg(RSCLKCFG), kRsclkMosc) << "MEMTIMU reads 0";
    EXPECT_EQ(chip.sysctl.memtim0Applied(), 0x00810081u);
    EXPECT_TRUE(chip.sysctl.flashTimingAdequate());
    EXPECT_TRUE(diagnosticsOf("SYSCTL").empty());
    EXPECT_EQ(chip.sysctl.clockReport(),
              "25.000 MHz from the main oscillator, flash timing adequate (MEMTIM0 0x00810081)");
    // time now runs in 40 ns cycles
    Picos t = chip.clock.now();
    chip.clock.advanceCycles(25);
    EXPECT_EQ(chip.clock.now() - t, nanoseconds(1000));
}

TEST_F(SysCtlTest, SelectingTheCrystalBeforeItIsUpKeepsPiosc) {
    set(MOSCCTL, MOSCCTL_OSCRNG);
    set(RSCLKCFG, kRsclkMosc | RSCLKCFG_MEMTIMU);
    EXPECT_EQ(chip.clock.sysclkHz(), 16'000'000u);
    EXPECT_EQ(chip.sysctl.source(), SysclkSource::Piosc);
    EXPECT_TRUE(warned("before it powered up"));
}

struct TimingCase {
    const char* what;
    bool writeMemtim;
    bool memtimu;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.what;
}

class FlashTiming : public SysCtlTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(FlashTiming, TooFewWaitStatesForTheNewClockAreReported) {
    const TimingCase& c = GetParam();
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(SysCtl::kMoscStartup);
    if (c.writeMemtim) set(MEMTIM0, 0x00810081);
    set(RSCLKCFG, kRsclkMosc | (c.memtimu ? RSCLKCFG_MEMTIMU : 0));
    EXPECT_EQ(chip.clock.sysclkHz(), 25'000'000u);
    EXPECT_FALSE(chip.sysctl.flashTimingAdequate()) << c.what;
    EXPECT_TRUE(warned("flash timing too slow: MEMTIM0 FWS 0 at 25 MHz needs 1")) << c.what;
    EXPECT_NE(chip.sysctl.clockReport().find("flash timing too slow"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashTiming,
                         ::testing::Values(TimingCase{"MEMTIM0 never written", false, true},
                                           TimingCase{"MEMTIM0 written, not applied", true,
                                                      false}));

TEST_F(SysCtlTest, OsysdivDividesTheOscillator) {
    set(RSCLKCFG, (OSCSRC_PIOSC << RSCLKCFG_OSCSRC_SHIFT) | (1u << RSCLKCFG_OSYSDIV_SHIFT));
    EXPECT_EQ(chip.clock.sysclkHz(), 8'000'000u);
}

TEST_F(SysCtlTest, PllRequestLeavesTheClockAndSaysSo) {
    set(RSCLKCFG, RSCLKCFG_USEPLL | 3u | RSCLKCFG_MEMTIMU);
    EXPECT_EQ(chip.clock.sysclkHz(), 16'000'000u);
    EXPECT_TRUE(warned("PLL not modelled"));
    EXPECT_EQ(reg(PLLSTAT), 0u);
}

TEST_F(SysCtlTest, AltclkFollowsAltclkcfg) {
    EXPECT_EQ(chip.sysctl.altclkHz(), 16'000'000u);
    set(ALTCLKCFG, ALTCLK_RTC);
    EXPECT_EQ(chip.sysctl.altclkHz(), 32'768u);
    set(ALTCLKCFG, ALTCLK_PIOSC);
    EXPECT_EQ(chip.sysctl.altclkHz(), 16'000'000u);
}

TEST_F(SysCtlTest, AbsentPeripheralLeavesItsPresentBitClear) {
    chip.sysctl.setAbsent(CLASS_UART, 0);
    EXPECT_EQ(reg(PP + CLASS_UART), 0xFEu);
    EXPECT_EQ(reg(PP + CLASS_I2C), 0x3FFu);
}

struct GateCase {
    const char* what;
    uint32_t classOffset;
    unsigned bit;
    uint32_t address;
};

void PrintTo(const GateCase& c, std::ostream* os) {
    *os << c.what;
}

class Gating : public SysCtlTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gating, BlockAnswersThreeSystemClocksAfterItsRcgcBitAndFaultsBefore) {
    const GateCase& c = GetParam();
    chip.clock.advanceCycles(5);
    EXPECT_EQ(chip.bus.read(c.address).error, BusError::ClockGated) << c.what;
    set(RCGC + c.classOffset, 1u << c.bit);
    EXPECT_EQ(chip.bus.read(c.address).error, BusError::ClockGated) << c.what;
    EXPECT_EQ(chip.bus.write(c.address, 0).error, BusError::ClockGated) << c.what;
    chip.clock.advanceCycles(2);
    EXPECT_EQ(chip.bus.read(c.address).error, BusError::ClockGated) << c.what;
    EXPECT_EQ(reg(PR + c.classOffset), 0u) << c.what;
    chip.clock.advanceCycles(1);
    EXPECT_TRUE(chip.bus.read(c.address).ok()) << c.what;
    EXPECT_EQ(reg(PR + c.classOffset), 1u << c.bit) << c.what;
    EXPECT_TRUE(chip.sysctl.ready(c.classOffset, c.bit));
    set(RCGC + c.classOffset, 0);
    EXPECT_EQ(chip.bus.read(c.address).error, BusError::ClockGated) << c.what;
    EXPECT_EQ(reg(PR + c.classOffset), 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Blocks, Gating,
                         ::testing::Values(GateCase{"I2C0", CLASS_I2C, 0, 0x40020000},
                                           GateCase{"GPIO A, APB", CLASS_GPIO, 0, 0x40004400},
                                           GateCase{"GPIO B, APB", CLASS_GPIO, 1, 0x40005400},
                                           GateCase{"GPIO B, AHB", CLASS_GPIO, 1, 0x40059400},
                                           GateCase{"UART0", CLASS_UART, 0, 0x4000C018},
                                           GateCase{"UART2", CLASS_UART, 2, 0x4000E018}));

TEST_F(SysCtlTest, ReadyDelayCountsClocksOfTheCurrentSystemClock) {
    runFrom25MHzCrystal();
    set(RCGC + CLASS_I2C, 1);
    advance(nanoseconds(119)); // under 3 x 40 ns
    EXPECT_FALSE(chip.sysctl.ready(CLASS_I2C, 0));
    advance(nanoseconds(1));
    EXPECT_TRUE(chip.sysctl.ready(CLASS_I2C, 0));
}

TEST_F(SysCtlTest, SystemControlItselfIsNeverGatedAndNamesItsRegisters) {
    EXPECT_TRUE(chip.bus.read(BASE + RCGC + CLASS_I2C).ok());
    EXPECT_EQ(chip.sysctl.regName(RCGC + CLASS_I2C), "RCGCI2C");
    EXPECT_EQ(chip.sysctl.regName(PR + CLASS_GPIO), "PRGPIO");
    EXPECT_EQ(chip.sysctl.regName(MOSCCTL), "MOSCCTL");
    EXPECT_EQ(chip.bus.read(0x400FF000).error, BusError::NoDevice);
}

} // namespace
} // namespace board::test
