// The core on the chip, on the small scenarios of tests/images/core.S.
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace board;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

// The image comes back as a const reference shared by the tests. A test that needs a different one
// copies it first, as the SRAM segment test at the end does.
const ElfImage& coreImage() {
    return testimage::load("core.elf");
}

uint32_t sym(const char* name) {
    return testimage::symbol("core.elf", name);
}

// The initial stack pointer that a reset is expected to find in core.elf. The stack measurement
// counts down from the same address, so it has to match the image's vector table.
constexpr uint32_t kStackTop = 0x20001000;

// Each test gets its own machine, and the pointer is null until start() or runFrom() builds it. A
// test that must set registers, inject an exception or add a hook before the first instruction
// calls start() and then run() itself. The others use runFrom().
class CoreScenario : public ::testing::Test {
  protected:
    // Resets, then starts at `label` instead of the reset handler.
    void start(const char* label, MachineOptions options = {}) {
        // Options are taken at construction, so every start() builds a new machine and nothing is
        // left over from an earlier one.
        machine = std::make_unique<Machine>(options);
        machine->load(coreImage());
        // The reset comes after the load because it takes SP and PC from words of the image in
        // flash. It comes before the PC is overridden because it would otherwise undo that.
        machine->reset();
        // Only the PC is replaced. SP keeps what the reset gave it, so scenarios start with a
        // usable stack.
        if (label) machine->setReg(Reg::Pc, sym(label));
    }
    RunResult runFrom(const char* label, MachineOptions options = {}) {
        start(label, options);
        return machine->run();
    }
    // Word i of the exception frame the handler parked on.
    uint32_t stacked(uint32_t i) { return machine->readWord(machine->reg(Reg::Sp) + 4 * i); }
    // The basic frame is R0 to R3, R12, LR, PC and xPSR, so the return address is word 6, at SP +
    // 24. This holds only while the handler has pushed nothing of its own.
    uint32_t stackedPc() { return stacked(6); }

    std::unique_ptr<Machine> machine;
};

} // namespace

TEST_F(CoreScenario, ResetLoadsStackPointerAndPcFromFlashWords) {
    // Without a label the PC stays as the reset left it, which is what the next two checks look
    // at.
    start(nullptr);
    EXPECT_EQ(machine->reg(Reg::Sp), kStackTop);
    EXPECT_EQ(machine->reg(Reg::Pc), sym("reset"));
    RunResult r = machine->run();
    EXPECT_EQ(r.stop, Stop::ParkedThread);
    EXPECT_EQ(r.pc, sym("park"));
    EXPECT_EQ(r.ipsr, 0u);
    EXPECT_EQ(machine->reg(Reg::R2), 3u);
    EXPECT_EQ(r.reason, "");
}

TEST_F(CoreScenario, StartAtEntryUsesTheEntryPointAndAGarbageStack) {
    MachineOptions o;
    o.startAtEntry = true;
    start(nullptr, o);
    EXPECT_EQ(machine->reg(Reg::Pc), sym("reset"));
    // The run below still has to reach the parking loop, so nothing on the way there may depend on
    // a valid stack.
    EXPECT_EQ(machine->reg(Reg::Sp), Cpu::kGarbageSp);
    EXPECT_EQ(machine->run().stop, Stop::ParkedThread);
}

// The parameter is the system clock in Hz.
class CycleTime : public CoreScenario, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CycleTime, OneCyclePerInstructionAtTheCurrentClock) {
    start("count5");
    // The clock can be changed only once start() has built the machine, and it must be changed
    // before run() so that all the moves are timed at the new rate.
    machine->chip().clock.setSysclkHz(GetParam());
    RunResult r = machine->run();
    EXPECT_EQ(r.stop, Stop::ParkedThread);
    EXPECT_EQ(r.cycles, 6u); // five moves and the self-branch once
    // parkedAt is when the core first reached the self-branch, so it covers the five moves only,
    // while the cycle count includes one pass of the branch. At 16 MHz that is 5 x 62,500 =
    // 312,500 ps against 6 cycles. The count is the same at both clocks and only the time changes.
    EXPECT_EQ(r.parkedAt, Clock::cyclesAt(5, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Clocks, CycleTime, ::testing::Values(16'000'000u, 120'000'000u));

// UsageFault is not enabled in this scenario, so the fault escalates: HFSR says FORCED while CFSR
// keeps the original cause.
TEST_F(CoreScenario, UndefinedInstructionEscalatesToHardFault) {
    RunResult r = runFrom("undefined");
    EXPECT_EQ(r.stop, Stop::ParkedHandler);
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.pc, sym("hardfault_handler"));
    EXPECT_EQ(r.cfsr, CFSR_UNDEFINSTR);
    EXPECT_EQ(r.hfsr, HFSR_FORCED);
    // A UsageFault stacks the address of the faulting instruction itself, not of the one after it.
    // Here that is one 16-bit instruction past the label.
    EXPECT_EQ(stackedPc(), sym("undefined") + 2);
    EXPECT_EQ(stacked(0), 7u);
    // This EXC_RETURN value means a return to Thread mode on the main stack with a basic frame,
    // without floating-point registers.
    EXPECT_EQ(machine->reg(Reg::Lr), 0xFFFFFFF9u);
    EXPECT_NE(r.reason.find("undefined instruction"), std::string::npos) << r.reason;
}

TEST_F(CoreScenario, UnclockedLoadEscalatesToHardFaultWithBfar) {
    RunResult r = runFrom("unclocked_load");
    EXPECT_EQ(r.stop, Stop::ParkedHandler);
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.cfsr, CFSR_PRECISERR | CFSR_BFARVALID);
    EXPECT_EQ(r.hfsr, HFSR_FORCED);
    EXPECT_EQ(r.bfar, 0x40020000u);
    // The fault is precise, so the stacked PC is the load itself and BFAR holds the address it
    // tried to read.
    EXPECT_EQ(stackedPc(), sym("unclocked_load_insn"));
    EXPECT_EQ(stacked(1), 0x40020000u); // the load never wrote its base register
    EXPECT_EQ(stacked(0), 9u);
    EXPECT_EQ(r.reason, "precise bus fault at 0x40020000 (I2C0 clock off)");
}

// With its handler enabled the BusFault is taken as exception 5 instead of escalating, so HFSR
// stays clear although CFSR reads as it does for the escalated load.
TEST_F(CoreScenario, EnabledBusFaultTakesTheBusFaultVector) {
    RunResult r = runFrom("enabled_busfault");
    EXPECT_EQ(r.ipsr, 5u);
    EXPECT_EQ(r.pc, sym("busfault_handler"));
    EXPECT_EQ(r.cfsr, CFSR_PRECISERR | CFSR_BFARVALID);
    EXPECT_EQ(r.hfsr, 0u);
    // The handler parks without returning, so the active bit is still set when the run ends.
    EXPECT_EQ(machine->scb().read(SHCSR) & 0x2, 0x2u); // BUSFAULTACT
}

// One refused data access: where to start, which instruction must be in the stacked PC, the
// address BFAR must hold and the complete reason text.
struct DataFault {
    const char* label;
    const char* insn;
    uint32_t bfar;
    const char* reason;
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
void PrintTo(const DataFault& c, std::ostream* os) {
    *os << c.label;
}

class DataBusFault : public CoreScenario, public ::testing::WithParamInterface<DataFault> {};

// BusFault is not enabled in these scenarios, so each access ends in HardFault whatever refused
// it. The reason text is what tells flash from unmapped space.
TEST_P(DataBusFault, IsPreciseWithBfarAndStackedPc) {
    RunResult r = runFrom(GetParam().label);
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.cfsr, CFSR_PRECISERR | CFSR_BFARVALID);
    EXPECT_EQ(r.bfar, GetParam().bfar);
    EXPECT_EQ(stackedPc(), sym(GetParam().insn));
    EXPECT_EQ(r.reason, GetParam().reason);
}

// The label doubles as the test's name, so it must be unique here and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Accesses, DataBusFault,
    ::testing::Values(DataFault{"flash_write", "flash_write_insn", 0x100,
                                "precise bus fault at 0x00000100 (write to flash)"},
                      // a page first mapped by the store itself is as read-only
                      DataFault{"erased_flash_write", "erased_flash_write_insn", 0x80000,
                                "precise bus fault at 0x00080000 (write to flash)"},
                      DataFault{"unmapped_load", "unmapped_load_insn", 0x30000000,
                                "precise bus fault at 0x30000000 (unmapped)"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The ROM holds what was loaded and refuses the core's stores, as flash does.
TEST_F(CoreScenario, StoreToRomIsAPreciseBusFault) {
    // Uses start() rather than runFrom() because the ROM has to be filled before the core runs.
    start("rom_write");
    const std::vector<uint8_t> rom = {0x01, 0x02, 0x03, 0x04, 0x05};
    machine->loadRom(rom);
    RunResult r = machine->run();
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.cfsr, CFSR_PRECISERR | CFSR_BFARVALID);
    // The store aims past the five loaded bytes, and the reason must still be a write to ROM
    // rather than an unmapped address.
    EXPECT_EQ(r.bfar, 0x01000010u);
    EXPECT_EQ(stackedPc(), sym("rom_write_insn"));
    EXPECT_EQ(r.reason, "precise bus fault at 0x01000010 (write to ROM)");
    // Words are little-endian, so bytes 01 02 03 04 read as 0x04030201. The fifth byte starts the
    // next word, and the three bytes after it read as zero.
    EXPECT_EQ(machine->readWord(0x01000000), 0x04030201u);
    EXPECT_EQ(machine->readWord(0x01000004), 0x00000005u);
}

TEST_F(CoreScenario, FetchFromNowhereIsAnInstructionBusError) {
    RunResult r = runFrom("bad_fetch");
    EXPECT_EQ(r.ipsr, 3u);
    // Only the instruction bus error is set. BFARVALID stays clear, as BFAR is for data accesses,
    // and the address is found in the stacked PC instead.
    EXPECT_EQ(r.cfsr, CFSR_IBUSERR);
    EXPECT_EQ(stackedPc(), 0x30000000u);
}

TEST_F(CoreScenario, BranchWithoutThumbBitIsInvalidState) {
    RunResult r = runFrom("even_branch");
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.cfsr, CFSR_INVSTATE);
    // The branch itself completes and clears the Thumb state. The fault comes when the target is
    // about to execute, so the target's address is stacked, not the branch's.
    EXPECT_EQ(stackedPc(), sym("park"));
}

TEST_F(CoreScenario, FaultInsideHardFaultLocksUp) {
    RunResult r = runFrom("lockup");
    EXPECT_EQ(r.stop, Stop::LockedUp);
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.pc, sym("faulting_hardfault"));
    // rfind with position 0 can match only at the start of the string, which makes this a prefix
    // test.
    EXPECT_EQ(r.reason.rfind("lock-up: ", 0), 0u) << r.reason;
    EXPECT_NE(r.reason.find("in HardFault"), std::string::npos) << r.reason;
}

// The parameter is the stack pointer at the SVC, which the return must restore exactly.
class ExceptionReturn : public CoreScenario, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ExceptionReturn, RestoresThreadStateAndStack) {
    start("svc_call");
    machine->setReg(Reg::Sp, GetParam());
    RunResult r = machine->run();
    EXPECT_EQ(r.stop, Stop::ParkedThread);
    EXPECT_EQ(r.pc, sym("after_svc"));
    EXPECT_EQ(machine->reg(Reg::R0), 42u); // the handler's change to the frame
    EXPECT_EQ(machine->reg(Reg::R1), 5u);  // the handler's own use undone
    // From 0x20001000 the 32-byte frame starts at 0x20000FE0. From 0x20000FFC a 4-byte pad is
    // added to keep the frame 8-byte aligned, so it starts at 0x20000FD8, and the return must drop
    // 36 bytes to get back.
    EXPECT_EQ(machine->reg(Reg::Sp), GetParam());
    EXPECT_EQ(r.ipsr, 0u);
    EXPECT_EQ(machine->scb().read(ICSR) & ICSR_VECTACTIVE, 0u);
}

// 0x20000FFC needs the alignment pad that xPSR bit 9 records.
INSTANTIATE_TEST_SUITE_P(StackAlignment, ExceptionReturn,
                         ::testing::Values(0x20001000u, 0x20000FFCu));

TEST_F(CoreScenario, InjectedNmiInterruptsAtItsTime) {
    start("count_loop");
    // Starting the counter from zero makes the stacked R0 equal to the number of completed rounds.
    machine->setReg(Reg::R0, 0);
    machine->injectAt(microseconds(10), InjectedException::Nmi);
    RunResult r = machine->run();
    EXPECT_EQ(r.stop, Stop::ParkedHandler);
    EXPECT_EQ(r.ipsr, 2u);
    EXPECT_EQ(r.pc, sym("nmi_handler"));
    // 10 us at 16 MHz = 160 instructions = 80 rounds of the two-instruction loop
    EXPECT_EQ(stacked(0), 80u);
    // 160 is an even number of instructions, so the injection falls between two rounds and the
    // interrupted address is the top of the loop.
    EXPECT_EQ(stackedPc(), sym("count_loop"));
    // the handler's first instruction after the entry's 12 cycles
    EXPECT_EQ(r.parkedAt, microseconds(10) + Clock::cyclesAt(12, 16'000'000));
    EXPECT_EQ(machine->scb().read(ICSR) & ICSR_VECTACTIVE, 2u);
}

// The core is already spinning when the injection falls due. The time it spent there must show
// both in the clock and in the cycle count. parkedAt moves to the NMI handler's loop because the
// core left its first parking place.
TEST_F(CoreScenario, ParkedCoreJumpsAheadToAnInjection) {
    start("park");
    machine->injectAt(kPicosPerSecond, InjectedException::Nmi);
    RunResult r = machine->run();
    EXPECT_EQ(r.ipsr, 2u);
    EXPECT_EQ(stackedPc(), sym("park"));
    EXPECT_EQ(r.parkedAt, kPicosPerSecond + Clock::cyclesAt(12, 16'000'000));
    // the spinning counts: a second of self-branches, the entry, then the handler's first
    EXPECT_EQ(r.cycles, 16'000'000u + 12 + 1);
}

// A second NMI cannot preempt the first: the core stays where it parked, and
// parked when it first reached the loop.
TEST_F(CoreScenario, InjectionThatChangesNothingKeepsTheParkingTime) {
    start("nmi_pend");
    machine->injectAt(microseconds(10), InjectedException::Nmi);
    RunResult r = machine->run();
    EXPECT_EQ(r.stop, Stop::ParkedHandler);
    EXPECT_EQ(r.pc, sym("nmi_handler"));
    // three instructions and the NMI's entry, then the loop
    EXPECT_EQ(r.parkedAt, Clock::cyclesAt(3 + 12, 16'000'000));
    // The injected NMI has the same priority as the active one, so it stays pended. No entry is
    // made and no 12 cycles are added: the count is just 10 us at 16 MHz.
    EXPECT_TRUE(machine->scb().nmiPending());
    EXPECT_EQ(r.cycles, 160u); // the spinning up to the injection counts
}

TEST_F(CoreScenario, InjectedHardFaultIsNotForced) {
    start("count_loop");
    machine->injectAt(microseconds(1), InjectedException::HardFault);
    RunResult r = machine->run();
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.pc, sym("hardfault_handler"));
    // FORCED marks a fault that escalated. An injected HardFault has no underlying fault, so both
    // status registers stay zero.
    EXPECT_EQ(r.hfsr, 0u);
    EXPECT_EQ(r.cfsr, 0u);
}

TEST_F(CoreScenario, NmiPendSetTakesNmiAfterTheStore) {
    RunResult r = runFrom("nmi_pend");
    EXPECT_EQ(r.ipsr, 2u);
    EXPECT_EQ(stackedPc(), sym("after_nmi_pend"));
    // Taking the exception clears its pending bit. The stacked PC shows that the store had
    // completed before the entry.
    EXPECT_FALSE(machine->scb().nmiPending());
}

TEST_F(CoreScenario, TimeLimitStopsARunawayLoop) {
    MachineOptions o;
    // The loop has two instructions and no self-branch, so it never parks and only this limit ends
    // the run. At 16 MHz, 100 us is 1600 cycles.
    o.maxTime = microseconds(100);
    RunResult r = runFrom("count_loop", o);
    EXPECT_EQ(r.stop, Stop::TimeLimit);
    EXPECT_EQ(machine->chip().clock.now(), microseconds(100));
    EXPECT_EQ(r.cycles, 1600u);
}

TEST_F(CoreScenario, RomIsMappedAndExecutable) {
    start("rom_call");
    // Halfwords are stored low byte first: 2A 20 is 0x202A and 70 47 is 0x4770.
    const uint8_t rom[] = {0x2A, 0x20, 0x70, 0x47}; // movs r0, #42; bx lr
    machine->loadRom(rom);
    RunResult r = machine->run();
    EXPECT_EQ(r.stop, Stop::ParkedThread);
    EXPECT_EQ(machine->reg(Reg::R0), 42u);
}

TEST_F(CoreScenario, OnExecuteRunsBeforeTheInstructionAndCanStop) {
    start("count5");
    uint32_t seen = 0;
    int calls = 0;
    // The moves are 2 bytes each, so this address is the third one. The hook sees R0 as the second
    // move left it. It captures locals by reference, so they must outlive both runs.
    machine->onExecute(sym("count5") + 4, [&] {
        seen = machine->reg(Reg::R0);
        if (++calls == 1) machine->requestStop();
    });
    RunResult first = machine->run();
    EXPECT_EQ(first.stop, Stop::Requested);
    EXPECT_EQ(first.pc, sym("count5") + 4);
    EXPECT_EQ(seen, 2u);
    RunResult second = machine->run();
    EXPECT_EQ(second.stop, Stop::ParkedThread);
    // Resuming at the hooked address runs the instruction without calling the hook again.
    // Otherwise a stop requested there could be reported twice.
    EXPECT_EQ(calls, 1);
    // Cycles add up over both runs: two moves before the stop, then three moves and the
    // self-branch.
    EXPECT_EQ(second.cycles, 6u);
}

// The parameter is the SRAM seed, with nullopt for the plain constant fill.
class StackMeasure : public CoreScenario,
                     public ::testing::WithParamInterface<std::optional<uint64_t>> {};

TEST_P(StackMeasure, HighWaterIsTheLowestWrittenByte) {
    MachineOptions o;
    o.ramSeed = GetParam();
    runFrom("push_four", o);
    // Four registers of 4 bytes make 16. With a seed there is no constant byte to search for, so
    // the mark must come out the same under both fills.
    EXPECT_EQ(machine->stackHighWater(kStackTop), kStackTop - 16);
}

INSTANTIATE_TEST_SUITE_P(Fills, StackMeasure,
                         ::testing::Values(std::nullopt, std::optional<uint64_t>(7)));

TEST(SramFill, SeedDecidesTheContents) {
    auto sram = [](std::optional<uint64_t> seed) {
        MachineOptions o;
        o.ramSeed = seed;
        // The temporary machine loads and runs nothing, so these bytes are purely the fill made at
        // construction.
        return Machine(o).readMemory(0x20000000, 64);
    };
    EXPECT_EQ(sram(1), sram(1));
    EXPECT_NE(sram(1), sram(2));
    EXPECT_EQ(sram(std::nullopt), std::vector<uint8_t>(64, Cpu::kSramFill));
}

// A power-on puts back every SRAM byte that the core's stores, an exception
// frame or a debugger changed, wherever they were, and leaves the rest.
TEST(SramFill, APowerOnPutsBackEveryByteChanged) {
    for (std::optional<uint64_t> seed : {std::optional<uint64_t>(7), std::optional<uint64_t>()}) {
        SCOPED_TRACE(seed ? "seeded fill" : "plain fill");
        MachineOptions o;
        o.ramSeed = seed;
        // The reference is all 256 KB of SRAM from a machine that loaded nothing. Comparing
        // against it after a load works because core.elf brings no SRAM contents of its own.
        const std::vector<uint8_t> fresh = Machine(o).readMemory(0x20000000, 0x40000);
        Machine m(o);
        m.load(coreImage());
        m.reset();
        m.setReg(Reg::Pc, sym("push_four"));
        m.run();
        const std::array<uint8_t, 4> word = {1, 2, 3, 4};
        m.cpu().writeMemory(0x20000000, word);
        // Together the writes touch the first word, the last word before 0x20040000 and two bytes
        // at an odd address, where tracking of changed ranges could be off by one.
        m.cpu().writeMemory(0x2003FFFC, word);
        m.cpu().writeMemory(0x20020001, std::span(word).first(2));
        // Guards the test itself: if nothing had changed, the comparison after the reset would
        // pass without proving anything.
        ASSERT_NE(m.readMemory(0x20000000, 0x40000), fresh);
        m.reset();
        EXPECT_EQ(m.readMemory(0x20000000, 0x40000), fresh);
        // and again after a second run: what was put back counts as unwritten
        m.setReg(Reg::Pc, sym("push_four"));
        m.run();
        m.cpu().writeMemory(0x20010000, word);
        m.reset();
        EXPECT_EQ(m.readMemory(0x20000000, 0x40000), fresh);
    }
}

// An image's segment in SRAM is part of what a power-on puts back, whatever
// the fill around it.
TEST(SramFill, APowerOnPutsBackTheImagesSegmentInSram) {
    for (std::optional<uint64_t> seed : {std::optional<uint64_t>(7), std::optional<uint64_t>()}) {
        SCOPED_TRACE(seed ? "seeded fill" : "plain fill");
        MachineOptions o;
        o.ramSeed = seed;
        // A copy, so that the extra segment does not reach the image other tests load.
        ElfImage image = coreImage();
        image.segments.push_back({0x20030000, 0x20030000, {9, 8, 7, 6}, 4});
        Machine m(o);
        m.load(image);
        m.reset();
        const std::vector<uint8_t> loaded = m.readMemory(0x20000000, 0x40000);
        // The baseline is taken from this same machine, so a segment that was never loaded would
        // still compare equal to itself. This check rules that out.
        EXPECT_EQ(m.readMemory(0x20030000, 4), (std::vector<uint8_t>{9, 8, 7, 6}));
        const std::array<uint8_t, 4> word = {1, 2, 3, 4};
        // One write lands on the segment and one on the fill outside it, since the reset has to
        // restore each from a different source.
        m.cpu().writeMemory(0x20030000, word);
        m.cpu().writeMemory(0x20000010, word);
        m.reset();
        EXPECT_EQ(m.readMemory(0x20000000, 0x40000), loaded);
    }
}
