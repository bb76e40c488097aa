/*
 * Drives the simulated UART0 through its registers and checks what the transmitter sends, when
 * each byte leaves, and what the model reports about misuse. A shared fixture records every
 * finished byte with its simulated time, so a test typically writes DR, advances the clock and
 * compares the arrivals with exact picosecond frame times. Between frames, FR, RIS and the
 * diagnostics log show the state. The divisor must be written before LCRH, because the LCRH write
 * is what latches it. Parameterized suites derive from the same fixture and run one test body over
 * a table of cases.
 */
#include "chip_fixture.hpp"
#include "trace/reports.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

namespace board::test {
namespace {

using namespace uart;

constexpr uint32_t kUart0 = BASE;
constexpr uint32_t kEnabled = CTL_UARTEN | CTL_TXE | CTL_RXE;
// The two values differ only in bit 0x10, the FIFO enable; word length, parity and stop bits are
// the same.
constexpr uint32_t kLcrh8N1 = 0x60, kLcrh8N1Fifo = 0x70;

class UartTest : public ChipTest {
  protected:
    // UART 0 is enabled in system control before a test touches its registers. The sink then turns
    // each byte the model finishes into an Arrival stamped with the simulated clock.
    void SetUp() override {
        enable(sysctl::CLASS_UART, 0);
        chip.uart0.setTxSink([this](uint8_t b) { arrivals.push_back({b, chip.clock.now()}); });
    }
    uint32_t reg(uint32_t offset) { return rd(kUart0 + offset); }
    void set(uint32_t offset, uint32_t value) { wr(kUart0 + offset, value); }
    // The console's set-up: ALTCLK (PIOSC) and 115200 baud.
    void console(uint32_t lcrh = kLcrh8N1, uint32_t ctl = kEnabled) {
        set(CC, CC_ALTCLK);
        set(CTL, reg(CTL) & ~CTL_UARTEN);
        set(IBRD, 8);
        set(FBRD, 44);
        set(LCRH, lcrh);
        set(CTL, ctl);
    }
    // A byte as the sink received it; the time is the end of its stop bit, not its start.
    struct Arrival {
        uint8_t byte;
        Picos at;
    };
    // In order of departure. It grows for the whole test, so a test that wants only later bytes
    // must clear it or note its size first.
    std::vector<Arrival> arrivals;
};

// 16 MHz / (16 x (8 + 44/64)) = 115107.9 baud; ten bits make a frame.
constexpr Picos kFrame = 86'875'000;

// Writing DR on an idle line starts the frame at once, so the arrival time minus the time before
// the write is one whole frame. The report names the nominal rate and the deviation from it:
// (115107.9 - 115200) / 115200 = -0.08 %.
TEST_F(UartTest, ConsoleFrameTakesTenBitTimesAt115200) {
    console();
    EXPECT_EQ(reg(FR), FR_RESET);
    Picos t0 = chip.clock.now();
    set(DR, 'A');
    advance(microseconds(200));
    ASSERT_EQ(arrivals.size(), 1u);
    Picos frame = arrivals[0].at - t0;
    EXPECT_EQ(frame, kFrame) << "the byte leaves at the end of its stop bit";
    // Ten bits at exactly 115200 baud, in picoseconds: about 86,805,556 against the 86,875,000
    // measured, well inside the 0.5 % allowed.
    double ideal = 10.0 / 115200 * 1e12;
    EXPECT_LT(std::fabs(static_cast<double>(frame) - ideal) / ideal, 0.005);
    EXPECT_EQ(chip.uart0.sent(), "A");
    EXPECT_EQ(chip.uart0.lastByteAt(), t0 + kFrame);
    EXPECT_NEAR(chip.uart0.line().baud, 115107.9, 0.1);
    EXPECT_EQ(lineReport(chip.uart0), "115200 baud (-0.08 %) 8-N-1 from ALTCLK 16 MHz (CC 5)");
}

// With the FIFO off there is room for two bytes: one in the shifter and one in the holding
// register. The test follows FR through two frames, looking one picosecond before each boundary
// and then on it.
TEST_F(UartTest, HoldingRegisterFillsAndEmptiesOverTime) {
    console();
    Picos t0 = chip.clock.now();
    set(DR, '1'); // straight into the shifter
    // TXFE and BUSY are set together: TXFE speaks only of the holding register, BUSY of the
    // shifter.
    EXPECT_EQ(reg(FR), FR_RXFE | FR_TXFE | FR_BUSY);
    set(DR, '2'); // waits in the holding register
    EXPECT_EQ(reg(FR), FR_RXFE | FR_TXFF | FR_BUSY);
    set(DR, '3'); // no room: lost
    // The overrun leaves one diagnostic and must not disturb the two accepted bytes, as the final
    // "12" confirms.
    EXPECT_EQ(diagnosticsOf("UART0").size(), 1u);
    chip.clock.advanceTo(t0 + kFrame - 1);
    EXPECT_EQ(reg(FR) & FR_TXFF, FR_TXFF);
    chip.clock.advanceTo(t0 + kFrame);
    EXPECT_EQ(reg(FR), FR_RXFE | FR_TXFE | FR_BUSY) << "'2' moved into the shifter";
    // The second frame starts at the instant the first ends, so the line stays busy until exactly
    // two frames after t0.
    chip.clock.advanceTo(t0 + 2 * kFrame - 1);
    EXPECT_EQ(reg(FR) & FR_BUSY, FR_BUSY);
    chip.clock.advanceTo(t0 + 2 * kFrame);
    EXPECT_EQ(reg(FR), FR_RESET);
    EXPECT_EQ(chip.uart0.sent(), "12");
}

TEST_F(UartTest, FifoTakesSixteenBytesBehindTheShifter) {
    console(kLcrh8N1Fifo);
    // Seventeen bytes fit: the first goes straight to the shifter and sixteen fill the FIFO. TXFF
    // is checked before each write, so it must stay clear up to the last byte and be set only
    // after it.
    for (uint32_t n = 0; n < 17; ++n) {
        EXPECT_EQ(reg(FR) & FR_TXFF, 0u) << n;
        set(DR, 'a' + n);
    }
    EXPECT_EQ(reg(FR) & FR_TXFF, FR_TXFF);
    // Exactly seventeen frames, with no slack: this holds only if the register writes take no
    // simulated time and no gap opens between frames.
    advance(17 * kFrame);
    EXPECT_EQ(chip.uart0.sent(), "abcdefghijklmnopq");
    EXPECT_TRUE(diagnosticsOf("UART0").empty());
    for (size_t n = 1; n < arrivals.size(); ++n)
        EXPECT_EQ(arrivals[n].at - arrivals[n - 1].at, kFrame) << "back to back";
}

// One set-up in which nothing may be sent; the fields are the raw values written to CTL, IBRD and
// CC.
struct QuietCase {
    const char* what;
    uint32_t ctl;
    uint32_t ibrd;
    uint32_t cc;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the struct; without it, the parameter would be printed as raw bytes.
void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.what;
}

// WithParamInterface is used because UartTest already brings in the ::testing::Test base;
// TestWithParam would add a second one.
class QuietUart : public UartTest, public ::testing::WithParamInterface<QuietCase> {};

// The registers are written one by one instead of through console(), since CC, IBRD and CTL each
// vary by case.
TEST_P(QuietUart, UartWithoutEnableDivisorOrClockSendsNothing) {
    const QuietCase& c = GetParam();
    set(CC, c.cc);
    set(IBRD, c.ibrd);
    set(FBRD, 44);
    set(LCRH, kLcrh8N1);
    set(CTL, c.ctl);
    set(DR, 'x');
    // Ten milliseconds is over a hundred frames at the console's rate, so a byte that was merely
    // slow would have shown up.
    advance(microseconds(10'000));
    EXPECT_TRUE(chip.uart0.sent().empty()) << c.what;
    EXPECT_EQ(reg(FR) & FR_TXFE, 0u) << c.what << ": the byte waits";
    // In the "TXE clear" case the clock and divisor are good, so enabled itself has to be false:
    // it must take TXE into account as well as UARTEN.
    EXPECT_FALSE(chip.uart0.line().enabled && chip.uart0.line().baud > 0) << c.what;
}

// Each row spoils one condition and leaves the others valid. CC 5 is the ALTCLK source the console
// uses.
INSTANTIATE_TEST_SUITE_P(Cases, QuietUart,
                         ::testing::Values(QuietCase{"UARTEN clear", CTL_TXE | CTL_RXE, 8, 5},
                                           QuietCase{"TXE clear", CTL_UARTEN | CTL_RXE, 8, 5},
                                           QuietCase{"IBRD 0", kEnabled, 0, 5},
                                           QuietCase{"reserved CC", kEnabled, 8, 2}));

// DR accepts a byte while UARTEN is clear and keeps it. The frame is then timed from the CTL write
// that enables the UART, so one frame after that write is enough.
TEST_F(UartTest, ByteWrittenWhileDisabledLeavesOnceEnabled) {
    console(kLcrh8N1, CTL_TXE | CTL_RXE);
    set(DR, 'w');
    advance(microseconds(1'000));
    EXPECT_TRUE(chip.uart0.sent().empty());
    set(CTL, kEnabled);
    advance(kFrame);
    EXPECT_EQ(chip.uart0.sent(), "w");
}

TEST_F(UartTest, DisablingMidCharacterLetsItFinish) {
    console();
    set(DR, 'm');
    set(DR, 'n');
    // Half a frame puts 'm' in the middle of its character while 'n' still waits behind it.
    advance(kFrame / 2);
    set(CTL, CTL_TXE | CTL_RXE);
    EXPECT_EQ(reg(FR) & FR_BUSY, FR_BUSY);
    // Long enough for 'n' to have gone out as well, so the result "m" shows that disabling stops
    // the next byte from starting.
    advance(4 * kFrame);
    EXPECT_EQ(chip.uart0.sent(), "m");
}

// IBRD alone changes nothing: 'p' still takes the old 86.875 us. Writing LCRH, even with its old
// value, latches the new divisor, and 'q' takes 166.875 us.
TEST_F(UartTest, NewDivisorAppliesOnlyWithTheLcrhWrite) {
    console();
    set(IBRD, 16); // not yet latched
    Picos t0 = chip.clock.now();
    set(DR, 'p');
    advance(microseconds(500));
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].at - t0, kFrame);
    set(LCRH, kLcrh8N1);
    t0 = chip.clock.now();
    set(DR, 'q');
    advance(microseconds(500));
    ASSERT_EQ(arrivals.size(), 2u);
    // FBRD counts 64ths, so cycles and clock rate are both scaled by 64 to stay in integers: 10 x
    // 16 x (16 x 64 + 44) = 170,880 cycles at 1.024 GHz, or 166.875 us.
    EXPECT_EQ(arrivals[1].at - t0,
              Clock::cyclesAt(10ull * 16 * 16 * 64 + 10ull * 16 * 44, 64 * 16'000'000u));
}

// The field bits counts the whole frame: start, data, parity and stop. For example, 8-E-1 is 1 + 8
// + 1 + 1 = 11. The format field is text that must occur somewhere in the line report; the
// high-speed row looks for the baud rate instead.
struct FrameCase {
    uint32_t lcrh;
    bool hse;
    unsigned bits;
    const char* format;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.format;
}

class FrameShape : public UartTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameShape, FrameLengthFollowsWordLengthParityAndStopBits) {
    const FrameCase& c = GetParam();
    // HSE divides the clock by 8 instead of 16, which doubles the baud rate and halves the frame.
    console(c.lcrh, kEnabled | (c.hse ? CTL_HSE : 0));
    Picos t0 = chip.clock.now();
    set(DR, 0x1F);
    advance(microseconds(500));
    ASSERT_EQ(arrivals.size(), 1u);
    // Divides evenly into 8,687,500 ps, so the expected lengths are exact: 7 bits make 60,812,500
    // ps, and 10 bits with HSE 43,437,500 ps.
    Picos bit = kFrame / 10;
    EXPECT_EQ(arrivals[0].at - t0, c.bits * bit / (c.hse ? 2 : 1)) << c.format;
    EXPECT_NE(lineReport(chip.uart0).find(c.format), std::string::npos) << lineReport(chip.uart0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameShape,
                         ::testing::Values(FrameCase{0x60, false, 10, "8-N-1"},
                                           FrameCase{0x66, false, 11, "8-E-1"},
                                           FrameCase{0x62, false, 11, "8-O-1"},
                                           FrameCase{0x68, false, 11, "8-N-2"},
                                           FrameCase{0x00, false, 7, "5-N-1"},
                                           FrameCase{0x60, true, 10, "230400 baud"}));

// With CC_SYSCLK the baud rate derives from whatever the system clock runs at, so the divisor has
// to suit 25 MHz here.
TEST_F(UartTest, SystemClockSourceFollowsTheSystemClock) {
    runFrom25MHzCrystal();
    set(CC, CC_SYSCLK);
    set(IBRD, 13);
    set(FBRD, 37); // 25 MHz / (16 x 13.578) = 115075 baud
    set(LCRH, kLcrh8N1);
    set(CTL, kEnabled);
    EXPECT_EQ(chip.uart0.line().clockHz, 25'000'000u);
    EXPECT_EQ(lineReport(chip.uart0),
              "115200 baud (-0.11 %) 8-N-1 from the system clock 25 MHz (CC 0)");
    Picos t0 = chip.clock.now();
    set(DR, 'z');
    advance(microseconds(500));
    ASSERT_EQ(arrivals.size(), 1u);
    // 10 x 16 x (13 x 64 + 37) = 139,040 cycles at 1.6 GHz, which is 86.9 us.
    EXPECT_EQ(arrivals[0].at - t0, Clock::cyclesAt(10ull * 16 * (13 * 64 + 37), 64 * 25'000'000u));
}

// Settings the model keeps worked out between characters: a new system clock rate
// or a new divider (HSE) must time the next character anew.
TEST_F(UartTest, EachCharacterIsTimedAtTheClockAndDividerItStartsWith) {
    set(CC, CC_SYSCLK);
    set(IBRD, 8);
    set(FBRD, 44);
    set(LCRH, kLcrh8N1);
    set(CTL, kEnabled);
    // Sends one byte and returns its frame time, or 0 unless exactly one byte arrived, which no
    // expected time equals. The 200 us wait outlasts the longest frame here, so the line is idle
    // again before the next setting changes.
    auto frameAt = [this](uint8_t byte) {
        Picos t0 = chip.clock.now();
        size_t before = arrivals.size();
        set(DR, byte);
        advance(microseconds(200));
        return arrivals.size() == before + 1 ? arrivals.back().at - t0 : 0;
    };
    // The divisor 8 + 44/64 in 64ths, 556. At 25 MHz a frame takes 55.6 us, and 27.8 us once HSE
    // is set.
    constexpr uint64_t kSixtyFourths = 8 * 64 + 44;
    EXPECT_EQ(frameAt('a'), kFrame) << "16 MHz, the reset clock";
    runFrom25MHzCrystal();
    EXPECT_EQ(frameAt('b'), Clock::cyclesAt(10 * 16 * kSixtyFourths, 64 * 25'000'000u));
    set(CTL, kEnabled | CTL_HSE);
    EXPECT_EQ(frameAt('c'), Clock::cyclesAt(10 * 8 * kSixtyFourths, 64 * 25'000'000u));
    set(CC, CC_ALTCLK); // PIOSC, 16 MHz
    EXPECT_EQ(frameAt('d'), kFrame / 2);
    EXPECT_EQ(chip.uart0.sent(), "abcd");
}

// The first byte goes to the shifter and the other three wait in the FIFO. The LCRH write that
// turns the FIFO off discards those three, while 'a' still completes.
TEST_F(UartTest, ClearingFifoEnableFlushesWaitingBytes) {
    console(kLcrh8N1Fifo);
    for (char ch : std::string("abcd")) set(DR, static_cast<uint8_t>(ch));
    set(CTL, CTL_TXE | CTL_RXE);
    set(LCRH, kLcrh8N1);
    set(CTL, kEnabled);
    advance(10 * kFrame);
    EXPECT_EQ(chip.uart0.sent(), "a") << "only the byte already in the shifter";
}

// The last field is the raw status expected after ICR is written; the masked status is derived
// from it as ris & im.
struct IcrCase {
    const char* what;
    uint32_t im;
    uint32_t icr;
    uint32_t ris; // after the ICR write
};

void PrintTo(const IcrCase& c, std::ostream* os) {
    *os << c.what;
}

class IcrClear : public UartTest, public ::testing::WithParamInterface<IcrCase> {};

// The transmitter raises only TX here, so "the other bits stay" is the TX bit
// surviving writes of every other bit.
TEST_P(IcrClear, WritingIcrClearsExactlyTheWrittenRawBits) {
    const IcrCase& c = GetParam();
    console();
    set(DR, 'i'); // straight into the shifter: the holding register is empty again
    // Every case starts from TX alone being raised; otherwise the comparison with c.ris would
    // prove nothing.
    ASSERT_EQ(reg(RIS), INT_TX);
    set(IM, c.im);
    set(ICR, c.icr);
    EXPECT_EQ(reg(RIS), c.ris) << c.what;
    EXPECT_EQ(reg(MIS), c.ris & c.im) << c.what;
}

// The same bits that an all-ones write leaves in IM, as the Store table shows.
constexpr uint32_t kAllInts = 0x31FFF;

INSTANTIATE_TEST_SUITE_P(
    Cases, IcrClear,
    ::testing::Values(IcrCase{"masked bit written", 0, INT_TX, 0},
                      IcrCase{"masked bit, other mask bits", kAllInts & ~INT_TX, INT_TX, 0},
                      IcrCase{"unmasked bit written", INT_TX, INT_TX, 0},
                      IcrCase{"EOT written", INT_TX, INT_EOT, INT_TX},
                      IcrCase{"all but TX written", kAllInts, kAllInts & ~INT_TX, INT_TX},
                      IcrCase{"nothing written", INT_TX, 0, INT_TX}));

// IFLS.TXIFLSEL against the FIFO's fill: TX rises on the frame that leaves
// exactly the trigger level behind, not one entry later.
struct TxLevelCase {
    uint32_t txiflsel;
    unsigned level; // FIFO entries
};

void PrintTo(const TxLevelCase& c, std::ostream* os) {
    *os << "TXIFLSEL " << c.txiflsel << " (" << c.level << " entries)";
}

class TxLevel : public UartTest, public ::testing::WithParamInterface<TxLevelCase> {};

// For level 2, framesToLevel is 14: after 13 frames three entries remain and TX is clear, after 14
// two remain and it rises. One frame later a single entry is left, so 'x' restores two and 'y'
// makes three.
TEST_P(TxLevel, TxInterruptRisesWhenTheFifoHoldsExactlyItsTriggerLevel) {
    const TxLevelCase& c = GetParam();
    console(kLcrh8N1Fifo);
    set(IFLS, (IFLS_RESET & ~7u) | c.txiflsel);
    Picos t0 = chip.clock.now();
    // One more write than FIFO_DEPTH, since the first byte passes straight to the shifter. The ICR
    // write that follows clears any TX raised before the FIFO was full.
    for (uint32_t n = 0; n <= FIFO_DEPTH; ++n) set(DR, 'a' + n); // the shifter and a full FIFO
    set(ICR, INT_TX);
    ASSERT_EQ(reg(RIS) & INT_TX, 0u);
    // after k frames the FIFO holds 16 - k entries
    unsigned framesToLevel = FIFO_DEPTH - c.level;
    chip.clock.advanceTo(t0 + (framesToLevel - 1) * kFrame);
    EXPECT_EQ(reg(RIS) & INT_TX, 0u) << "one entry above the level";
    chip.clock.advanceTo(t0 + framesToLevel * kFrame);
    EXPECT_EQ(reg(RIS) & INT_TX, INT_TX) << "exactly at the level";
    // a byte written then: TX stays while the fill is at the level, ends above it
    chip.clock.advanceTo(t0 + (framesToLevel + 1) * kFrame);
    set(DR, 'x');
    EXPECT_EQ(reg(RIS) & INT_TX, INT_TX) << "written back up to the level";
    set(DR, 'y');
    // TX drops here without an ICR write: filling the FIFO above its level is enough.
    EXPECT_EQ(reg(RIS) & INT_TX, 0u) << "written above the level";
}

INSTANTIATE_TEST_SUITE_P(Cases, TxLevel,
                         ::testing::Values(TxLevelCase{0, 2}, TxLevelCase{1, 4}, TxLevelCase{2, 8},
                                           TxLevelCase{3, 12}, TxLevelCase{4, 14}));

// New divisor and format values to latch, and the exact warning expected. When onLine is false no
// byte is sent at all.
struct ReprogramCase {
    const char* what;
    bool onLine; // write LCRH while a character is being sent
    uint32_t ibrd, fbrd, lcrh;
    const char* warning; // nullptr: none
};

void PrintTo(const ReprogramCase& c, std::ostream* os) {
    *os << c.what;
}

class Reprogram : public UartTest, public ::testing::WithParamInterface<ReprogramCase> {};

TEST_P(Reprogram, LatchingNewSettingsUnderACharacterIsReported) {
    const ReprogramCase& c = GetParam();
    console(kLcrh8N1Fifo);
    Picos t0 = chip.clock.now();
    if (c.onLine) {
        set(DR, 'r');
        // Stops halfway through the character, so the LCRH write below falls inside it.
        advance(kFrame / 2);
        set(CTL, CTL_TXE | CTL_RXE); // disabling lets the character finish: still on the line
        ASSERT_EQ(reg(FR) & FR_BUSY, FR_BUSY);
    }
    set(IBRD, c.ibrd);
    set(FBRD, c.fbrd);
    set(LCRH, c.lcrh);
    const auto w = diagnosticsOf("UART0");
    if (c.warning) {
        ASSERT_EQ(w.size(), 1u) << c.what;
        EXPECT_EQ(w[0], c.warning) << c.what;
    } else {
        // GoogleTest evaluates the streamed message only on failure, so front() is never called on
        // an empty list.
        EXPECT_TRUE(w.empty()) << c.what << ": " << w.front();
    }
    advance(2 * kFrame);
    ASSERT_EQ(arrivals.size(), c.onLine ? 1u : 0u);
    if (c.onLine) {
        // The new divisor must not stretch or shorten a frame already started, even when a warning
        // was given.
        EXPECT_EQ(arrivals[0].at, t0 + kFrame) << "the character ends at the old rate";
    }
}

// A warning depends on a real change of divisor or format during a character. Rewriting 8/44 with
// the same LCRH, or dropping only the FIFO bit (0x70 to 0x60), is silent, and so is any change
// while idle.
INSTANTIATE_TEST_SUITE_P(
    Cases, Reprogram,
    ::testing::Values(
        ReprogramCase{"divisor on the line", true, 16, 44, kLcrh8N1Fifo,
                      "LCRH written while a character is on the line changes the divisor "
                      "(IBRD/FBRD 8/44 to 16/44): reprogram only once FR.BUSY is clear"},
        ReprogramCase{"fraction on the line", true, 8, 45, kLcrh8N1Fifo,
                      "LCRH written while a character is on the line changes the divisor "
                      "(IBRD/FBRD 8/44 to 8/45): reprogram only once FR.BUSY is clear"},
        ReprogramCase{"format on the line", true, 8, 44, 0x76,
                      "LCRH written while a character is on the line changes the format "
                      "(8-N-1 to 8-E-1): reprogram only once FR.BUSY is clear"},
        ReprogramCase{"both on the line", true, 4, 22, 0x7A,
                      "LCRH written while a character is on the line changes the divisor "
                      "(IBRD/FBRD 8/44 to 4/22) and the format (8-N-1 to 8-O-2): reprogram "
                      "only once FR.BUSY is clear"},
        ReprogramCase{"same values on the line", true, 8, 44, kLcrh8N1Fifo, nullptr},
        ReprogramCase{"FIFO flush on the line", true, 8, 44, kLcrh8N1, nullptr},
        ReprogramCase{"divisor when idle", false, 16, 44, kLcrh8N1Fifo, nullptr},
        ReprogramCase{"format when idle", false, 8, 44, 0x76, nullptr}));

// Every register comes back at its power-on value, the character on the line
// never finishes, and the UART runs again from scratch.
TEST_F(UartTest, ResetCancelsTheCharacterAndRestoresPowerOn) {
    console(kLcrh8N1Fifo);
    set(IFLS, 0x08); // TX at 2 entries
    set(IM, INT_TX);
    set(ILPR, 0x20);
    for (char ch : std::string("abcd")) set(DR, static_cast<uint8_t>(ch));
    // 'a' has left, 'b' is on the line, 'c' and 'd' wait in the FIFO: down to the TX level
    advance(kFrame + kFrame / 2);
    ASSERT_EQ(chip.uart0.sent(), "a");
    ASSERT_TRUE(chip.uart0.transmitting());
    // Lists the registers that have left their reset values. Without this check, the comparison
    // after reset() could pass for registers that had never changed. The expected names follow the
    // order of the model's register table.
    std::vector<std::string_view> changed;
    for (const auto& r : Uart::registers())
        if (chip.uart0.peek(r.offset) != r.reset) changed.push_back(r.name);
    ASSERT_EQ(changed, (std::vector<std::string_view>{"FR", "ILPR", "IBRD", "FBRD", "LCRH", "CTL",
                                                      "IFLS", "IM", "RIS", "MIS", "CC"}));
    // Drops 'a', so that anything recorded from here on was sent after the reset.
    arrivals.clear();

    chip.uart0.reset();
    for (const auto& r : Uart::registers()) EXPECT_EQ(chip.uart0.peek(r.offset), r.reset) << r.name;
    EXPECT_FALSE(chip.uart0.transmitting());
    EXPECT_EQ(chip.uart0.sent(), "");
    EXPECT_EQ(chip.uart0.lastByteAt(), 0u);
    EXPECT_EQ(chip.uart0.frameTime(), 0u);
    EXPECT_EQ(lineReport(chip.uart0),
              "no baud rate (IBRD 0) 5-N-1 from the system clock 16 MHz (CC 0), disabled");
    // Far longer than 'b' needed to finish, so a completion left scheduled by the cancelled
    // character would show up.
    advance(100 * kFrame);
    EXPECT_TRUE(arrivals.empty()) << "a cancelled character finished: " << arrivals[0].byte;

    // The sink is not installed again: it has to survive reset(), or the next two bytes would not
    // arrive. The simulated clock runs on too, so t0 is taken afresh.
    console();
    Picos t0 = chip.clock.now();
    set(DR, 'o');
    set(DR, 'k');
    advance(3 * kFrame);
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].at, t0 + kFrame);
    EXPECT_EQ(arrivals[1].at, t0 + 2 * kFrame);
    EXPECT_EQ(chip.uart0.sent(), "ok");
    EXPECT_TRUE(diagnosticsOf("UART0").empty());
}

// An empty name marks a reserved offset.
struct StoreCase {
    uint32_t offset;
    const char* name;
    uint32_t keeps; // of an all-ones write, what reads back
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}

class Store : public UartTest, public ::testing::WithParamInterface<StoreCase> {};

// Writes all ones and then peeks, so the value left shows which bits the register stores.
TEST_P(Store, RegisterIsNamedAndKeepsOnlyItsFields) {
    const StoreCase& c = GetParam();
    EXPECT_EQ(chip.uart0.regName(c.offset), c.name);
    if (std::string_view(c.name).empty()) { // reserved: the bus faults, nothing is stored
        EXPECT_EQ(chip.bus.write(kUart0 + c.offset, 0xFFFFFFFF).error, BusError::Reserved);
    } else {
        set(c.offset, 0xFFFFFFFF);
    }
    EXPECT_EQ(chip.uart0.peek(c.offset), c.keeps) << c.name;
}

// DR and ICR expect 0 because a write to them acts, by queuing a byte or clearing interrupts, and
// is not stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, Store,
    ::testing::Values(StoreCase{DR, "DR", 0}, StoreCase{RSR, "RSR", 0},
                      StoreCase{ILPR, "ILPR", 0xFF}, StoreCase{IBRD, "IBRD", 0xFFFF},
                      StoreCase{FBRD, "FBRD", 0x3F}, StoreCase{LCRH, "LCRH", 0xFF},
                      StoreCase{CTL, "CTL", 0xCFBF}, StoreCase{IFLS, "IFLS", 0x3F},
                      StoreCase{IM, "IM", 0x31FFF}, StoreCase{ICR, "ICR", 0},
                      StoreCase{NINEBITADDR, "9BITADDR", 0},
                      StoreCase{NINEBITAMASK, "9BITAMASK", 0}, StoreCase{CC, "CC", 0xF},
                      StoreCase{0x100, "", 0}));

// An optional separates a read from a write of 0. The kind is compared only when text is set, so
// in silent rows its value has no effect.
struct AccessCase {
    const char* what;
    uint32_t offset;
    std::optional<uint32_t> written; // nullopt: a read
    DiagnosticKind kind;
    const char* text; // nullptr: nothing to say
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.what;
}

class Access : public UartTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(Access, AccessTheBoardCannotHonourIsReported) {
    const AccessCase& c = GetParam();
    // Snapshots every register except the one accessed; comparing it before and after shows side
    // effects on the others.
    auto others = [&] {
        std::vector<uint32_t> values;
        for (const auto& r : Uart::registers())
            if (r.offset != c.offset) values.push_back(chip.uart0.peek(r.offset));
        return values;
    };
    const std::vector<uint32_t> before = others();
    // Goes to the bus directly because the fault must be seen in the BusResult, which reg() and
    // set() do not hand back.
    if (chip.uart0.regName(c.offset).empty()) { // reserved: a bus fault
        BusResult r = c.written ? chip.bus.write(kUart0 + c.offset, *c.written)
                                : chip.bus.read(kUart0 + c.offset);
        EXPECT_EQ(r.error, BusError::Reserved) << c.what;
    } else if (c.written) {
        set(c.offset, *c.written);
    } else {
        EXPECT_EQ(reg(c.offset), 0u) << c.what;
    }
    EXPECT_EQ(others(), before) << c.what << ": no other register changes";
    std::vector<const Diagnostic*> said;
    // Collects whole entries, not just their texts, because the kind is checked as well.
    for (const Diagnostic& d : chip.diagnostics.entries())
        if (d.source == "UART0") said.push_back(&d);
    if (!c.text) {
        EXPECT_TRUE(said.empty()) << c.what << ": " << said.front()->text;
        return;
    }
    ASSERT_EQ(said.size(), 1u) << c.what;
    EXPECT_EQ(said[0]->text, c.text);
    EXPECT_EQ(said[0]->kind, c.kind) << c.what;
}

constexpr auto kGuest = DiagnosticKind::GuestError, kGap = DiagnosticKind::Unimplemented;

// GuestError rows with a text are the firmware's own mistakes: reserved offsets, writes to
// read-only registers, a reserved clock source. Unimplemented rows are features the model lacks.
// Rows with nullptr are accesses that must pass without a word.
INSTANTIATE_TEST_SUITE_P(
    Cases, Access,
    ::testing::Values(
        AccessCase{
            "read of no register", 0x100, {}, kGuest, "read of reserved offset 0x100: bus fault"},
        AccessCase{"write of no register", 0x008, 1, kGuest,
                   "write of 0x00000001 to reserved offset 0x008: bus fault"},
        AccessCase{"receive with nothing sent", DR, {}, kGuest, nullptr},
        AccessCase{"DMA", DMACTL, 3, kGap, "DMACTL write of 0x00000003 ignored"},
        AccessCase{"9-bit address", NINEBITADDR, 0x80, kGap,
                   "9BITADDR write of 0x00000080 ignored"},
        AccessCase{"capabilities", PP, {}, kGap, "PP read as 0"},
        AccessCase{"flags written", FR, 0xFF, kGuest,
                   "write of 0x000000FF to read-only FR ignored"},
        AccessCase{"raw interrupts written", RIS, INT_TX, kGuest,
                   "write of 0x00000020 to read-only RIS ignored"},
        AccessCase{"masked interrupts written", MIS, INT_TX, kGuest,
                   "write of 0x00000020 to read-only MIS ignored"},
        AccessCase{"reserved clock source", CC, 2, kGuest,
                   "CC 2 is reserved: the UART has no clock"},
        AccessCase{"error clear", RSR, 0xF, kGuest, nullptr},
        AccessCase{"interrupt clear", ICR, INT_ALL, kGuest, nullptr},
        AccessCase{"error status", RSR, {}, kGuest, nullptr}));

} // namespace
} // namespace board::test
