// Debugging the real image through the board's GDB server, as GDB would: over
// a loopback socket, in the remote protocol.
#include "board_run.hpp"
#include "debug/gdb_server.hpp"
#include "gdb_client.hpp"
#include "golden_report.hpp"
#include "trace/trace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace board;
using systest::GdbClient;
using systest::hex;
using systest::le;

namespace {

// What a run shows a user: --trace regs, the diagnostics, the times.
struct Observed {
    std::vector<std::string> regTrace;
    std::vector<std::string> diagnostics;
    RunResult result;
    Picos end = 0;
};

std::vector<std::string> diagnosticLines(const Chip& chip) {
    std::vector<std::string> lines;
    for (const Diagnostic& d : chip.diagnostics.entries()) lines.push_back(formatDiagnostic(d));
    return lines;
}

// The image alone, without a debugger.
const Observed& plainRun() {
    static const Observed observed = [] {
        Observed o;
        auto run = systest::runImage(CORVALE_ELF, {}, [&o](systest::BoardRun& r) {
            traceRegisters(r.chip->bus, r.chip->clock,
                           [&o](std::string_view line) { o.regTrace.emplace_back(line); });
        });
        o.result = run->result;
        o.diagnostics = diagnosticLines(*run->chip);
        o.end = run->chip->clock.now();
        return o;
    }();
    return observed;
}

class GdbSession : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = loadElf(CORVALE_ELF);
        machine_.chip().uart0.setTxSink(
            [this](uint8_t b) { console_.push_back(static_cast<char>(b)); });
        traceRegisters(machine_.chip().bus, machine_.chip().clock,
                       [this](std::string_view line) { regTrace_.emplace_back(line); });
        machine_.boot(image_);
        port_ = server_.listen(0);
        thread_ = std::thread([this] { outcome_ = server_.serve(); });
    }
    void TearDown() override {
        client_.reset(); // a session still open ends as a hang-up and runs on
        if (thread_.joinable()) thread_.join();
    }

    GdbClient& client() {
        if (!client_) client_ = std::make_unique<GdbClient>(port_);
        return *client_;
    }
    std::string ask(const std::string& payload) { return client().ask(payload); }
    // Ends the session: 'k' gets no answer.
    void kill() { client().send("k"); }
    // Waits for serve() to return; the client must have ended the session.
    const GdbServer::Outcome& outcome() {
        thread_.join();
        EXPECT_TRUE(outcome_.has_value());
        return *outcome_;
    }
    uint32_t symbol(const char* name) { return *image_.symbol(name); }

    // After the session: what the user saw is what the image alone shows.
    void expectTheRunAlone() {
        const Observed& alone = plainRun();
        const GdbServer::Outcome& o = outcome();
        EXPECT_EQ(o.end, GdbServer::End::Exited);
        EXPECT_TRUE(golden::isReport(console_));
        EXPECT_TRUE(golden::isBusLog(machine_.chip().i2c0.transactions()))
            << golden::listing(machine_.chip().i2c0.transactions());
        EXPECT_EQ(o.run.stop, alone.result.stop);
        EXPECT_EQ(formatMs(o.run.parkedAt), formatMs(alone.result.parkedAt));
        EXPECT_EQ(o.run.parkedAt, alone.result.parkedAt);
        EXPECT_EQ(o.run.drainedAt, alone.result.drainedAt);
        EXPECT_EQ(o.run.cycles, alone.result.cycles);
        EXPECT_EQ(machine_.chip().clock.now(), alone.end);
        EXPECT_TRUE(golden::sameLines("--trace regs", alone.regTrace, regTrace_));
        EXPECT_EQ(diagnosticLines(machine_.chip()), alone.diagnostics);
    }

    ElfImage image_;
    Machine machine_;
    GdbServer server_{machine_};
    uint16_t port_ = 0;
    std::thread thread_;
    std::optional<GdbServer::Outcome> outcome_;
    std::unique_ptr<GdbClient> client_;
    std::string console_;
    std::vector<std::string> regTrace_;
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
    EXPECT_EQ(outcome().end, GdbServer::End::Killed);
}

TEST_F(GdbSession, RunsToTheFinalLoopAndThenReportsTheExit) {
    EXPECT_EQ(ask("c"), "S05"); // parked in the final loop
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("abort", 0), 0u);
    EXPECT_TRUE(golden::isReport(console_));
    EXPECT_EQ(ask("c"), "W00");
    EXPECT_EQ(outcome().run.stop, RunResult::Stop::ParkedThread);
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
    EXPECT_EQ(ask("g").size(), 17u * 8 + 16 * 16 + 8); // the core, then d0-d15 and fpscr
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
    EXPECT_EQ(ask("m30000000,4"), "E01");    // nothing there
    EXPECT_EQ(ask("mfffffffe,4"), "E01");    // past the end of the address space
    EXPECT_EQ(ask("m20000000,2001"), "E01"); // its answer would not fit a packet
    EXPECT_EQ(ask("m20000000,2000").size(), 0x4000u);
    EXPECT_EQ(ask("M40020000,4:00000000"), "E01"); // I2C0's clock is off: the store is refused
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

// ---- accesses that must leave the run as it is ----

struct Access {
    std::string packet;
    std::vector<std::string> replies; // at each stop in turn; one reply stands for all
};

struct QuietCase {
    const char* name;
    const char* stopAt; // a function whose every call stops the run; nullptr: at reset
    std::vector<Access> accesses;
};

void PrintTo(const QuietCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbQuietAccess : public GdbSession, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(GdbQuietAccess, LeavesConsoleBusLogTimesAndTraceAsWithoutADebugger) {
    const QuietCase& c = GetParam();
    auto accessAll = [&](size_t stop) {
        for (const Access& a : c.accesses)
            EXPECT_EQ(ask(a.packet), a.replies[std::min(stop, a.replies.size() - 1)])
                << a.packet << " at stop " << stop + 1;
    };
    size_t stops = 0;
    if (!c.stopAt) {
        accessAll(0);
        stops = 1;
        ASSERT_EQ(ask("c"), "S05");
    } else {
        uint32_t at = symbol(c.stopAt);
        ASSERT_EQ(ask("Z0," + hex(at) + ",2"), "OK");
        for (;; ++stops) {
            ASSERT_EQ(ask("c"), "S05");
            if (ask("pf") != le(at)) break; // parked at the end
            ASSERT_LT(stops, 8u) << "more stops than calls";
            accessAll(stops);
        }
    }
    for (const Access& a : c.accesses) {
        if (a.replies.size() > 1) {
            EXPECT_EQ(stops, a.replies.size()) << "stops at " << c.stopAt;
        }
    }
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

const QuietCase kQuietCases[] = {
    {"ReadRsclkcfgAtReset", nullptr, {{"m400fe0b0,4", {le(0)}}}},
    // the value it holds: any change the model makes would show
    {"WriteRsclkcfgAtReset", nullptr, {{"M400fe0b0,4:00000000", {"OK"}}}},
    {"ReadCpuidAtReset", nullptr, {{"me000ed00,4", {le(0)}}}}, // unmodelled: reads 0, silently
    // the byte the slave received, as I2CSlaveDataGet will read it; a firmware
    // read here would take it and clear RREQ
    {"ReadSlaveDataAtEachSlaveDataGet",
     "I2CSlaveDataGet",
     {{"m40020808,4", {le('I'), le('2'), le('C')}}}},
    // I2C0's clock is still off at main; MEMTIM0 holds its reset value
    {"ReadGatedSdrThenMemtim0AtMain",
     "main",
     {{"m40020808,4", {le(0)}}, {"m400fe0c0,4", {le(0x00200030)}}}},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbQuietAccess, ::testing::ValuesIn(kQuietCases),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- the connection ----

// GDB's Ctrl-C right behind the continue: the core stops at its first look at
// the connection, and the run goes on from there as if it had never stopped.
TEST_F(GdbSession, CtrlCStopsTheContinueAndTheSessionGoesOn) {
    client().sendRaw(GdbClient::frame("c") + "\x03");
    EXPECT_EQ(client().reply(), "S02");
    EXPECT_LT(console_.size(), golden::report().size()) << "stopped only at the end";
    EXPECT_EQ(ask("?"), "S02");
    EXPECT_EQ(ask("c"), "S05"); // the final loop
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

TEST_F(GdbSession, CtrlCStopsALongRunPromptly) {
    // nop; b .-2 in SRAM: a loop that runs to the time limit, seconds of the host's time
    EXPECT_EQ(ask("M20001000,4:00bffde7"), "OK");
    EXPECT_EQ(ask("Pf=" + le(0x20001000)), "OK");
    client().send("c");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the run is under way
    auto sent = std::chrono::steady_clock::now();
    client().sendRaw("\x03");
    EXPECT_EQ(client().reply(), "S02");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    uint32_t pc = machine_.reg(Reg::Pc);
    EXPECT_TRUE(pc == 0x20001000 || pc == 0x20001002) << std::hex << pc;
    kill();
}

// The server's answer to what a client sends as a frame, before any reply.
struct AckCase {
    const char* name;
    std::string bytes;
    char ack;
};

void PrintTo(const AckCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbAck : public GdbSession, public ::testing::WithParamInterface<AckCase> {};

TEST_P(GdbAck, FramesAreAcknowledgedOrRefusedAndTheSessionGoesOn) {
    const AckCase& c = GetParam();
    EXPECT_EQ(ask("?"), "S05"); // a session, so the frame below is the session's
    client().sendRaw(c.bytes);
    EXPECT_EQ(client().byte(), c.ack);
    if (c.ack == '+') {
        EXPECT_EQ(client().reply(), "S05");
    }
    EXPECT_EQ(ask("?"), "S05");
    kill();
}

const AckCase kAckCases[] = {
    {"Good", "$?#3f", '+'},
    {"WrongChecksum", "$?#00", '-'},
    {"ChecksumNotHex", "$?#zz", '-'},
    {"JustOverTheSize", "$" + std::string(kMaxPacketData + 1, '0') + "#30",
     '-'}, // the sum is right
    {"NeverEnding", "$" + std::string(4 * kMaxPacketData, '0'), '-'},
    // the Ctrl-C of a client whose core already stopped: nothing to say
    {"InterruptWhileStopped", "\x03$?#3f", '+'},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbAck, ::testing::ValuesIn(kAckCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(GdbSession, ANakedReplyIsSentAgain) {
    client().sendRaw("$?#3f");
    EXPECT_EQ(client().bytes(8), "+$S05#b8");
    client().sendRaw("-");
    EXPECT_EQ(client().bytes(7), "$S05#b8");
    client().sendRaw("+");
    EXPECT_EQ(ask("?"), "S05");
    kill();
}

TEST_F(GdbSession, WithoutAcknowledgementsRepliesComeBare) {
    EXPECT_NE(ask("qSupported").find("QStartNoAckMode+"), std::string::npos);
    EXPECT_EQ(ask("QStartNoAckMode"), "OK"); // still acknowledged, both ways
    client().stopAcknowledging();
    client().sendRaw("$?#3f");
    EXPECT_EQ(client().bytes(7), "$S05#b8");
    client().sendRaw("$?#00"); // TCP delivers intact: no checksum to check
    EXPECT_EQ(client().bytes(7), "$S05#b8");
    kill();
}

TEST_F(GdbSession, StrayConnectionsAreNoSession) {
    GdbClient(port_).close(); // a port scan: connects and leaves
    GdbClient silent(port_);  // another stays, without a word
    EXPECT_EQ(ask("?"), "S05");
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_EQ(ask("?"), "S05");
    kill();
    EXPECT_EQ(outcome().end, GdbServer::End::Killed);
}

TEST_F(GdbSession, ASecondClientIsTurnedAwayWhileTheSessionGoesOn) {
    EXPECT_EQ(ask("?"), "S05");
    GdbClient second(port_);
    second.send("qSupported");
    EXPECT_EQ(second.reply().rfind("E", 0), 0u) << "told the board is busy";
    EXPECT_TRUE(second.closedByServer());
    EXPECT_EQ(ask("Z0," + hex(symbol("main")) + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(ask("pf"), le(symbol("main")));
    kill();
}

} // namespace
