// Exception entry and return on the process and main stacks, nested, with FP
// frames, and the faults of entry and return, on tests/images/stacks.S.
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace board;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

// Runs a small image once per table row, with the scenario handed over in registers, and checks
// the log the image leaves in SRAM. A row's Params go through runWith() into the machine, the
// image runs until it stops, and records() then reads the logged steps back for comparison. The
// stack tests compare the basic 32-byte frames, the stack pointers and the fault status; the FP
// tests look at the 0x68-byte frame itself and at the registers after the return. A last test runs
// a machine that has no image loaded.
constexpr uint32_t kMsp = 0x20001000, kPsp = 0x20000800, kFlashSp = 0x00000800;
// The word at kLogPtr holds the address just past the last logged record, and the records start in
// the next word. kFpRecord is a separate area: S0 to S15 as the thread finds them after the
// return, then FPSCR at +64.
constexpr uint32_t kLogPtr = 0x20000400, kLogBase = 0x20000404, kFpRecord = 0x20000600;
// Must differ from 0 and from kFill, so that a stored or restored FPSCR can be told from a fresh
// FP context's and from a stack word nobody wrote.
constexpr uint32_t kThreadFpscr = 0x80C00000;
// What an FP slot of the frame must still read when nothing was stored there; a zero or a register
// value would show a store that should not have happened.
constexpr uint32_t kFill = 0xA5A5A5A5;
// Bits 1 and 2 of CONTROL: thread mode on the process stack, and an FP context that makes the next
// exception entry reserve the long frame.
constexpr uint32_t kSpsel = 2, kFpca = 4;

uint32_t sym(const char* name) {
    return testimage::symbol("stacks.elf", name);
}

// What one step of the image saw.
struct Record {
    // The order is the order of the words in the image's log: records() fills the fields by
    // position, so a field added or moved here has to move there and in stacks.S as well.
    uint32_t id, lr, sp, ipsr, control, psp, msp, fpccr, fpcar;
};

// Walks the log from kLogBase in strides of 36 bytes, nine words a record, up to the address in
// kLogPtr. With two records logged that address is 0x2000044C, and the loop reads at 0x20000404
// and 0x20000428.
std::vector<Record> records(const Machine& m) {
    std::vector<Record> out;
    // The whole record has to lie below the end, so a partly written last one is dropped, and an
    // end at or below kLogBase gives an empty list.
    for (uint32_t at = kLogBase; at + 36 <= m.readWord(kLogPtr); at += 36) {
        std::array<uint32_t, 9> w{};
        for (uint32_t i = 0; i < w.size(); ++i) w[i] = m.readWord(at + 4 * i);
        out.push_back({w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8]});
    }
    return out;
}

// The scenario as the image receives it, one member for each of R4 to R12. A row names only what
// differs from the defaults: thread mode on the main stack, no NMI, no FP in the handler, no
// replaced return value.
struct Params {
    uint32_t psp = kPsp, control = 0, svcReturn = 0, pendNmi = 0, handlerFp = 0, shcsr = 0,
             nmiReturn = 0, handlerMsp = 0, fpccr = 0;
};

// Loads the image, resets, and only then sets the registers, as the last thing before the run. The
// machine is the caller's, so its memory can still be read afterwards.
RunResult runWith(Machine& m, const Params& p) {
    m.load(testimage::load("stacks.elf"));
    m.reset();
    // This pairing is the calling convention with stacks.S. All nine registers are written, zeros
    // included, so a scenario never depends on what the reset leaves in them.
    const std::array<std::pair<Reg, uint32_t>, 9> regs = {{{Reg::R4, p.psp},
                                                           {Reg::R5, p.control},
                                                           {Reg::R6, p.svcReturn},
                                                           {Reg::R7, p.pendNmi},
                                                           {Reg::R8, p.handlerFp},
                                                           {Reg::R9, p.shcsr},
                                                           {Reg::R10, p.nmiReturn},
                                                           {Reg::R11, p.handlerMsp},
                                                           {Reg::R12, p.fpccr}}};
    for (auto [r, v] : regs) m.setReg(r, v);
    return m.run();
}

// The fields of a record a row checks: id, LR, SP, IPSR, CONTROL, PSP, MSP.
struct Step {
    // The same order as the first seven fields of Record. FPCCR and FPCAR are left out, as only
    // the FP tests look at them.
    uint32_t id, lr, sp, ipsr, control, psp, msp;
};

// One row: what goes in, the records expected in order, and where and with which fault status the
// run ends.
struct StackCase {
    const char* name;
    Params params;
    std::vector<Step> steps;
    // A label in the image: "done" when the return worked, otherwise the park loop of the handler
    // that must have taken the fault.
    const char* parksAt;
    // Compared in every row, so the zero defaults also demand that a row ending at "done" left no
    // fault status behind.
    uint32_t cfsr = 0, hfsr = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StackCase; without it a failing row is printed as raw bytes.
void PrintTo(const StackCase& c, std::ostream* os) {
    *os << c.name;
}

class Stacks : public ::testing::TestWithParam<StackCase> {};

// Not a wildcard, in spite of its name: the test compares it like any other value, so LR must
// really read 0xFFFFFFFF in thread mode.
constexpr uint32_t kAny = 0xFFFFFFFF; // thread code's LR from the reset

} // namespace

TEST_P(Stacks, EntryAndReturnUseTheStacksTheyName) {
    const StackCase& c = GetParam();
    Machine m;
    RunResult r = runWith(m, c.params);
    // Not fatal, so that a run that ends in the wrong place still has its steps compared and shows
    // where it went astray.
    EXPECT_EQ(r.pc, sym(c.parksAt)) << r.reason;
    EXPECT_NE(r.stop, Stop::LockedUp) << r.reason;
    std::vector<Record> got = records(m);
    // Fatal, because the loop indexes c.steps by the position in the log. It also catches a
    // handler that ran without being expected, or one that never ran.
    ASSERT_EQ(got.size(), c.steps.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const Step& want = c.steps[i];
        const Record& g = got[i];
        SCOPED_TRACE("step " + std::to_string(i) + " id " + std::to_string(want.id));
        EXPECT_EQ(g.id, want.id);
        EXPECT_EQ(g.lr, want.lr) << "LR";
        EXPECT_EQ(g.sp, want.sp) << "SP";
        EXPECT_EQ(g.ipsr, want.ipsr) << "IPSR";
        EXPECT_EQ(g.control, want.control) << "CONTROL";
        EXPECT_EQ(g.psp, want.psp) << "PSP";
        EXPECT_EQ(g.msp, want.msp) << "MSP";
    }
    EXPECT_EQ(r.cfsr, c.cfsr);
    EXPECT_EQ(r.hfsr, c.hfsr);
}

// Ids: 0xA0 and 0xA1 are thread mode before and after the SVC, 0xB0 its handler, 0xC0 the NMI's,
// and 0xD3, 0xD5 and 0xD6 the fault handlers, the last digit being their IPSR. Each basic frame
// takes 32 bytes from the stack in use: on the main stack SVC leaves 0x20000FE0 and a nested NMI
// 0x20000FC0, while from the process stack MSP stays at 0x20001000 and PSP drops to 0x200007E0.
// Handlers log CONTROL as 0 because they run on MSP. The stacking rows have no 0xB0, as the
// fault's handler runs in place of SVC's.
INSTANTIATE_TEST_SUITE_P(
    Cases, Stacks,
    ::testing::Values(StackCase{"ProcessStack",
                                {.control = kSpsel},
                                {{0xA0, kAny, kPsp, 0, kSpsel, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFFD, kMsp, 11, 0, kPsp - 32, kMsp},
                                 {0xA1, kAny, kPsp, 0, kSpsel, kPsp, kMsp}},
                                "done"},
                      StackCase{"NestedNmiOnTheProcessStack",
                                {.control = kSpsel, .pendNmi = 1},
                                {{0xA0, kAny, kPsp, 0, kSpsel, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFFD, kMsp, 11, 0, kPsp - 32, kMsp},
                                 {0xC0, 0xFFFFFFF1, kMsp - 32, 2, 0, kPsp - 32, kMsp - 32},
                                 {0xA1, kAny, kPsp, 0, kSpsel, kPsp, kMsp}},
                                "done"},
                      StackCase{"NestedNmiOnTheMainStack",
                                {.pendNmi = 1},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xC0, 0xFFFFFFF1, kMsp - 64, 2, 0, kPsp, kMsp - 64},
                                 {0xA1, kAny, kMsp, 0, 0, kPsp, kMsp}},
                                "done"},
                      // the frame popped says thread mode: it goes back on the stack for the fault
                      StackCase{"ToHandlerModeWithNothingElseActive",
                                {.svcReturn = 0xFFFFFFF1},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xD3, 0xFFFFFFF1, kMsp - 32, 3, 0, kPsp, kMsp - 32}},
                                "hardfault_park",
                                CFSR_INVPC,
                                HFSR_FORCED},
                      StackCase{"ToHandlerModeUsageFaultEnabled",
                                {.svcReturn = 0xFFFFFFF1, .shcsr = SHCSR_USGFAULTENA},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xD6, 0xFFFFFFF1, kMsp - 32, 6, 0, kPsp, kMsp - 32}},
                                "usagefault_park",
                                CFSR_INVPC},
                      StackCase{"ReservedBitClear",
                                {.svcReturn = 0xFFFFFFB9, .shcsr = SHCSR_USGFAULTENA},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xD6, 0xFFFFFFB9, kMsp - 32, 6, 0, kPsp, kMsp - 32}},
                                "usagefault_park",
                                CFSR_INVPC},
                      StackCase{"NoSuchModeAndStack",
                                {.svcReturn = 0xFFFFFFF5, .shcsr = SHCSR_USGFAULTENA},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xD6, 0xFFFFFFF5, kMsp - 32, 6, 0, kPsp, kMsp - 32}},
                                "usagefault_park",
                                CFSR_INVPC},
                      // NMI returns to thread mode over the SVC handler: the UsageFault cannot
                      // preempt SVCall at the same priority, and escalates
                      StackCase{"ToThreadModeWithAnotherActive",
                                {.pendNmi = 1, .shcsr = SHCSR_USGFAULTENA, .nmiReturn = 0xFFFFFFF9},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xC0, 0xFFFFFFF1, kMsp - 64, 2, 0, kPsp, kMsp - 64},
                                 {0xD3, 0xFFFFFFF9, kMsp - 64, 3, 0, kPsp, kMsp - 64}},
                                "hardfault_park",
                                CFSR_INVPC,
                                HFSR_FORCED},
                      // the process stack in flash: the frame is reserved, nothing is stacked,
                      // the derived exception's handler runs
                      StackCase{"StackingFaultTakesTheBusFault",
                                {.psp = kFlashSp, .control = kSpsel, .shcsr = SHCSR_BUSFAULTENA},
                                {{0xA0, kAny, kFlashSp, 0, kSpsel, kFlashSp, kMsp},
                                 {0xD5, 0xFFFFFFFD, kMsp, 5, 0, kFlashSp - 32, kMsp}},
                                "busfault_park",
                                CFSR_STKERR},
                      StackCase{"StackingFaultEscalates",
                                {.psp = kFlashSp, .control = kSpsel},
                                {{0xA0, kAny, kFlashSp, 0, kSpsel, kFlashSp, kMsp},
                                 {0xD3, 0xFFFFFFFD, kMsp, 3, 0, kFlashSp - 32, kMsp}},
                                "hardfault_park",
                                CFSR_STKERR,
                                HFSR_FORCED},
                      // the return's frame in flash: nothing is popped, the handler sees the return
                      StackCase{"UnstackingFaultTakesTheBusFault",
                                {.shcsr = SHCSR_BUSFAULTENA, .handlerMsp = kFlashSp},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xD5, 0xFFFFFFF9, kFlashSp, 5, 0, kPsp, kFlashSp}},
                                "busfault_park",
                                CFSR_UNSTKERR},
                      StackCase{"UnstackingFaultEscalates",
                                {.handlerMsp = kFlashSp},
                                {{0xA0, kAny, kMsp, 0, 0, kPsp, kMsp},
                                 {0xB0, 0xFFFFFFF9, kMsp - 32, 11, 0, kPsp, kMsp - 32},
                                 {0xD3, 0xFFFFFFF9, kFlashSp, 3, 0, kPsp, kFlashSp}},
                                "hardfault_park",
                                CFSR_UNSTKERR,
                                HFSR_FORCED}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

namespace {

// FP frames: CONTROL.FPCA set by MSR before the SVC; S0-S15 stored at entry
// (LSPEN clear) or at the handler's first FP instruction (LSPEN set), or never
// (the handler runs none), and restored by the return unless still unstored.
struct FpCase {
    const char* name;
    // CONTROL for the thread, which must also be what it reads after the return.
    uint32_t control;
    bool lazy;
    // Adds one record to the log, taken in the handler after its FP instruction.
    bool handlerFp;
    // off: an FP instruction takes the board's look only while something needs it
    bool fastForward = true;
};

// Needed beside FpCase for the same reason as the one for StackCase.
void PrintTo(const FpCase& c, std::ostream* os) {
    *os << c.name;
}

class FpFrames : public ::testing::TestWithParam<FpCase> {};

} // namespace

TEST_P(FpFrames, ReserveStoreAndRestoreS0ToS15) {
    const FpCase& c = GetParam();
    MachineOptions options;
    options.pollFastForward = c.fastForward;
    Machine m(options);
    // ASPEN is set in every row, so that the entry looks after the FP context; LSPEN alone chooses
    // between storing now and storing later.
    uint32_t fpccr = FPCCR_ASPEN | (c.lazy ? FPCCR_LSPEN : 0);
    RunResult r = runWith(m, {.control = c.control, .handlerFp = c.handlerFp, .fpccr = fpccr});
    // Fatal: everything below reads memory that only a finished run has filled.
    ASSERT_EQ(r.pc, sym("done")) << r.reason;
    bool psp = c.control & kSpsel;
    // The long frame is 26 words: eight basic ones, S0 to S15 from +0x20, FPSCR at +0x60 and a
    // reserved word at +0x64. From the main stack that gives 0x20000F98, from the process stack
    // 0x20000798; both are multiples of 8, so no padding word comes in between.
    uint32_t frame = (psp ? kPsp : kMsp) - 0x68;
    std::array<uint32_t, 16> thread{};
    // The expected values come from the image's own table, so the test holds no second copy of
    // them.
    for (uint32_t i = 0; i < 16; ++i) thread[i] = m.readWord(sym("thread_fp") + 4 * i);

    std::vector<Record> got = records(m);
    // Thread, handler entry, the handler after its FP instruction if it runs one, and thread
    // again. The fixed count makes the indices 1 and 2 below valid.
    ASSERT_EQ(got.size(), c.handlerFp ? 4u : 3u);
    const Record& entry = got[1];
    EXPECT_EQ(entry.lr, psp ? exc::kReturnThreadPspFp : exc::kReturnThreadMspFp);
    // The full 0x68 bytes are reserved at entry even when the storing is put off.
    EXPECT_EQ(psp ? entry.psp : entry.msp, frame);
    EXPECT_EQ(entry.control, 0u) << "no FP context in the handler yet, on MSP";
    // The store is due, the context belongs to thread mode, and HardFault could have been taken at
    // the entry. The comparison below is exact, so the ready bits of the other faults must read 0.
    uint32_t lazyBits = FPCCR_LSPACT | FPCCR_THREAD | FPCCR_HFRDY;
    EXPECT_EQ(entry.fpccr, fpccr | (c.lazy ? lazyBits : 0));
    if (c.lazy) {
        // FPCAR holds the address where the late store will put S0, 0x20000FB8 for a frame on the
        // main stack.
        EXPECT_EQ(entry.fpcar, frame + 0x20);
    }
    if (c.handlerFp) {
        EXPECT_EQ(got[2].fpccr & FPCCR_LSPACT, 0u) << "stored, no longer due";
    }

    // False only for a lazy row whose handler runs no FP instruction. There the reserved slots
    // must still hold the fill, which shows that the frame was never written.
    bool stored = !c.lazy || c.handlerFp;
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(m.readWord(frame + 0x20 + 4 * i), stored ? thread[i] : kFill) << "S" << i;
    // Follows S15, whose slot is at +0x5C, and is stored or skipped together with the registers.
    EXPECT_EQ(m.readWord(frame + 0x60), stored ? kThreadFpscr : kFill) << "FPSCR";

    // The last record in either count, taken in thread mode after the return.
    const Record& back = got.back();
    // bits 2:0: the engine under the board shows a bit 3 of its own once FPCA is written
    EXPECT_EQ(back.control & 7, c.control) << "FPCA back from EXC_RETURN bit 4";
    EXPECT_EQ(back.fpccr & FPCCR_LSPACT, 0u);
    // The return releases the whole long frame, whether or not its FP part was ever stored.
    EXPECT_EQ(psp ? back.psp : back.msp, psp ? kPsp : kMsp);
    // Holds in every row: either the return reloaded the registers from the frame, or they were
    // never stored and still hold the thread's values.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(m.readWord(kFpRecord + 4 * i), thread[i]) << "S" << i;
    // Where the handler ran no FP instruction the engine under the board makes the
    // thread's next one a new FP context, FPSCR 0, of its own: the model's part is
    // in exception_model_test.cpp (LazyFpReturn).
    if (c.handlerFp) {
        EXPECT_EQ(m.readWord(kFpRecord + 64), kThreadFpscr);
    }
}

// After the name come CONTROL, lazy, handlerFp and fastForward. The third row repeats the second
// with the fast-forward off, and both have to meet the same expectations.
INSTANTIATE_TEST_SUITE_P(
    Cases, FpFrames,
    ::testing::Values(FpCase{"StoredAtEntry", kFpca, false, true},
                      FpCase{"StoredLazily", kFpca, true, true},
                      FpCase{"StoredLazilyWithoutFastForward", kFpca, true, true, false},
                      FpCase{"NeverStored", kFpca, true, false},
                      FpCase{"ProcessStackLazily", kFpca | kSpsel, true, true},
                      FpCase{"ProcessStackAtEntry", kFpca | kSpsel, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Flash as it leaves the factory: the chip would boot its ROM's loader.
TEST(ErasedVectorTable, SaysTheBoardDoesNotModelTheBootLoader) {
    // No image is loaded, so the reset finds flash still erased, with all bits set, where the
    // stack pointer and the reset vector should be.
    Machine m;
    m.reset();
    RunResult r = m.run();
    ASSERT_EQ(r.stop, Stop::LockedUp);
    EXPECT_EQ(r.reason, "lock-up: the vector table is erased (SP and reset vector 0xFFFFFFFF): "
                        "the chip would start its ROM boot loader, which the board does not "
                        "model");
    // Zero cycles and clear fault registers tell this stop from a lock-up that running code got
    // into through faults.
    EXPECT_EQ(r.cycles, 0u);
    EXPECT_EQ(r.cfsr, 0u);
    EXPECT_EQ(r.hfsr, 0u);
    // The run must count as failed for whoever reads the exit status, not as a program that ended
    // normally.
    EXPECT_EQ(exitStatus(r), 1);
}
