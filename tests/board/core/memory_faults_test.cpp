// Faults of the memory system on the chip, on the scenarios of
// tests/images/memory_faults.S: stores the bus refuses, reported from the
// write buffer or at once, and accesses and fetches the MPU refuses.
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

using namespace board;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

constexpr const char* kImage = "memory_faults.elf";
constexpr uint32_t kGated = 0x40020000, kGuarded = 0x20002000;

uint32_t sym(const std::string& name) {
    return testimage::symbol(kImage, name) & ~1u;
}

struct Scenario {
    std::unique_ptr<Machine> machine = std::make_unique<Machine>();
    RunResult result;

    explicit Scenario(const std::string& label) {
        machine->load(testimage::load(kImage));
        machine->reset();
        machine->setReg(Reg::Pc, sym(label));
        result = machine->run();
    }
    // Word i of the exception frame the handler parked on.
    uint32_t stacked(uint32_t i) const { return machine->readWord(machine->reg(Reg::Sp) + 4 * i); }
};

struct StoreCase {
    const char* label;
    unsigned exception;
    uint32_t cfsr, hfsr, bfar;
    const char* stackedPc; // label
    uint32_t stackedBase;  // R1: the store's writeback, or not
    const char* reason;
};

void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.label;
}

class RefusedStore : public ::testing::TestWithParam<StoreCase> {};

// A buffered store completes, base writeback included, and the fault comes
// before the next instruction; unbuffered, it is precise as a load's.
TEST_P(RefusedStore, FaultsWhereTheWriteBufferSays) {
    const StoreCase& c = GetParam();
    Scenario s(c.label);
    const RunResult& r = s.result;
    EXPECT_EQ(r.stop, Stop::ParkedHandler);
    EXPECT_EQ(r.ipsr, c.exception);
    EXPECT_EQ(r.cfsr, c.cfsr);
    EXPECT_EQ(r.hfsr, c.hfsr);
    if (c.cfsr & CFSR_BFARVALID) {
        EXPECT_EQ(r.bfar, c.bfar);
    }
    EXPECT_EQ(s.stacked(6), sym(c.stackedPc));
    EXPECT_EQ(s.stacked(0), 9u);
    EXPECT_EQ(s.stacked(1), c.stackedBase);
    EXPECT_EQ(s.stacked(2), 0u); // the instruction after the store has not run
    char text[128];
    std::snprintf(text, sizeof text, c.reason, sym(std::string(c.label) + "_store"));
    EXPECT_EQ(r.reason, text);
    EXPECT_EQ(s.machine->scb().read(SHCSR) & SHCSR_BUSFAULTPENDED, 0u);
}

constexpr const char* kBuffered =
    "imprecise bus fault: store to 0x40020000 (I2C0 clock off) at 0x%08x";

INSTANTIATE_TEST_SUITE_P(
    Stores, RefusedStore,
    ::testing::Values(StoreCase{"buffered_busfault", exc::BusFault, CFSR_IMPRECISERR, 0, 0,
                                "buffered_busfault_next", kGated + 4, kBuffered},
                      StoreCase{"buffered_hardfault", exc::HardFault, CFSR_IMPRECISERR, HFSR_FORCED,
                                0, "buffered_hardfault_next", kGated + 4, kBuffered},
                      StoreCase{"unbuffered_busfault", exc::BusFault,
                                CFSR_PRECISERR | CFSR_BFARVALID, 0, kGated,
                                "unbuffered_busfault_store", kGated,
                                "precise bus fault at 0x40020000 (I2C0 clock off)"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// Masked by priority, the BusFault waits pended (SHCSR says so) while the
// code runs on, and is taken the moment the priority lets it.
TEST(RefusedStore, PendsWhilePrimaskHoldsItOff) {
    Scenario s("masked_busfault");
    EXPECT_EQ(s.result.ipsr, exc::BusFault);
    EXPECT_EQ(s.result.cfsr, CFSR_IMPRECISERR);
    EXPECT_EQ(s.stacked(6), sym("masked_busfault_taken"));
    EXPECT_EQ(s.stacked(2), 1u);
    EXPECT_EQ(s.stacked(3), 0u);
    EXPECT_NE(s.machine->reg(Reg::R6) & SHCSR_BUSFAULTPENDED, 0u);
    EXPECT_EQ(s.machine->scb().read(SHCSR) & SHCSR_BUSFAULTPENDED, 0u);
}

// Escalated while HardFault cannot preempt either, it waits: no lock-up.
TEST(RefusedStore, EscalatedWaitsUnderFaultmask) {
    Scenario s("faultmasked_hardfault");
    EXPECT_EQ(s.result.stop, Stop::ParkedHandler);
    EXPECT_EQ(s.result.ipsr, exc::HardFault);
    EXPECT_EQ(s.result.hfsr, HFSR_FORCED);
    EXPECT_EQ(s.result.cfsr, CFSR_IMPRECISERR);
    EXPECT_EQ(s.stacked(6), sym("faultmasked_hardfault_taken"));
    EXPECT_EQ(s.stacked(2), 1u);
}

struct MpuCase {
    const char* label;
    unsigned exception;
    uint32_t cfsr, hfsr;
    const char* stackedPc;
    const char* reason;
};

void PrintTo(const MpuCase& c, std::ostream* os) {
    *os << c.label;
}

class MpuRefusal : public ::testing::TestWithParam<MpuCase> {};

// The refused access changes nothing: the store's base keeps its value and
// memory what it held.
TEST_P(MpuRefusal, IsAPreciseMemManageFault) {
    const MpuCase& c = GetParam();
    Scenario s(c.label);
    const RunResult& r = s.result;
    EXPECT_EQ(r.stop, Stop::ParkedHandler);
    EXPECT_EQ(r.ipsr, c.exception);
    EXPECT_EQ(r.cfsr, c.cfsr);
    EXPECT_EQ(r.hfsr, c.hfsr);
    uint32_t pc = sym(c.stackedPc);
    EXPECT_EQ(s.stacked(6), pc);
    char text[128];
    std::snprintf(text, sizeof text, c.reason, pc);
    EXPECT_EQ(r.reason, text);
    if (c.cfsr & CFSR_DACCVIOL) {
        EXPECT_EQ(s.machine->scb().mmfar() & ~0xFu, kGuarded);
        EXPECT_EQ(s.stacked(1) & ~0xFu, kGuarded);
        EXPECT_EQ(s.machine->readWord(kGuarded), 0xA5A5A5A5u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Accesses, MpuRefusal,
    ::testing::Values(MpuCase{"mpu_store", exc::MemManage, CFSR_DACCVIOL | CFSR_MMARVALID, 0,
                              "mpu_store_insn", "MPU refuses the access to 0x20002000 at 0x%08x"},
                      MpuCase{"mpu_store_disabled", exc::HardFault, CFSR_DACCVIOL | CFSR_MMARVALID,
                              HFSR_FORCED, "mpu_store_disabled_insn",
                              "MPU refuses the access to 0x20002000 at 0x%08x"},
                      MpuCase{"mpu_user_load", exc::MemManage, CFSR_DACCVIOL | CFSR_MMARVALID, 0,
                              "mpu_user_load_insn",
                              "MPU refuses the access to 0x20002008 at 0x%08x"},
                      MpuCase{"mpu_fetch", exc::MemManage, CFSR_IACCVIOL, 0, "mpu_xn_code",
                              "MPU refuses the fetch at 0x%08x"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// A fetch the default map refuses outside every memory (the peripherals) is the
// MPU's refusal too, not a fetch from nothing.
TEST(MpuRefusal, AFetchFromThePeripheralsIsAnInstructionAccessViolation) {
    Scenario s("mpu_peripheral_fetch");
    EXPECT_EQ(s.result.stop, Stop::ParkedHandler);
    EXPECT_EQ(s.result.ipsr, exc::MemManage);
    EXPECT_EQ(s.result.cfsr, CFSR_IACCVIOL);
    EXPECT_EQ(s.stacked(6), 0x40000000u);
}

// The frame's own accesses are the MPU's too: a frame it refuses to store is
// MSTKERR, taken in the SVC's place; one it refuses to read back is MUNSTKERR.
TEST(MpuRefusal, AFrameTheMpuRefusesIsAStackingOrUnstackingFault) {
    Scenario stacking("mpu_stacking");
    EXPECT_EQ(stacking.result.stop, Stop::ParkedHandler);
    EXPECT_EQ(stacking.result.ipsr, exc::MemManage) << stacking.result.reason;
    EXPECT_EQ(stacking.result.cfsr, CFSR_MSTKERR);
    EXPECT_EQ(stacking.result.pc, sym("memmanage_handler"));
    Scenario unstacking("mpu_unstacking");
    EXPECT_EQ(unstacking.result.stop, Stop::ParkedHandler);
    EXPECT_EQ(unstacking.result.ipsr, exc::MemManage) << unstacking.result.reason;
    EXPECT_EQ(unstacking.result.cfsr, CFSR_MUNSTKERR);
    EXPECT_EQ(unstacking.result.pc, sym("memmanage_handler"));
}

TEST(MpuRefusal, PrivilegedAccessPasses) {
    Scenario s("mpu_privileged_load");
    EXPECT_EQ(s.result.stop, Stop::ParkedThread);
    EXPECT_EQ(s.result.pc, sym("mpu_privileged_load_done"));
    EXPECT_EQ(s.machine->reg(Reg::R0), 0xA5A5A5A5u);
    EXPECT_EQ(s.result.cfsr, 0u);
}

} // namespace
