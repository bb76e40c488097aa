// --console-in and --console-port: a terminal sends to UART0's RX line, and the echo image
// (tests/images/console_echo.S) sends back what it read by polling.
#include "board_process.hpp"
#include "core/elf.hpp"
#include "gdb_board.hpp"
#include "machine/machine.hpp"
#include "trace/line_sender.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using systest::board;
using systest::Result;

const std::string kEcho = std::string(CORVALE_IMAGES_DIR) + "/console_echo.elf";

// Ctrl-U, sixteen words the image drops at once, then what it echoes again.
const std::string kFlush = "ab\x15" + std::string(16, 'c') + "d\x04";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(text.substr(from, nl - from));
    return out;
}

// The summary without its wall time.
std::string simulated(const std::string& err) {
    std::string out;
    for (const std::string& l : lines(err))
        out += l.rfind("  ran ", 0) == 0 ? l.substr(0, l.find(" simulated in ")) : l;
    return out;
}

struct EchoCase {
    const char* name;
    std::string input;
    const char* args;
    const char* echoed;
    int status;
};

void PrintTo(const EchoCase& c, std::ostream* os) {
    *os << c.name;
}

class EchoFromFile : public testing::TestWithParam<EchoCase> {};

TEST_P(EchoFromFile, ImageEchoesWhatTheFileSends) {
    const EchoCase& c = GetParam();
    systest::ScratchPath in("console-in.txt");
    std::ofstream(in.path, std::ios::binary) << c.input;
    Result r = board(std::string(c.args) + " --console-in " + in.path + " " + kEcho);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.echoed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoFromFile,
    testing::Values(
        EchoCase{"Echo", "hello, board\r\n\x04", "", "hello, board\r\n", 0},
        // the counted loop's sixteen reads each take a word, fast-forwarded or not
        EchoCase{"FlushDropsAFullFifo", kFlush, "", "abd", 0},
        // 'h' has three ones: its odd parity bit is a 0 where the UART wants its stop bit
        EchoCase{"AnotherFormatIsAFramingError", "hi",
                 "--max-time 0.01 --console-format 115200,8O1", "?i", 3},
        EchoCase{"NothingSent", "", "--max-time 0.01", "", 3},
        // the UART is set up a microsecond after the first start bit falls
        EchoCase{"FirstByteIsHeard", "\x04", "", "", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ConsoleInput, SummarySaysWhatUart0Received) {
    systest::ScratchPath in("console-in.txt");
    std::ofstream(in.path, std::ios::binary) << "ok\x04";
    Result r = board("--console-in " + in.path + " --console-format 115200,8N1 " + kEcho);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n  console in  UART0 received 3 bytes, the last at 0.256142 ms\n"),
              std::string::npos)
        << r.err;
    std::ofstream(in.path, std::ios::binary) << "hi";
    r = board("--max-time 0.01 --console-in " + in.path + " --console-format 115200,8O1 " + kEcho);
    EXPECT_NE(r.err.find("\n  console in  UART0 received 2 bytes, the last at 0.178017 ms; 1 with "
                         "a framing error\n"),
              std::string::npos)
        << r.err;
}

TEST(ConsoleInput, DashIsStdin) {
    systest::ScratchPath in("console-in.txt");
    std::ofstream(in.path, std::ios::binary) << "from stdin\x04";
    Result r = systest::shell("/bin/sh -c '" + std::string(CORVALE_BOARD) +
                              " --quiet --console-in - " + kEcho + " < " + in.path + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "from stdin");
}

// A read that fails mid-run ends the sending and fails the run, in one line after it.
TEST(ConsoleInput, FailedReadFailsTheRun) {
    Result r = board("--quiet --max-time 0.01 --console-in /proc/self/mem " + kEcho);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "corvale-board: /proc/self/mem: --console-in: reading failed (Input/output error); "
              "the line stays idle from here on\n");
}

// The line's characters are clock events: the polling fast-forward stops at each, and a
// run with it gives what a run without it gives, to the picosecond.
TEST(ConsoleInput, FastForwardChangesNothing) {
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
    board::ElfImage image = board::loadImage(kEcho);
    struct Outcome {
        std::string sent;
        board::Picos last;
        uint64_t cycles;
    };
    auto run = [&](bool fastForward) {
        board::MachineOptions options;
        options.pollFastForward = fastForward;
        options.maxTime = board::kPicosPerSecond / 10;
        board::Machine m(options);
        Bytes bytes("echo " + kFlush);
        board::LineSender sender(m.chip().clock, m.chip().uart0, board::SerialFormat{}, bytes);
        m.boot(image);
        sender.start();
        board::RunResult r = m.run();
        EXPECT_EQ(r.stop, board::RunResult::Stop::ParkedThread);
        return Outcome{m.chip().uart0.sent(), m.chip().uart0.lastByteAt(), r.cycles};
    };
    Outcome fast = run(true), slow = run(false);
    EXPECT_EQ(fast.sent, "echo abd");
    EXPECT_EQ(fast.sent, slow.sent);
    EXPECT_EQ(fast.last, slow.last);
    EXPECT_EQ(fast.cycles, slow.cycles);
}

// The RX line joins the waveforms when a terminal sends, and the run stays what it is.
TEST(ConsoleInput, WaveformsDrawTheRxLineAndChangeNothing) {
    systest::ScratchPath in("console-in.txt"), vcd("console-in.vcd");
    std::ofstream(in.path, std::ios::binary) << "U\x04";
    std::string args = "--console-in " + in.path + " " + kEcho;
    Result plain = board(args);
    Result drawn = board("--vcd " + vcd.path + " " + args);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(drawn.out, plain.out);
    EXPECT_EQ(simulated(drawn.err), simulated(plain.err));
    std::string text = systest::slurp(vcd.path);
    EXPECT_NE(text.find("$var wire 1 $ uart0_rx $end\n"), std::string::npos);
    // 'U' (0x55) changes the line at each of its ten bits; 0x04 at four
    size_t changes = 0;
    for (const std::string& l : lines(text)) changes += l == "0$" || l == "1$";
    EXPECT_EQ(changes, 1 + 10 + 4) << "the idle level, then 'U' and 0x04";

    Result none = board("--vcd " + vcd.path + " " + kEcho + " --max-time 0.001");
    EXPECT_EQ(systest::slurp(vcd.path).find("uart0_rx"), std::string::npos)
        << "no RX line where nobody sends";
}

// A TCP client's bytes, from its connection on.
class TcpClient {
  public:
    explicit TcpClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~TcpClient() { close(); }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // As much as the socket takes without waiting.
    size_t flood(size_t most) {
        std::string chunk(65536, 'x');
        size_t sent = 0;
        while (sent < most) {
            ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        return sent;
    }
    // Refused, or closed by the other end within `ms`.
    bool turnedAway(int ms) {
        if (!connected) return true;
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, ms) == 1 && ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    // Gone with a reset, not a goodbye.
    void abort() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool connected = false;

  private:
    int fd_ = -1;
};

TEST(ConsolePort, ClientsBytesAreEchoed) {
    systest::GdbBoard b({"--console-port", "0", kEcho});
    uint16_t port = b.port();
    ASSERT_NE(port, 0);
    EXPECT_NE(b.err().find("waiting for the console on 127.0.0.1:"), std::string::npos);
    TcpClient client(port);
    ASSERT_TRUE(client.connected);
    client.send("over tcp\x04");
    client.close(); // the image has parked: the run ends once the line is quiet for good
    EXPECT_EQ(b.exitStatus(), std::optional<int>{0}) << b.err();
    EXPECT_EQ(b.out(), "over tcp");
}

// While the first client is connected (and silent, so the run keeps to the wall clock for
// its simulated second), a second one is turned away at once.
TEST(ConsolePort, SecondClientIsTurnedAway) {
    systest::GdbBoard b({"--console-port", "0", "--max-time", "1", kEcho});
    uint16_t port = b.port();
    ASSERT_NE(port, 0);
    TcpClient first(port);
    ASSERT_TRUE(first.connected);
    TcpClient second(port);
    EXPECT_TRUE(second.turnedAway(500)) << "one client a run";
    first.send("\x04");
    first.close();
    EXPECT_EQ(b.exitStatus(), std::optional<int>{0}) << b.err();
}

// A client that floods the line and leaves with a reset, one that says nothing, one that
// leaves at once: the run goes on to its end each time.
struct HostileCase {
    const char* name;
    void (*act)(TcpClient&);
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileClient : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileClient, RunEndsAtItsLimit) {
    systest::GdbBoard b({"--console-port", "0", "--max-time", "0.05", kEcho});
    uint16_t port = b.port();
    ASSERT_NE(port, 0);
    TcpClient client(port);
    ASSERT_TRUE(client.connected);
    GetParam().act(client);
    EXPECT_EQ(b.exitStatus(), std::optional<int>{3}) << b.err();
    EXPECT_EQ(b.signal(), 0);
    std::string out = b.out();
    EXPECT_EQ(out.find_first_not_of('x'), std::string::npos) << "only what it sent comes back";
    EXPECT_NE(b.err().find("time limit reached at 50.000000 ms"), std::string::npos) << b.err();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileClient,
                         testing::Values(HostileCase{"FloodsAndResets",
                                                     [](TcpClient& c) {
                                                         EXPECT_GT(c.flood(64u << 20), 0u);
                                                         c.abort();
                                                     }},
                                         HostileCase{"SaysNothing", [](TcpClient&) {}},
                                         HostileCase{"LeavesAtOnce",
                                                     [](TcpClient& c) { c.close(); }}),
                         [](const auto& p) { return std::string(p.param.name); });

// Each refusal is one line, before anything runs, with status 2.
struct Refusal {
    const char* name;
    std::string args; // PORT: a port another socket holds
    std::string says;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleOptions : public testing::TestWithParam<Refusal> {};

TEST_P(ConsoleOptions, AreRefusedWithOneLine) {
    const Refusal& c = GetParam();
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string port = std::to_string(ntohs(addr.sin_port));
    std::string args = c.args, says = c.says;
    for (std::string* s : {&args, &says})
        for (size_t at; (at = s->find("PORT")) != std::string::npos;) s->replace(at, 4, port);
    Result r = board(args + " " + kEcho);
    ::close(held);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, says + "\n");
    EXPECT_TRUE(r.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleOptions,
    testing::Values(
        Refusal{"MissingFile", "--console-in /nonexistent/in.txt",
                "corvale-board: /nonexistent/in.txt: --console-in: cannot read (No such file or "
                "directory)"},
        Refusal{"Directory", "--console-in /tmp",
                "corvale-board: /tmp: --console-in: needs a file or a pipe, this is a directory"},
        Refusal{"EmptyName", "--console-in ''", "corvale-board: --console-in: missing file name"},
        Refusal{"NotAPort", "--console-port telnet",
                "corvale-board: --console-port: not a TCP port: 'telnet'"},
        Refusal{"PortTooLarge", "--console-port 65536",
                "corvale-board: --console-port: not a TCP port: '65536'"},
        Refusal{"PortInUse", "--console-port PORT",
                "corvale-board: --console-port PORT: 127.0.0.1:PORT is in use"},
        Refusal{"Both", "--console-in /dev/null --console-port 0",
                "corvale-board: --console-in and --console-port: UART0's RX line takes one of "
                "them, not both"},
        Refusal{"TheGdbPort", "--console-port 4711 --gdb 4711",
                "corvale-board: --console-port 4711: is the --gdb port too"},
        Refusal{"Campaign", "--campaign default --console-in /dev/null",
                "corvale-board: --campaign: --console-in is for a single run"}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
