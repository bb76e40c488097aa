// Debugging the real image through the board's GDB server, as GDB would: over
// a loopback socket, in the remote protocol.
#include "board_run.hpp"
#include "debug/gdb_server.hpp"
#include "gdb_client.hpp"
#include "golden_report.hpp"
#include "trace/trace.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

using namespace board;
using systest::GdbClient;
using systest::hex;
using systest::hexText;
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

// Stepping changes nothing of the run: 200 single steps from reset (into the
// oscillator's power-up wait, past the clock set-up's IT blocks), then a
// continue, give the run's own console, bus log, times and cycles. (The steps
// show the wait's reads that the fast-forward skips alone, so the register
// trace is longer by those.)
TEST_F(GdbSession, TwoHundredStepsThenContinueLeaveTheRunAsAlone) {
    for (int i = 0; i < 200; ++i) ASSERT_EQ(ask("s"), "S05") << "step " << i + 1;
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("abort", 0), 0u);
    EXPECT_EQ(ask("c"), "W00");
    const Observed& alone = plainRun();
    const GdbServer::Outcome& o = outcome();
    EXPECT_EQ(o.end, GdbServer::End::Exited);
    EXPECT_TRUE(golden::isReport(console_));
    EXPECT_TRUE(golden::isBusLog(machine_.chip().i2c0.transactions()))
        << golden::listing(machine_.chip().i2c0.transactions());
    EXPECT_EQ(o.run.parkedAt, alone.result.parkedAt);
    EXPECT_EQ(o.run.drainedAt, alone.result.drainedAt);
    EXPECT_EQ(o.run.cycles, alone.result.cycles);
    EXPECT_EQ(machine_.chip().clock.now(), alone.end);
}

// GDB steps the core through vCont, which the server offers so that a stepi is
// the core's own step (one into an exception ends at its handler); the first
// action counts, a signal it carries is not delivered.
TEST_F(GdbSession, VContStepsAndContinuesAsSAndCDo) {
    EXPECT_NE(ask("qSupported").find("vContSupported+"), std::string::npos);
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
    EXPECT_EQ(ask("vCont;s:-1;c"), "S05");
    EXPECT_EQ(machine_.reg(Reg::Pc), symbol("_c_int00"));
    uint64_t cycles = machine_.cpu().cycles();
    EXPECT_EQ(ask("vCont;S05"), "S05");
    EXPECT_EQ(machine_.cpu().cycles(), cycles + 1);
    for (const char* bad : {"vCont;", "vCont;x", "vCont;S5", "vCont;Szz", "vCont;ss"})
        EXPECT_EQ(ask(bad), "E01") << bad;
    EXPECT_EQ(machine_.cpu().cycles(), cycles + 1) << "a refused action runs nothing";
    EXPECT_EQ(ask("vCont;c"), "S05"); // parked in the final loop
    EXPECT_EQ(ask("vCont;c:1"), "W00");
}

TEST_F(GdbSession, RegistersAndMemoryCanBeWritten) {
    EXPECT_EQ(ask("M20001000,4:78563412"), "OK");
    EXPECT_EQ(ask("m20001000,4"), "78563412");
    EXPECT_EQ(ask("P0=efbeadde"), "OK");
    EXPECT_EQ(machine_.reg(Reg::R0), 0xDEADBEEFu);
    EXPECT_EQ(ask("g").substr(0, 8), "efbeadde");
    // the core, then d0-d15 and fpscr, then msp, psp, primask, basepri, faultmask, control
    EXPECT_EQ(ask("g").size(), 17u * 8 + 16 * 16 + 8 + 6 * 8);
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
    EXPECT_EQ(ask("M400fe06c,4:a5000000"), "E01"); // a reserved offset: the firmware's would fault
    EXPECT_TRUE(machine_.chip().diagnostics.empty()) << "nothing reached SYSCTL";
    EXPECT_EQ(ask("vMustReplyEmpty"), "");
    EXPECT_EQ(ask("?"), "S05");
    kill();
}

// ---- the target description ----

// target.xml read in chunks of `chunk` bytes, as GDB reads it.
std::string readTargetXml(GdbClient& client, uint32_t chunk) {
    std::string xml;
    for (uint32_t offset = 0;;) {
        std::string part =
            client.ask("qXfer:features:read:target.xml:" + hex(offset) + "," + hex(chunk));
        EXPECT_TRUE(!part.empty() && (part[0] == 'm' || part[0] == 'l')) << part;
        if (part.empty()) return xml;
        EXPECT_LE(part.size() - 1, chunk) << "at " << offset;
        xml += part.substr(1);
        offset += static_cast<uint32_t>(part.size() - 1);
        if (part[0] == 'l' || xml.size() > 100000) return xml;
        if (part.size() <= 1) { // the same request again would get the same answer
            ADD_FAILURE() << "'m' with nothing at " << offset;
            return xml;
        }
    }
}

class GdbTargetXml : public GdbSession, public ::testing::WithParamInterface<uint32_t> {};

// Whatever the chunks, the same description: GDB's numbers are its registers'
// order, and 'p' and 'g' must agree with them, FPU included.
TEST_P(GdbTargetXml, ChunksJoinToOneDescriptionWhoseNumbersPAndGFollow) {
    std::string whole = ask("qXfer:features:read:target.xml:0,3fff");
    ASSERT_EQ(whole.rfind("l<?xml", 0), 0u) << whole.substr(0, 40);
    EXPECT_EQ(readTargetXml(client(), GetParam()), whole.substr(1));
    for (const char* feature :
         {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "org.gnu.gdb.arm.m-system"})
        EXPECT_NE(whole.find(feature), std::string::npos) << feature;

    std::string g = ask("g");
    size_t offset = 0; // in g's hex digits
    uint32_t number = 0;
    std::vector<std::string> names;
    for (size_t at = whole.find("<reg "); at != std::string::npos;
         at = whole.find("<reg ", at + 1), ++number) {
        std::string tag = whole.substr(at, whole.find("/>", at) - at);
        auto attribute = [&tag](const std::string& name) {
            size_t v = tag.find(" " + name + "=\"");
            if (v == std::string::npos) return std::string();
            v += name.size() + 3;
            return tag.substr(v, tag.find('"', v) - v);
        };
        if (!attribute("regnum").empty()) {
            EXPECT_EQ(std::stoul(attribute("regnum")), number) << tag;
        }
        names.push_back(attribute("name"));
        size_t digits = std::stoul(attribute("bitsize")) / 4;
        std::string value = ask("p" + hex(number));
        EXPECT_EQ(value.size(), digits) << names.back();
        EXPECT_EQ(value, g.substr(offset, digits)) << names.back() << " in g at " << offset;
        offset += digits;
    }
    EXPECT_EQ(offset, g.size()) << "g holds what the description lists, no more";
    ASSERT_EQ(names.size(), 40u);
    EXPECT_EQ(names[15], "pc");
    EXPECT_EQ(names[16], "xpsr");
    EXPECT_EQ(names[17], "d0");
    EXPECT_EQ(names[32], "d15");
    EXPECT_EQ(names[33], "fpscr");
    const char* system[] = {"msp", "psp", "primask", "basepri", "faultmask", "control"};
    for (size_t i = 0; i < std::size(system); ++i) EXPECT_EQ(names[34 + i], system[i]);
    kill();
}

INSTANTIATE_TEST_SUITE_P(Gdb, GdbTargetXml, ::testing::Values(1u, 0x40u, 0x3ffu, 0x3fffu),
                         [](const auto& param) { return "Chunk" + std::to_string(param.param); });

TEST_F(GdbSession, TargetXmlAtAndPastItsEndAndOtherAnnexes) {
    std::string whole = ask("qXfer:features:read:target.xml:0,3fff").substr(1);
    uint32_t size = static_cast<uint32_t>(whole.size());
    EXPECT_EQ(ask("qXfer:features:read:target.xml:" + hex(size - 1) + ",10"),
              "l" + whole.substr(size - 1));
    EXPECT_EQ(ask("qXfer:features:read:target.xml:" + hex(size) + ",10"), "l");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:" + hex(size + 100) + ",10"), "l");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,0"), "m"); // nothing asked, more to come
    // a length past the end: the rest, marked the last
    EXPECT_EQ(ask("qXfer:features:read:target.xml:0,ffffff"), "l" + whole);
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,10").substr(0, 1), "E");
    EXPECT_EQ(ask("qXfer:features:read:target.xml:zz,10").substr(0, 1), "E");
    kill();
}

// The chip resets with the T bit set; GDB decodes by it, a debugger's PC write keeps it.
TEST_F(GdbSession, XpsrHasTheThumbBitAtResetAndAfterAPcWrite) {
    EXPECT_EQ(ask("p10"), le(0x01000000));
    EXPECT_EQ(ask("g").substr(16 * 8, 8), le(0x01000000));
    EXPECT_EQ(ask("Pf=" + le(symbol("main") & ~1u)), "OK");
    EXPECT_EQ(ask("p10"), le(0x01000000));
    EXPECT_EQ(ask("Z0," + hex(symbol("main")) + ",2"), "OK");
    kill();
}

TEST_F(GdbSession, FpuRegistersWrittenAreReadBackAndLeaveTheCoreAlone) {
    std::string core = ask("g").substr(0, 17 * 8);
    EXPECT_EQ(ask("P11=0000000000000840"), "OK");  // d0 = 3.0
    EXPECT_EQ(ask("P20=8877665544332211"), "OK");  // d15
    EXPECT_EQ(ask("P21=" + le(0x03C00000)), "OK"); // fpscr
    EXPECT_EQ(ask("p11"), "0000000000000840");
    EXPECT_EQ(ask("p20"), "8877665544332211");
    EXPECT_EQ(ask("p21"), le(0x03C00000));
    EXPECT_EQ(machine_.cpu().fpState()[1], 0x40080000u);
    std::string g = ask("g");
    EXPECT_EQ(g.substr(0, 17 * 8), core);
    EXPECT_EQ(g.substr(17 * 8, 16), "0000000000000840");
    EXPECT_EQ(ask("G" + g), "OK");
    EXPECT_EQ(ask("g"), g);
    for (const char* bad : {"P11=00000000", "P21=0000000000000000", "p28", "P28=00000000"})
        EXPECT_EQ(ask(bad), "E01") << bad;
    EXPECT_EQ(ask("G" + g.substr(0, 17 * 8 + 2)), "E01");
    kill();
}

// The system registers as the description numbers them (34 to 39, after fpscr):
// 'P' reaches the core, 'p' and 'g' read back what it holds.
struct SystemRegisterCase {
    uint32_t number;
    Reg reg;
    uint32_t atReset, written;
};

const SystemRegisterCase kSystemRegisters[] = {
    {34, Reg::Msp, 0x20000200, 0x20000100}, // the vector table's first word
    {35, Reg::Psp, 0, 0x20000180},          // as the board's first boot leaves it
    {36, Reg::Primask, 0, 1},
    {37, Reg::Basepri, 0, 0xE0}, // the implemented priority bits
    {38, Reg::Faultmask, 0, 1},
    {39, Reg::Control, 0, 1}, // nPRIV
};

TEST_F(GdbSession, SystemRegistersAreReadAndWrittenThroughPAndG) {
    constexpr size_t kSystemAt = (17 + 2 * 16 + 1) * 8; // in g's hex digits
    std::string g = ask("g");
    ASSERT_EQ(g.size(), kSystemAt + 6 * 8);
    for (const SystemRegisterCase& c : kSystemRegisters) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ask("p" + hex(c.number)), le(c.atReset));
        EXPECT_EQ(g.substr(kSystemAt + 8 * (c.number - 34), 8), le(c.atReset));
        EXPECT_EQ(ask("P" + hex(c.number) + "=" + le(c.written)), "OK");
        EXPECT_EQ(machine_.reg(c.reg), c.written);
        EXPECT_EQ(ask("p" + hex(c.number)), le(c.written));
    }
    // thread mode on the main stack: sp is msp
    EXPECT_EQ(ask("pd"), le(0x20000100));
    std::string written = ask("g");
    for (const SystemRegisterCase& c : kSystemRegisters)
        EXPECT_EQ(written.substr(kSystemAt + 8 * (c.number - 34), 8), le(c.written)) << c.number;
    // G with every register: the system registers as 'g' lists them
    std::string back = g.substr(0, kSystemAt);
    for (const SystemRegisterCase& c : kSystemRegisters) back += le(c.atReset);
    back.replace(kSystemAt + 8 * 2, 8, le(1)); // primask
    EXPECT_EQ(ask("G" + back), "OK");
    EXPECT_EQ(machine_.reg(Reg::Primask), 1u);
    EXPECT_EQ(machine_.reg(Reg::Msp), 0x20000200u);
    EXPECT_EQ(machine_.reg(Reg::Control), 0u);
    EXPECT_EQ(ask("g"), back);
    EXPECT_EQ(ask("G" + back.substr(0, kSystemAt + 8)), "E01"); // part of the system registers
    kill();
}

// ---- flash ----

TEST_F(GdbSession, TheMemoryMapHasFlashWithTheChipsEraseBlockAndWhatElseAnswers) {
    EXPECT_NE(ask("qSupported:multiprocess+").find("qXfer:memory-map:read+"), std::string::npos);
    std::string map = ask("qXfer:memory-map:read::0,3fff");
    ASSERT_EQ(map.rfind("l<?xml", 0), 0u) << map;
    for (const char* region :
         {"<memory type=\"flash\" start=\"0x00000000\" length=\"0x00100000\"><property "
          "name=\"blocksize\">0x00004000</property></memory>",
          "<memory type=\"rom\" start=\"0x01000000\" length=\"0x",
          "<memory type=\"ram\" start=\"0x20000000\" length=\"0x00040000\"/>",
          "<memory type=\"ram\" start=\"0x40000000\" length=\"0x00100000\"/>",
          "<memory type=\"ram\" start=\"0xe000e000\" length=\"0x00001000\"/>"})
        EXPECT_NE(map.find(region), std::string::npos) << region << " in\n" << map;
    EXPECT_EQ(ask("qXfer:memory-map:read::0,10"), "m" + map.substr(1, 16));
    EXPECT_EQ(ask("qXfer:memory-map:read:x:0,10").substr(0, 1), "E"); // the map has no annex
    kill();
}

// Each packet in turn and how the answer begins: flash takes whole erase blocks,
// and writes only into blocks erased since the last vFlashDone, onto erased bytes.
TEST_F(GdbSession, FlashIsErasedAndWrittenAsAProbeDoesAndRefusesWhatAProbeWould) {
    const std::pair<const char*, const char*> steps[] = {
        {"vFlashErase:1000,4000", "E."},     // not on an erase block
        {"vFlashErase:4000,1000", "E."},     // part of one
        {"vFlashErase:fc000,8000", "E."},    // past flash's end
        {"vFlashErase:20000000,4000", "E."}, // SRAM
        {"vFlashWrite:4000:ab", "E."},       // erased flash, but not erased by this load
        {"vFlashErase:4000,4000", "OK"},
        {"m4000,4", "ffffffff"},
        {"vFlashWrite:4000:abcd", "OK"},
        {"m4000,4", "61626364"},
        {"vFlashWrite:4002:xy", "E."},    // over bytes written since the erase
        {"vFlashWrite:7ffe:wxyz", "E."},  // runs into a block not erased
        {"vFlashWrite:ffffe:wxyz", "E."}, // past flash's end
        {"vFlashWrite:20000000:a", "E."}, // outside flash
        {"vFlashWrite:4004:ef", "OK"},
        {"vFlashDone", "OK"},
        {"vFlashWrite:4006:gh", "E."}, // the load is over: erase again first
        {"m4000,8", "616263646566ffff"},
        {"vFlashErase:4000,4000", "OK"},
        {"m4000,8", "ffffffffffffffff"},
        {"vFlashDone", "OK"},
        {"vFlashBogus", ""},
    };
    for (const auto& [packet, begins] : steps) {
        std::string reply = ask(packet);
        if (std::string_view(begins) == "E.")
            EXPECT_EQ(reply.rfind("E.", 0), 0u) << packet << ": " << reply;
        else
            EXPECT_EQ(reply, begins) << packet;
    }
    kill();
}

// ---- watchpoints ----

TEST_F(GdbSession, FourComparatorsAndAFifthIsRefused) {
    uint32_t base = symbol("g_ui32Base");
    EXPECT_EQ(ask("Z2," + hex(base) + ",4"), "OK");
    EXPECT_EQ(ask("Z3," + hex(base) + ",4"), "OK");
    EXPECT_EQ(ask("Z4," + hex(base) + ",4"), "OK");
    EXPECT_EQ(ask("Z2,40020008,4"), "OK");
    for (const char* type : {"2", "3", "4"})
        EXPECT_EQ(ask(std::string("Z") + type + ",20001000,4").substr(0, 1), "E") << type;
    EXPECT_EQ(ask("z3," + hex(base) + ",4"), "OK"); // one comes free
    EXPECT_EQ(ask("z3," + hex(base) + ",4"), "OK"); // nothing left to remove: still fine
    EXPECT_EQ(ask("Z3,20001000,4"), "OK");
    EXPECT_EQ(ask("Z2,20001004,4").substr(0, 1), "E");
    for (const char* bad : {"Z2,zz,4", "Z2,20001000,0", "Z2,20001000", "Z3;20001000,4"})
        EXPECT_EQ(ask(bad), "E01") << bad;
    kill();
}

// The image from reset with every comparator removed again: it runs as it
// would without a debugger.
TEST_F(GdbSession, RemovedWatchpointsStopNothing) {
    uint32_t base = symbol("g_ui32Base");
    for (const char* type : {"2", "3", "4"})
        EXPECT_EQ(ask(std::string("Z") + type + "," + hex(base) + ",4"), "OK");
    for (const char* type : {"2", "3", "4"})
        EXPECT_EQ(ask(std::string("z") + type + "," + hex(base) + ",4"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("abort", 0), 0u);
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

// A breakpoint inside a bus wait's loop, hit once and deleted: the rest of the
// run waits as it does alone, its rounds skipped as they are without a debugger.
TEST_F(GdbSession, ADeletedBreakpointLeavesTheRunAsAlone) {
    std::string at = hex(symbol("I2CSlaveStatus"));
    EXPECT_EQ(ask("Z0," + at + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(machine_.reg(Reg::Pc), symbol("I2CSlaveStatus"));
    EXPECT_EQ(ask("z0," + at + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("abort", 0), 0u);
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

// A breakpoint on each instruction of a three-slot IT block (the IT, its slots,
// the one whose condition fails among them, and the instruction after): each
// stops the core there, and the run goes on as alone.
TEST_F(GdbSession, BreakpointsOnEverySlotOfAnItBlockStopThereAndTheRunGoesOnAlone) {
    uint32_t from = symbol("SysCtlClockFreqSet") & ~1u;
    std::vector<uint32_t> pcs;
    for (uint32_t at = from; at < from + 0x200 && pcs.empty(); at += 2) {
        std::vector<uint8_t> b = machine_.cpu().readMemory(at, 2);
        uint32_t hw = b[0] | uint32_t{b[1]} << 8;
        if ((hw & 0xFF00) != 0xBF00 || (hw & 0xF) == 0 || (hw & 3) != 2) continue;
        pcs.push_back(at);
        for (uint32_t next = at + 2; pcs.size() < 5;) {
            pcs.push_back(next);
            next += (machine_.cpu().readMemory(next, 2)[1] >> 3) >= 0x1D ? 4u : 2u;
        }
    }
    ASSERT_EQ(pcs.size(), 5u) << "no three-slot IT block in SysCtlClockFreqSet";
    for (uint32_t pc : pcs) EXPECT_EQ(ask("Z0," + hex(pc) + ",2"), "OK");
    for (uint32_t pc : pcs) {
        EXPECT_EQ(ask("c"), "S05");
        EXPECT_EQ(machine_.reg(Reg::Pc), pc);
    }
    for (uint32_t pc : pcs) EXPECT_EQ(ask("z0," + hex(pc) + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("abort", 0), 0u);
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

struct WatchCase {
    const char* name;
    const char* from; // a function run to first; nullptr: from reset
    char type;
    const char* symbol; // the address, or nullptr for `address`
    uint32_t address;   // added to the symbol's
    uint32_t length;
    const char* reason;  // of the T stop reply
    const char* stopsIn; // where the first stop is
    uint32_t reportedAt; // the address the reply names, as `address` is
};

void PrintTo(const WatchCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbWatch : public GdbSession, public ::testing::WithParamInterface<WatchCase> {};

// The core stops before the accessing instruction, which did not happen: the
// step GDB then makes runs it once, and the run ends exactly as without a debugger.
TEST_P(GdbWatch, StopsBeforeTheAccessAndTheRunGoesOnAsWithout) {
    const WatchCase& c = GetParam();
    uint32_t base = c.symbol ? symbol(c.symbol) : 0;
    if (c.from) {
        ASSERT_EQ(ask("Z0," + hex(symbol(c.from)) + ",2"), "OK");
        ASSERT_EQ(ask("c"), "S05");
        ASSERT_EQ(ask("z0," + hex(symbol(c.from)) + ",2"), "OK");
    }
    std::string where = hex(base + c.address) + "," + hex(c.length);
    ASSERT_EQ(ask(std::string("Z") + c.type + "," + where), "OK");
    ASSERT_EQ(ask("c"), std::string("T05") + c.reason + ":" + hex(base + c.reportedAt) + ";");
    uint32_t pc = machine_.reg(Reg::Pc);
    EXPECT_EQ(image_.nameAt(pc).rfind(c.stopsIn, 0), 0u) << image_.nameAt(pc);
    EXPECT_EQ(ask("?"), std::string("T05") + c.reason + ":" + hex(base + c.reportedAt) + ";");
    std::string before = ask("m" + where);
    uint64_t cycles = machine_.cpu().cycles();
    // with the watchpoint still set, a resume runs the instruction it stopped before
    EXPECT_EQ(ask("s"), "S05");
    EXPECT_NE(machine_.reg(Reg::Pc), pc);
    EXPECT_EQ(machine_.cpu().cycles(), cycles + 1);
    if (c.type == '2') {
        EXPECT_NE(ask("m" + where), before) << "the store came with the step, not before";
    }
    ASSERT_EQ(ask(std::string("z") + c.type + "," + where), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

const WatchCase kWatchCases[] = {
    {"StoreToSram", "main", '2', "g_ui32Base", 0, 4, "watch", "UARTStdioConfig", 0},
    {"LoadFromSram", "main", '3', "g_ui32Base", 0, 4, "rwatch", "UARTStdioConfig", 0},
    {"AccessTakesTheStoreFirst", "main", '4', "g_ui32Base", 0, 4, "awatch", "UARTStdioConfig", 0},
    // the word store overlaps the watched byte: the reply names the byte
    {"ByteInsideAWordStore", "main", '2', "g_ui32Base", 1, 1, "watch", "UARTStdioConfig", 1},
    // MDR: written by I2CMasterDataPut, read only by I2CMasterDataGet
    {"StoreToARegister", nullptr, '2', nullptr, 0x40020008, 4, "watch", "I2CMasterDataPut",
     0x40020008},
    {"LoadFromARegister", nullptr, '3', nullptr, 0x40020008, 4, "rwatch", "I2CMasterDataGet",
     0x40020008},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbWatch, ::testing::ValuesIn(kWatchCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A stop at a store: SRAM still holds the old value, the registers are as
// before the instruction, and the cycle count has not counted it.
TEST_F(GdbSession, TheWatchedStoreHasNotHappenedAtTheStop) {
    uint32_t base = symbol("g_ui32Base");
    ASSERT_EQ(ask("Z0," + hex(symbol("main")) + ",2"), "OK");
    ASSERT_EQ(ask("c"), "S05");
    ASSERT_EQ(ask("Z2," + hex(base) + ",4"), "OK");
    ASSERT_EQ(ask("c"), "T05watch:" + hex(base) + ";");
    std::string registers = ask("g");
    uint64_t cycles = machine_.cpu().cycles();
    EXPECT_EQ(ask("m" + hex(base) + ",4"), le(0));
    // removed and set again, as GDB does around its step: nothing moved meanwhile
    ASSERT_EQ(ask("z2," + hex(base) + ",4"), "OK");
    ASSERT_EQ(ask("Z2," + hex(base) + ",4"), "OK");
    EXPECT_EQ(ask("g"), registers);
    EXPECT_EQ(ask("s"), "S05");
    EXPECT_EQ(ask("m" + hex(base) + ",4"), le(0x4000C000)); // UART0's base
    EXPECT_EQ(machine_.cpu().cycles(), cycles + 1);
    kill();
}

// The code that loads ran before the watchpoint was set: what the core
// translated of it then must hear the loads too.
TEST_F(GdbSession, AReadWatchpointHearsCodeThatRanBefore) {
    uint32_t write = symbol("UARTwrite");
    ASSERT_EQ(ask("Z0," + hex(write) + ",2"), "OK");
    ASSERT_EQ(ask("c"), "S05");
    ASSERT_EQ(ask("c"), "S05"); // its second call
    ASSERT_EQ(ask("pf"), le(write));
    ASSERT_EQ(ask("z0," + hex(write) + ",2"), "OK");
    uint32_t base = symbol("g_ui32Base");
    ASSERT_EQ(ask("Z3," + hex(base) + ",4"), "OK");
    EXPECT_EQ(ask("c"), "T05rwatch:" + hex(base) + ";");
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind("UARTwrite", 0), 0u)
        << image_.nameAt(machine_.reg(Reg::Pc));
    kill();
}

// A store of many words hit at its last: the words it stored before the hit
// are undone too, and SP has not moved.
TEST_F(GdbSession, AWatchedPushIsUndoneWhole) {
    ASSERT_EQ(ask("Z0," + hex(symbol("UARTStdioConfig")) + ",2"), "OK");
    ASSERT_EQ(ask("c"), "S05");
    ASSERT_EQ(ask("z0," + hex(symbol("UARTStdioConfig")) + ",2"), "OK");
    uint32_t sp = machine_.reg(Reg::Sp);
    std::string frame = ask("m" + hex(sp - 32) + ",20");
    // its push of eight registers stores LR last, just below SP
    ASSERT_EQ(ask("Z2," + hex(sp - 4) + ",4"), "OK");
    ASSERT_EQ(ask("c"), "T05watch:" + hex(sp - 4) + ";");
    EXPECT_EQ(machine_.reg(Reg::Sp), sp);
    EXPECT_EQ(ask("m" + hex(sp - 32) + ",20"), frame);
    EXPECT_EQ(ask("s"), "S05");
    EXPECT_EQ(machine_.reg(Reg::Sp), sp - 32);
    EXPECT_NE(ask("m" + hex(sp - 32) + ",20"), frame);
    EXPECT_EQ(ask("z2," + hex(sp - 4) + ",4"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(ask("c"), "W00");
    expectTheRunAlone();
}

// ---- monitor commands ----

std::string unhex(const std::string& hexDigits) {
    std::string out;
    for (size_t i = 0; i + 1 < hexDigits.size(); i += 2)
        out += static_cast<char>(std::stoi(hexDigits.substr(i, 2), nullptr, 16));
    return out;
}

struct MonitorCase {
    const char* name;
    std::string command;
    std::vector<std::string> says; // each somewhere in the output
    size_t lines;                  // of output
};

void PrintTo(const MonitorCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbMonitor : public GdbSession, public ::testing::WithParamInterface<MonitorCase> {
  protected:
    // The output of `monitor command`: O packets, then OK.
    std::string monitor(const std::string& command) {
        std::string text;
        std::string reply = ask("qRcmd," + hexText(command));
        for (int packets = 0; reply.rfind("O", 0) == 0 && reply != "OK" && packets < 16;
             ++packets) {
            text += unhex(reply.substr(1));
            reply = client().reply();
        }
        EXPECT_EQ(reply, "OK") << command;
        return text;
    }
};

TEST_P(GdbMonitor, AnswersInOutputPacketsEndedByOk) {
    const MonitorCase& c = GetParam();
    std::string text = monitor(c.command);
    for (const std::string& s : c.says)
        EXPECT_NE(text.find(s), std::string::npos) << s << " in\n" << text;
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(ask("?"), "S05"); // the session goes on
    kill();
}

const MonitorCase kMonitorCases[] = {
    {"Help",
     "help",
     {"monitor reset ", "monitor reset halt ", "monitor reset init ", "monitor help",
      "watchpoints          4 of any kinds"},
     6},
    {"NothingIsHelp", "", {"monitor reset", "monitor help"}, 6},
    {"UnknownSaysSoAndNamesHelp",
     "frobnicate",
     {"unknown monitor command \"frobnicate\"", "monitor help"},
     1},
    {"ResetIsNoPrefix", "resetx", {"unknown monitor command"}, 1},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbMonitor, ::testing::ValuesIn(kMonitorCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(GdbMonitor, BadHexIsAnError) {
    EXPECT_EQ(ask("qRcmd,zz"), "E01");
    EXPECT_EQ(ask("qRcmd,123"), "E01");
    kill();
}

// A power-on reset forgets the watchpoint that stopped the core: the stop it
// reports is the reset's, and the watchpoint, still set, stops the new run at
// the same store.
TEST_F(GdbMonitor, ResetForgetsTheLastWatchpointHit) {
    uint32_t base = symbol("g_ui32Base");
    std::string hit = "T05watch:" + hex(base) + ";";
    ASSERT_EQ(ask("Z2," + hex(base) + ",4"), "OK");
    ASSERT_EQ(ask("c"), hit);
    ASSERT_EQ(ask("?"), hit);
    EXPECT_NE(monitor("reset").find("power-on reset"), std::string::npos);
    EXPECT_EQ(ask("?"), "S05");
    EXPECT_EQ(ask("c"), hit);
    kill();
}

// A power-on reset: the report comes a second time, with the same bus log and
// times, from the reset vector, and the breakpoints GDB set stay.
TEST_F(GdbMonitor, ResetRunsTheImageAgainFromItsResetVector) {
    uint32_t resetPc = machine_.reg(Reg::Pc);
    EXPECT_EQ(ask("c"), "S05");
    ASSERT_TRUE(golden::isReport(console_));
    EXPECT_NE(monitor("reset").find("power-on reset"), std::string::npos);
    EXPECT_EQ(machine_.reg(Reg::Pc), resetPc);
    EXPECT_EQ(ask("p10"), le(0x01000000));
    EXPECT_EQ(machine_.chip().clock.now(), 0);
    EXPECT_EQ(ask("m" + hex(symbol("g_ui32Base")) + ",4"), le(0xA5A5A5A5)) << "SRAM as at power-on";
    ASSERT_EQ(ask("Z0," + hex(symbol("main")) + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(ask("pf"), le(symbol("main")));
    for (const char* probeName : {"reset halt", "reset init"}) { // as probe servers name it
        EXPECT_EQ(monitor(probeName).find("power-on reset"), 0u) << probeName;
        EXPECT_EQ(ask("pf"), le(resetPc)) << probeName;
        EXPECT_EQ(ask("c"), "S05"); // main again
        EXPECT_EQ(ask("pf"), le(symbol("main"))) << probeName;
    }
    ASSERT_EQ(ask("z0," + hex(symbol("main")) + ",2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(console_, golden::report() + golden::report());
    EXPECT_TRUE(golden::isBusLog(machine_.chip().i2c0.transactions()))
        << golden::listing(machine_.chip().i2c0.transactions());
    EXPECT_EQ(ask("c"), "W00");
    const GdbServer::Outcome& o = outcome();
    EXPECT_EQ(o.run.cycles, plainRun().result.cycles);
    EXPECT_EQ(o.run.parkedAt, plainRun().result.parkedAt);
    EXPECT_EQ(machine_.chip().clock.now(), plainRun().end);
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
    client().sendRaw("\x03");
    EXPECT_EQ(client().reply(), "S02");
    // stopped by the interrupt, before the run's time limit would have (16 MHz cycles)
    EXPECT_LT(machine_.cpu().cycles(), MachineOptions{}.maxTime / 62'500);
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

// A turned-away client that floods packets and never reads its answers must not
// stall the session on a full socket.
TEST_F(GdbSession, ASecondClientThatNeverReadsCannotStallTheSession) {
    EXPECT_EQ(ask("?"), "S05");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string chunk;
    for (int i = 0; i < 1024; ++i) chunk += "$#00"; // each asks for a busy answer
    // as much as the board takes within a bound: it answers every packet while it can
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (size_t sent = 0; sent < (8u << 20) && std::chrono::steady_clock::now() < until;) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            break; // the board closed it
        }
    }
    EXPECT_EQ(ask("?"), "S05");
    ::close(fd);
    kill();
}

} // namespace
