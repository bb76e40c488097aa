// Division by zero and unaligned accesses (tests/images/usage_traps.S): with
// CCR.DIV_0_TRP and CCR.UNALIGN_TRP set they are UsageFaults, escalated to
// HardFault while the UsageFault is disabled; with the bits clear a division by
// zero gives 0 and an unaligned word or halfword access works. LDRD, LDM and
// STM fault when unaligned whatever CCR says.
#include "machine/machine.hpp"

#include "fault_end.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

using namespace board;
using namespace board::scb;

namespace {

// The image comes back by reference, so testimage has to keep it alive. The file name must match
// the one in sym and in expectFaultEnd, because a label's address means something only in its own
// image.
const ElfImage& image() {
    return testimage::load("usage_traps.elf");
}

uint32_t sym(const std::string& name) {
    return testimage::symbol("usage_traps.elf", name);
}

// Raw CCR values that the test hands over in R2: 0x10 traps divisions by zero, 0x08 traps
// unaligned accesses, and both together are 0x18.
constexpr uint32_t kDivTrap = 1u << 4, kUnalignTrap = 1u << 3, kBoth = kDivTrap | kUnalignTrap;
// Decides which handler takes the fault: with it the rows expect IPSR 6 and an HFSR of 0, without
// it IPSR 3 and the forced bit.
constexpr uint32_t kUsageOn = SHCSR_USGFAULTENA;
constexpr uint32_t kDiv = CFSR_DIVBYZERO, kUnaligned = CFSR_UNALIGNED, kForced = HFSR_FORCED;

// One row of the table. Rows that fault leave out r0, which then stays 0.
struct Case {
    const char* name;
    const char* scenario; // its labels: scenario, scenario_insn, scenario_done
    // Start values for R2 and R3. The test writes neither system register itself.
    uint32_t ccr, shcsr;
    // The architecture's exception numbers: 3 is HardFault, 6 is UsageFault.
    unsigned ipsr; // 0: runs to scenario_done
    uint32_t cfsr, hfsr;
    std::string reason; // "@" for the faulting instruction's address
    uint32_t r0 = 0;    // checked when nothing faults
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class UsageTraps : public ::testing::TestWithParam<Case> {};

} // namespace

// Runs one scenario of the image from its own label on a fresh machine, then compares where it
// stopped and the fault registers with the row.
TEST_P(UsageTraps, FaultOnlyAsCcrAsks) {
    const Case& c = GetParam();
    Machine m;
    m.load(image());
    m.reset();
    // Set after the reset, because a reset loads PC from the vector table and would undo the jump
    // to the scenario.
    m.setReg(Reg::Pc, sym(c.scenario));
    m.setReg(Reg::R2, c.ccr);
    m.setReg(Reg::R3, c.shcsr);
    RunResult r = m.run();
    std::string s = c.scenario;
    // With scenario "sdiv_zero", IPSR 6 gives usagefault_handler, 3 gives hardfault_handler, and 0
    // gives sdiv_zero_done.
    std::string parksIn = c.ipsr == 6   ? "usagefault_handler"
                          : c.ipsr == 3 ? "hardfault_handler"
                                        : s + "_done";
    expectFaultEnd(m, r, "usage_traps.elf",
                   {parksIn, c.ipsr, c.cfsr, c.hfsr, s + "_insn", c.reason, c.r0});
}

// The unaligned loads expect little-endian results from bytes 0x22, 0x33, 0x44, 0x55, 0x66
// starting at 0x20000101: the word there is 0x55443322, the word one byte further 0x66554433.
// Traps that are on must also leave legal code alone, hence the rows with a nonzero divisor, a
// skipped division and aligned accesses. The lambda makes each row's name part of the test name,
// so names must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Traps, UsageTraps,
    ::testing::Values(
        Case{"SdivByZeroUntrapped", "sdiv_zero", 0, 0, 0, 0, 0, "", 0},
        Case{"UdivByZeroUntrapped", "udiv_zero", kUnalignTrap, 0, 0, 0, 0, "", 0},
        Case{"SdivByZeroEscalates", "sdiv_zero", kDivTrap, 0, 3, kDiv, kForced,
             "division by zero at @"},
        Case{"UdivByZeroEscalates", "udiv_zero", kDivTrap, 0, 3, kDiv, kForced,
             "division by zero at @"},
        Case{"SdivByZeroUsageFault", "sdiv_zero", kBoth, kUsageOn, 6, kDiv, 0,
             "division by zero at @"},
        Case{"SdivByTwoTrapped", "sdiv_two", kDivTrap, 0, 0, 0, 0, "", 3},
        Case{"SdivSkippedByItsCondition", "sdiv_skipped", kDivTrap, 0, 0, 0, 0, "", 0x5A},
        Case{"LdrUnalignedUntrapped", "ldr_unaligned", kDivTrap, 0, 0, 0, 0, "", 0x55443322},
        Case{"LdrUnalignedEscalates", "ldr_unaligned", kUnalignTrap, 0, 3, kUnaligned, kForced,
             "unaligned word access to 0x20000101 at @"},
        Case{"LdrUnalignedUsageFault", "ldr_unaligned", kUnalignTrap, kUsageOn, 6, kUnaligned, 0,
             "unaligned word access to 0x20000101 at @"},
        Case{"LdrWideUnalignedUntrapped", "ldr_w_unaligned", 0, 0, 0, 0, 0, "", 0x66554433},
        Case{"LdrWideUnalignedUsageFault", "ldr_w_unaligned", kUnalignTrap, kUsageOn, 6, kUnaligned,
             0, "unaligned word access to 0x20000102 at @"},
        Case{"LdrAlignedTrapped", "ldr_aligned", kBoth, 0, 0, 0, 0, "", 0x88776655},
        Case{"LdrhUnalignedUntrapped", "ldrh_unaligned", 0, 0, 0, 0, 0, "", 0x3322},
        Case{"LdrhUnalignedUsageFault", "ldrh_unaligned", kUnalignTrap, kUsageOn, 6, kUnaligned, 0,
             "unaligned halfword access to 0x20000101 at @"},
        Case{"LdrhAlignedTrapped", "ldrh_even", kUnalignTrap, 0, 0, 0, 0, "", 0x4433},
        Case{"LdrshRegisterUnalignedUntrapped", "ldrsh_reg", 0, 0, 0, 0, 0, "", 0x3322},
        Case{"LdrshRegisterUnalignedEscalates", "ldrsh_reg", kUnalignTrap, 0, 3, kUnaligned,
             kForced, "unaligned halfword access to 0x20000101 at @"},
        Case{"StrUnalignedUntrapped", "str_unaligned", 0, 0, 0, 0, 0, "", 0x99332211},
        Case{"StrUnalignedEscalates", "str_unaligned", kUnalignTrap, 0, 3, kUnaligned, kForced,
             "unaligned word access to 0x20000103 at @"},
        Case{"LdrbOddTrapped", "ldrb_odd", kUnalignTrap, 0, 0, 0, 0, "", 0x44},
        Case{"LdrdUnalignedUntrapped", "ldrd_unaligned", 0, 0, 3, kUnaligned, kForced,
             "unaligned doubleword access to 0x20000102 at @"},
        Case{"LdrdUnalignedUsageFault", "ldrd_unaligned", kUnalignTrap, kUsageOn, 6, kUnaligned, 0,
             "unaligned doubleword access to 0x20000102 at @"},
        Case{"LdrdAlignedTrapped", "ldrd_aligned", kUnalignTrap, 0, 0, 0, 0, "", 0x88776655},
        Case{"LdmUnalignedUntrapped", "ldm_unaligned", 0, kUsageOn, 6, kUnaligned, 0,
             "unaligned multiple access to 0x20000102 at @"},
        Case{"StmdbUnalignedUntrapped", "stm_unaligned", 0, 0, 3, kUnaligned, kForced,
             "unaligned multiple access to 0x200000fe at @"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
