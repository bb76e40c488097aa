// UART0's receiver on its RX line, fed by a terminal's sender as --console-in feeds it,
// and the interrupt sources against IM, RIS, MIS, ICR and the interrupt line.
#include "chip_fixture.hpp"
#include "trace/line_sender.hpp"

#include <deque>
#include <string>
#include <vector>

namespace board::test {
namespace {

using namespace uart;

constexpr uint32_t kUart0 = BASE;
constexpr uint32_t kEnabled = CTL_UARTEN | CTL_TXE | CTL_RXE;
constexpr uint32_t kLcrh8N1 = 0x60, kLcrh8N1Fifo = 0x70, kLcrh8E1Fifo = 0x76;

// The UART at 16 MHz / (16 x (8 + 44/64)): a bit is 8.6875 us exactly.
constexpr Picos kHalfBit = 4'343'750;
// The terminal at 115200 baud: ten bits make its frame.
constexpr Picos kTerminalFrame = 10 * kPicosPerSecond / 115200;
constexpr SerialFormat k8N1{115200, 8, 'N', 1};

// Bytes that are all there from the start, or none yet for a number of looks; a '~' is
// one look with nothing to send.
class Script : public ByteSource {
  public:
    explicit Script(std::string bytes, unsigned laterFirst = 0)
        : bytes_(bytes.begin(), bytes.end()), later_(laterFirst) {}
    Next next(Picos now) override {
        asked.push_back(now);
        if (later_ > 0) {
            later_--;
            return {Kind::Later};
        }
        if (bytes_.empty()) return {Kind::End};
        uint8_t b = static_cast<uint8_t>(bytes_.front());
        bytes_.pop_front();
        if (b == '~') return {Kind::Later};
        return {Kind::Byte, b};
    }
    std::vector<Picos> asked;

  private:
    std::deque<char> bytes_;
    unsigned later_;
};

class UartRx : public ChipTest {
  protected:
    void SetUp() override { enable(sysctl::CLASS_UART, 0); }
    uint32_t reg(uint32_t offset) { return rd(kUart0 + offset); }
    void set(uint32_t offset, uint32_t value) { wr(kUart0 + offset, value); }
    void console(uint32_t lcrh = kLcrh8N1Fifo, uint32_t ctl = kEnabled) {
        set(CC, CC_ALTCLK);
        set(CTL, 0);
        set(IBRD, 8);
        set(FBRD, 44);
        set(LCRH, lcrh);
        set(CTL, ctl);
    }
    // A terminal that sends `bytes` from now on, back to back.
    void send(const std::string& bytes, SerialFormat format = k8N1) {
        script.emplace(bytes);
        sender.emplace(chip.clock, chip.uart0, format, *script);
        sender->setObserver([this](const Uart::Character& c) { sentAt.push_back(c.start); });
        sender->start();
    }
    std::vector<uint32_t> drain() {
        std::vector<uint32_t> words;
        while (!(reg(FR) & FR_RXFE)) words.push_back(reg(DR));
        return words;
    }
    bool line() { return chip.uart0.interruptLine().asserted(); }

    std::optional<Script> script;
    std::optional<LineSender> sender;
    std::vector<Picos> sentAt;
};

TEST_F(UartRx, InterruptLineCarriesTheChipsNumbers) {
    EXPECT_EQ(chip.uart0.interruptLine().number(), 5u);
    EXPECT_EQ(chip.uart1.interruptLine().number(), 6u);
    EXPECT_EQ(chip.uart2.interruptLine().number(), 33u);
}

// The receiver samples at its own rate from the start bit it saw: each word is there from
// the first stop bit's middle, not a picosecond before.
TEST_F(UartRx, EachByteArrivesAtItsStopBitsMiddle) {
    console();
    Picos t0 = chip.clock.now();
    send("hi!");
    for (unsigned k = 0; k < 3; ++k) {
        Picos start = t0 + k * kTerminalFrame;
        Picos stopSample = start + 19 * kHalfBit;
        chip.clock.advanceTo(stopSample - 1);
        EXPECT_EQ(chip.uart0.received().words, k) << "byte " << k;
        chip.clock.advanceTo(stopSample);
        ASSERT_EQ(chip.uart0.received().words, k + 1) << "byte " << k;
    }
    EXPECT_EQ(sentAt, (std::vector<Picos>{t0, t0 + kTerminalFrame, t0 + 2 * kTerminalFrame}));
    EXPECT_EQ(reg(FR) & (FR_RXFE | FR_RXFF), 0u);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{'h', 'i', '!'}));
    EXPECT_EQ(reg(FR) & FR_RXFE, FR_RXFE);
    EXPECT_EQ(reg(RSR), 0u);
}

TEST_F(UartRx, NothingSentLeavesTheReceiveFifoEmpty) {
    console();
    advance(microseconds(2'000));
    EXPECT_EQ(reg(FR), FR_RESET);
    EXPECT_EQ(reg(DR), 0u);
    EXPECT_EQ(reg(RIS), 0u);
    EXPECT_EQ(chip.uart0.received().words, 0u);
}

// What the UART reads when the terminal's format is another: the word DR gives (data and
// error bits), the error interrupts raised and RSR once it is read.
struct FormatCase {
    const char* name;
    SerialFormat terminal;
    uint32_t lcrh; // the UART's
    uint8_t byte;
    uint32_t word;   // as DR reads it
    uint32_t errors; // RIS
    uint32_t rsr;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class Formats : public UartRx, public testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, ReceiverReadsTheLineInItsOwnFormat) {
    const FormatCase& c = GetParam();
    console(c.lcrh);
    send(std::string(1, static_cast<char>(c.byte)), c.terminal);
    advance(microseconds(5'000));
    EXPECT_EQ(drain(), (std::vector<uint32_t>{c.word})) << "one word, whatever the line did";
    EXPECT_EQ(reg(RIS) & (INT_FE | INT_PE | INT_BE | INT_OE), c.errors);
    EXPECT_EQ(reg(RSR), c.rsr);
    set(RSR, 0); // as ECR: any write clears
    EXPECT_EQ(reg(RSR), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Formats,
    testing::Values(
        FormatCase{"Matching", k8N1, kLcrh8N1Fifo, 'A', 'A', 0, 0},
        // 'A' has two ones: even parity is a 0 where the UART wants its stop bit
        FormatCase{"FramingEvenParityBitAsStop",
                   {115200, 8, 'E', 1},
                   kLcrh8N1Fifo,
                   'A',
                   DR_FE | 'A',
                   INT_FE,
                   RSR_FE},
        FormatCase{
            "ParityOddToEven", {115200, 8, 'O', 1}, kLcrh8E1Fifo, 'A', DR_PE | 'A', INT_PE, RSR_PE},
        // start, eight zeros and a 0 parity bit: low through the UART's stop-bit sample
        FormatCase{"BreakFromParity",
                   {115200, 8, 'E', 1},
                   kLcrh8N1Fifo,
                   0,
                   DR_BE | DR_FE,
                   INT_BE | INT_FE,
                   RSR_BE | RSR_FE},
        // low for nine of its slow bits, 108 of the UART's: still one word
        FormatCase{"LongBreakIsOneWord",
                   {9600, 8, 'N', 1},
                   kLcrh8N1Fifo,
                   0,
                   DR_BE | DR_FE,
                   INT_BE | INT_FE,
                   RSR_BE | RSR_FE},
        // the terminal's stop bit is the UART's eighth data bit
        FormatCase{"SevenBitsToEight", {115200, 7, 'N', 1}, kLcrh8N1Fifo, 'A', 0x80 | 'A', 0, 0}));

// Nobody reads: the sixteenth word fills the FIFO, the seventeenth is lost (RSR and RIS
// say so at once), and the next word that finds room carries OE.
TEST_F(UartRx, OverrunLosesTheWordAndMarksTheNextOne) {
    console();
    send("ABCDEFGHIJKLMNOPQ");
    advance(17 * kTerminalFrame);
    EXPECT_EQ(reg(FR) & FR_RXFF, FR_RXFF);
    EXPECT_EQ(reg(RSR), RSR_OE);
    EXPECT_EQ(reg(RIS) & INT_OE, INT_OE);
    EXPECT_EQ(chip.uart0.received().lost, 1u);
    EXPECT_EQ(reg(DR), uint32_t{'A'});
    send("R");
    advance(kTerminalFrame);
    std::vector<uint32_t> words = drain();
    ASSERT_EQ(words.size(), 16u);
    EXPECT_EQ(words[14], uint32_t{'P'});
    EXPECT_EQ(words[15], DR_OE | 'R') << "the word after the lost 'Q'";
}

TEST_F(UartRx, HoldingRegisterTakesOneWord) {
    console(kLcrh8N1);
    send("xy");
    advance(kTerminalFrame);
    EXPECT_EQ(reg(FR) & (FR_RXFF | FR_RXFE), FR_RXFF);
    EXPECT_EQ(reg(RIS) & INT_RX, INT_RX) << "a full holding register asks to be read";
    advance(kTerminalFrame);
    EXPECT_EQ(reg(RSR), RSR_OE);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{'x'}));
    EXPECT_EQ(reg(RIS) & INT_RX, 0u) << "reading it lowers RX";
}

// IFLS.RXIFLSEL: RX rises with the word that brings the FIFO to its level, not before.
class RxLevel : public UartRx, public testing::WithParamInterface<unsigned> {};

TEST_P(RxLevel, RxRisesWhenTheFifoReachesItsLevel) {
    static constexpr unsigned kLevels[] = {2, 4, 8, 12, 14};
    unsigned level = kLevels[GetParam()];
    console();
    set(IFLS, (IFLS_RESET & 7u) | GetParam() << IFLS_RX_SHIFT);
    Picos t0 = chip.clock.now();
    send(std::string(16, 'r'));
    Picos reached = t0 + (level - 1) * kTerminalFrame + 19 * kHalfBit;
    chip.clock.advanceTo(reached - 1);
    EXPECT_EQ(reg(RIS) & INT_RX, 0u);
    chip.clock.advanceTo(reached);
    EXPECT_EQ(reg(RIS) & INT_RX, INT_RX);
    (void)reg(DR);
    EXPECT_EQ(reg(RIS) & INT_RX, 0u) << "read below the level";
}

INSTANTIATE_TEST_SUITE_P(Levels, RxLevel, testing::Values(0u, 1u, 2u, 3u, 4u));

// Below the RX level a word waits for the time-out: 32 of the UART's bit periods of an
// idle line from the last word's stop-bit sample. Reading the FIFO empty lowers it.
TEST_F(UartRx, ReceiveTimeOutAfterThirtyTwoIdleBits) {
    console();
    Picos t0 = chip.clock.now();
    send("ab");
    Picos last = t0 + kTerminalFrame + 19 * kHalfBit;
    chip.clock.advanceTo(last + 64 * kHalfBit - 1);
    EXPECT_EQ(reg(RIS) & INT_RT, 0u);
    chip.clock.advanceTo(last + 64 * kHalfBit);
    EXPECT_EQ(reg(RIS) & INT_RT, INT_RT);
    (void)reg(DR);
    EXPECT_EQ(reg(RIS) & INT_RT, INT_RT) << "a word still waits";
    (void)reg(DR);
    EXPECT_EQ(reg(RIS) & INT_RT, 0u);
    set(IM, INT_RT);
    advance(microseconds(1'000));
    EXPECT_FALSE(line()) << "an empty FIFO never times out";
}

// A character begun before the time-out is due holds it off until 32 idle bits after it.
TEST_F(UartRx, CharacterUnderWayHoldsTheTimeOutOff) {
    console();
    Picos t0 = chip.clock.now();
    send("a~~~b"); // 'b' starts 30.5 of the UART's bits after 'a''s stop-bit sample
    Picos first = t0 + 19 * kHalfBit, second = t0 + 4 * kTerminalFrame + 19 * kHalfBit;
    chip.clock.advanceTo(first + 64 * kHalfBit);
    EXPECT_EQ(reg(RIS) & INT_RT, 0u) << "'b' is on the line";
    chip.clock.advanceTo(second + 64 * kHalfBit - 1);
    EXPECT_EQ(reg(RIS) & INT_RT, 0u);
    chip.clock.advanceTo(second + 64 * kHalfBit);
    EXPECT_EQ(reg(RIS) & INT_RT, INT_RT);
}

// Each source against IM and ICR: raw without the mask and the line low; masked, the
// line high while MIS is not zero; ICR's written 1 lowers it.
class Sources;

struct SourceCase {
    const char* name;
    uint32_t bit;
    void (*provoke)(Sources&);
};

void PrintTo(const SourceCase& c, std::ostream* os) {
    *os << c.name;
}

class Sources : public UartRx, public testing::WithParamInterface<SourceCase> {
  public:
    using UartRx::console;
    using UartRx::send;
    using UartRx::set;
    void wait(Picos dt) { advance(dt); }
};

TEST_P(Sources, LineFollowsTheMaskedStatusOfEachSource) {
    const SourceCase& c = GetParam();
    set(IM, INT_ALL & ~c.bit);
    c.provoke(*this);
    ASSERT_EQ(reg(RIS) & c.bit, c.bit) << c.name;
    EXPECT_EQ(reg(MIS) & c.bit, 0u);
    set(ICR, INT_ALL & ~c.bit); // every other source quiet: the line is this one's alone
    EXPECT_FALSE(line()) << c.name << ": masked";
    set(IM, c.bit);
    EXPECT_EQ(reg(MIS), c.bit);
    EXPECT_TRUE(line()) << c.name;
    set(ICR, 0);
    EXPECT_TRUE(line()) << c.name << ": a 0 clears nothing";
    set(ICR, c.bit);
    EXPECT_EQ(reg(RIS) & c.bit, 0u);
    EXPECT_FALSE(line()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Sources,
                         testing::Values(SourceCase{"RX", INT_RX,
                                                    [](Sources& s) {
                                                        s.console(kLcrh8N1);
                                                        s.send("x");
                                                        s.wait(kTerminalFrame);
                                                    }},
                                         SourceCase{"TX", INT_TX,
                                                    [](Sources& s) {
                                                        s.console(kLcrh8N1);
                                                        s.set(DR, 'x');
                                                    }},
                                         SourceCase{"RT", INT_RT,
                                                    [](Sources& s) {
                                                        s.console();
                                                        s.send("x");
                                                        s.wait(200 * kHalfBit);
                                                    }},
                                         SourceCase{"FE", INT_FE,
                                                    [](Sources& s) {
                                                        s.console();
                                                        s.send("A", {115200, 8, 'E', 1});
                                                        s.wait(kTerminalFrame);
                                                    }},
                                         SourceCase{"PE", INT_PE,
                                                    [](Sources& s) {
                                                        s.console(kLcrh8E1Fifo);
                                                        s.send("A", {115200, 8, 'O', 1});
                                                        s.wait(2 * kTerminalFrame);
                                                    }},
                                         SourceCase{
                                             "BE", INT_BE,
                                             [](Sources& s) {
                                                 s.console();
                                                 s.send(std::string(1, '\0'), {9600, 8, 'N', 1});
                                                 s.wait(microseconds(1'000));
                                             }},
                                         SourceCase{"OE", INT_OE,
                                                    [](Sources& s) {
                                                        s.console(kLcrh8N1);
                                                        s.send("xy");
                                                        s.wait(2 * kTerminalFrame);
                                                    }},
                                         SourceCase{"EOT", INT_EOT, [](Sources& s) {
                                                        s.console(kLcrh8N1);
                                                        s.set(DR, 'x');
                                                        s.wait(microseconds(100));
                                                    }}));

// The line is high while any masked source is: clearing one of two leaves it high.
TEST_F(UartRx, LineStaysUpWhileAnotherSourceIsMasked) {
    console(kLcrh8N1);
    set(IM, INT_RX | INT_TX);
    set(DR, 'x'); // TX: the holding register emptied into the shifter
    send("y");
    advance(kTerminalFrame);
    ASSERT_EQ(reg(MIS), INT_RX | INT_TX);
    set(ICR, INT_TX);
    EXPECT_TRUE(line());
    (void)reg(DR); // RX goes with the word
    EXPECT_FALSE(line());
    set(IM, 0);
    set(DR, 'z');
    advance(kTerminalFrame);
    ASSERT_NE(reg(RIS) & INT_TX, 0u);
    EXPECT_FALSE(line());
    set(IM, INT_TX); // unmasking a raised source raises the line
    EXPECT_TRUE(line());
    chip.uart0.reset();
    EXPECT_FALSE(line()) << "a reset lowers it";
}

// TX rises when the FIFO drains down to its level, not when a first byte passes through
// an empty one; a write above the level lowers it. EOT rises when the line has sent all.
TEST_F(UartRx, TransmitSourcesFollowTheFifoAndTheLine) {
    console(kLcrh8N1Fifo);
    set(IFLS, IFLS_RESET & ~7u); // TX at 2 entries
    set(DR, 'a');
    EXPECT_EQ(reg(RIS) & (INT_TX | INT_EOT), 0u) << "an empty FIFO passed through no level";
    for (char ch : std::string("bcd")) set(DR, static_cast<uint8_t>(ch));
    advance(microseconds(87)); // 'a' has left, 'b' in the shifter: 'c' and 'd' wait
    EXPECT_EQ(reg(RIS) & INT_TX, INT_TX);
    set(DR, 'e');
    EXPECT_EQ(reg(RIS) & INT_TX, 0u) << "filled above the level";
    advance(microseconds(1'000));
    EXPECT_EQ(reg(RIS) & (INT_TX | INT_EOT), INT_TX | INT_EOT);
    set(DR, 'f');
    EXPECT_EQ(reg(RIS) & INT_EOT, 0u) << "the line is busy again";
    set(ICR, INT_ALL);
    set(CTL, kEnabled | CTL_EOT);
    advance(microseconds(1'000));
    EXPECT_EQ(reg(RIS) & (INT_TX | INT_EOT), INT_TX | INT_EOT) << "EOT: TX at the line's end";
}

// The polling fast-forward takes one read for the next: not while a DR read pops a word.
TEST_F(UartRx, PollViewOfDrRefusesWhileWordsWait) {
    console();
    EXPECT_EQ(chip.bus.peek(kUart0 + DR, 4, true), std::optional<uint32_t>{0});
    send("aa");
    advance(2 * kTerminalFrame);
    EXPECT_EQ(chip.bus.peek(kUart0 + DR, 4, true), std::nullopt);
    EXPECT_EQ(chip.bus.peek(kUart0 + DR), std::optional<uint32_t>{'a'}) << "a debugger sees it";
    EXPECT_EQ(chip.bus.peek(kUart0 + FR, 4, true), std::optional<uint32_t>{reg(FR)});
}

// Off, the receiver sees nothing; enabled while the line is low in a start bit, it takes
// the low for one, as a receiver hunting for a low level does.
TEST_F(UartRx, ReceiverHearsOnlyWhileEnabled) {
    console(kLcrh8N1Fifo, CTL_UARTEN | CTL_TXE);
    send("ab");
    advance(kTerminalFrame + 2 * kHalfBit / 3); // into 'b's start bit
    set(CTL, kEnabled);
    advance(kTerminalFrame);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{'b'}));
    EXPECT_EQ(chip.uart0.received().words, 1u);
    set(CTL, kEnabled | CTL_LBE);
    send("c");
    advance(kTerminalFrame);
    EXPECT_EQ(chip.uart0.received().words, 1u) << "loopback hears its own TX only";
}

// A character under way when the UART resets never arrives; the line's next one does.
TEST_F(UartRx, ResetDropsTheCharacterUnderWayAndTheFifo) {
    console();
    send("abc");
    Picos t0 = chip.clock.now();
    advance(kTerminalFrame + kTerminalFrame / 2); // 'a' in, 'b' on the line
    ASSERT_EQ(chip.uart0.received().words, 1u);
    chip.uart0.reset();
    EXPECT_EQ(reg(FR) & FR_RXFE, FR_RXFE);
    chip.clock.advanceTo(t0 + 2 * kTerminalFrame - kHalfBit); // in 'b''s stop bit
    console();
    advance(2 * kTerminalFrame);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{'c'}));
}

// The terminal: a byte one frame after the last, a look again a frame after "later",
// silence after the end; a power-on starts it again from time 0 with what is left.
TEST_F(UartRx, SenderPacesTheSourceAndStartsAgainAtPowerOn) {
    console();
    Script bytes("xyz", 2);
    LineSender s(chip.clock, chip.uart0, k8N1, bytes);
    std::vector<Picos> starts;
    s.setObserver([&](const Uart::Character& c) { starts.push_back(c.start); });
    Picos t0 = chip.clock.now();
    s.start();
    chip.clock.advanceTo(t0 + 3 * kTerminalFrame);
    chip.reset(); // a power-on, as the machine does it
    chip.clock.reset();
    advance(microseconds(1'000));
    EXPECT_EQ(bytes.asked, (std::vector<Picos>{t0, t0 + kTerminalFrame, t0 + 2 * kTerminalFrame,
                                               t0 + 3 * kTerminalFrame, 0, kTerminalFrame}));
    EXPECT_EQ(starts, (std::vector<Picos>{t0 + 2 * kTerminalFrame, t0 + 3 * kTerminalFrame, 0}));
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.sent(), 3u);
}

// --console-format uart: the terminal takes the UART's latched rate and format.
TEST_F(UartRx, SenderInTheUartsFormatMatchesIt) {
    console(kLcrh8E1Fifo);
    Script bytes("ok");
    LineSender s(chip.clock, chip.uart0, std::nullopt, bytes);
    std::vector<Uart::Character> sent;
    s.setObserver([&](const Uart::Character& c) { sent.push_back(c); });
    s.start();
    advance(microseconds(1'000));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].frame, chip.uart0.frameTime());
    EXPECT_EQ(sent[0].bits, 11u);
    EXPECT_EQ(sent[1].start, sent[0].start + sent[0].frame);
    EXPECT_EQ(drain(), (std::vector<uint32_t>{'o', 'k'}));
}

} // namespace
} // namespace board::test
