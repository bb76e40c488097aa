// gdb-multiarch in its default settings, in batch mode, against corvale-board
// --gdb: what a firmware engineer types, and what GDB then shows.
#include "board_process.hpp"
#include "core/elf.hpp"
#include "gdb_board.hpp"
#include "golden_report.hpp"
#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using systest::gdbBatch;
using systest::GdbBoard;
using systest::GdbOutput;

namespace {

// The board with `extra` options, GDB's commands, and the board's end.
struct Session {
    GdbOutput gdb;
    int status = -1;
    std::string console, err;
};

Session debug(const std::vector<std::string>& commands,
              const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--gdb", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(CORVALE_ELF);
    GdbBoard board(args);
    Session s;
    uint16_t port = board.port();
    EXPECT_NE(port, 0);
    if (port == 0) return s;
    s.gdb = gdbBatch(port, CORVALE_ELF, commands);
    s.status = board.exitStatus().value_or(-1);
    s.console = board.out();
    s.err = board.err();
    return s;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A line of GDB's output that starts with `start`.
bool hasLine(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0 || has(text, "\n" + start);
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

TEST(GdbMultiarch, WatchOnTheConsoleBaseStopsAtItsStoreWithOldAndNewValue) {
    Session s = debug({"break main", "continue", "watch g_ui32Base", "continue", "bt 1"});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "Hardware watchpoint 2: g_ui32Base")) << out;
    EXPECT_TRUE(has(out, "Old value = 0\nNew value = 1073790976\n")) << out; // UART0 at 0x4000C000
    // right after the store, in the function that made it, not an instruction further
    // (an optimised image shows the arguments as name=name@entry=value)
    EXPECT_TRUE(hasLine(out, "UARTStdioConfig (ui32PortNum=")) << out;
    EXPECT_TRUE(hasLine(out, "#0  UARTStdioConfig (")) << out;
    EXPECT_FALSE(has(out, "Could not insert")) << out;
    EXPECT_EQ(s.status, 0) << s.err; // GDB detached; the image ran on to its end
    EXPECT_TRUE(golden::isReport(s.console));
}

TEST(GdbMultiarch, ReadWatchOnTheMasterDataRegisterStopsInI2CMasterDataGet) {
    // I2C0 MDR (docs/hardware.md): the master's received byte
    Session s = debug({"rwatch *(unsigned *)0x40020008", "continue", "continue"});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "Hardware read watchpoint 1: *(unsigned *)0x40020008")) << out;
    EXPECT_TRUE(has(out, "Value = 73\n")) << out; // 'I', the first byte back
    EXPECT_TRUE(has(out, "Value = 50\n")) << out; // '2'
    EXPECT_TRUE(has(out, " in I2CMasterDataGet (")) << out;
    EXPECT_FALSE(has(out, "I2CMasterDataPut")) << "a store is no read:\n" << out;
    EXPECT_EQ(s.status, 0) << s.err;
}

TEST(GdbMultiarch, AFifthWatchpointIsRefusedPlainly) {
    Session s =
        debug({"watch g_ui32Base", "rwatch g_ui32Base", "awatch g_ui32Base",
               "watch *(unsigned *)0x40020004", "watch *(unsigned *)0x40020008", "continue"});
    EXPECT_TRUE(has(s.gdb.text, "Could not insert hardware watchpoint")) << s.gdb.text;
    EXPECT_TRUE(has(s.gdb.text, "You may have requested too many hardware breakpoints/watchpoints"))
        << s.gdb.text;
}

TEST(GdbMultiarch, MonitorResetThenContinueGivesTheWholeReportAgain) {
    Session s = debug({"monitor help", "monitor frobnicate", "continue", "monitor reset",
                       "maintenance flush register-cache", "print/x $pc", "continue"});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(hasLine(out, "monitor reset        power-on reset")) << out;
    EXPECT_TRUE(hasLine(out, "monitor reset halt ")) << out;
    EXPECT_TRUE(hasLine(out, "monitor reset init ")) << out;
    EXPECT_TRUE(hasLine(out, "monitor help         this list")) << out;
    EXPECT_TRUE(hasLine(out, "unknown monitor command \"frobnicate\"; monitor help lists")) << out;
    uint32_t resetPc = board::loadElf(CORVALE_ELF).symbol("ResetISR").value_or(0) & ~1u;
    EXPECT_TRUE(has(out, "= " + hex(resetPc) + "\n")) << out;
    EXPECT_EQ(s.console, golden::report() + golden::report());
    EXPECT_EQ(s.status, 0) << s.err;
}

// Without wall times and GDB's own line: the trace lines and the summary.
std::string simulated(const std::string& err) {
    std::string kept;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        std::string line = err.substr(at, end == std::string::npos ? end : end - at + 1);
        at = end == std::string::npos ? err.size() : end + 1;
        if (line.rfind("corvale-board: waiting for GDB", 0) == 0) continue;
        kept += std::regex_replace(line, std::regex(" simulated in [0-9.]+ m?s"), " simulated");
    }
    return kept;
}

TEST(GdbMultiarch, WatchpointsContinuedPastLeaveConsoleBusLogAndTimesAsWithout) {
    systest::Result alone = systest::board(std::string("--trace i2c ") + CORVALE_ELF);
    ASSERT_EQ(alone.status, 0) << alone.err;
    // every hit stops the core and GDB steps past it; the ignore counts continue
    Session s =
        debug({"watch g_ui32Base", "ignore 1 100", "rwatch *(unsigned *)0x40020008", "ignore 2 100",
               "awatch *(unsigned *)0x40020000", "ignore 3 100", "continue", "info watchpoints"},
              {"--trace", "i2c"});
    const std::string& out = s.gdb.text;
    // each of the three stopped the core at least once on the way
    const std::regex hit("breakpoint already hit [0-9]+ time");
    auto hits =
        std::distance(std::sregex_iterator(out.begin(), out.end(), hit), std::sregex_iterator());
    EXPECT_EQ(hits, 3) << out;
    EXPECT_TRUE(hasLine(out, "abort () at")) << out;
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.console, alone.out);
    EXPECT_TRUE(golden::isReport(s.console));
    EXPECT_EQ(simulated(s.err), simulated(alone.err));
    EXPECT_TRUE(has(s.err, "  ran ")) << s.err;
}

// GDB decodes by xPSR's T bit: with it, stepi walks the Thumb instructions.
TEST(GdbMultiarch, ThreeStepiFromResetWalkTheFirstInstructions) {
    board::ElfImage image = board::loadElf(CORVALE_ELF);
    board::Machine machine;
    machine.boot(image);
    std::vector<uint32_t> pcs;
    for (int i = 0; i < 3; ++i) {
        machine.cpu().runFor(1);
        pcs.push_back(machine.reg(board::Reg::Pc));
    }
    Session s = debug(
        {"print/x $xpsr", "stepi", "print/x $pc", "stepi", "print/x $pc", "stepi", "print/x $pc"});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "$1 = 0x1000000\n")) << out;
    for (size_t i = 0; i < pcs.size(); ++i)
        EXPECT_TRUE(has(out, "$" + std::to_string(i + 2) + " = " + hex(pcs[i]) + "\n"))
            << "step " << i + 1 << " to " << hex(pcs[i]) << ":\n"
            << out;
    EXPECT_TRUE(golden::isReport(s.console)); // detached: the image ran on
}

} // namespace
