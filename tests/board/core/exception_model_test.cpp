// The exception model alone, on a fake core: registers in an array, memory in a
// map of words (the vector table in flash, the stack in SRAM).
#include "core/exception_model.hpp"

#include "base/memory_map.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

using namespace board;
using namespace board::scb;

namespace {

// Bit 24 is the Thumb state bit of xPSR. Bit 9 is set only in a stacked xPSR, where it records
// that a padding word lies above the frame.
constexpr uint32_t kThumb = 1u << 24, kStackPad = 1u << 9;
// Reads from flash are accepted only below this address, so a stack pointer such as 0x7E0 falls
// outside both readable ranges.
constexpr uint32_t kVectorTableBytes = 0x400;
constexpr uint32_t kSvcHandler = 0x200, kPendSvHandler = 0x240, kNmiHandler = 0x280,
                   kHardFaultHandler = 0x2C0;

// Stands in for the CPU under the exception model. Tests change registers and memory directly,
// call the model, then look at what it left here. Memory is sparse: a word nobody stored reads as
// zero, and only SRAM accepts the model's writes.
class FakeCore : public CoreAccess {
  public:
    uint32_t reg(Reg r) const override {
        // IPSR has no slot of its own: it is the low nine bits of xPSR, so a write through either
        // name shows in the other.
        if (r == Reg::Ipsr) return at(Reg::Xpsr) & 0x1FF;
        return at(r == Reg::Msp ? Reg::Sp : r); // thread mode on the main stack
    }
    void setReg(Reg r, uint32_t value) override {
        if (r == Reg::Ipsr)
            at(Reg::Xpsr) = (at(Reg::Xpsr) & ~0x1FFu) | (value & 0x1FF);
        else
            at(r == Reg::Msp ? Reg::Sp : r) = value;
    }
    std::array<uint32_t, 33> fpState() const override { return fp; }
    void setFpState(const std::array<uint32_t, 33>& values) override { fp = values; }
    bool readWords(uint32_t address, std::span<uint32_t> words) override {
        uint32_t n = static_cast<uint32_t>(4 * words.size());
        // The whole span is checked before anything is copied, so a refused read leaves the
        // caller's words untouched.
        if (!within(address, n, 0, kVectorTableBytes) && !inSram(address, n)) return false;
        for (size_t i = 0; i < words.size(); ++i) {
            // A lookup with find() adds no entry, so reads by the model never change the map's
            // size, which the stacking fault test counts.
            auto it = memory.find(address + 4 * static_cast<uint32_t>(i));
            words[i] = it == memory.end() ? 0 : it->second;
        }
        return true;
    }
    bool writeWords(uint32_t address, std::span<const uint32_t> words) override {
        // Refusing before the first store means a frame that does not fit leaves no partial words
        // behind.
        if (!inSram(address, 4 * words.size())) return false;
        for (size_t i = 0; i < words.size(); ++i)
            memory[address + 4 * static_cast<uint32_t>(i)] = words[i];
        return true;
    }

    // Gives the raw slot without the aliasing in reg() and setReg(): use Sp and Xpsr here, since
    // the Msp and Ipsr slots are never read through reg().
    uint32_t& at(Reg r) { return regs[static_cast<size_t>(r)]; }
    uint32_t at(Reg r) const { return regs[static_cast<size_t>(r)]; }

    std::array<uint32_t, kRegCount> regs{};
    // Indices 0 to 31 are the S registers and index 32 is FPSCR.
    std::array<uint32_t, 33> fp{};
    // Keyed by byte address. Indexing it with [] from a test inserts a zero word if none is there,
    // so use count() to ask whether something was written.
    std::map<uint32_t, uint32_t> memory;
};

// A core after reset with its vector table in place, and the model on it.
struct Rig {
    // A vector sits at four times its exception number, so SVCall, number 11, is at 0x2C. Bit 0 of
    // each entry marks Thumb code and is not part of the address the handler starts at.
    explicit Rig(uint32_t sp = 0x20001000) {
        core.memory[4 * 2] = kNmiHandler | 1;
        core.memory[4 * 3] = kHardFaultHandler | 1;
        core.memory[4 * 11] = kSvcHandler | 1;
        core.memory[4 * 14] = kPendSvHandler | 1;
        model.takeReset(sp, 0x101);
    }
    // Members are built in this order, and the later ones take references to the earlier ones, so
    // the order must stay.
    Clock clock;
    Diagnostics diagnostics{clock};
    Scb scb{clock, diagnostics};
    FakeCore core;
    ExceptionModel model{core, scb};
};

struct FrameCase {
    uint32_t sp;
    bool stackAlign;
    // Address of the frame's lowest word, which is also the handler's SP.
    uint32_t frame;
    bool padded;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << std::hex << "SP " << c.sp << (c.stackAlign ? " STKALIGN" : "");
}

class EntryAndReturn : public ::testing::TestWithParam<FrameCase> {};

// What thread code had in the registers: flags, GE bits and IT state set.
constexpr uint32_t kR0 = 0x10, kR1 = 0x11, kR2 = 0x12, kR3 = 0x13, kR12 = 0x1C, kLr = 0x0E1;
// The flags are N, C and Q with all four GE bits. The IT bits are split in xPSR, at 26:25 and
// 15:10, and all eight are set, so losing either part on the way to the stack or back would show.
constexpr uint32_t kApsr = 0xA80F0000, kItState = 0x0600FC00, kReturnPc = 0x1234;

} // namespace

// Checks entry and return as one round trip: registers are loaded, an SVC is raised, the frame and
// handler state are compared, the registers are spoilt, and the return must bring the old values
// back.
TEST_P(EntryAndReturn, PushesTheBasicFrameAndPopsItBack) {
    const FrameCase& c = GetParam();
    Rig rig(c.sp);
    // STKALIGN is set after reset, so only the unaligned row has to write CCR.
    if (!c.stackAlign) rig.scb.write(CCR, 0);
    FakeCore& core = rig.core;
    const std::array<std::pair<Reg, uint32_t>, 7> thread = {
        {{Reg::R0, kR0},
         {Reg::R1, kR1},
         {Reg::R2, kR2},
         {Reg::R3, kR3},
         {Reg::R12, kR12},
         {Reg::Lr, kLr},
         {Reg::Xpsr, kApsr | kItState | kThumb}}};
    for (auto [r, v] : thread) core.setReg(r, v);

    rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");

    // Lowest address first. The padding flag exists only in this stacked copy of xPSR.
    const std::array<uint32_t, 8> frame = {
        kR0,  kR1, kR2,       kR3,
        kR12, kLr, kReturnPc, kApsr | kItState | kThumb | (c.padded ? kStackPad : 0)};
    for (size_t i = 0; i < frame.size(); ++i)
        EXPECT_EQ(core.memory[c.frame + 4 * static_cast<uint32_t>(i)], frame[i]) << "word " << i;
    // For the padded row this is the skipped word at 0x20000FF8, otherwise the word at the old SP.
    EXPECT_EQ(core.memory.count(c.frame + 32), 0u) << "nothing above the frame is written";
    EXPECT_EQ(core.reg(Reg::Sp), c.frame);
    EXPECT_EQ(core.reg(Reg::Lr), exc::kReturnThreadMsp);
    EXPECT_EQ(core.reg(Reg::Pc), kSvcHandler);
    // 11 is SVCall's number. The IT bits belong to the interrupted code; left set, they would make
    // the handler's first instructions conditional.
    EXPECT_EQ(core.reg(Reg::Xpsr), kApsr | kThumb | 11) << "IT state cleared, IPSR set";
    EXPECT_EQ(rig.model.active().size(), 1u);
    EXPECT_EQ(rig.scb.read(ICSR) & ICSR_VECTACTIVE, 11u);
    EXPECT_EQ(rig.scb.read(SHCSR) & (1u << 7), 1u << 7) << "SVCALLACT";

    // the handler changes everything but its IPSR
    for (auto [r, v] : thread) core.setReg(r, r == Reg::Xpsr ? 0xF000000B : 0xBAD);
    // The return takes the exception that is ending from IPSR, which is why the spoilt xPSR above
    // still ends in 0x00B.
    rig.model.exceptionReturn(exc::kReturnThreadMsp);

    // The xPSR entry has bit 9 clear, so in the padded row this also shows that the padding flag
    // is used up by the return and not left in the register.
    for (auto [r, v] : thread) EXPECT_EQ(core.reg(r), v) << static_cast<int>(r);
    // With padding the return adds 36 bytes: 0x20000FD8 + 32 + 4 = 0x20000FFC.
    EXPECT_EQ(core.reg(Reg::Sp), c.sp);
    EXPECT_EQ(core.reg(Reg::Pc), kReturnPc);
    EXPECT_TRUE(rig.model.active().empty());
    EXPECT_EQ(rig.scb.read(ICSR) & ICSR_VECTACTIVE, 0u);
    EXPECT_EQ(rig.scb.read(SHCSR) & (1u << 7), 0u);
    EXPECT_FALSE(rig.model.lockedUp());
}

// 0x20000FFC - 32 is 0x20000FDC, which is only 4-aligned. With STKALIGN the frame moves down to
// 0x20000FD8 and is marked as padded; without it the frame stays where it is.
INSTANTIATE_TEST_SUITE_P(Frames, EntryAndReturn,
                         ::testing::Values(FrameCase{0x20001000, true, 0x20000FE0, false},
                                           FrameCase{0x20000FFC, true, 0x20000FD8, true},
                                           FrameCase{0x20000FFC, false, 0x20000FDC, false}),
                         [](const auto& param_info) {
                             // Two rows have the same SP residue, 12, so the suffix is needed to
                             // keep the test names unique.
                             return "Sp" + std::to_string(param_info.param.sp % 16) +
                                    (param_info.param.stackAlign ? "Aligned" : "Unaligned");
                         });

// A stacking fault is a derived exception: the HardFault it escalates to runs on the
// frame that could not be stacked, with nothing stacked again.
TEST(ExceptionModel, AFrameOutsideSramEscalatesWithoutStackingAgain) {
    // The frame would start at 0x800 - 0x20 = 0x7E0, which writeWords() refuses.
    Rig rig(0x00000800); // SP in flash: SVCall's frame cannot be stacked
    rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");
    EXPECT_FALSE(rig.model.lockedUp());
    EXPECT_EQ(rig.model.reason(), "bus fault stacking for SVCall at SP 0x000007e0");
    EXPECT_EQ(rig.scb.cfsr(), CFSR_STKERR);
    EXPECT_EQ(rig.scb.hfsr(), HFSR_FORCED);
    // The four words are the vectors that Rig stored.
    EXPECT_EQ(rig.core.memory.size(), 4u) << "nothing stacked";
    EXPECT_EQ(rig.core.reg(Reg::Pc), kHardFaultHandler);
    EXPECT_EQ(rig.model.ipsr(), exc::HardFault);
    // SP moves down by the 32 bytes of the frame although none of it was written.
    EXPECT_EQ(rig.core.reg(Reg::Sp), 0x000007E0u);
    // HardFault returns straight to thread mode, because SVCall never became active.
    EXPECT_EQ(rig.core.reg(Reg::Lr), exc::kReturnThreadMsp);
    EXPECT_EQ(rig.model.active().size(), 1u) << "SVCall was not taken";
}

struct ReturnCase {
    const char* name;
    bool nmi; // else SVCall
    uint32_t faultmaskAfter;
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultmaskOnReturn : public ::testing::TestWithParam<ReturnCase> {};

// Enters one handler, sets FAULTMASK inside it and returns. Leaving SVCall clears the mask, while
// leaving NMI keeps it.
TEST_P(FaultmaskOnReturn, ClearsExceptFromNmi) {
    const ReturnCase& c = GetParam();
    Rig rig;
    if (c.nmi) {
        // NMI is asynchronous, so it is pended and then taken, whereas an SVC is raised directly
        // by its instruction.
        rig.scb.pendNmi();
        rig.model.takePending();
    } else {
        rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");
    }
    ASSERT_EQ(rig.model.ipsr(), c.nmi ? exc::Nmi : exc::SvCall);
    // Set only once the handler runs, so that the entry itself is made with the mask clear.
    rig.core.setReg(Reg::Faultmask, 1);
    rig.model.exceptionReturn(exc::kReturnThreadMsp);
    EXPECT_EQ(rig.model.ipsr(), 0u);
    EXPECT_EQ(rig.core.reg(Reg::Faultmask), c.faultmaskAfter);
}

INSTANTIATE_TEST_SUITE_P(Handlers, FaultmaskOnReturn,
                         ::testing::Values(ReturnCase{"SvCall", false, 0},
                                           ReturnCase{"Nmi", true, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Priorities are whole register bytes, and a lower number is more urgent.
struct PreemptCase {
    const char* name;
    int activeSvc; // SVCall's priority when its handler runs, or -1 in thread mode
    uint32_t pendSv;
    uint32_t primask, basepri, faultmask;
    // The PRIGROUP field of AIRCR, which splits a priority into group bits, which decide
    // preemption, and subpriority bits, which do not.
    uint32_t priorityGroup;
    bool taken;
};

void PrintTo(const PreemptCase& c, std::ostream* os) {
    *os << c.name;
}

class PendedPreemption : public ::testing::TestWithParam<PreemptCase> {};

// Sets up priorities, an optional active SVCall and the masks, then pends PendSV. The model's
// answer to whether it can preempt must agree with what taking it really does.
TEST_P(PendedPreemption, TakesPendSvOnlyAboveTheExecutionPriority) {
    const PreemptCase& c = GetParam();
    Rig rig;
    // AIRCR ignores a write without the key in its upper half. The shift binds tighter than the
    // OR, so PRIGROUP lands in bits 10:8.
    rig.scb.write(AIRCR, AIRCR_VECTKEY | c.priorityGroup << 8);
    // PendSV's priority is byte 2 of SHPR3, and SVCall's is byte 3 of SHPR2.
    rig.scb.write(SHPR3, c.pendSv << 16);
    if (c.activeSvc >= 0) {
        rig.scb.write(SHPR2, static_cast<uint32_t>(c.activeSvc) << 24);
        // SVCall is entered before the masks are set, so they act on PendSV alone.
        rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");
    }
    rig.core.setReg(Reg::Primask, c.primask);
    rig.core.setReg(Reg::Basepri, c.basepri);
    rig.core.setReg(Reg::Faultmask, c.faultmask);
    uint32_t before = rig.model.ipsr();
    rig.scb.write(ICSR, ICSR_PENDSVSET);

    EXPECT_EQ(rig.model.pendedCanPreempt(), c.taken);
    rig.model.takePending();
    EXPECT_EQ(rig.model.ipsr(), c.taken ? exc::PendSv : before);
    // Taking the exception clears its pending bit; one that is held back must stay pending for
    // later.
    EXPECT_EQ(rig.scb.pendSvPending(), !c.taken);
    // If PendSV is held back, PC stays at the SVCall handler or, in thread mode, at the reset
    // address 0x100.
    EXPECT_EQ(rig.core.reg(Reg::Pc), c.taken ? kPendSvHandler : before ? kSvcHandler : 0x100);
}

// Preemption needs a strictly lower number. PRIMASK raises execution to priority 0, so even a
// PendSV at 0 waits. BASEPRI 0x1F has only unimplemented bits, so it acts as 0, which masks
// nothing. With PRIGROUP 6, 0x60 and 0x40 both have group 0, but 0xC0 has bit 7 set and is
// preempted by 0x40.
INSTANTIATE_TEST_SUITE_P(
    Cases, PendedPreemption,
    ::testing::Values(PreemptCase{"FromThread", -1, 0xE0, 0, 0, 0, 0, true},
                      PreemptCase{"PrimaskHolds", -1, 0xE0, 1, 0, 0, 0, false},
                      PreemptCase{"PrimaskHoldsPriorityZero", -1, 0x00, 1, 0, 0, 0, false},
                      PreemptCase{"FaultmaskHolds", -1, 0x00, 0, 0, 1, 0, false},
                      PreemptCase{"BasepriAtItsLevelHolds", -1, 0x80, 0, 0x80, 0, 0, false},
                      PreemptCase{"BasepriBelowLetsThrough", -1, 0x60, 0, 0x80, 0, 0, true},
                      PreemptCase{"BasepriUnimplementedBitsIgnored", -1, 0x80, 0, 0x1F, 0, 0, true},
                      PreemptCase{"HigherPriorityHandlerHolds", 0x20, 0x40, 0, 0, 0, 0, false},
                      PreemptCase{"LowerPriorityHandlerIsPreempted", 0x60, 0x40, 0, 0, 0, 0, true},
                      // PRIGROUP 6: only bit 7 is group priority
                      PreemptCase{"SameGroupCannotPreempt", 0x60, 0x40, 0, 0, 0, 6, false},
                      PreemptCase{"HigherGroupPreempts", 0xC0, 0x40, 0, 0, 0, 6, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ICSR.RETTOBASE: 1 while exactly one exception is active, so that a return goes
// to thread mode; 0 in thread mode and in a nested handler.
struct ReturnToBaseCase {
    const char* name;
    bool svc, nmi;    // SVCall raised, then NMI taken on top of it
    unsigned returns; // exception returns after that
    uint32_t ipsr;
    bool returnToBase;
    bool fault = false; // an undefined instruction first: HardFault, the UsageFault disabled
};

void PrintTo(const ReturnToBaseCase& c, std::ostream* os) {
    *os << c.name;
}

class ReturnToBase : public ::testing::TestWithParam<ReturnToBaseCase> {};

// Builds the nesting from the outside in, fault or SVCall first and NMI on top, then unwinds it
// and compares RETTOBASE with the number of exceptions left active.
TEST_P(ReturnToBase, ReadsOneWithExactlyOneActive) {
    const ReturnToBaseCase& c = GetParam();
    Rig rig;
    if (c.fault) rig.model.raise(Fault::UndefinedInstruction, kReturnPc, 0, "UDF");
    if (c.svc) rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");
    if (c.nmi) {
        rig.scb.pendNmi();
        rig.model.takePending();
    }
    // LR is read afresh for each return: popping the NMI's frame restores the SVCall handler's LR,
    // which holds the value needed for the next return.
    for (unsigned i = 0; i < c.returns; ++i) rig.model.exceptionReturn(rig.core.reg(Reg::Lr));
    ASSERT_EQ(rig.model.ipsr(), c.ipsr);
    EXPECT_EQ((rig.scb.read(ICSR) & ICSR_RETTOBASE) != 0, c.returnToBase);
    EXPECT_EQ(rig.scb.read(ICSR) & ICSR_VECTACTIVE, c.ipsr);
}

INSTANTIATE_TEST_SUITE_P(
    Nesting, ReturnToBase,
    ::testing::Values(ReturnToBaseCase{"ThreadMode", false, false, 0, 0, false},
                      ReturnToBaseCase{"OneHandler", true, false, 0, exc::SvCall, true},
                      ReturnToBaseCase{"OneNmi", false, true, 0, exc::Nmi, true},
                      ReturnToBaseCase{"Nested", true, true, 0, exc::Nmi, false},
                      ReturnToBaseCase{"BackFromTheNested", true, true, 1, exc::SvCall, true},
                      ReturnToBaseCase{"BackInThreadMode", true, true, 2, 0, false},
                      ReturnToBaseCase{"OneHardFault", false, false, 0, exc::HardFault, true, true},
                      ReturnToBaseCase{"NmiOnHardFault", false, true, 0, exc::Nmi, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

namespace {

// A reset starts from nothing: a HardFault injected before it and the CONTROL
// bits of the run before are gone.
TEST(ExceptionModel, AResetForgetsAPendingHardFaultAndControl) {
    Rig rig;
    rig.model.pendHardFault();
    // Written to the raw slot, as a run that was using the FPU and the process stack would leave
    // it.
    rig.core.at(Reg::Control) = 0x7; // nPRIV, SPSEL, FPCA
    rig.model.takeReset(0x20001000, 0x101);
    // Had the injected HardFault survived the reset, it would be taken here and IPSR would no
    // longer be 0.
    rig.model.takePending();
    EXPECT_EQ(rig.core.reg(Reg::Ipsr), 0u);
    // Bit 0 of the reset vector 0x101 selects Thumb state and is dropped from PC.
    EXPECT_EQ(rig.core.at(Reg::Pc), 0x100u);
    EXPECT_EQ(rig.core.at(Reg::Control), 0u);
}

} // namespace

namespace {

// The exception IPSR names is not active (a flipped IPSR): INVPC, taken on the
// handler's frame with the return in LR; SVCall stays active, so it escalates.
TEST(ExceptionModel, ReturnFromAnExceptionNotActiveIsInvpc) {
    Rig rig;
    // Enables UsageFault, so the HardFault seen below comes from priority and not from a disabled
    // handler: both exceptions have priority 0, and equal priority cannot preempt the active
    // SVCall.
    rig.scb.write(SHCSR, SHCSR_USGFAULTENA);
    rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");
    uint32_t frame = rig.core.reg(Reg::Sp);
    // Changes only the low nine bits of xPSR. The model's own list of active exceptions still
    // holds SVCall, and that mismatch is what the return must notice.
    rig.core.setReg(Reg::Ipsr, exc::BusFault);
    rig.model.exceptionReturn(exc::kReturnThreadMsp);
    EXPECT_EQ(rig.model.ipsr(), exc::HardFault);
    EXPECT_EQ(rig.core.reg(Reg::Lr), exc::kReturnThreadMsp);
    EXPECT_EQ(rig.core.reg(Reg::Sp), frame) << "nothing popped, nothing stacked";
    EXPECT_EQ(rig.scb.cfsr(), CFSR_INVPC);
    EXPECT_EQ(rig.scb.hfsr(), HFSR_FORCED);
    EXPECT_EQ(rig.model.reason(),
              "exception return 0xfffffff9 from BusFault: BusFault is not active");
}

// FPDSCR's AHP, DN, FZ and RMode start the handler's FP context; with the lazy
// store due they wait for it, so that the thread's FPSCR is what it stores, and a
// return before it leaves FPSCR as it was.
struct LazyCase {
    const char* name;
    bool lazy;
    bool fpInstruction; // the handler runs one
};

void PrintTo(const LazyCase& c, std::ostream* os) {
    *os << c.name;
}

class LazyFpReturn : public ::testing::TestWithParam<LazyCase> {};

// Follows one FP context through entry, an optional FP instruction in the handler, and return. In
// each case the thread must get back its own FPSCR and S0.
TEST_P(LazyFpReturn, KeepsTheThreadsFpscr) {
    const LazyCase& c = GetParam();
    // The defaults are bits 26:22, the fields FPDSCR can hold. The thread's value has only the N
    // flag, so the two never overlap and the sum shows where each came from.
    constexpr uint32_t kThreadFpscr = 0x80000000, kDefaults = 0x07C00000;
    Rig rig;
    rig.scb.write(FPDSCR, 0xFFFFFFFF);
    // Writing ASPEN alone clears LSPEN, so the FP registers are stored during entry. Both bits are
    // set after reset, which gives the lazy case.
    if (!c.lazy) rig.scb.write(FPCCR, FPCCR_ASPEN);
    rig.core.fp[32] = kThreadFpscr;
    rig.core.fp[0] = 0x3F800000;
    // FPCA says the thread has live FP state, which makes the entry reserve the extended frame.
    rig.core.at(Reg::Control) = 4; // FPCA
    rig.model.raise(Fault::SupervisorCall, kReturnPc, 0, "SVC");
    uint32_t frame = rig.core.reg(Reg::Sp);
    // 0x68 bytes are 26 words: 8 of the basic frame, 16 for S0 to S15, FPSCR and one reserved
    // word. The result, 0x20000F98, is 8-aligned, so no padding is added.
    ASSERT_EQ(frame, 0x20001000u - 0x68);
    EXPECT_EQ(rig.core.reg(Reg::Lr), exc::kReturnThreadMspFp);
    EXPECT_EQ(rig.core.at(Reg::Control), 0u);
    EXPECT_EQ(rig.scb.lazyFpActive(), c.lazy);
    EXPECT_EQ(rig.core.fp[32], c.lazy ? kThreadFpscr : kThreadFpscr | kDefaults);
    if (c.fpInstruction) {
        // Does what the handler's first FP instruction would trigger. In the StoredAtEntry case
        // nothing is due, so the frame must keep the thread's FPSCR and not receive the handler's.
        rig.model.preserveFpState();
        EXPECT_FALSE(rig.scb.lazyFpActive());
        EXPECT_EQ(rig.core.fp[32], kThreadFpscr | kDefaults);
        // Spoils S0 after the store, so the check at the end proves that it was reloaded from the
        // frame.
        rig.core.fp[0] = 0xBF800000;
    }
    // FPSCR's slot is at 32 + 16 * 4 = 0x60. Space is reserved in the lazy case too, but the slot
    // stays unwritten and reads as 0 until the store happens.
    EXPECT_EQ(rig.core.memory[frame + 0x60], !c.lazy || c.fpInstruction ? kThreadFpscr : 0u);
    rig.model.exceptionReturn(exc::kReturnThreadMspFp);
    EXPECT_EQ(rig.core.reg(Reg::Sp), 0x20001000u);
    EXPECT_EQ(rig.core.at(Reg::Control), 4u);
    EXPECT_FALSE(rig.scb.lazyFpActive());
    // In the NeverStored case the frame's slot is 0, so loading it would lose the N flag; the
    // return has to leave the registers alone instead.
    EXPECT_EQ(rig.core.fp[32], kThreadFpscr);
    EXPECT_EQ(rig.core.fp[0], 0x3F800000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LazyFpReturn,
                         ::testing::Values(LazyCase{"StoredAtEntry", false, true},
                                           LazyCase{"StoredLazily", true, true},
                                           LazyCase{"NeverStored", true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Checks reset values and which bits survive a write, on a register block with no core or model
// attached.
TEST(Scb, FpFeatureAndContextRegisters) {
    Clock clock;
    Diagnostics diagnostics{clock};
    Scb scb{clock, diagnostics};
    EXPECT_EQ(scb.read(MVFR0), 0x10110021u);
    EXPECT_EQ(scb.read(MVFR1), 0x11000011u);
    scb.write(MVFR0, 0);
    EXPECT_EQ(scb.read(MVFR0), 0x10110021u) << "read-only";
    EXPECT_EQ(scb.read(FPCCR), 0xC0000000u);
    // The low three bits are dropped, since the address of the FP area is 8-aligned: 0x20000F9F
    // becomes 0x20000F98.
    scb.write(FPCAR, 0x20000F9F);
    EXPECT_EQ(scb.read(FPCAR), 0x20000F98u);
    scb.write(FPDSCR, 0xFFFFFFFF);
    EXPECT_EQ(scb.read(FPDSCR), 0x07C00000u);
    // Writing all ones shows the bits that are kept; others, such as 2 and 7, read back as 0.
    scb.write(FPCCR, 0xFFFFFFFF);
    EXPECT_EQ(scb.read(FPCCR), 0xC000017Bu);
    // None of these accesses is reported, not even the write to the read-only MVFR0.
    EXPECT_TRUE(diagnostics.empty());
}

} // namespace
