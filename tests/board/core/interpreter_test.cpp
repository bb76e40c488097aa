// The core's own behaviour that a register or memory shows
// (tests/images/interpreter.S): the bit-band aliases, BASEPRI's implemented
// bits, the hints, the exclusive monitor, code rewritten in SRAM, and a core
// asleep with nothing to wake it.
#include "fake_board.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace board;

namespace {

constexpr const char* kImage = "interpreter.elf";

uint32_t sym(const std::string& name) {
    return testimage::symbol(kImage, name) & ~1u;
}

struct Case {
    const char* scenario;
    std::array<uint32_t, 4> r; // R0-R3 at the scenario's _done label
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.scenario;
}

class Interpreter : public ::testing::TestWithParam<Case> {};

} // namespace

TEST_P(Interpreter, EndsWithTheRegistersTheArchitectureGives) {
    const Case& c = GetParam();
    FakeBoard b(testimage::load(kImage), true, microseconds(10000));
    b.device.readyAfter = nanoseconds(1);
    b.cpu.writeMemory(0x40000004, std::array<uint8_t, 4>{}); // the device busy, then ready
    b.clock.advanceTo(microseconds(1));
    b.cpu.setReg(Reg::Pc, sym(c.scenario));
    RunResult r = b.cpu.run();
    EXPECT_EQ(r.stop, RunResult::Stop::ParkedThread) << r.reason;
    EXPECT_EQ(r.pc, sym(std::string(c.scenario) + "_done")) << r.reason;
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(b.cpu.reg(static_cast<Reg>(i)), c.r[i]) << "R" << i;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Interpreter,
                         ::testing::Values(
                             // the alias words set and read single bits of SRAM and of a register
                             Case{"bitband", {0x80000021, 1, 1, 1}},
                             // BASEPRI holds the three priority bits; BASEPRI_MAX compares the
                             // value as written (1 is below 0x40: taken, and reads 0)
                             Case{"basepri", {0xE0, 0x40, 0x40, 0}},
                             // YIELD and NOP run on; an event SEV registered lets WFE go on at once
                             Case{"hints", {1, 0, 0, 0}},
                             // STREX stores only after LDREX, and not after CLREX
                             Case{"exclusive", {0, 1, 1, 7}},
                             // a store to code in SRAM is what the next call runs
                             Case{"sram_code", {1, 2, 0, 0}}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.scenario);
                         });

// WFI with nothing that could ever wake the core: it is asleep for good, and the
// run ends at once instead of at the time limit.
TEST(InterpreterSleep, AWfiWithNothingToWakeItEndsTheRunAtOnce) {
    FakeBoard b(testimage::load(kImage), true, microseconds(10000));
    b.cpu.setReg(Reg::Pc, sym("sleep_loop"));
    RunResult r = b.cpu.run();
    EXPECT_EQ(r.stop, RunResult::Stop::Asleep) << r.reason;
    EXPECT_EQ(r.pc, sym("sleep_loop_wfi") + 2);
    EXPECT_LT(r.parkedAt, microseconds(1));
}

// With an NMI to come, the WFI sleeps until it, and the handler is entered
// from the instruction after the WFI.
TEST(InterpreterSleep, AWfiSleepsUntilTheInjectedNmi) {
    FakeBoard b(testimage::load(kImage), true, microseconds(10000));
    b.cpu.setReg(Reg::Pc, sym("sleep_loop"));
    b.cpu.injectAt(microseconds(500), InjectedException::Nmi);
    RunResult r = b.cpu.run();
    EXPECT_EQ(r.stop, RunResult::Stop::ParkedHandler) << r.reason;
    EXPECT_EQ(r.pc, sym("nmi_handler"));
    EXPECT_GE(b.clock.now(), microseconds(500));
    // the frame's return address: the instruction after the WFI
    EXPECT_EQ(b.cpu.readWord(b.cpu.reg(Reg::Sp) + 24), sym("sleep_loop_wfi") + 2);
}
