// UART0's TX line as the model times it (each character's start, length and levels),
// and a terminal's receiver on that line: the right divisor reads back what was
// written, a divisor for another clock does not.
#include "chip_fixture.hpp"
#include "trace/line_receiver.hpp"

#include <string>
#include <vector>

namespace board::test {
namespace {

using namespace uart;

constexpr uint32_t kEnabled = CTL_UARTEN | CTL_TXE | CTL_RXE;

class UartLine : public ChipTest {
  protected:
    void SetUp() override {
        enable(sysctl::CLASS_UART, 0);
        chip.uart0.setTxSink([this](uint8_t) {
            characters.push_back(chip.uart0.character());
            ends.push_back(chip.clock.now());
        });
    }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
    // ALTCLK (PIOSC, 16 MHz) with the given divisor and line format, FIFO on.
    void setUp(uint32_t ibrd, uint32_t fbrd, uint32_t lcrh) {
        set(CC, CC_ALTCLK);
        set(CTL, 0);
        set(IBRD, ibrd);
        set(FBRD, fbrd);
        set(LCRH, lcrh | LCRH_FEN);
        set(CTL, kEnabled);
    }
    // `text` written as a FIFO-feeding loop would, then the line drained.
    void send(const std::string& text) {
        for (char c : text) {
            while (rd(BASE + FR) & FR_TXFF) chip.clock.advanceCycles(16);
            set(DR, static_cast<uint8_t>(c));
        }
        while (rd(BASE + FR) & FR_BUSY) chip.clock.advanceCycles(16);
    }
    std::vector<Uart::Character> characters;
    std::vector<Picos> ends;
};

struct LevelCase {
    const char* name;
    uint32_t lcrh;
    uint8_t byte;
    unsigned bits;
    uint32_t levels; // start bit first
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class CharacterLevels : public UartLine, public testing::WithParamInterface<LevelCase> {};

TEST_P(CharacterLevels, CharacterCarriesTheFramesLevelsFromItsStart) {
    const LevelCase& c = GetParam();
    setUp(8, 44, c.lcrh);
    Picos written = chip.clock.now();
    set(DR, c.byte);
    advance(microseconds(500));
    ASSERT_EQ(characters.size(), 1u);
    const Uart::Character& ch = characters[0];
    EXPECT_EQ(ch.byte, c.byte);
    EXPECT_EQ(ch.bits, c.bits);
    EXPECT_EQ(ch.levels, c.levels) << std::hex << ch.levels;
    EXPECT_EQ(ch.start, written) << "an idle shifter takes the byte at once";
    EXPECT_EQ(ch.frame, chip.uart0.frameTime());
    EXPECT_EQ(ch.edge(0), ch.start);
    EXPECT_EQ(ch.edge(ch.bits), ends[0]) << "the sink hears of it as its last stop bit ends";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CharacterLevels,
    testing::Values(
        // 'A' 0x41: start 0, data LSB first, stop 1
        LevelCase{"EightNoneOne", 0x60, 'A', 10, (0x41u << 1) | (1u << 9)},
        // 'C' 0x43 in 7 bits has three ones: even parity sends a 1
        LevelCase{"SevenEvenOne", 0x46, 'C', 10, (0x43u << 1) | (1u << 8) | (1u << 9)},
        // no ones: odd parity sends a 1; two stop bits
        LevelCase{"EightOddTwo", 0x6A, 0x00, 12, (1u << 9) | (3u << 10)},
        // only the low five bits of 0xFF go out
        LevelCase{"FiveNoneOne", 0x00, 0xFF, 7, (0x1Fu << 1) | (1u << 6)},
        // stick parity with EPS: the parity bit is always 0
        LevelCase{"EightStickZero", 0xE6, 0xFF, 11, (0xFFu << 1) | (1u << 10)}),
    [](const auto& param) { return std::string(param.param.name); });

// Back to back out of the FIFO: each character starts where the one before ended.
TEST_F(UartLine, FifoCharactersFollowEachOtherOnTheLine) {
    setUp(8, 44, 0x60);
    send("abc");
    ASSERT_EQ(characters.size(), 3u);
    for (size_t i = 1; i < characters.size(); i++) EXPECT_EQ(characters[i].start, ends[i - 1]) << i;
}

struct DivisorCase {
    const char* name;
    uint32_t ibrd, fbrd, lcrh;
    bool readable; // a 115200 8-N-1 terminal gets the text, without errors
};

void PrintTo(const DivisorCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalOnTheLine : public UartLine, public testing::WithParamInterface<DivisorCase> {};

TEST_P(TerminalOnTheLine, TerminalAt115200ReadsOnlyARightDivisorAndFormat) {
    const DivisorCase& c = GetParam();
    const std::string text = "Sending: 'I'  . . .  Received: 'I'\r\n";
    std::string got;
    LineReceiver rx(SerialFormat{}, [&got](uint8_t b) { got.push_back(static_cast<char>(b)); });
    chip.uart0.setTxSink([&](uint8_t) { rx.carry(chip.uart0.character(), chip.uart0.line()); });
    setUp(c.ibrd, c.fbrd, c.lcrh);
    send(text);
    rx.finish();
    EXPECT_EQ(chip.uart0.sent(), text) << "the UART sent the bytes it was given";
    if (c.readable) {
        EXPECT_EQ(got, text);
        EXPECT_EQ(rx.framingErrors(), 0u);
        EXPECT_FALSE(receptionReport(rx, "UART0"));
    } else {
        EXPECT_NE(got, text);
        EXPECT_TRUE(receptionReport(rx, "UART0"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalOnTheLine,
    testing::Values(DivisorCase{"RightDivisor", 8, 44, 0x60, true},
                    // the divisor for 115200 from 25 MHz, run from 16 MHz: 73733 baud
                    DivisorCase{"DivisorForAnotherClock", 13, 36, 0x60, false},
                    DivisorCase{"SevenEvenOne", 8, 44, 0x46, false}),
    [](const auto& param) { return std::string(param.param.name); });

// The wrong divisor's garbage comes with framing errors and the summary's words.
TEST_F(UartLine, DivisorForAnotherClockGivesFramingErrors) {
    LineReceiver rx(SerialFormat{}, {});
    chip.uart0.setTxSink([&](uint8_t) { rx.carry(chip.uart0.character(), chip.uart0.line()); });
    setUp(13, 36, 0x60);
    send("I2C Loopback Example ->\r\n");
    rx.finish();
    EXPECT_GT(rx.framingErrors(), 0u);
    std::optional<std::string> report = receptionReport(rx, "UART0");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->rfind("the terminal at 115200 8-N-1 receives UART0 at 73733 baud: 25 bytes "
                            "sent, ",
                            0),
              0u)
        << *report;
}

} // namespace
} // namespace board::test
