// Semihosting on the core: BKPT 0xAB served in place of the debug event, each
// operation's result in r0, the output on its stream, the exit's status from the
// reason and code, and what is not served reported; BKPT stays a debug event
// without a server and for any other immediate.
#include "core/semihosting.hpp"
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace board;
using Stop = RunResult::Stop;

namespace {

constexpr const char* kImage = "semihosting.elf";

struct Served {
    Machine machine;
    std::string out, err;
    Semihosting host{machine.cpu(), machine.chip().clock, machine.chip().diagnostics,
                     [this](Semihosting::Stream s, std::string_view text) {
                         (s == Semihosting::Stream::Out ? out : err) += text;
                     }};
    RunResult run(const char* label) {
        machine.load(testimage::load(kImage));
        machine.reset();
        if (label) machine.setReg(Reg::Pc, testimage::symbol(kImage, label));
        return machine.run();
    }
    std::string diagnostics() {
        std::string all;
        for (const Diagnostic& d : machine.chip().diagnostics.entries())
            all += (d.kind == DiagnosticKind::GuestError ? "guest error: " : "unmodelled: ") +
                   d.text + "\n";
        return all;
    }
};

struct ExitCase {
    const char* name;
    const char* label; // nullptr: from the reset
    int status;
    std::string words, out, err, diagnostics;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class SemihostingExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(SemihostingExit, EndsTheRunWithTheStatusItsReasonGives) {
    const ExitCase& c = GetParam();
    Served s;
    RunResult r = s.run(c.label);
    ASSERT_TRUE(s.host.exited()) << r.reason;
    EXPECT_EQ(r.stop, Stop::Requested);
    EXPECT_EQ(s.host.exited()->status, c.status);
    EXPECT_EQ(s.host.exited()->words, c.words);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(s.diagnostics(), c.diagnostics);
    EXPECT_EQ(r.ipsr, 0u); // no debug event was taken
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SemihostingExit,
    ::testing::Values(
        // SYS_CLOCK after 25 ms is 2 centiseconds, SYS_TIME 0 s; the unserved call's -1
        ExitCase{"from_reset", nullptr, 42,
                 "SYS_EXIT_EXTENDED, ADP_Stopped_ApplicationExit, code 42",
                 "hello, stdout\nAzero\n20-1\n", "hello, stderr\n",
                 "unmodelled: operation 0x00000016 (SYS_HEAPINFO) is not served\n"},
        ExitCase{"application_exit", "exit_plain", 0, "SYS_EXIT, ADP_Stopped_ApplicationExit", "",
                 "", ""},
        ExitCase{"run_time_error", "exit_error", 1, "SYS_EXIT, reason 0x00020023", "", "", ""},
        ExitCase{"extended_error", "exit_extended_error", 1,
                 "SYS_EXIT_EXTENDED, reason 0x00020023, code 7", "", "", ""}),
    [](const ::testing::TestParamInfo<ExitCase>& p) { return std::string(p.param.name); });

TEST(Semihosting, ACallTheBoardRefusesReturnsMinusOneAndIsReported) {
    struct Case {
        const char* label;
        std::string out; // open_file prints "-1" when its call returned -1
        uint32_t r0;     // after the call, or after open_file's SYS_WRITE0
        std::string diagnostics;
    };
    for (const Case& c :
         {Case{"open_file", "-1\n", 4,
               "unmodelled: SYS_OPEN of 'x.txt' (mode 4): only ':tt' is served\n"},
          Case{"bad_block", "", 0xFFFFFFFF,
               "guest error: operation 0x00000005 (SYS_WRITE): 12 bytes at 0x30000000 are not in "
               "flash or SRAM\n"}}) {
        SCOPED_TRACE(c.label);
        Served s;
        RunResult r = s.run(c.label); // parks in its own loop after the call
        EXPECT_EQ(r.stop, Stop::ParkedThread);
        EXPECT_FALSE(s.host.exited());
        EXPECT_EQ(s.diagnostics(), c.diagnostics);
        EXPECT_EQ(s.machine.reg(Reg::R0), c.r0);
        EXPECT_EQ(s.out, c.out);
    }
}

TEST(Semihosting, ABkptItDoesNotServeIsStillADebugEvent) {
    struct Case {
        const char* label;
        bool served;
    };
    for (const Case& c : {Case{"plain_bkpt", true}, Case{nullptr, false}}) {
        std::optional<Served> s;
        Machine plain;
        if (c.served) s.emplace();
        Machine& m = c.served ? s->machine : plain;
        m.load(testimage::load(kImage));
        m.reset();
        if (c.label) m.setReg(Reg::Pc, testimage::symbol(kImage, c.label));
        RunResult r = m.run();
        EXPECT_EQ(r.stop, Stop::ParkedHandler) << (c.label ? c.label : "reset");
        EXPECT_EQ(r.pc, testimage::symbol(kImage, "hardfault_handler"));
        EXPECT_EQ(r.hfsr, scb::HFSR_DEBUGEVT);
    }
}

} // namespace
