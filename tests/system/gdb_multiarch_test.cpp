// gdb-multiarch in its default settings, in batch mode, against corvale-board
// --gdb: what a firmware engineer types, and what GDB then shows.
#include "board_process.hpp"
#include "core/elf.hpp"
#include "gdb_board.hpp"
#include "golden_report.hpp"
#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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

// GDB reads `gdbElf`'s symbols, the board runs `boardElf`; `gdbOptions` go before
// GDB connects.
struct Images {
    std::string boardElf = CORVALE_ELF, gdbElf = CORVALE_ELF;
    std::vector<std::string> gdbOptions;
};

Session debug(const std::vector<std::string>& commands, const std::vector<std::string>& extra = {},
              const Images& images = {}) {
    std::vector<std::string> args = {"--gdb", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(images.boardElf);
    GdbBoard board(args);
    Session s;
    uint16_t port = board.port();
    EXPECT_NE(port, 0);
    if (port == 0) return s;
    s.gdb = gdbBatch(port, images.gdbElf, commands, images.gdbOptions);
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
    Session s = debug({"watch g_ui32Base", "rwatch g_ui32Base", "awatch g_ui32Base",
                       "watch *(unsigned *)0x40020004", "watch *(unsigned *)0x40020008", "continue",
                       "print/x $pc", "delete 5", "continue"});
    EXPECT_TRUE(has(s.gdb.text, "Could not insert hardware watchpoint")) << s.gdb.text;
    EXPECT_TRUE(has(s.gdb.text, "You may have requested too many hardware breakpoints/watchpoints"))
        << s.gdb.text;
    // the core stayed at reset; without the fifth the four go on
    uint32_t resetPc = board::loadElf(CORVALE_ELF).symbol("ResetISR").value_or(0) & ~1u;
    EXPECT_TRUE(has(s.gdb.text, "$1 = " + hex(resetPc) + "\n")) << s.gdb.text;
    EXPECT_TRUE(has(s.gdb.text, "Hardware watchpoint 1: g_ui32Base\n\nOld value")) << s.gdb.text;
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

// GDB's numbers and names of the M-profile system registers: each reads what the
// core holds and takes what GDB writes.
TEST(GdbMultiarch, SystemRegistersShowTheirValuesAndTakeWrites) {
    Session s = debug({"print $primask", "print/x $msp", "print/x $psp", "print $control",
                       "set $basepri = 0xe0", "set $primask = 1", "set $faultmask = 1",
                       "maintenance flush register-cache", "print/x $basepri", "print $primask",
                       "print $faultmask", "info registers msp"});
    const std::string& out = s.gdb.text;
    EXPECT_FALSE(has(out, "void")) << out;
    EXPECT_TRUE(has(out, "$1 = 0\n")) << out;
    EXPECT_TRUE(has(out, "$2 = 0x20000200\n")) << out; // the vector table's first word
    EXPECT_TRUE(has(out, "$3 = 0x0\n")) << out;
    EXPECT_TRUE(has(out, "$4 = 0\n")) << out;
    // read back from the board after the flush, not from GDB's cache
    EXPECT_TRUE(has(out, "$5 = 0xe0\n")) << out;
    EXPECT_TRUE(has(out, "$6 = 1\n")) << out;
    EXPECT_TRUE(has(out, "$7 = 1\n")) << out;
    EXPECT_TRUE(hasLine(out, "msp            0x20000200")) << out;
}

// `load` of another build of the self-test over the one that ran: GDB erases and
// writes flash through the memory map, and the image runs from reset as loaded.
TEST(GdbMultiarch, LoadWritesFlashAndTheLoadedImageRunsFromReset) {
    uint32_t releaseReset = board::loadElf(CORVALE_ELF).symbol("ResetISR").value_or(0) & ~1u;
    board::ElfImage debugImage = board::loadElf(CORVALE_DEBUG_ELF);
    uint32_t debugReset = debugImage.symbol("ResetISR").value_or(0) & ~1u;
    uint32_t debugMain = debugImage.symbol("main").value_or(0) & ~1u;
    ASSERT_NE(releaseReset, debugReset) << "the two builds must differ where they start";
    Session s = debug({"info mem", "continue", "load", "monitor reset halt",
                       "maintenance flush register-cache", "print/x $pc", "break main", "continue",
                       "print/x $pc", "delete", "continue"},
                      {}, {CORVALE_ELF, CORVALE_DEBUG_ELF, {}});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(hasLine(out, "0   y  \t0x00000000 0x00100000 flash blocksize 0x4000")) << out;
    EXPECT_TRUE(hasLine(out, "Loading section .text")) << out;
    EXPECT_TRUE(hasLine(out, "Start address 0x")) << out;
    EXPECT_FALSE(has(out, "rror")) << out;
    EXPECT_TRUE(has(out, "$1 = " + hex(debugReset) + "\n")) << out;
    EXPECT_TRUE(has(out, "$2 = " + hex(debugMain) + "\n")) << out;
    EXPECT_EQ(s.console, golden::report() + golden::report());
    EXPECT_EQ(s.status, 0) << s.err;
}

// tools/corvale.gdbinit's `reset`: the power-on, and GDB shows its registers.
TEST(GdbMultiarch, GdbinitResetShowsTheRegistersOfThePowerOn) {
    std::string gdbinit =
        (std::filesystem::path(__FILE__).parent_path() / "../../tools/corvale.gdbinit").string();
    ASSERT_TRUE(std::filesystem::exists(gdbinit)) << gdbinit;
    uint32_t resetPc = board::loadElf(CORVALE_ELF).symbol("ResetISR").value_or(0) & ~1u;
    Session s =
        debug({"break main", "continue", "set $primask = 1", "print $primask", "reset",
               "print/x $pc", "print $primask", "print/x $sp", "continue", "delete", "continue"},
              {}, {CORVALE_ELF, CORVALE_ELF, {"-x", gdbinit}});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "$1 = 1\n")) << out;
    EXPECT_TRUE(hasLine(out, "power-on reset: the core waits at")) << out;
    EXPECT_TRUE(has(out, "$2 = " + hex(resetPc) + "\n")) << out;
    EXPECT_TRUE(has(out, "$3 = 0\n")) << out;
    EXPECT_TRUE(has(out, "$4 = 0x20000200\n")) << out;
    EXPECT_TRUE(hasLine(out, "Breakpoint 1, main ()")) << out;
    EXPECT_EQ(s.console, golden::report());
    EXPECT_EQ(s.status, 0) << s.err;
}

// Four comparators of any kinds: GDB in its default settings inserts a watch, an
// rwatch, an awatch and another watch together, and each stops the core.
TEST(GdbMultiarch, FourWatchpointsOfMixedKindsAreSetTogetherAndEachHits) {
    // I2C0 MSA, MCS and MDR (docs/hardware.md)
    Session s = debug({"watch g_ui32Base", "rwatch *(unsigned *)0x40020008",
                       "awatch *(unsigned *)0x40020004", "watch *(unsigned *)0x40020000",
                       "continue", "ignore 1 100", "ignore 2 100", "ignore 3 1000", "ignore 4 100",
                       "continue", "info watchpoints"});
    const std::string& out = s.gdb.text;
    for (const char* set : {"Hardware watchpoint 1: g_ui32Base",
                            "Hardware read watchpoint 2: *(unsigned *)0x40020008",
                            "Hardware access (read/write) watchpoint 3: *(unsigned *)0x40020004",
                            "Hardware watchpoint 4: *(unsigned *)0x40020000"})
        EXPECT_TRUE(has(out, set)) << set << " in\n" << out;
    EXPECT_FALSE(has(out, "not enough available hardware")) << out;
    EXPECT_FALSE(has(out, "Could not insert")) << out;
    // the first stop: the run-time's store of .data over the fill
    EXPECT_TRUE(has(out, "Hardware watchpoint 1: g_ui32Base\n\nOld value = ")) << out;
    for (int n = 1; n <= 4; ++n) {
        std::regex hit("\n" + std::to_string(n) +
                       " +(hw|read|acc) watchpoint[^\n]*\n(\t[^\n]*\n)*?\tbreakpoint already hit "
                       "[1-9][0-9]* time");
        EXPECT_TRUE(std::regex_search(out, hit)) << "watchpoint " << n << " never hit:\n" << out;
    }
    EXPECT_TRUE(golden::isReport(s.console));
    EXPECT_EQ(s.status, 0) << s.err;
}

} // namespace

// The first three-slot IT block of the clock set-up (an ITTE after a compare):
// the IT, its three slots and the instruction after them.
std::vector<uint32_t> itBlock() {
    board::ElfImage image = board::loadElf(CORVALE_ELF);
    board::Machine machine;
    machine.boot(image);
    uint32_t from = image.symbol("SysCtlClockFreqSet").value_or(0) & ~1u;
    for (uint32_t at = from; at < from + 0x200; at += 2) {
        std::vector<uint8_t> bytes = machine.cpu().readMemory(at, 2);
        uint32_t hw = bytes[0] | uint32_t{bytes[1]} << 8;
        if ((hw & 0xFF00) != 0xBF00 || (hw & 0xF) == 0 || (hw & 3) != 2) continue;
        std::vector<uint32_t> pcs = {at};
        uint32_t next = at + 2;
        for (int slot = 0; slot < 4; ++slot) {
            pcs.push_back(next);
            std::vector<uint8_t> first = machine.cpu().readMemory(next, 2);
            next += (first[1] >> 3) >= 0x1D ? 4u : 2u;
        }
        return pcs; // the IT, three slots, the instruction after
    }
    return {};
}

// Every instruction of an IT block is one step, the slot whose condition fails
// too; the run then goes on exactly as without the debugger. (GDB moves a
// breakpoint inside an IT block to the IT itself: the slots' breakpoints are
// set through the protocol in gdb_test.cpp.)
TEST(GdbMultiarch, AnItBlockStepsThroughEachSlotAndTheRunGoesOnAsWithout) {
    std::vector<uint32_t> pcs = itBlock();
    ASSERT_EQ(pcs.size(), 5u) << "no three-slot IT block in SysCtlClockFreqSet";
    systest::Result alone = systest::board(std::string("--trace i2c ") + CORVALE_ELF);
    ASSERT_EQ(alone.status, 0) << alone.err;
    std::vector<std::string> steps = {"break *" + hex(pcs[0]), "continue", "delete"};
    for (int i = 0; i < 4; ++i) {
        steps.push_back("stepi");
        steps.push_back("print/x $pc");
    }
    steps.push_back("continue");
    Session s = debug(steps, {"--trace", "i2c"});
    for (size_t i = 1; i < pcs.size(); ++i)
        EXPECT_TRUE(has(s.gdb.text, "$" + std::to_string(i) + " = " + hex(pcs[i]) + "\n"))
            << "step " << i << " to " << hex(pcs[i]) << ":\n"
            << s.gdb.text;
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(golden::isReport(s.console));
    EXPECT_EQ(simulated(s.err), simulated(alone.err));
}
