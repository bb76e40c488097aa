/*
 * Drives the system control block of a simulated chip through its registers and checks clock
 * switching, memory wait states, peripheral gating, register storage, decoding, reset and the
 * interrupt line. A test writes registers, moves simulated time forward, then compares registers,
 * the model's accessors and the recorded diagnostics. gtest builds a new fixture for each test and
 * each parameter, so a test has to bring up the state it needs itself. Order matters: the crystal
 * needs its start-up time before RSCLKCFG may select it, and a MEMTIM0 value takes effect only
 * with an RSCLKCFG write that carries MEMTIMU.
 */
#include "chip_fixture.hpp"
#include "periph/scb.hpp"
#include "trace/reports.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace board::test {
namespace {

using namespace sysctl;

// Selects the crystal with a zero divider field and without MEMTIMU. Written alone it switches the
// clock but leaves the wait states in force as they were; tests that want MEMTIM0 applied OR in
// MEMTIMU. It is also the value RSCLKCFG reads back afterwards, since MEMTIMU reads 0.
constexpr uint32_t kRsclkMosc = OSCSRC_MOSC << RSCLKCFG_OSCSRC_SHIFT;

class SysCtlTest : public ChipTest {
  protected:
    // This is an ordinary read, so it may itself leave a diagnostic (DID0 does, see Decode). Where
    // the entries are counted, an extra call changes the result; peek() is the way to look without
    // side effects.
    uint32_t reg(uint32_t offset) { return rd(BASE + offset); }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
    // Matches a fragment of a SYSCTL message, so callers need not spell out the whole text. A
    // false result says only that this fragment is missing; tests that need silence check that
    // diagnosticsOf() is empty.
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
    // only the instances the board models: GPIO A and B, UART0-2, I2C0
    EXPECT_EQ(reg(PP + CLASS_GPIO), 0x3u);
    EXPECT_EQ(reg(PP + CLASS_UART), 0x7u);
    EXPECT_EQ(reg(PP + CLASS_I2C), 0x1u);
    EXPECT_EQ(clockReport(chip.sysctl),
              "16.000 MHz from the internal oscillator (PIOSC), flash timing adequate "
              "(MEMTIM0 0x00200020)"); // the timing fields; reserved bit 4 is not timing
}

// Time moves on 7 us first, so that the start-up is shown to run from the MOSCCTL write and not
// from time zero. The raw bit is then checked one picosecond before the due time and exactly at
// it. Writing OSCRNG alone also clears NOXTAL and PWRDN, either of which would hold the oscillator
// down.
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

// imc is the mask in force when misc is written. The raw state before that write is MOSCPUPRIS
// alone, so ris is either that bit or 0.
struct ClearCase {
    const char* what;
    uint32_t imc;
    uint32_t misc;
    uint32_t ris; // after the MISC write
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of its
// type. Without it a failing case would be shown as the raw bytes of the struct instead of its
// label. The other PrintTo overloads serve the same end.
void PrintTo(const ClearCase& c, std::ostream* os) {
    *os << c.what;
}

class MiscClear : public SysCtlTest, public ::testing::WithParamInterface<ClearCase> {};

// Clearing acts on the raw bit, not on what MISC shows. With IMC 0, MISC reads 0, yet writing
// MOSCPUPRIS to it still takes RIS to 0. With the bit unmasked and only other bits written, RIS
// keeps it and MISC goes on showing it, which is the ris & imc expected below.
TEST_P(MiscClear, WritingMiscClearsTheWrittenRawBitsWhateverTheMask) {
    const ClearCase& c = GetParam();
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(SysCtl::kMoscStartup);
    // Fatal on purpose: with no raw bit raised, the cases that expect 0 would pass without
    // anything having been cleared.
    ASSERT_EQ(reg(RIS), RIS_MOSCPUPRIS);
    set(IMC, c.imc);
    set(MISC, c.misc);
    EXPECT_EQ(reg(RIS), c.ris) << c.what;
    EXPECT_EQ(reg(MISC), c.ris & c.imc) << c.what;
}

// Raw bits other than MOSCPUPRIS. They serve as writes and masks that must leave that cause alone,
// here and in the interrupt line test.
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
    // A board option, not a register bit: it goes to setMoscNeverPowersUp() and a reset of the
    // block does not undo it.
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
    // Far longer than the start-up time, as the powered case confirms, so a clear bit means that
    // the oscillator did not start, not that it is late.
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
    // The timing in force is kept apart from the MEMTIM0 register and is what the adequacy check
    // uses. FlashTiming relies on the difference: there the register holds the right value and the
    // timing is still too slow.
    EXPECT_EQ(chip.sysctl.memtim0Applied(), 0x00810081u);
    EXPECT_TRUE(chip.sysctl.flashTimingAdequate());
    EXPECT_TRUE(diagnosticsOf("SYSCTL").empty());
    EXPECT_EQ(clockReport(chip.sysctl),
              "25.000 MHz from the main oscillator, flash timing adequate (MEMTIM0 0x00810081)");
    // time now runs in 40 ns cycles
    Picos t = chip.clock.now();
    // One cycle at 25 MHz is 1 s / 25,000,000 = 40 ns, so 25 cycles take 1000 ns. At the old 16
    // MHz they would take 1562.5 ns.
    chip.clock.advanceCycles(25);
    EXPECT_EQ(chip.clock.now() - t, nanoseconds(1000));
}

// No time is advanced between the two writes, so the crystal is still starting when it is
// selected. The request is turned down: rate and source stay on PIOSC, and a diagnostic tells the
// guest's author why.
TEST_F(SysCtlTest, SelectingTheCrystalBeforeItIsUpKeepsPiosc) {
    set(MOSCCTL, MOSCCTL_OSCRNG);
    set(RSCLKCFG, kRsclkMosc | RSCLKCFG_MEMTIMU);
    EXPECT_EQ(chip.clock.sysclkHz(), 16'000'000u);
    EXPECT_EQ(chip.sysctl.source(), SysclkSource::Piosc);
    EXPECT_TRUE(warned("before it powered up"));
}

// Two routes to the same shortfall: the reset timing applied as it is, or a good value written but
// left unapplied because MEMTIMU is missing. Either way zero wait states are in force at 25 MHz.
struct TimingCase {
    const char* what;
    bool writeMemtim;
    bool memtimu;
};

void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.what;
}

class FlashTiming : public SysCtlTest, public ::testing::WithParamInterface<TimingCase> {};

// The switch to 25 MHz goes through despite the shortfall; slow timing is reported, not refused.
// Zero wait states are enough at 16 MHz, so it is the clock change that makes the timing
// inadequate.
TEST_P(FlashTiming, TooFewWaitStatesForTheNewClockAreReported) {
    const TimingCase& c = GetParam();
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(SysCtl::kMoscStartup);
    if (c.writeMemtim) set(MEMTIM0, 0x00810081);
    set(RSCLKCFG, kRsclkMosc | (c.memtimu ? RSCLKCFG_MEMTIMU : 0));
    EXPECT_EQ(chip.clock.sysclkHz(), 25'000'000u);
    EXPECT_FALSE(chip.sysctl.flashTimingAdequate()) << c.what;
    EXPECT_TRUE(warned("flash timing too slow: MEMTIM0 FWS 0 at 25 MHz needs 1")) << c.what;
    EXPECT_NE(clockReport(chip.sysctl).find("flash timing too slow"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashTiming,
                         ::testing::Values(TimingCase{"MEMTIM0 never written", false, true},
                                           TimingCase{"MEMTIM0 written, not applied", true,
                                                      false}));

// The flash and the EEPROM fields are checked each against the clock: a
// check of one field alone misses the other's shortfall.
struct WaitStateCase {
    const char* what;
    uint32_t memtim0;
    bool flashSlow, eepromSlow;
};

void PrintTo(const WaitStateCase& c, std::ostream* os) {
    *os << c.what;
}

class WaitStates : public SysCtlTest, public ::testing::WithParamInterface<WaitStateCase> {};

// Flash wait states start at bit 0 and EEPROM wait states at bit 16. 0x00810081 has one of each;
// 0x00800081 drops bit 16 and must raise only the EEPROM warning, 0x00810080 drops bit 0 and must
// raise only the flash warning.
TEST_P(WaitStates, EachMemorysWaitStatesAreCheckedAgainstTheClock) {
    const WaitStateCase& c = GetParam();
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(SysCtl::kMoscStartup);
    set(MEMTIM0, c.memtim0);
    set(RSCLKCFG, kRsclkMosc | RSCLKCFG_MEMTIMU);
    ASSERT_EQ(chip.clock.sysclkHz(), 25'000'000u);
    // Compared with the flag rather than just expected, so each case also proves that the warning
    // for the other memory is absent.
    EXPECT_EQ(warned("flash timing too slow: MEMTIM0 FWS 0 at 25 MHz needs 1"), c.flashSlow)
        << c.what;
    EXPECT_EQ(warned("EEPROM timing too slow: MEMTIM0 EWS 0 at 25 MHz needs 1"), c.eepromSlow)
        << c.what;
    // Despite its name the accessor covers both memories: a shortfall in the EEPROM field alone
    // makes it false.
    EXPECT_EQ(chip.sysctl.flashTimingAdequate(), !c.flashSlow && !c.eepromSlow) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitStates,
    ::testing::Values(WaitStateCase{"both one wait state", 0x00810081, false, false},
                      WaitStateCase{"EEPROM without its wait state", 0x00800081, false, true},
                      WaitStateCase{"flash without its wait state", 0x00810080, true, false}));

// Only the oscillator that clocks the system may not be powered down under it.
struct PowerDownCase {
    const char* what;
    bool backToPiosc; // the system leaves the crystal first
    bool refused;
};

void PrintTo(const PowerDownCase& c, std::ostream* os) {
    *os << c.what;
}

class CrystalPowerDown : public SysCtlTest, public ::testing::WithParamInterface<PowerDownCase> {};

TEST_P(CrystalPowerDown, PoweringDownTheCrystalThatClocksTheSystemIsAGuestError) {
    const PowerDownCase& c = GetParam();
    runFrom25MHzCrystal();
    if (c.backToPiosc) set(RSCLKCFG, (OSCSRC_PIOSC << RSCLKCFG_OSCSRC_SHIFT) | RSCLKCFG_MEMTIMU);
    // Taken after the optional switch, because the rate to be kept differs: 25 MHz while the
    // crystal still clocks the system, 16 MHz once it is back on PIOSC.
    uint32_t hz = chip.clock.sysclkHz();
    set(MOSCCTL, MOSCCTL_OSCRNG | MOSCCTL_PWRDN);
    EXPECT_EQ(warned("main oscillator powered down while it clocks the system"), c.refused)
        << c.what;
    EXPECT_EQ(chip.clock.sysclkHz(), hz) << c.what << ": the clock is kept";
}

INSTANTIATE_TEST_SUITE_P(Cases, CrystalPowerDown,
                         ::testing::Values(PowerDownCase{"while it clocks the system", false, true},
                                           PowerDownCase{"after the switch back to PIOSC", true,
                                                         false}));

// A field value of 0 leaves the oscillator undivided, and 1 halves it: 16 MHz / 2 = 8 MHz.
TEST_F(SysCtlTest, OsysdivDividesTheOscillator) {
    set(RSCLKCFG, (OSCSRC_PIOSC << RSCLKCFG_OSCSRC_SHIFT) | (1u << RSCLKCFG_OSYSDIV_SHIFT));
    EXPECT_EQ(chip.clock.sysclkHz(), 8'000'000u);
}

// A PLL request neither stops the clock nor changes its rate; the diagnostic is the only sign that
// it was not honoured. PLLSTAT stays 0, so guest code that polls it for lock gets no success from
// it.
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

// UART0-2 give 0x7; taking out bit 0 leaves 0x6. The I2C word is read as well to show that an
// absence is kept per class, since I2C0 has the same bit number.
TEST_F(SysCtlTest, AbsentPeripheralLeavesItsPresentBitClear) {
    chip.sysctl.setAbsent(CLASS_UART, 0);
    EXPECT_EQ(reg(PP + CLASS_UART), 0x6u);
    EXPECT_EQ(reg(PP + CLASS_I2C), 0x1u);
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

// The delay counts from the RCGC write: still gated right after it and two clocks later, open on
// the third, when the PR bit rises too. Clearing RCGC has no such delay and gates the block at
// once. The bus is called directly because the fault is the result under test.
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

// GPIO B is listed at its APB and its AHB address with the same class and bit: one gate opens both
// ways into the port.
INSTANTIATE_TEST_SUITE_P(Blocks, Gating,
                         ::testing::Values(GateCase{"I2C0", CLASS_I2C, 0, 0x40020000},
                                           GateCase{"GPIO A, APB", CLASS_GPIO, 0, 0x40004400},
                                           GateCase{"GPIO B, APB", CLASS_GPIO, 1, 0x40005400},
                                           GateCase{"GPIO B, AHB", CLASS_GPIO, 1, 0x40059400},
                                           GateCase{"UART0", CLASS_UART, 0, 0x4000C018},
                                           GateCase{"UART2", CLASS_UART, 2, 0x4000E018}));

// Three clocks at 25 MHz are 120 ns, so 119 ns is too early and one more is enough. Counted in 16
// MHz clocks the delay would be 187.5 ns and the last check would fail.
TEST_F(SysCtlTest, ReadyDelayCountsClocksOfTheCurrentSystemClock) {
    runFrom25MHzCrystal();
    set(RCGC + CLASS_I2C, 1);
    advance(nanoseconds(119)); // under 3 x 40 ns
    EXPECT_FALSE(chip.sysctl.ready(CLASS_I2C, 0));
    advance(nanoseconds(1));
    EXPECT_TRUE(chip.sysctl.ready(CLASS_I2C, 0));
}

// The names of banked registers are joined from the bank and the class, RCGC with I2C here, while
// single registers have a name of their own. The read needs no gate opened first, as the block
// holding the gates could otherwise not be reached.
TEST_F(SysCtlTest, SystemControlItselfIsNeverGatedAndNamesItsRegisters) {
    EXPECT_TRUE(chip.bus.read(BASE + RCGC + CLASS_I2C).ok());
    EXPECT_EQ(chip.sysctl.regName(RCGC + CLASS_I2C), "RCGCI2C");
    EXPECT_EQ(chip.sysctl.regName(PR + CLASS_GPIO), "PRGPIO");
    EXPECT_EQ(chip.sysctl.regName(MOSCCTL), "MOSCCTL");
    EXPECT_NE(chip.bus.modelAt(0x400FF000), &chip.sysctl) << "the block is 4 KiB";
}

struct StoreCase {
    const char* what;
    uint32_t offset;
    uint32_t written;
    uint32_t read; // what the register then reads
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.what;
}

class Storage : public SysCtlTest, public ::testing::WithParamInterface<StoreCase> {};

// Writing all ones shows which bits a register can hold, and a read-only register shows its own
// value instead. Reserved MEMTIM0 bits stay as at reset whatever is written: 0x00200020 reads
// 0x00200030 because bit 4 stays set, and 0x00300020 reads the same because bit 20 stays clear.
// Diagnostics are not checked, since all ones in RSCLKCFG also ask for the PLL.
TEST_P(Storage, RegistersKeepOnlyTheirFields) {
    const StoreCase& c = GetParam();
    set(c.offset, c.written);
    EXPECT_EQ(reg(c.offset), c.read) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Registers, Storage,
    ::testing::Values(
        StoreCase{"IMC: RIS bits", IMC, ~0u, 0x1FF},
        StoreCase{"MOSCCTL: five control bits", MOSCCTL, ~0u, MOSCCTL_MASK},
        StoreCase{"RSCLKCFG: NEWFREQ and MEMTIMU read 0", RSCLKCFG, ~0u, 0x3FFFFFFF},
        StoreCase{"MEMTIM0: fields, and reserved bit 4 as at reset", MEMTIM0, ~0u,
                  MEMTIM0_MASK | 0x10},
        StoreCase{"MEMTIM0: kept reserved bit reads back", MEMTIM0, 0x00810091, 0x00810091},
        StoreCase{"MEMTIM0: its own reset value reads back", MEMTIM0, MEMTIM0_RESET, MEMTIM0_RESET},
        StoreCase{"MEMTIM0: reserved bit 4 does not clear", MEMTIM0, 0x00200020, 0x00200030},
        StoreCase{"MEMTIM0: reserved bit 20 does not set", MEMTIM0, 0x00300020, 0x00200030},
        StoreCase{"ALTCLKCFG: source code", ALTCLKCFG, ~0u, 0xF},
        StoreCase{"PLLFREQ0: MINT, MFRAC, PLLPWR", PLLFREQ0, ~0u, 0x008FFFFF},
        StoreCase{"PLLFREQ1: N and Q", PLLFREQ1, ~0u, 0x1F1F},
        StoreCase{"RCGCGPIO: the modelled ports A and B", RCGC + CLASS_GPIO, ~0u, 0x3},
        StoreCase{"SCGCUART: the modelled UART0-2", SCGC + CLASS_UART, ~0u, 0x7},
        StoreCase{"DCGCI2C: the modelled I2C0", DCGC + CLASS_I2C, ~0u, 0x1},
        StoreCase{"RIS is read-only", RIS, ~0u, 0},
        StoreCase{"PLLSTAT never locks", PLLSTAT, ~0u, 0},
        StoreCase{"PPI2C is read-only", PP + CLASS_I2C, 0, 0x1},
        StoreCase{"PRUART follows RCGC only", PR + CLASS_UART, ~0u, 0}));

struct DecodeCase {
    const char* what;
    uint32_t offset;
    std::string_view name; // empty: not decoded
    bool write;
    std::optional<DiagnosticKind> kind; // what the access reports, if anything
    std::string_view text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.what;
}

class Decode : public SysCtlTest, public ::testing::WithParamInterface<DecodeCase> {};

// An offset falls in one of three groups: without a name, it faults on the bus and reports a guest
// error; named but not modelled, it reads 0 or ignores the write and reports a gap; modelled, it
// reports nothing. Read cases must pick registers that are 0 at reset, because the value is
// compared with 0.
TEST_P(Decode, EveryOffsetIsNamedAndModelledOrReported) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(chip.sysctl.regName(c.offset), c.name) << c.what;
    if (c.name.empty()) { // reserved: a bus fault, which the model never sees
        // reg() and set() do not hand back the bus result, so the fault has to be taken from the
        // bus itself.
        BusResult r = c.write ? chip.bus.write(BASE + c.offset, 1) : chip.bus.read(BASE + c.offset);
        EXPECT_EQ(r.error, BusError::Reserved) << c.what;
    } else if (c.write) {
        set(c.offset, 1);
    } else {
        EXPECT_EQ(reg(c.offset), 0u) << c.what;
    }
    const auto& entries = chip.diagnostics.entries();
    if (!c.kind) {
        // gtest evaluates the streamed text only when the check fails, so front() is not reached
        // on an empty list. The same holds for the similar checks further down.
        EXPECT_TRUE(entries.empty()) << c.what << ": " << entries.front().text;
        return;
    }
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].kind, *c.kind) << c.what;
    EXPECT_EQ(entries[0].source, "SYSCTL") << c.what;
    EXPECT_EQ(entries[0].text, c.text) << c.what;
}

// The first kind goes with accesses the chip itself would fault, the second with registers that
// exist but have no behaviour in the model.
constexpr auto kGuest = DiagnosticKind::GuestError;
constexpr auto kGap = DiagnosticKind::Unimplemented;

// Offsets in the expected texts count from the start of the block, not of the bank: PP is 0x300,
// so PP + 0x24 prints as 0x324, and PR is 0xA00, so PR + 0x100 prints as 0xB00. Written values
// appear as 0x00000001 because the test writes 1.
INSTANTIATE_TEST_SUITE_P(
    Offsets, Decode,
    ::testing::Values(
        DecodeCase{"reserved read", 0x008, "", false, kGuest,
                   "read of reserved offset 0x008: bus fault"},
        DecodeCase{"no GPIOHBCTL on this chip", 0x06C, "", true, kGuest,
                   "write of 0x00000001 to reserved offset 0x06C: bus fault"},
        DecodeCase{"bank of no class", PP + 0x24, "", false, kGuest,
                   "read of reserved offset 0x324: bus fault"},
        DecodeCase{"presence of a class the board models nothing of", PP + 0x04, "PPTIMER", false,
                   std::nullopt, ""},
        DecodeCase{"its ready bits", PR + 0x9C, "PREMAC", false, std::nullopt, ""},
        DecodeCase{"its software reset", SR + 0x0C, "SRDMA", true, kGap,
                   "SRDMA write of 0x00000001 ignored"},
        DecodeCase{"past the last bank", PR + 0x100, "", false, kGuest,
                   "read of reserved offset 0xB00: bus fault"},
        DecodeCase{"device identification", DID0, "DID0", false, kGap, "DID0 read as 0"},
        DecodeCase{"reset cause", RESC, "RESC", false, kGap, "RESC read as 0"},
        DecodeCase{"clock divider output", DIVSCLK, "DIVSCLK", true, kGap,
                   "DIVSCLK write of 0x00000001 ignored"},
        DecodeCase{"software reset", SR + CLASS_UART, "SRUART", true, kGap,
                   "SRUART write of 0x00000001 ignored"},
        DecodeCase{"power control", PC + CLASS_I2C, "PCI2C", false, kGap, "PCI2C read as 0"},
        DecodeCase{"sleep gate", SCGC + CLASS_UART, "SCGCUART", true, std::nullopt, ""},
        DecodeCase{"deep-sleep gate", DCGC + CLASS_GPIO, "DCGCGPIO", false, std::nullopt, ""},
        DecodeCase{"PLL status", PLLSTAT, "PLLSTAT", false, std::nullopt, ""},
        DecodeCase{"interrupt mask", IMC, "IMC", true, std::nullopt, ""}));

// The set-up moves registers, clock, applied timing and gates off their reset state and leaves two
// events pending: the ready delay of UART0 and a second crystal start-up. No time may be advanced
// after those last writes, or the events would fire before the reset that has to cancel them.
TEST_F(SysCtlTest, ResetReturnsToPowerOnAndNothingScheduledFiresAfterIt) {
    chip.sysctl.setAbsent(CLASS_UART, 1);
    runFrom25MHzCrystal();
    set(IMC, RIS_MOSCPUPRIS);
    set(ALTCLKCFG, ALTCLK_RTC);
    set(SCGC + CLASS_GPIO, 3);
    set(DCGC + CLASS_I2C, 1);
    set(PLLFREQ1, 0x0004);
    set(RCGC + CLASS_I2C, 1);
    // At 25 MHz this is five clocks, more than the three a block needs.
    advance(nanoseconds(200)); // I2C0 ready
    set(RCGC + CLASS_UART, 1); // ready not reached yet
    set(MOSCCTL, MOSCCTL_OSCRNG | MOSCCTL_PWRDN);
    set(MOSCCTL, MOSCCTL_OSCRNG); // start-up pending again
    // Guards the check for no pending event after the reset, which would prove nothing if none had
    // been pending before it.
    ASSERT_TRUE(chip.clock.pending());

    chip.sysctl.reset();

    // the same board, fresh from power-on
    Chip fresh;
    // The reference needs the same board option, as a reset keeps it; otherwise the UART presence
    // words would differ.
    fresh.sysctl.setAbsent(CLASS_UART, 1);
    // Run right after the reset and again 100 ms later. The second pass catches an event that
    // outlived the reset, such as a crystal start that would raise MOSCPUPRIS. The clock rate,
    // source and applied timing are compared besides the registers, because no register shows them
    // as they are in force.
    auto matchesPowerOn = [&](const char* when) {
        for (uint32_t offset = 0; offset < SIZE; offset += 4)
            if (!chip.sysctl.regName(offset).empty()) {
                EXPECT_EQ(chip.sysctl.peek(offset), fresh.sysctl.peek(offset))
                    << when << ": " << chip.sysctl.regName(offset);
            }
        EXPECT_EQ(chip.clock.sysclkHz(), 16'000'000u) << when;
        EXPECT_EQ(chip.sysctl.source(), SysclkSource::Piosc) << when;
        EXPECT_FALSE(chip.sysctl.moscRunning()) << when;
        // The applied copy holds the timing fields alone: the reset value 0x00200030 without
        // reserved bit 4 is 0x00200020.
        EXPECT_EQ(chip.sysctl.memtim0Applied(), MEMTIM0_RESET & MEMTIM0_MASK) << when;
        EXPECT_EQ(clockReport(chip.sysctl), clockReport(fresh.sysctl)) << when;
        EXPECT_FALSE(chip.sysctl.ready(CLASS_I2C, 0)) << when;
        EXPECT_FALSE(chip.sysctl.ready(CLASS_UART, 0)) << when;
    };
    matchesPowerOn("after reset");
    EXPECT_FALSE(chip.clock.pending());
    advance(microseconds(100'000));
    matchesPowerOn("long after reset");

    // and it comes up again like a new chip
    runFrom25MHzCrystal();
    EXPECT_EQ(chip.clock.sysclkHz(), 25'000'000u);
    enable(CLASS_I2C, 0);
    EXPECT_TRUE(chip.sysctl.ready(CLASS_I2C, 0));
}

// Absence and the dead crystal describe the board, not the state of the chip, so they must hold
// after a reset. GPIO presence 0x3 without port B stays 0x1, and the crystal still fails to start
// when asked again.
TEST_F(SysCtlTest, BoardOptionsSurviveReset) {
    chip.sysctl.setAbsent(CLASS_GPIO, 1);
    chip.sysctl.setMoscNeverPowersUp(true);
    chip.sysctl.reset();
    EXPECT_EQ(reg(PP + CLASS_GPIO), 0x1u);
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(microseconds(10'000));
    EXPECT_FALSE(chip.sysctl.moscRunning());
    EXPECT_EQ(reg(RIS), 0u);
}

// Present means usable: an instance PP advertises is one the board models. It
// gets ready after its RCGC bit rises and its registers answer; an instance PP
// leaves clear keeps no gate bit, never gets ready, and its address faults as a
// gated block's after naming it (the gate write named it already: one entry).
struct InstanceCase {
    const char* what;
    uint32_t classOffset;
    unsigned bit;
    bool present;
    std::vector<uint32_t> addresses; // where its registers would be
};

void PrintTo(const InstanceCase& c, std::ostream* os) {
    *os << c.what;
}

class Instance : public SysCtlTest, public ::testing::WithParamInterface<InstanceCase> {};

// PP and PR are masked with the bit because other instances of the class may show there too, while
// RCGC is compared whole, as only this bit was written.
TEST_P(Instance, IsPresentExactlyWhenTheBoardModelsIt) {
    const InstanceCase& c = GetParam();
    const uint32_t bit = 1u << c.bit;
    EXPECT_EQ(reg(PP + c.classOffset) & bit, c.present ? bit : 0u) << "PP";
    set(RCGC + c.classOffset, bit);
    EXPECT_EQ(reg(RCGC + c.classOffset), c.present ? bit : 0u) << "RCGC";
    // 1 us is 16 clocks at 16 MHz, past the three-clock delay, so a clear PR bit here is final.
    advance(microseconds(1));
    EXPECT_EQ(reg(PR + c.classOffset) & bit, c.present ? bit : 0u) << "PR";
    EXPECT_EQ(chip.sysctl.ready(c.classOffset, c.bit), c.present);
    for (uint32_t address : c.addresses) {
        SCOPED_TRACE(::testing::Message() << "at 0x" << std::hex << address);
        BusResult r = chip.bus.read(address);
        EXPECT_EQ(r.error, c.present ? BusError::None : BusError::ClockGated);
    }
    const auto& entries = chip.diagnostics.entries();
    // Bit 14 is port Q, the last GPIO, so bit 15 stands for nothing that could be named and its
    // gate write is dropped without an entry.
    if (c.present || c.bit >= 15) { // a modelled instance, or no instance at all
        EXPECT_TRUE(entries.empty()) << entries.front().source;
        return;
    }
    ASSERT_EQ(entries.size(), 1u);
    // Repeats are counted in one entry: one for the gate write and one for each read. GPIO C with
    // two addresses gives 3, UART3 with one gives 2, I2C1 with none gives 1.
    EXPECT_EQ(entries[0].count, 1 + c.addresses.size());
}

// The same ports seen through two buses. In the cases below a port lies at its bit number times
// 0x1000 from either base: C, bit 2, at 0x2000, and Q, bit 14, at 0xE000, listed on AHB only.
constexpr uint32_t kGpioApb = gpio::APB_BASE, kGpioAhb = gpio::AHB_BASE;

INSTANTIATE_TEST_SUITE_P(
    Classes, Instance,
    ::testing::Values(
        InstanceCase{"GPIO A", CLASS_GPIO, 0, true, {kGpioApb + gpio::DIR, kGpioAhb + gpio::DIR}},
        InstanceCase{"GPIO B",
                     CLASS_GPIO,
                     1,
                     true,
                     {kGpioApb + 0x1000 + gpio::DIR, kGpioAhb + 0x1000 + gpio::DIR}},
        InstanceCase{"GPIO C",
                     CLASS_GPIO,
                     2,
                     false,
                     {kGpioApb + 0x2000 + gpio::DIR, kGpioAhb + 0x2000 + gpio::DIR}},
        InstanceCase{"GPIO D", CLASS_GPIO, 3, false, {kGpioApb + 0x3000, kGpioAhb + 0x3000}},
        InstanceCase{"GPIO Q", CLASS_GPIO, 14, false, {kGpioAhb + 0xE000 + gpio::DIR}},
        InstanceCase{"no port past Q", CLASS_GPIO, 15, false, {}},
        InstanceCase{"UART0", CLASS_UART, 0, true, {uart::BASE + uart::FR}},
        InstanceCase{"UART2", CLASS_UART, 2, true, {uart::BASE + 0x2000 + uart::FR}},
        InstanceCase{"UART3", CLASS_UART, 3, false, {uart::BASE + 0x3000 + uart::FR}},
        InstanceCase{"UART7", CLASS_UART, 7, false, {uart::BASE + 0x7000 + uart::FR}},
        InstanceCase{"I2C0", CLASS_I2C, 0, true, {i2c::BASE + i2c::MCS}},
        InstanceCase{"I2C1", CLASS_I2C, 1, false, {}},
        InstanceCase{"I2C9", CLASS_I2C, 9, false, {}}));

// ---- the system control interrupt ----

// Line 28 is MISC: up with a cause IMC unmasks or with the unmasking of one already
// raised, down when MISC clears it, when IMC masks it and at a reset; the chip wires it
// to the controller.
TEST_F(SysCtlTest, LineIsUpWhileMiscIsNotZero) {
    // The controller shares the chip's clock and diagnostics and is connected before anything is
    // raised, so it sees the first rise of the line.
    Scb scb(chip.clock, chip.diagnostics);
    chip.connectInterrupts(scb.nvic());
    // Each look at the line also checks that the controller agrees with the model, so a lost
    // change in the wiring shows at the step where it happens.
    auto line = [&] {
        EXPECT_EQ(scb.nvic().asserted(28), chip.sysctl.interruptLine().asserted());
        return chip.sysctl.interruptLine().asserted();
    };
    EXPECT_EQ(chip.sysctl.interruptLine().number(), 28u);
    set(IMC, RIS_MOSCPUPRIS);
    set(MOSCCTL, MOSCCTL_OSCRNG);
    advance(SysCtl::kMoscStartup - 1);
    EXPECT_FALSE(line()) << "the crystal not up yet";
    advance(1);
    EXPECT_TRUE(line()) << "up with MOSCPUPRIS";
    EXPECT_TRUE(scb.nvic().pending(28));
    set(MISC, kOtherRis);
    EXPECT_TRUE(line()) << "MISC cleared other bits";
    set(IMC, kOtherRis);
    EXPECT_FALSE(line()) << "IMC masks it";
    set(IMC, IMC_MASK);
    EXPECT_TRUE(line()) << "unmasked, the cause still raised";
    set(MISC, RIS_MOSCPUPRIS);
    EXPECT_FALSE(line()) << "MISC cleared it";
    EXPECT_EQ(reg(RIS), 0u);
    set(MOSCCTL, MOSCCTL_OSCRNG | MOSCCTL_PWRDN);
    set(MOSCCTL, MOSCCTL_OSCRNG);
    // A power-down and a new start raise the cause again with IMC still open, so that the reset
    // below has a line to drop.
    advance(SysCtl::kMoscStartup);
    EXPECT_TRUE(line()) << "the crystal up again";
    chip.sysctl.reset();
    EXPECT_FALSE(line()) << "the reset drops it";
    // Powering the crystal down is silent here, unlike in CrystalPowerDown, because the system
    // runs from PIOSC throughout.
    EXPECT_TRUE(diagnosticsOf("SYSCTL").empty());
}

struct FailureLineCase {
    const char* what;
    uint32_t moscctl; // beside OSCRNG
    bool select;      // the system runs from the crystal when it fails
    uint32_t imc;
    bool line;
};

void PrintTo(const FailureLineCase& c, std::ostream* os) {
    *os << c.what;
}

class FailureLine : public SysCtlTest, public ::testing::WithParamInterface<FailureLineCase> {};

// A failure the detection sees raises MOFRIS, and the line follows IMC alone: MOSCIM
// chooses what the failure does to the clock, not whether it interrupts.
TEST_P(FailureLine, FollowsMofrisAndTheMask) {
    const FailureLineCase& c = GetParam();
    // The failure falls between the two 200 us advances: the crystal is up and selected by 200 us,
    // fails at 300 us, and the checks run at 400 us.
    chip.sysctl.setMoscFailAt(microseconds(300));
    set(IMC, c.imc);
    set(MOSCCTL, MOSCCTL_OSCRNG | c.moscctl);
    advance(microseconds(200));
    set(MISC, RIS_MOSCPUPRIS);
    set(MEMTIM0, 0x00810081);
    if (c.select) set(RSCLKCFG, kRsclkMosc | RSCLKCFG_MEMTIMU);
    // The start-up raised MOSCPUPRIS, which the masked case leaves open in IMC. Had it not been
    // cleared above, the line would be up already and tell nothing about the failure.
    ASSERT_FALSE(chip.sysctl.interruptLine().asserted());
    advance(microseconds(200));
    // True in the unwatched case as well: the crystal fails there too, but without CVAL no MOFRIS
    // is raised and the line stays down even though IMC lets it through.
    ASSERT_TRUE(chip.sysctl.moscFailed());
    EXPECT_EQ(chip.sysctl.interruptLine().asserted(), c.line);
    // Holds for the cases that select the crystal because MEMTIM0 was set before the switch;
    // otherwise the slow timing would be reported here.
    EXPECT_TRUE(diagnosticsOf("SYSCTL").empty()) << diagnosticsOf("SYSCTL").front();
    set(MISC, RIS_MOFRIS);
    EXPECT_FALSE(chip.sysctl.interruptLine().asserted());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureLine,
    ::testing::Values(FailureLineCase{"the interrupt action", MOSCCTL_CVAL | MOSCCTL_MOSCIM, true,
                                      RIS_MOFRIS, true},
                      FailureLineCase{"the interrupt action, masked", MOSCCTL_CVAL | MOSCCTL_MOSCIM,
                                      true, RIS_MOSCPUPRIS, false},
                      FailureLineCase{"watched, on PIOSC", MOSCCTL_CVAL, false, RIS_MOFRIS, true},
                      FailureLineCase{"unwatched", 0, false, RIS_MOFRIS, false}));

} // namespace
} // namespace board::test
