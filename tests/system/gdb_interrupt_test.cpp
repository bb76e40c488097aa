// gdb-multiarch against corvale-board --gdb on tests/images/irq.S: a stepi that
// takes an interrupt stops at the handler's first instruction, and a backtrace
// there goes through the exception frame to the code it interrupted.
#include "core/elf.hpp"
#include "gdb_board.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using systest::gdbBatch;
using systest::GdbBoard;
using systest::GdbOutput;

namespace {

const std::string kImage = std::string(CORVALE_IMAGES_DIR) + "/irq.elf";

uint32_t sym(const char* name) {
    return board::loadElf(kImage).symbol(name).value_or(0) & ~1u;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

struct Session {
    GdbOutput gdb;
    int status = -1;
};

Session debug(const std::vector<std::string>& commands) {
    GdbBoard board({"--gdb", "0", kImage});
    Session s;
    uint16_t port = board.port();
    EXPECT_NE(port, 0);
    if (port == 0) return s;
    s.gdb = gdbBatch(port, kImage, commands);
    s.status = board.exitStatus().value_or(-1);
    return s;
}

// pend_by_store up to its STIR store, IRQ 0 enabled and its handler without an
// action: the log pointer set, the action's address 0.
std::vector<std::string> atTheStore() {
    return {"set *(unsigned *)0xE000E100 = 1",
            "set *(unsigned *)0x20000800 = 0",
            "set $r4 = 0",
            "set $pc = pend_by_store",
            "break pend_store",
            "continue",
            "delete"};
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// The stepped STR pends IRQ 0: the step ends at the handler's first
// instruction, and the frame below the handler's is the exception frame, then
// the interrupted code at the instruction after the STR.
TEST(GdbInterrupt, AStepiThatPendsAnInterruptStopsInTheHandlerAndBtShowsTheInterrupted) {
    std::vector<std::string> commands = atTheStore();
    for (const char* c : {"stepi", "print/x $pc", "print/x $lr", "bt", "continue"})
        commands.push_back(c);
    Session s = debug(commands);
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "$1 = " + hex(sym("irq_handler")) + "\n")) << out;
    EXPECT_TRUE(has(out, "$2 = 0xfffffff9\n")) << out; // thread mode, main stack
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex("\n#0 +(0x0*" + hex(sym("irq_handler")).substr(2) + " in )?irq_handler \\(\\)")))
        << out;
    EXPECT_TRUE(has(out, "\n#1  <signal handler called>\n")) << out;
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex("\n#2 +0x0*" + hex(sym("pend_store") + 2).substr(2) + " in pend_store \\(\\)")))
        << out;
    EXPECT_EQ(s.status, 0) << out; // the handler returned, the scenario parked at done
}

// Pended by the debugger while the core is stopped: the step takes it before
// the STR, which is where the frame returns to.
TEST(GdbInterrupt, AStepiWithAnInterruptPendingEntersItBeforeTheInstruction) {
    std::vector<std::string> commands = atTheStore();
    for (const char* c : {"set *(unsigned *)0xE000EF00 = 0", "stepi", "print/x $pc", "bt",
                          "print *(unsigned *)(0x20000880)"})
        commands.push_back(c);
    Session s = debug(commands);
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "$1 = " + hex(sym("irq_handler")) + "\n")) << out;
    EXPECT_TRUE(has(out, "\n#1  <signal handler called>\n")) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\n#2 +0x0*" + hex(sym("pend_store")).substr(2) + " in pend_store \\(\\)")))
        << out;
}

// The reset's WFI with nothing enabled: the run stops there, and resumed it can
// only end, with the status of a core asleep for good.
TEST(GdbInterrupt, ACoreAsleepForGoodExitsWithItsStatusWhenResumed) {
    Session s = debug({"continue", "print/x $pc", "continue"});
    const std::string& out = s.gdb.text;
    EXPECT_TRUE(has(out, "$1 = " + hex(sym("reset") + 2) + "\n")) << out;
    EXPECT_TRUE(has(out, "exited with code 07")) << out;
    EXPECT_EQ(s.status, 7) << out;
}
