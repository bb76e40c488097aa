// Lock-ups on every path, each at the time it happened: the end of the
// instruction whose fault could not be taken, or the instruction boundary where
// an injected HardFault met NMI or HardFault.
#include "base/text.hpp"
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace board;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

constexpr Picos kCycle = 62'500; // 16 MHz

struct LockUp {
    const char* name;
    const char* image;
    const char* label; // nullptr: from the reset
    std::function<void(Machine&)> prepare;
    const char* stopsAt; // the instruction the core stopped at
    unsigned ipsr;
    uint64_t cycles; // instructions run, the last the one that faulted, and 12 an entry
    std::string reason;
    uint32_t cfsr, hfsr;
};

void PrintTo(const LockUp& c, std::ostream* os) {
    *os << c.name;
}

class LockUpPath : public ::testing::TestWithParam<LockUp> {};

} // namespace

TEST_P(LockUpPath, ReportsWhenItHappened) {
    const LockUp& c = GetParam();
    auto sym = [&c](const char* name) { return testimage::symbol(c.image, name); };
    Machine m;
    m.load(testimage::load(c.image));
    m.reset();
    if (c.label) m.setReg(Reg::Pc, sym(c.label));
    if (c.prepare) c.prepare(m);
    RunResult r = m.run();
    ASSERT_EQ(r.stop, Stop::LockedUp) << r.reason;
    EXPECT_EQ(r.pc, sym(c.stopsAt));
    EXPECT_EQ(r.ipsr, c.ipsr);
    EXPECT_EQ(r.cycles, c.cycles);
    EXPECT_EQ(r.parkedAt, Picos(c.cycles) * kCycle);
    EXPECT_EQ(m.chip().clock.now(), r.parkedAt); // nothing ran after it
    std::string reason = c.reason;
    if (size_t at = reason.find('@'); at != std::string::npos)
        reason.replace(at, 1, hexWord(sym(c.stopsAt)));
    EXPECT_EQ(r.reason, reason);
    EXPECT_EQ(r.cfsr, c.cfsr);
    EXPECT_EQ(r.hfsr, c.hfsr);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LockUpPath,
    ::testing::Values(
        // three moves and an undefined instruction; the HardFault's entry; the
        // handler's two moves and its own
        LockUp{"FaultInHardFault",
               "lockup.elf",
               nullptr,
               {},
               "hardfault_fault",
               3,
               7 + 12,
               "lock-up: undefined instruction at @ in HardFault",
               CFSR_UNDEFINSTR,
               HFSR_FORCED},
        // two loads and the store that pends NMI; the NMI's entry; the handler's two
        // moves and its fault
        LockUp{"FaultInNmi",
               "lockup.elf",
               "nmi_fault",
               {},
               "nmi_fault_insn",
               2,
               6 + 12,
               "lock-up: undefined instruction at @ in NMI",
               CFSR_UNDEFINSTR,
               0},
        // the stack in flash: the HardFault runs on the frame it could not stack, and
        // its own fault locks up
        LockUp{"FrameOutsideSram", "lockup.elf", nullptr,
               [](Machine& m) { m.setReg(Reg::Sp, 0x00000800); }, "hardfault_fault", 3, 7 + 12,
               "lock-up: undefined instruction at @ in HardFault", CFSR_UNDEFINSTR | CFSR_STKERR,
               HFSR_FORCED},
        // NMI parks in its self-loop; the HardFault injected at 10 us meets it there
        LockUp{"InjectedHardFaultInNmi", "core.elf", "nmi_pend",
               [](Machine& m) { m.injectAt(microseconds(10), InjectedException::HardFault); },
               "nmi_handler", 2, 160, "lock-up: injected HardFault in NMI", 0, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
