// The terminal's receiver on made-up lines: characters timed as a UART at some rate
// and format would put them on the line, decoded by a receiver set its own way.
#include "trace/line_receiver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace board {
namespace {

constexpr Picos kFirstStart = 1'000'000'000; // 1 ms: the line idles high before

// A sender's line: its rate and format, and how long it rests between characters.
struct Sender {
    double baud = 115200;
    unsigned dataBits = 8;
    char parity = 'N';
    unsigned stopBits = 1;
    Picos gap = 0;

    Uart::LineConfig config() const {
        Uart::LineConfig c{};
        c.baud = baud;
        c.dataBits = dataBits;
        c.parity = parity;
        c.stopBits = stopBits;
        c.enabled = true;
        return c;
    }
    unsigned bits() const { return 1 + dataBits + (parity != 'N') + stopBits; }
    Picos frame() const { return static_cast<Picos>(bits() * 1e12 / baud); }
    // The character as a UART with this set-up sends `byte` from `start`.
    Uart::Character character(Picos start, uint8_t byte) const {
        uint32_t payload = byte & ((1u << dataBits) - 1);
        uint32_t levels = payload << 1;
        unsigned n = 1 + dataBits;
        if (parity != 'N') {
            bool odd = __builtin_popcount(payload) % 2;
            levels |= uint32_t{parity == 'E' ? odd : !odd} << n++;
        }
        for (unsigned i = 0; i < stopBits; i++) levels |= 1u << n++;
        return {start, frame(), bits(), levels, byte};
    }
};

struct Received {
    std::string text;
    uint64_t framing = 0, parity = 0;
};

// `text` sent back to back (plus the sender's gap), then the line left idle.
Received receive(const Sender& s, const SerialFormat& terminal, const std::string& text) {
    Received r;
    LineReceiver rx(terminal, [&r](uint8_t b) { r.text.push_back(static_cast<char>(b)); });
    Picos at = kFirstStart;
    for (char c : text) {
        rx.carry(s.character(at, static_cast<uint8_t>(c)), s.config());
        at += s.frame() + s.gap;
    }
    rx.finish();
    EXPECT_EQ(rx.received(), r.text) << "what it gave out is what it keeps";
    EXPECT_EQ(rx.carried(), text.size());
    r.framing = rx.framingErrors();
    r.parity = rx.parityErrors();
    return r;
}

const std::string kText = "I2C Loopback Example ->\r\n   Module = I2C0\r\n";

SerialFormat format(uint32_t baud, unsigned data, char parity, unsigned stop) {
    return {baud, data, parity, stop};
}

struct RateCase {
    const char* name;
    double senderBaud;
    Picos gap;
    bool exact; // the text arrives as sent, without errors
};

void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}

class Rates : public testing::TestWithParam<RateCase> {};

TEST_P(Rates, TerminalAt115200ReadsTheLineOnlyNearItsRate) {
    const RateCase& c = GetParam();
    Sender s;
    s.baud = c.senderBaud;
    s.gap = c.gap;
    Received r = receive(s, SerialFormat{}, kText);
    if (c.exact) {
        EXPECT_EQ(r.text, kText);
        EXPECT_EQ(r.framing, 0u);
    } else {
        EXPECT_NE(r.text, kText);
        EXPECT_GT(r.framing, 0u) << "a stop bit sampled low";
    }
    EXPECT_EQ(r.parity, 0u) << "no parity to check at 8-N-1";
}

INSTANTIATE_TEST_SUITE_P(Cases, Rates,
                         testing::Values(RateCase{"SameRate", 115200, 0, true},
                                         RateCase{"TheChipsRate", 115107.9, 0, true},
                                         RateCase{"TwoPercentSlow", 115200 * 0.98, 0, true},
                                         RateCase{"TwoPercentFast", 115200 * 1.02, 0, true},
                                         RateCase{"SameRateWithGaps", 115200, 3'000'000, true},
                                         RateCase{"ThirtySixPercentSlow", 73733, 0, false},
                                         RateCase{"ThirtySixPercentSlowWithGaps", 73733, 40'000'000,
                                                  false},
                                         RateCase{"HalfAgainAsFast", 172800, 0, false}),
                         [](const auto& param) { return std::string(param.param.name); });

struct FormatCase {
    const char* name;
    Sender sender;
    SerialFormat terminal;
    bool exact;
    bool framingErrors, parityErrors;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, TerminalReadsTheLineOnlyInItsOwnFormat) {
    const FormatCase& c = GetParam();
    Received r = receive(c.sender, c.terminal, kText);
    if (c.exact) {
        EXPECT_EQ(r.text, kText);
    } else {
        EXPECT_NE(r.text, kText);
    }
    EXPECT_EQ(r.framing > 0, c.framingErrors) << r.framing;
    EXPECT_EQ(r.parity > 0, c.parityErrors) << r.parity;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Formats,
    testing::Values(
        FormatCase{"SevenEvenOneRead7E1",
                   {115200, 7, 'E', 1},
                   format(115200, 7, 'E', 1),
                   true,
                   false,
                   false},
        FormatCase{"EightOddTwoRead8O2",
                   {115200, 8, 'O', 2},
                   format(115200, 8, 'O', 2),
                   true,
                   false,
                   false},
        // ASCII has bit 7 clear, so each 7-E-1 character is an 8-bit byte with the parity bit
        // on top; the stop bit then lands where 8-N-1 wants it
        FormatCase{"SevenEvenOneRead8N1", {115200, 7, 'E', 1}, SerialFormat{}, false, false, false},
        // bit 7, 0 for ASCII, is where 7-N-1 wants its stop bit
        FormatCase{"EightNoneOneRead7N1", {}, format(115200, 7, 'N', 1), true, true, false},
        FormatCase{"EightNoneOneRead8E1", {}, format(115200, 8, 'E', 1), false, true, true},
        FormatCase{"SevenOddOneRead7E1",
                   {115200, 7, 'O', 1},
                   format(115200, 7, 'E', 1),
                   true,
                   false,
                   true},
        // two stop bits read by a one-stop terminal, and the other way round: the receiver
        // checks the first stop bit only
        FormatCase{"TwoStopBitsRead8N1", {115200, 8, 'N', 2}, SerialFormat{}, true, false, false},
        FormatCase{"OneStopBitRead8N2", {}, format(115200, 8, 'N', 2), true, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

// A bad stop bit still gives the byte the receiver sampled; a bad parity bit too.
TEST(LineReceiver, ErrorsGiveTheSampledByteAndAreCounted) {
    Sender s;
    Uart::Character c = s.character(kFirstStart, 'A');
    c.levels &= ~(1u << 9); // stop bit low; the line rises again after the character
    std::string got;
    LineReceiver rx(SerialFormat{}, [&got](uint8_t b) { got.push_back(static_cast<char>(b)); });
    rx.carry(c, s.config());
    rx.carry(s.character(kFirstStart + 2 * s.frame(), 'B'), s.config());
    rx.finish();
    EXPECT_EQ(got, "AB");
    EXPECT_EQ(rx.framingErrors(), 1u);

    Sender even{115200, 8, 'E', 1, 0};
    Uart::Character p = even.character(kFirstStart, 'C');
    p.levels ^= 1u << 9; // the parity bit flipped
    LineReceiver prx(format(115200, 8, 'E', 1), {});
    prx.carry(p, even.config());
    prx.finish();
    EXPECT_EQ(prx.received(), "C");
    EXPECT_EQ(prx.parityErrors(), 1u);
    EXPECT_EQ(prx.framingErrors(), 0u);
}

// A low pulse shorter than half a bit is gone at the start bit's middle: no character.
TEST(LineReceiver, GlitchShorterThanHalfABitIsNoStart) {
    Sender s;
    Picos bit = s.frame() / 10;
    LineReceiver rx(SerialFormat{}, {});
    rx.carry({kFirstStart, bit / 2, 2, 0b10, 0}, s.config()); // low a quarter bit
    rx.carry(s.character(kFirstStart + 5 * bit, 'Z'), s.config());
    rx.finish();
    EXPECT_EQ(rx.received(), "Z");
    EXPECT_EQ(rx.framingErrors(), 0u);
}

// A slower terminal samples past the sender's last stop bit: that byte comes once the line
// is known to stay idle, and with the line high it has no framing error.
TEST(LineReceiver, LastByteOfAFastSenderWaitsForTheIdleLine) {
    Sender s;
    s.baud = 150000; // nine bits low last 6.9 of the terminal's
    LineReceiver rx(SerialFormat{}, {});
    rx.carry(s.character(kFirstStart, 0x00), s.config());
    EXPECT_EQ(rx.received(), "") << "its stop bit's middle is beyond what the line has shown";
    rx.finish();
    EXPECT_EQ(rx.received(), "\xC0") << "bits 6 and 7 sampled on the idle line";
    EXPECT_EQ(rx.framingErrors(), 0u);
}

// A matching terminal has each byte once its character has left the line, not later.
TEST(LineReceiver, MatchingTerminalHasEachByteAsItsCharacterEnds) {
    Sender s;
    LineReceiver rx(SerialFormat{}, {});
    rx.carry(s.character(kFirstStart, 'x'), s.config());
    EXPECT_EQ(rx.received(), "x");
}

// A power-on starts time again: the receiver starts over with the line.
TEST(LineReceiver, TimeStartingAgainStartsTheReceiverOver) {
    Sender s;
    LineReceiver rx(SerialFormat{}, {});
    for (int run = 0; run < 2; run++) {
        Picos at = kFirstStart;
        for (char c : std::string("ok\n")) {
            rx.carry(s.character(at, static_cast<uint8_t>(c)), s.config());
            at += s.frame();
        }
    }
    rx.finish();
    EXPECT_EQ(rx.received(), "ok\nok\n");
    EXPECT_EQ(rx.framingErrors(), 0u);
}

struct ParseCase {
    const char* text;
    bool good;
    SerialFormat format;
};

TEST(SerialFormat, ParsesRateAndFormatAndRefusesTheRest) {
    const ParseCase cases[] = {
        {"115200,8N1", true, {}},
        {"9600,7E2", true, {9600, 7, 'E', 2}},
        {"73733,5O1", true, {73733, 5, 'O', 1}},
        {"115200", false, {}},
        {"115200,8N3", false, {}},
        {"115200,9N1", false, {}},
        {"115200,4N1", false, {}},
        {"115200,8M1", false, {}},
        {"115200,8n1", false, {}},
        {"115200,8N1x", false, {}},
        {"0,8N1", false, {}},
        {"-5,8N1", false, {}},
        {"11a,8N1", false, {}},
        {",8N1", false, {}},
        {"99999999999,8N1", false, {}},
    };
    for (const ParseCase& c : cases) {
        std::string why;
        std::optional<SerialFormat> f = parseSerialFormat(c.text, why);
        EXPECT_EQ(f.has_value(), c.good) << c.text;
        if (c.good && f) {
            EXPECT_EQ(*f, c.format) << c.text;
        }
        if (!c.good) {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
    EXPECT_EQ(formatName(format(9600, 7, 'E', 2)), "9600 7-E-2");
}

TEST(ReceptionReport, SaysRatesFormatsAndCountsOnlyWhenTheTerminalCannotReadTheLine) {
    auto report = [](const Sender& s, const SerialFormat& t) {
        LineReceiver rx(t, {});
        Picos at = kFirstStart;
        for (char c : kText) {
            rx.carry(s.character(at, static_cast<uint8_t>(c)), s.config());
            at += s.frame();
        }
        rx.finish();
        std::optional<std::string> text = receptionReport(rx, "UART0");
        if (text) {
            std::string counts = std::to_string(rx.carried()) + " bytes sent, " +
                                 std::to_string(rx.received().size()) + " received, " +
                                 std::to_string(rx.framingErrors()) + " framing errors";
            EXPECT_NE(text->find(counts), std::string::npos) << *text;
        }
        return text;
    };
    EXPECT_FALSE(report({}, SerialFormat{}));
    EXPECT_FALSE(report({115200 * 1.02}, SerialFormat{})) << "2 % is tolerated";
    EXPECT_FALSE(report({115200 * 0.98}, SerialFormat{})) << "2 % is tolerated";
    // this receiver finds the start edge exactly and reads 3 % cleanly; one that finds it
    // to a sixteenth of a bit, at the other end of a line as far off, may not
    EXPECT_TRUE(report({115200 * 1.03}, SerialFormat{}));
    EXPECT_TRUE(report({115200 * 0.97}, SerialFormat{}));
    std::optional<std::string> slow = report({73733}, SerialFormat{});
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->rfind("the terminal at 115200 8-N-1 receives UART0 at 73733 baud: ", 0), 0u)
        << *slow;
    std::optional<std::string> shape = report({115200, 7, 'E', 1}, format(115200, 8, 'E', 1));
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->rfind("the terminal at 115200 8-E-1 receives UART0 at 115200 baud 7-E-1: ", 0),
              0u)
        << *shape;
    EXPECT_NE(shape->find(" parity errors"), std::string::npos) << *shape;
    // a format the terminal reads without an error is still a difference worth a line
    EXPECT_TRUE(report({115200, 8, 'N', 2}, SerialFormat{}));

    LineReceiver idle(SerialFormat{}, {});
    idle.finish();
    EXPECT_FALSE(receptionReport(idle, "UART0")) << "nothing sent, nothing to say";
}

} // namespace
} // namespace board
