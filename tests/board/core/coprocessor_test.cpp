// Coprocessor instructions (tests/images/coprocessor.S): an absent coprocessor,
// and the FPU as CPACR grants it, raise UsageFault NOCP, escalated to HardFault
// while the UsageFault is disabled.
#include "machine/machine.hpp"

#include "fault_end.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace board;
using namespace board::scb;

namespace {

const ElfImage& image() {
    return testimage::load("coprocessor.elf");
}

// Looks labels up in the same ELF that image() loads, so the addresses used to set the PC and to
// check the parking place belong to the code that runs.
uint32_t sym(const char* name) {
    return testimage::symbol("coprocessor.elf", name);
}

// CPACR holds two bits for each coprocessor, CP10 at bits 20-21 and CP11 at bits 22-23. 0b11 in
// both fields gives 0x00F00000, access from either privilege level; 0b01 in both gives 0x00500000,
// privileged code only.
constexpr uint32_t kCpacrOff = 0, kCpacrFull = 0x00F00000, kCpacrPrivileged = 0x00500000;
constexpr uint32_t kOne = 0x3F800000, kTwo = 0x40000000; // 1.0f and 2.0f

// A row has one of two shapes. A faulting row parks in a handler, with ipsr 3 or 6, and gives
// faultAt and reason. A row that runs through parks at a label of its own code with ipsr, cfsr and
// hfsr 0, a null faultAt and an empty reason, and r0 is what it checks.
struct Case {
    const char* name;
    const char* label;
    uint32_t cpacr; // written by the scenarios that write CPACR
    const char* parksIn;
    unsigned ipsr;
    uint32_t cfsr, hfsr;
    const char* faultAt; // the faulting instruction, when something faults
    std::string reason;  // with "@" for the faulting instruction's address
    uint32_t r0 = 0;     // checked when nothing faults
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// kForced belongs only to rows that end in HardFault by escalation; the row whose UsageFault is
// enabled expects hfsr 0 with the same kNocp.
constexpr uint32_t kNocp = CFSR_NOCP, kForced = HFSR_FORCED;

class Coprocessor : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(Coprocessor, FaultsAsTheCoreWould) {
    const Case& c = GetParam();
    Machine m;
    m.load(image());
    m.reset();
    // Set after the reset, so that the run begins at the row's label and not where the reset left
    // the PC.
    m.setReg(Reg::Pc, sym(c.label));
    // R2 is how the test hands a CPACR value to the image code; rows whose code leaves CPACR alone
    // pass 0 here.
    m.setReg(Reg::R2, c.cpacr);
    RunResult r = m.run();
    expectFaultEnd(m, r, "coprocessor.elf",
                   {c.parksIn, c.ipsr, c.cfsr, c.hfsr, c.faultAt ? c.faultAt : "", c.reason, c.r0});
}

// The value 0x00C00000 fills only the CP11 field, so CP10 stays 0b00 and the reason names CP10.
// kCpacrPrivileged appears with two outcomes: fp_with_cpacr runs through and leaves 2.0f in r0,
// while fp_unprivileged faults with the same value.
INSTANTIATE_TEST_SUITE_P(
    Instructions, Coprocessor,
    ::testing::Values(
        Case{"MrcToCoprocessor2", "mrc_insn", 0, "hardfault_handler", 3, kNocp, kForced, "mrc_insn",
             "coprocessor 2 instruction at @: no such coprocessor"},
        Case{"CdpToCoprocessor3", "cdp_insn", 0, "hardfault_handler", 3, kNocp, kForced, "cdp_insn",
             "coprocessor 3 instruction at @: no such coprocessor"},
        Case{"McrrToCoprocessor7", "mcrr_insn", 0, "hardfault_handler", 3, kNocp, kForced,
             "mcrr_insn", "coprocessor 7 instruction at @: no such coprocessor"},
        Case{"MrcToCoprocessor15", "mrc_cp15_insn", 0, "hardfault_handler", 3, kNocp, kForced,
             "mrc_cp15_insn", "coprocessor 15 instruction at @: no such coprocessor"},
        Case{"EnabledUsageFaultIsTakenItself", "usagefault_on", 0, "usagefault_handler", 6, kNocp,
             0, "usagefault_on_insn", "coprocessor 2 instruction at @: no such coprocessor"},
        Case{"FpAddWithCpacrAsReset", "fp_off", 0, "hardfault_handler", 3, kNocp, kForced,
             "fp_off_insn", "FP instruction at @: CPACR 0x00000000 denies CP10"},
        Case{"FpAddWithCpacrOff", "fp_with_cpacr", kCpacrOff, "hardfault_handler", 3, kNocp,
             kForced, "fp_with_cpacr_insn", "FP instruction at @: CPACR 0x00000000 denies CP10"},
        Case{"FpAddWithOnlyCp11", "fp_with_cpacr", 0x00C00000, "hardfault_handler", 3, kNocp,
             kForced, "fp_with_cpacr_insn", "FP instruction at @: CPACR 0x00c00000 denies CP10"},
        Case{"FpAddWithFullAccess", "fp_with_cpacr", kCpacrFull, "fp_done", 0, 0, 0, nullptr, "",
             kTwo},
        Case{"FpAddPrivilegedWithPrivilegedAccess", "fp_with_cpacr", kCpacrPrivileged, "fp_done", 0,
             0, 0, nullptr, "", kTwo},
        Case{"FpUnprivilegedWithPrivilegedAccess", "fp_unprivileged", kCpacrPrivileged,
             "hardfault_handler", 3, kNocp, kForced, "fp_unprivileged_insn",
             "FP instruction at @: CPACR 0x00500000 denies CP10"},
        Case{"FpUnprivilegedWithFullAccess", "fp_unprivileged", kCpacrFull, "fp_unprivileged_done",
             0, 0, 0, nullptr, "", kOne},
        Case{"VmrsWithCpacrOff", "fp_off_vmrs", 0, "hardfault_handler", 3, kNocp, kForced,
             "fp_off_vmrs", "FP instruction at @: CPACR 0x00000000 denies CP10"},
        Case{"VldrWithCpacrOff", "fp_off_vldr", 0, "hardfault_handler", 3, kNocp, kForced,
             "fp_off_vldr_insn", "FP instruction at @: CPACR 0x00000000 denies CP10"},
        // its condition fails: it does not execute, so it cannot fault
        Case{"FpSkippedByItsCondition", "fp_off_skipped", 0, "fp_off_skipped_done", 0, 0, 0,
             nullptr, "", 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The board decodes each instruction in flash once; code written between runs
// is decoded afresh.
TEST(CoprocessorDecode, FollowsCodeWrittenBetweenRuns) {
    // One machine serves both runs, because a decode kept from the first run could only show up in
    // a second run on the same machine.
    Machine m;
    m.load(image());
    uint32_t at = sym("fp_off_insn");
    // Saved before the loop overwrites the address, so that the second pass can put the FP
    // instruction back.
    std::vector<uint8_t> fpAdd = m.readMemory(at, 4);
    const std::vector<uint8_t> movR0 = {0x4F, 0xF0, 0x07, 0x00}; // mov.w r0, #7
    // The order matters: the first pass decodes the mov at this address, and the second puts the
    // FP add in its place. If the old decode were kept, the second pass would run the mov again
    // and end with ipsr 0 where 3 is expected.
    for (const auto& [code, faults] : {std::pair{movR0, false}, std::pair{fpAdd, true}}) {
        m.reset();
        m.cpu().writeMemory(at, code);
        m.setReg(Reg::Pc, sym("fp_off"));
        RunResult r = m.run();
        EXPECT_EQ(r.ipsr, faults ? 3u : 0u);
        EXPECT_EQ(r.cfsr, faults ? CFSR_NOCP : 0u);
        // Only the mov writes the 7, so r0 says nothing in the pass that faults.
        if (!faults) {
            EXPECT_EQ(m.reg(Reg::R0), 7u);
        }
    }
}
