// Start-up on the board: any RAM contents, a start at the entry point without a
// reset, the run-time's recorded stack pointer and its first register write.
#include "board_run.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

using namespace board;
using systest::BoardRun;

namespace {

// The Cortex-M4's coprocessor access control register. Bits 20 to 23 hold the two-bit fields for
// CP10 and CP11, the FPU, and 3 in a field means full access.
constexpr uint32_t kCpacr = 0xE000ED88;

TEST(Startup, AnyRamContentsGiveTheSameReportAndAnUnboundConsoleAtMain) {
    // A new board for each seed, so no run inherits RAM from the one before.
    for (uint64_t seed : {1u, 2u, 0xC0FFEEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        MachineOptions options;
        options.ramSeed = seed;
        // Not 0, so the check below fails if main is never reached.
        uint32_t baseAtMain = 0xFFFFFFFF;
        auto run = systest::runImage(CORVALE_ELF, options, [&](BoardRun& r) {
            r.cpu->onExecute(r.symbol("main"),
                             [&] { baseAtMain = r.cpu->readWord(r.symbol("g_ui32Base")); });
        });
        EXPECT_TRUE(golden::isReport(run->console));
        EXPECT_EQ(baseAtMain, 0u);
        EXPECT_EQ(run->result.stop, RunResult::Stop::ParkedThread);
    }
}

TEST(Startup, StartingAtTheEntryPointGivesTheSameRunAsAReset) {
    MachineOptions options;
    options.startAtEntry = true;
    options.ramSeed = 7;
    uint32_t spInMain = 0, recordedSp = 0, cpacr = 0;
    auto run = systest::runImage(CORVALE_ELF, options, [&](BoardRun& r) {
        // Checked in the setup callback, before the first instruction. Bit 0 marks Thumb code and
        // is no part of the address, so it is masked on both sides.
        EXPECT_EQ(r.cpu->reg(Reg::Pc) & ~1u, r.image.entry & ~1u);
        // The three values are taken on entry to main, before its own code can move the stack
        // pointer.
        r.cpu->onExecute(r.symbol("main"), [&] {
            spInMain = r.cpu->reg(Reg::Sp);
            recordedSp = r.cpu->readWord(r.symbol("main_func_sp"));
            // peek takes an offset from 0xE000E000, so CPACR is read at 0xD88.
            cpacr = r.cpu->scb().peek(kCpacr - 0xE000E000);
        });
    });
    EXPECT_TRUE(golden::isReport(run->console));
    EXPECT_EQ(run->result.stop, RunResult::Stop::ParkedThread);
    // The stack top is 0x200 bytes above the start of RAM. The recorded copy and the live register
    // must agree on it.
    EXPECT_EQ(recordedSp, 0x20000200u);
    EXPECT_EQ(spInMain, 0x20000200u);
    EXPECT_EQ(cpacr & 0x00F00000, 0x00F00000u);
}

TEST(Startup, FirstRegisterWriteOfTheRunOpensTheFpu) {
    std::vector<Access> writes;
    auto run = systest::runImage(CORVALE_ELF, {}, [&](BoardRun& r) {
        // Installed before the run starts, so writes[0] really is the run's first write.
        r.chip->bus.setObserver([&](const Access& a) {
            if (a.write) writes.push_back(a);
        });
    });
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes[0].address, kCpacr);
    EXPECT_EQ(writes[0].value & 0x00F00000, 0x00F00000u); // CP10 and CP11 full access
}

TEST(Startup, RecordedStackPointerReadsTheStackTopWhileMainRuns) {
    uint32_t recorded = 0;
    // main has already used some stack by then, so this reads the variable in RAM and doesn't
    // compare it with the live register.
    auto run = systest::runImage(CORVALE_ELF, {}, [&](BoardRun& r) {
        // InitConsole runs in the middle of main
        r.cpu->onExecute(r.symbol("InitConsole"),
                         [&] { recorded = r.cpu->readWord(r.symbol("main_func_sp")); });
    });
    EXPECT_EQ(recorded, 0x20000200u);
}

} // namespace
