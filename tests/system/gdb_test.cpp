// Debugging the real image through the board's GDB server, as GDB would: over
// a loopback socket, in the remote protocol.
#include "board_run.hpp"
#include "debug/gdb_server.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

using namespace board;

namespace {

class GdbSession : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = loadElf(CORVALE_ELF);
        machine_.chip().uart0.setTxSink(
            [this](uint8_t b) { console_.push_back(static_cast<char>(b)); });
        machine_.boot(image_);
        uint16_t port = server_.listen(0);
        thread_ = std::thread([this] { result_ = server_.serve(); });
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // a server that stops answering fails the test instead of hanging it
        timeval limit{kReplySeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        thread_.join();
    }

    static constexpr int kReplySeconds = 5;

    void send(const std::string& payload) {
        lastSent_ = payload;
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", checksum(payload));
        std::string frame = "$" + payload + tail;
        EXPECT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // Ends the session: 'k' gets no answer.
    void kill() { send("k"); }

    // Sends one packet and returns the payload of the answer, whose checksum
    // must be right: a real GDB drops a packet whose checksum is wrong.
    std::string ask(const std::string& payload) {
        send(payload);
        std::string reply;
        char c;
        while (next(c) && c != '$') {
        }
        while (next(c) && c != '#') reply += c;
        char sum[3] = {};
        if (!next(sum[0]) || !next(sum[1])) {
            ADD_FAILURE() << "no whole reply to \"" << payload << "\" within " << kReplySeconds
                          << " s; got \"" << reply << "\"";
            return reply;
        }
        unsigned stated = 0;
        EXPECT_EQ(std::sscanf(sum, "%2x", &stated), 1) << sum;
        EXPECT_EQ(stated, checksum(reply))
            << "reply to \"" << payload << "\": $" << reply << '#' << sum;
        EXPECT_EQ(::write(fd_, "+", 1), 1);
        return reply;
    }

    static unsigned checksum(const std::string& payload) {
        unsigned sum = 0;
        for (char c : payload) sum = (sum + static_cast<uint8_t>(c)) & 0xFF;
        return sum;
    }

    // One byte from the server, or false once it went quiet for the bound.
    bool next(char& c) {
        if (quiet_) return false;
        if (::read(fd_, &c, 1) == 1) return true;
        quiet_ = true;
        ADD_FAILURE() << "the server sent nothing for " << kReplySeconds
                      << " s; the last packet sent was \"" << lastSent_ << "\"";
        return false;
    }

    static std::string le(uint32_t v) {
        char text[9];
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF,
                      (v >> 16) & 0xFF, v >> 24);
        return text;
    }
    static std::string hex(uint32_t v) {
        char text[9];
        std::snprintf(text, sizeof text, "%x", v);
        return text;
    }
    uint32_t symbol(const char* name) { return *image_.symbol(name); }

    ElfImage image_;
    Machine machine_;
    GdbServer server_{machine_};
    std::thread thread_;
    std::optional<RunResult> result_;
    std::string console_;
    int fd_ = -1;
    std::string lastSent_;
    bool quiet_ = false;
};

TEST_F(GdbSession, BreakpointStopsAtMainWithTheConsoleUnbound) {
    EXPECT_NE(ask("qSupported:multiprocess+").find("qXfer:features:read+"), std::string::npos);
    EXPECT_EQ(ask("?"), "S05");
    EXPECT_EQ(ask("Z0," + hex(symbol("main")) + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(ask("pf"), le(symbol("main")));                      // pc
    EXPECT_EQ(ask("pd"), le(0x20000200));                          // sp
    EXPECT_EQ(ask("m" + hex(symbol("g_ui32Base")) + ",4"), le(0)); // unbound
    EXPECT_EQ(ask("m" + hex(symbol("main_func_sp")) + ",4"), le(0x20000200));
    EXPECT_TRUE(console_.empty());
    kill();
}

TEST_F(GdbSession, RunsToTheFinalLoopAndThenReportsTheExit) {
    EXPECT_EQ(ask("c"), "S05"); // parked in the final loop
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("abort", 0), 0u);
    EXPECT_TRUE(golden::isReport(console_));
    EXPECT_EQ(ask("c"), "W00");
    thread_.join();
    thread_ = std::thread([] {});
    ASSERT_TRUE(result_);
    EXPECT_EQ(result_->stop, RunResult::Stop::ParkedThread);
}

TEST_F(GdbSession, StepRunsOneInstruction) {
    uint32_t pc = machine_.reg(Reg::Pc);
    EXPECT_EQ(ask("s"), "S05");
    EXPECT_NE(machine_.reg(Reg::Pc), pc); // ResetISR's branch went to _c_int00
    EXPECT_EQ(machine_.reg(Reg::Pc), symbol("_c_int00"));
    kill();
}

TEST_F(GdbSession, RegistersAndMemoryCanBeWritten) {
    EXPECT_EQ(ask("M20001000,4:78563412"), "OK");
    EXPECT_EQ(ask("m20001000,4"), "78563412");
    EXPECT_EQ(ask("P0=efbeadde"), "OK");
    EXPECT_EQ(machine_.reg(Reg::R0), 0xDEADBEEFu);
    EXPECT_EQ(ask("g").substr(0, 8), "efbeadde");
    EXPECT_EQ(ask("g").size(), 17u * 8);
    kill();
}

TEST_F(GdbSession, PeripheralRegistersReadWithoutSideEffects) {
    EXPECT_EQ(ask("m400fe0b0,4"), le(0)); // RSCLKCFG at reset: the internal oscillator
    EXPECT_EQ(ask("m40020808,4"), le(0)); // I2C0 SDR, clock off: a debugger read does not fault
    kill();
}

TEST_F(GdbSession, BadRequestsGetErrorsAndTheSessionGoesOn) {
    for (const char* bad : {"mzz,4", "m20000000", "M20000000,4:12", "Pzz=00", "p99", "Z0,zz,2"})
        EXPECT_EQ(ask(bad), "E01") << bad;
    EXPECT_EQ(ask("m30000000,4"), "E01"); // nothing there
    EXPECT_EQ(ask("mfffffffe,4"), "E01"); // past the end of the address space
    EXPECT_EQ(ask("vMustReplyEmpty"), "");
    EXPECT_EQ(ask("?"), "S05");
    kill();
}

TEST_F(GdbSession, TargetDescriptionNamesTheMProfileRegisters) {
    std::string xml;
    for (size_t offset = 0;;) {
        std::string part =
            ask("qXfer:features:read:target.xml:" + hex(static_cast<uint32_t>(offset)) + ",40");
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        offset += part.size() - 1;
        if (part[0] == 'l') break;
    }
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    EXPECT_NE(xml.find("\"xpsr\""), std::string::npos);
    kill();
}

} // namespace
