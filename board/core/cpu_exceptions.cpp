// The Cortex-M exception model that Unicorn leaves to us: what a stop of the
// engine means, exception entry and return, escalation and lock-up.
#include "base/text.hpp"
#include "core/cpu.hpp"

#include "base/memory_map.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>

namespace board {

using namespace scb;

namespace {

// Bit 9 of the stacked xPSR records that entry left a 4-byte gap to align the frame;
// exceptionReturn reads it back to close the gap.
constexpr uint32_t kThumb = 1u << 24, kStackPad = 1u << 9, kIpsrMask = 0x1FF;
constexpr uint32_t kKeptOnEntry = 0xF80F0000; // NZCVQ and GE; IT state is cleared

// Unicorn's internal exception numbers, seen by UC_HOOK_INTR.
constexpr int kIntrSwi = 2, kIntrPrefetchAbort = 3, kIntrDataAbort = 4, kIntrBkpt = 7,
              kIntrExceptionExit = 8;

// The order is the layout of the frame in memory, one word each from the lowest address. pushFrame
// and exceptionReturn address PC as words[6] and xPSR as words[7], so reordering this array breaks
// both.
constexpr std::array<int, 8> kFrameRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                           UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
                                           UC_ARM_REG_PC, UC_ARM_REG_XPSR};

} // namespace

// Alternates between taking pending exceptions, letting the engine run and dispatching its stop.
// It ends on lock-up, or on a parked, time-limit or requested stop that brought no fault or
// interrupt with it; after other stops the loop starts the engine again at the current PC.
RunResult Cpu::run() {
    anchorCycle_ = cycles_;
    anchorTime_ = clock_.now();
    anchorHz_ = clock_.sysclkHz();
    updateDeadline();
    for (;;) {
        if (!lockedUp_) takePending();
        if (lockedUp_) break;
        // Cleared before each start, so that dispatchStop sees just what this stop recorded; an
        // intno_ of -1 means that no interrupt was reported.
        why_ = Why::None;
        stopRequested_ = false;
        fault_.reset();
        intno_ = -1;
        // Bit 0 of the start address selects Thumb state, and the PC register reads back without
        // it. The two zeros set no timeout and no instruction limit.
        uc_err err = uc_emu_start(uc_, reg(UC_ARM_REG_PC) | 1, 0xFFFFFFFF, 0, 0);
        Why why = why_;
        dispatchStop(err);
        if (lockedUp_) break;
        // A fault or interrupt outranks a stop reason that arrived with it: the dispatch has just
        // entered a handler or returned from one, and that code still has to run.
        if (!fault_ && intno_ < 0 &&
            (why == Why::Parked || why == Why::TimeLimit || why == Why::Requested)) {
            why_ = why;
            break;
        }
    }
    RunResult r{};
    r.pc = reg(UC_ARM_REG_PC);
    r.ipsr = ipsr();
    r.reason = reason_;
    if (lockedUp_) {
        r.stop = RunResult::Stop::LockedUp;
        r.parkedAt = timeAt(cycles_); // the core stopped here; nothing runs after it
    } else if (why_ == Why::TimeLimit) {
        r.stop = RunResult::Stop::TimeLimit;
        r.reason = "simulated time limit reached";
    } else if (why_ == Why::Requested) {
        r.stop = RunResult::Stop::Requested;
    } else {
        // A non-zero IPSR means the core parked inside an exception handler rather than in thread
        // mode.
        r.stop = r.ipsr ? RunResult::Stop::ParkedHandler : RunResult::Stop::ParkedThread;
        finishParked(r);
    }
    syncClock(cycles_);
    r.instructions = cycles_;
    r.cfsr = scb_.cfsr();
    r.hfsr = scb_.hfsr();
    r.bfar = scb_.bfar();
    return r;
}

// The core runs no more code; the peripherals finish what they started.
void Cpu::finishParked(RunResult& r) {
    r.parkedAt = parkedAt_;
    if (clock_.now() < parkedAt_) clock_.advanceTo(parkedAt_);
    // Advancing the clock may run events that schedule others, so the next time is read afresh on
    // each turn. Events later than maxTime stay pending.
    while (clock_.pending() && clock_.nextEventTime() <= options_.maxTime)
        clock_.advanceTo(clock_.nextEventTime());
    r.drainedAt = clock_.now();
    // The clock moved while the core ran no cycles, so the unchanged cycle count is tied to the
    // drained time before run() synchronises the clock.
    anchorCycle_ = cycles_;
    anchorTime_ = clock_.now();
}

// Sorts a stop by precedence: a fault recorded by a callback, then the engine's error code, then
// the interrupt number. Except for a plain stop, each path ends in raise, exceptionReturn or
// lockUp.
void Cpu::dispatchStop(int err) {
    uint32_t pc = reg(UC_ARM_REG_PC);
    if (fault_ && why_ == Why::BusError) { // from an mmio callback: undo the instruction
        check(uc_context_restore(uc_, saved_), "restore context");
        return raise(fault_->fault, fault_->pc, fault_->address, fault_->text);
    }
    switch (err) {
    case UC_ERR_OK:
        break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_READ_PROT:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
        // The recorded fault supplies the kind and address to report; the engine's code alone
        // doesn't, so without a record the core locks up.
        if (fault_) return raise(fault_->fault, fault_->pc, fault_->address, fault_->text);
        return lockUp("memory error at " + hexWord(pc));
    case UC_ERR_INSN_INVALID:
        // The engine gives the same error for a bad opcode and for running with the Thumb bit
        // clear, a state Cortex-M cannot execute in; xPSR tells the two apart.
        if (reg(UC_ARM_REG_XPSR) & kThumb)
            return raise(Fault::UndefinedInstruction, pc, 0,
                         "undefined instruction at " + hexWord(pc));
        return raise(Fault::InvalidState, pc, 0,
                     "invalid state: branch to " + hexWord(pc) + " without the Thumb bit");
    default:
        return lockUp(std::string("engine error: ") + uc_strerror(static_cast<uc_err>(err)));
    }
    switch (intno_) {
    case -1:
        return;
    case kIntrExceptionExit:
        // PC reads without bit 0, while EXC_RETURN values are odd: 0xFFFFFFF8 becomes 0xFFFFFFF9
        // again before it is compared.
        return exceptionReturn(pc | 1);
    case kIntrSwi:
        // PC is already past the two-byte SVC here, so the handler returns behind it and the
        // message steps back by 2.
        return raise(Fault::SupervisorCall, pc, 0, "SVC at " + hexWord(pc - 2));
    case kIntrBkpt:
        return raise(Fault::Breakpoint, pc, 0, "BKPT at " + hexWord(pc));
    case kIntrPrefetchAbort: {
        Fault f = executeNever(pc) ? Fault::InstructionAccess : Fault::InstructionBusError;
        return raise(f, pc, pc, std::string(faultInfo(f).what) + " at " + hexWord(pc));
    }
    case kIntrDataAbort:
        return raise(Fault::PreciseBusError, pc, 0, "data abort at " + hexWord(pc));
    default:
        return lockUp("unexpected CPU exception " + std::to_string(intno_) + " at " + hexWord(pc));
    }
}

// Records the cause, then takes the fault's handler, HardFault, or locks up.
void Cpu::raise(Fault fault, uint32_t returnPc, uint32_t address, const std::string& text,
                std::optional<int> contextPriority) {
    // Status bits are recorded before routing, so they show the cause even when the result is a
    // lock-up. An address register is written just when the fault's own bits declare it valid.
    const FaultInfo& f = faultInfo(fault);
    scb_.recordFault(f.cfsr, f.hfsr);
    if (f.cfsr & CFSR_BFARVALID) scb_.setBfar(address);
    if (f.cfsr & CFSR_MMARVALID) scb_.setMmfar(address);
    // A fault met during exception entry passes the priority of that entry, because the new
    // exception is not in active_ yet and executionPriority() would miss it.
    Route route = routeFault(f.exception, scb_.faultEnabled(f.exception), priorityOf(f.exception),
                             contextPriority.value_or(executionPriority()));
    reason_ = text;
    if (route.lockUp) return lockUp(text);
    if (route.forced) scb_.recordFault(0, HFSR_FORCED);
    takeException(route.exception, returnPc);
}

// Each step may enter an exception, so later steps read PC and priority again. With an injected
// HardFault and an NMI both due, HardFault is entered at -1, then the NMI on top of it, since -1 >
// -2; the NMI handler runs first and returns to the HardFault handler.
void Cpu::takePending() {
    uint32_t pc = reg(UC_ARM_REG_PC);
    if (resetInvalidState_) {
        resetInvalidState_ = false;
        raise(Fault::InvalidState, pc, 0, "reset vector without the Thumb bit");
    }
    if (hardFaultDue_ && !lockedUp_) {
        hardFaultDue_ = false;
        Route route = routeFault(exc::HardFault, true, -1, executionPriority());
        reason_ = "injected HardFault";
        if (route.lockUp) return lockUp(reason_);
        takeException(exc::HardFault, reg(UC_ARM_REG_PC));
    }
    // While an NMI handler is active the priority is -2, so a second NMI stays pending until that
    // handler has returned.
    if (scb_.nmiPending() && !lockedUp_ && executionPriority() > priorityOf(exc::Nmi)) {
        scb_.clearNmiPending();
        reason_ = "NMI";
        takeException(exc::Nmi, reg(UC_ARM_REG_PC));
    }
}

// Exception entry: stack the basic frame, EXC_RETURN in LR, IPSR, vector.
void Cpu::takeException(unsigned n, uint32_t returnPc) {
    // Lower numbers are more urgent. Faults raised below are judged as if exception n were already
    // running.
    int context = std::min(executionPriority(), priorityOf(n));
    uint32_t vector = 0;
    // Vectors are 4 bytes each, indexed by exception number: HardFault, number 3, is read from
    // VTOR + 12.
    uint32_t slot = scb_.vtor() + 4 * n;
    if (!inFlash(slot, 4) && !inSram(slot, 4) &&
        !(romSize_ && slot >= kRomBaseAddress && slot + 4 <= kRomBaseAddress + romSize_))
        return raise(Fault::VectorTableRead, returnPc, 0,
                     "vector of " + exceptionName(n) + " unreadable at " + hexWord(slot), context);
    vector = readWord(slot);
    uint32_t newSp = 0;
    if (!pushFrame(returnPc, newSp))
        return raise(Fault::StackingError, returnPc, 0,
                     "bus fault stacking for " + exceptionName(n) + " at SP " +
                         hexWord(reg(UC_ARM_REG_SP)),
                     context);
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    setReg(UC_ARM_REG_SP, newSp);
    // ipsr() still names the interrupted context here, so LR must be chosen before IPSR is set to
    // n.
    setReg(UC_ARM_REG_LR, ipsr() ? exc::kReturnHandlerMsp : exc::kReturnThreadMsp);
    setReg(UC_ARM_REG_XPSR, (xpsr & kKeptOnEntry) | kThumb | n);
    setReg(UC_ARM_REG_IPSR, n);
    setReg(UC_ARM_REG_PC, vector & ~1u);
    // active_ and the two scb_ records describe the same nesting and change together;
    // exceptionReturn undoes all three.
    active_.push_back(n);
    scb_.setVectActive(n);
    scb_.setHandlerActive(n, true);
    prevPc_ = kNoPc;
    // entry completes; the handler's first instruction then faults
    if (!(vector & 1))
        raise(Fault::InvalidState, vector & ~1u, 0,
              "vector of " + exceptionName(n) + " without the Thumb bit (" + hexWord(vector) + ")");
}

// Returns false with nothing written when the frame would leave SRAM. SP itself is left to the
// caller, so a failed push can still be reported with the old value.
bool Cpu::pushFrame(uint32_t returnPc, uint32_t& newSp) {
    uint32_t sp = reg(UC_ARM_REG_SP);
    // With alignment on, SP 0x20000104 gives a frame at 0x200000E0 and sets the pad bit. The
    // return computes 0x200000E0 + 32 + 4 and arrives at the old SP.
    bool pad = scb_.stackAlign() && (sp & 4);
    uint32_t frame = (sp - 32) & (pad ? ~7u : ~3u);
    if (!inSram(frame, 32)) return false;
    std::array<uint32_t, 8> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = reg(kFrameRegs[i]);
    // The return address depends on the exception's cause, so it replaces the PC read from the
    // engine.
    words[6] = returnPc;
    words[7] = (words[7] & ~kStackPad) | (pad ? kStackPad : 0);
    check(uc_mem_write(uc_, frame, words.data(), sizeof words), "stacking");
    newSp = frame;
    return true;
}

// A branch to EXC_RETURN: pop the frame, leave the handler.
void Cpu::exceptionReturn(uint32_t excReturn) {
    // The checks come before any register is changed, so a fault here is raised with the handler
    // still active and its priority still counting.
    uint32_t leaving = ipsr();
    if (leaving == 0)
        return raise(Fault::InstructionAccess, excReturn & ~1u, excReturn & ~1u,
                     "branch to " + hexWord(excReturn) + " in thread mode");
    if (excReturn != exc::kReturnHandlerMsp && excReturn != exc::kReturnThreadMsp)
        return raise(Fault::InvalidExcReturn, excReturn & ~1u, 0,
                     "exception return " + hexWord(excReturn) +
                         " not supported (process stack or FP frame)");
    uint32_t sp = reg(UC_ARM_REG_SP);
    if (!inSram(sp, 32))
        return raise(Fault::UnstackingError, excReturn & ~1u, 0,
                     "bus fault unstacking at SP " + hexWord(sp));
    std::array<uint32_t, 8> words{};
    check(uc_mem_read(uc_, sp, words.data(), sizeof words), "unstacking");
    for (size_t i = 0; i < 6; ++i) setReg(kFrameRegs[i], words[i]);
    uint32_t xpsr = words[7];
    setReg(UC_ARM_REG_SP, sp + 32 + ((xpsr & kStackPad) ? 4 : 0));
    setReg(UC_ARM_REG_XPSR, xpsr & ~kStackPad);
    setReg(UC_ARM_REG_IPSR, xpsr & kIpsrMask);
    setReg(UC_ARM_REG_PC, words[6] & ~1u);
    // Searches from the newest entry and removes one occurrence. std::next(it).base() is the
    // forward iterator to the element that the reverse iterator names.
    auto it = std::find(active_.rbegin(), active_.rend(), leaving);
    if (it != active_.rend()) active_.erase(std::next(it).base());
    scb_.setHandlerActive(leaving, false);
    // The stacked IPSR is the context being resumed: 0 for thread mode, otherwise the interrupted
    // handler.
    scb_.setVectActive(xpsr & kIpsrMask);
    prevPc_ = kNoPc;
}

// Just sets the flag and the reason, so callers must return at once; run() tests the flag and
// leaves its loop.
void Cpu::lockUp(const std::string& text) {
    lockedUp_ = true;
    unsigned n = ipsr();
    reason_ = "lock-up: " + text + (n ? " in " + exceptionName(n) : "");
}

// Reset, NMI and HardFault have fixed negative priorities, ahead of the thread and configurable
// ones. Numbers from 16 up get 0.
int Cpu::priorityOf(unsigned exception) const {
    switch (exception) {
    case exc::Reset:
        return -3;
    case exc::Nmi:
        return -2;
    case exc::HardFault:
        return -1;
    default:
        return exception < 16 ? scb_.priority(exception) : 0;
    }
}

// The most urgent active exception counts, wherever it sits in the nesting; with none active the
// thread priority remains.
int Cpu::executionPriority() const {
    int p = exc::kThreadPriority;
    for (unsigned n : active_) p = std::min(p, priorityOf(n));
    return p;
}

void Cpu::injectAt(Picos when, InjectedException e) {
    ++injectionsScheduled_;
    clock_.scheduleAt(when, [this, e] {
        --injectionsScheduled_;
        if (e == InjectedException::Nmi) return scb_.pendNmi();
        // The flag is acted on in takePending, so the engine has to be stopped; Why::Pending does
        // not end run(), which loops round and takes the exception.
        hardFaultDue_ = true;
        stopFor(Why::Pending);
    });
    updateDeadline();
}

} // namespace board
