// Console input through UART0's receive interrupt: the echo images
// (tests/images/console_echo_irq.inc) read in their handler what --console-in sends and
// send it back, sleeping in WFI between interrupts.
#include "board_process.hpp"
#include "core/elf.hpp"
#include "machine/machine.hpp"
#include "trace/line_sender.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using systest::board;
using systest::Result;

const std::string kEcho8N1 = std::string(CORVALE_IMAGES_DIR) + "/console_echo_irq.elf";
const std::string kEcho8E1 = std::string(CORVALE_IMAGES_DIR) + "/console_echo_irq_8e1.elf";

// Longer than the receive FIFO, back to back: only the RX interrupt empties it in time.
const std::string kLine = "The quick brown fox jumps over the lazy dog 0123456789.\r\n";

// Every run is bounded: a handler entered for ever (a cause nobody clears) ends here.
constexpr const char* kMaxTime = "0.05";

struct EchoCase {
    const char* name;
    const std::string& image;
    std::string input;
    const char* format; // --console-format, or none: the UART's own
    std::string echoed; // what UART0 sent back, as the terminal at that format reads it
    int status;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.name;
}

const EchoCase kCases[] = {
    {"EchoesALineLongerThanTheFifo", kEcho8N1, kLine + "\x04", nullptr, kLine, 0},
    // 'i' has four ones: its even parity bit is a 0 where the UART wants its stop bit; 0x04
    // has one, its parity bit a 1 that passes for a stop bit. The marker '#' has three ones:
    // the terminal at 8-E-1 reads the 8-N-1 echo's stop bit as the right parity bit.
    {"AnotherFormatIsAFramingError", kEcho8N1, "i\x04", "115200,8E1", "#", 0},
    {"EvenParityAtBothEnds", kEcho8E1, "parity\x04", "115200,8E1", "parity", 0},
    // odd parity to an even-parity UART: every word, 0x04 too, has a parity error; once
    // the line is quiet nothing is left to wake the core
    {"OddParityToAnEvenParityUart", kEcho8E1, "hi", "115200,8O1", "##", 7},
    // Ctrl-S: the handler stops reading for 1.5 ms; 'A' to 'P' fill the FIFO, 'Q' and 'R'
    // are lost, and 'S' carries the overrun
    {"AnOverrunMarksTheWordAfterTheLoss", kEcho8N1,
     "ab\x13"
     "ABCDEFGHIJKLMNOPQRSTUVWX\x04",
     nullptr, "abABCDEFGHIJKLMNOP#TUVWX", 0},
    // nothing on the line and nothing on the clock: the core sleeps for good
    {"NothingSent", kEcho8N1, "", nullptr, "", 7},
};

class IrqEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(IrqEcho, ImageEchoesWhatTheFileSends) {
    const EchoCase& c = GetParam();
    systest::ScratchPath in("irq-echo-in.txt");
    std::ofstream(in.path, std::ios::binary) << c.input;
    std::string format = c.format ? std::string(" --console-format ") + c.format : "";
    Result r = board(std::string("--max-time ") + kMaxTime + format + " --console-in " + in.path +
                     " " + c.image);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.echoed);
}

// What UART0 sent, each byte with its start bit's time, and how the run ended.
struct Echo {
    std::vector<std::pair<uint8_t, board::Picos>> bytes;
    std::vector<board::Picos> received; // the end of each character the terminal sent
    board::RunResult::Stop stop;
    uint64_t cycles;
    board::Picos frame; // a character of UART0's
    std::string sent() const {
        std::string s;
        for (const auto& b : bytes) s += static_cast<char>(b.first);
        return s;
    }
};

class Bytes : public board::ByteSource {
  public:
    explicit Bytes(const std::string& s) : bytes_(s.begin(), s.end()) {}
    Next next(board::Picos) override {
        if (bytes_.empty()) return {Kind::End};
        auto b = static_cast<uint8_t>(bytes_.front());
        bytes_.pop_front();
        return {Kind::Byte, b};
    }

  private:
    std::deque<char> bytes_;
};

Echo run(const EchoCase& c, bool fastForward) {
    std::optional<board::SerialFormat> format;
    if (c.format) {
        std::string why;
        format = board::parseSerialFormat(c.format, why);
        EXPECT_TRUE(format) << why;
    }
    board::MachineOptions options;
    options.pollFastForward = fastForward;
    options.maxTime = board::microseconds(50'000);
    board::Machine m(options);
    Bytes bytes(c.input);
    board::Uart& uart = m.chip().uart0;
    board::LineSender sender(m.chip().clock, uart, format, bytes);
    Echo echo{};
    sender.setObserver([&echo](const board::Uart::Character& ch) {
        echo.received.push_back(ch.start + ch.frame);
    });
    uart.setTxSink(
        [&echo, &uart](uint8_t byte) { echo.bytes.emplace_back(byte, uart.character().start); });
    m.boot(board::loadImage(c.image));
    sender.start();
    board::RunResult r = m.run();
    echo.stop = r.stop;
    echo.cycles = r.cycles;
    echo.frame = uart.frameTime();
    return echo;
}

// Sleeping, the core is jumped from event to event with the fast-forward and walked
// cycle by cycle without it: the same bytes at the same times, in the same cycles.
TEST_P(IrqEcho, FastForwardChangesNothing) {
    const EchoCase& c = GetParam();
    Echo fast = run(c, true), slow = run(c, false);
    EXPECT_EQ(fast.sent(), c.echoed) << "what the terminal reads is what UART0 sent";
    EXPECT_EQ(fast.bytes, slow.bytes);
    EXPECT_EQ(fast.cycles, slow.cycles);
    EXPECT_EQ(fast.stop, slow.stop);
    using Stop = board::RunResult::Stop;
    EXPECT_EQ(fast.stop, c.status == 0 ? Stop::ParkedThread : Stop::Asleep);
}

INSTANTIATE_TEST_SUITE_P(Cases, IrqEcho, testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The RX interrupt at two words brings each byte of a burst out the first time the handler
// runs after it: a byte's echo starts within a frame and a half of its own end (the second
// word's end and the handler's few instructions), never waiting for a third word or for
// the receive time-out's 32 bit periods.
TEST(IrqEchoTiming, EachByteOfABurstIsEchoedWithinAFrameAndAHalf) {
    Echo echo = run(kCases[0], true);
    ASSERT_EQ(echo.sent(), kLine);
    ASSERT_GE(echo.received.size(), kLine.size());
    for (size_t i = 0; i < kLine.size(); ++i) {
        board::Picos after = echo.bytes[i].second - echo.received[i];
        EXPECT_LT(after, echo.frame * 3 / 2) << "byte " << i << " '" << kLine[i] << "'";
    }
}

} // namespace
