#include "core/exception_model.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>

namespace board {

using namespace scb;

namespace {

constexpr uint32_t kThumb = 1u << 24, kStackPad = 1u << 9, kIpsrMask = 0x1FF;
constexpr uint32_t kKeptOnEntry = 0xF80F0000;   // NZCVQ and GE; IT state is cleared
constexpr uint32_t kImplementedPriority = 0xE0; // three priority bits, as SHPR and BASEPRI hold
constexpr uint32_t kNPriv = 1u << 0, kSpsel = 1u << 1, kFpca = 1u << 2; // CONTROL
// EXC_RETURN: bit 4 a basic frame, bit 3 thread mode, bit 2 the process stack; bits 27:5 ones
constexpr uint32_t kBasicFrame = 1u << 4, kToThread = 1u << 3, kOnPsp = 1u << 2;
constexpr uint32_t kReturnOnes = 0x0FFFFFE0, kReturnBase = 0xFFFFFFE1;
constexpr uint32_t kErased = 0xFFFFFFFF;

constexpr std::array<Reg, 8> kFrameRegs = {Reg::R0,  Reg::R1, Reg::R2, Reg::R3,
                                           Reg::R12, Reg::Lr, Reg::Pc, Reg::Xpsr};
constexpr uint32_t kBasicBytes = 4 * kFrameRegs.size();
constexpr uint32_t kExtendedBytes = 0x68; // + S0-S15, FPSCR and a reserved word
constexpr size_t kFpWords = 17;           // S0-S15 and FPSCR, as the frame holds them

// The board keeps exception frames in SRAM; anywhere else stacking bus-faults.
bool frameInReach(uint32_t address, uint32_t bytes) {
    return inSram(address, bytes);
}

} // namespace

ExceptionModel::ExceptionModel(CoreAccess& core, Scb& scb) : core_(core), scb_(scb) {
    scb_.setVectPending([this] { return vectPending(); });
}

// B1.5.5 TakeReset: thread mode on the main stack, nothing active or pending. On
// the chip an erased vector table starts the ROM's boot loader, which the board
// lacks: it says so rather than fault on the erased words.
void ExceptionModel::takeReset(uint32_t sp, uint32_t pc) {
    scb_.reset();
    active_.clear();
    lockedUp_ = false;
    hardFaultDue_ = false;
    reason_.clear();
    faultPc_.reset();
    for (Reg r : {Reg::Primask, Reg::Basepri, Reg::Faultmask, Reg::Control}) core_.setReg(r, 0);
    core_.setReg(Reg::Ipsr, 0);
    core_.setReg(Reg::Xpsr, kThumb);
    core_.setReg(Reg::Msp, sp & ~3u);
    core_.setReg(Reg::Lr, 0xFFFFFFFF);
    core_.setReg(Reg::Pc, pc & ~1u);
    resetInvalidState_ = !(pc & 1); // raised when the core first runs
    if (sp == kErased && pc == kErased) {
        resetInvalidState_ = false;
        lockUp("the vector table is erased (SP and reset vector 0xFFFFFFFF): the chip would "
               "start its ROM boot loader, which the board does not model");
    }
}

void ExceptionModel::raise(Fault fault, uint32_t returnPc, uint32_t address,
                           const std::string& text, std::optional<int> contextPriority) {
    const FaultInfo& f = faultInfo(fault);
    scb_.recordFault(f.cfsr, f.hfsr);
    if (f.cfsr & CFSR_BFARVALID) scb_.setBfar(address);
    if (f.cfsr & CFSR_MMARVALID) scb_.setMmfar(address);
    Route route = routeFault(f.exception, scb_.faultEnabled(f.exception),
                             groupPriority(priorityOf(f.exception)),
                             contextPriority.value_or(executionPriority()));
    reason_ = text;
    std::optional<uint32_t> at;
    if (fault == Fault::PreciseBusError) at = returnPc;
    if (route.lockUp) {
        lockUp(text);
        faultPc_ = at;
        return;
    }
    faultPc_ = at;
    if (route.forced) scb_.recordFault(0, HFSR_FORCED);
    exceptionEntry(route.exception, returnPc);
}

void ExceptionModel::takePending() {
    if (lockedUp_) return;
    if (resetInvalidState_) {
        resetInvalidState_ = false;
        raise(Fault::InvalidState, core_.reg(Reg::Pc), 0, "reset vector without the Thumb bit");
    }
    if (hardFaultDue_ && !lockedUp_) {
        hardFaultDue_ = false;
        Route route = routeFault(exc::HardFault, true, -1, executionPriority());
        reason_ = "injected HardFault";
        faultPc_.reset();
        if (route.lockUp) return lockUp(reason_);
        if (!exceptionEntry(exc::HardFault, core_.reg(Reg::Pc))) hardFaultDue_ = true;
    }
    if (scb_.nmiPending() && !lockedUp_ && executionPriority() > priorityOf(exc::Nmi)) {
        scb_.clearNmiPending();
        reason_ = "NMI";
        faultPc_.reset();
        if (!exceptionEntry(exc::Nmi, core_.reg(Reg::Pc))) scb_.pend(exc::Nmi);
    }
    if (lockedUp_) return;
    if (std::optional<unsigned> n = pendedToTake()) {
        clearPending(*n);
        reason_ = exceptionName(*n);
        faultPc_.reset();
        if (!exceptionEntry(*n, core_.reg(Reg::Pc))) repend(*n);
    }
}

bool ExceptionModel::pendedCanPreempt() const {
    return !lockedUp_ && pendedToTake().has_value();
}

// The pended exception of highest priority, the lower number first among equals:
// PendSV (14) before SysTick (15) before the interrupts (16 and up) at the same
// priority.
std::optional<unsigned> ExceptionModel::highestPended() const {
    std::optional<unsigned> best;
    for (unsigned n : {exc::PendSv, exc::SysTick})
        if (scb_.pended(n) && (!best || priorityOf(n) < priorityOf(*best))) best = n;
    if (std::optional<unsigned> irq = scb_.nvic().highestPending()) {
        unsigned n = 16 + *irq;
        if (!best || priorityOf(n) < priorityOf(*best)) best = n;
    }
    return best;
}

std::optional<unsigned> ExceptionModel::pendedToTake(int context) const {
    std::optional<unsigned> best = highestPended();
    if (best && groupPriority(priorityOf(*best)) < context) return best;
    return std::nullopt;
}

void ExceptionModel::clearPending(unsigned n) {
    if (n >= 16)
        scb_.nvic().clearPending(n - 16);
    else
        scb_.clearPended(n);
}

// Pending again: an exception whose entry gave way to another.
void ExceptionModel::repend(unsigned n) {
    if (n >= 16)
        scb_.nvic().setPending(n - 16);
    else
        scb_.pend(n);
}

// The one a return chains to: an injected HardFault, NMI or a pended exception
// that preempts the context returned to; NMI first, it has the higher priority.
std::optional<unsigned> ExceptionModel::chainTo() const {
    int context = executionPriority();
    if (scb_.nmiPending() && context > priorityOf(exc::Nmi)) return exc::Nmi;
    if (hardFaultDue_ && context > priorityOf(exc::HardFault)) return exc::HardFault;
    return pendedToTake(context);
}

bool ExceptionModel::readVector(unsigned n, uint32_t& vector) {
    std::array<uint32_t, 1> word{};
    if (!core_.readWords(scb_.vtor() + 4 * n, word)) return false;
    vector = word[0];
    return true;
}

bool ExceptionModel::lateArrival() {
    if (lockedUp_ || active_.empty()) return false;
    unsigned entered = active_.back();
    bool keepsPending =
        entered == exc::Nmi || entered == exc::PendSv || entered == exc::SysTick || entered >= 16;
    if (!keepsPending) return false;
    int own = groupPriority(priorityOf(entered));
    unsigned late = 0;
    if (scb_.nmiPending() && own > priorityOf(exc::Nmi))
        late = exc::Nmi;
    else if (std::optional<unsigned> n = pendedToTake(own))
        late = *n;
    uint32_t vector = 0;
    if (late == 0 || !readVector(late, vector)) return false; // taken later, as it would be
    // the frame stays, and so does LR's EXC_RETURN: only the handler changes
    active_.pop_back();
    scb_.setHandlerActive(entered, false);
    if (entered >= 16) scb_.nvic().setActive(entered - 16, false);
    repend(entered);
    if (late == exc::Nmi)
        scb_.clearNmiPending();
    else
        clearPending(late);
    reason_ = exceptionName(late);
    faultPc_.reset();
    exceptionTaken(late, vector);
    return true;
}

bool ExceptionModel::wakes() const {
    if (lockedUp_) return false;
    int context = executionPriority(false);
    if (hardFaultDue_) return true; // taken, or a lock-up: either ends the sleep
    if (scb_.nmiPending() && context > priorityOf(exc::Nmi)) return true;
    return pendedToTake(context).has_value();
}

bool ExceptionModel::interruptCouldPreempt(bool primask) const {
    int context = executionPriority(primask);
    if (std::optional<int> p = scb_.nvic().highestEnabledPriority();
        p && groupPriority(*p) < context)
        return true;
    return scb_.sysTick().interrupting() && groupPriority(priorityOf(exc::SysTick)) < context;
}

uint32_t ExceptionModel::vectPending() const {
    std::optional<unsigned> n = highestPended();
    if (scb_.nmiPending()) n = exc::Nmi;
    if (!n) return 0;
    int masked = exc::kThreadPriority;
    if (uint32_t basepri = core_.reg(Reg::Basepri) & kImplementedPriority)
        masked = groupPriority(static_cast<int>(basepri));
    if (core_.reg(Reg::Faultmask) & 1) masked = -1;
    return groupPriority(priorityOf(*n)) < masked ? *n : 0;
}

bool ExceptionModel::vectorOf(unsigned n, uint32_t& vector, uint32_t returnPc, int context) {
    uint32_t slot = scb_.vtor() + 4 * n;
    std::array<uint32_t, 1> word{};
    if (!core_.readWords(slot, word)) {
        raise(Fault::VectorTableRead, returnPc, 0,
              "vector of " + exceptionName(n) + " unreadable at " + hexWord(slot), context);
        return false;
    }
    vector = word[0];
    return true;
}

// B1.5.6 exception entry: PushStack, then ExceptionTaken; a bad vector table is
// reported first. A bus fault while stacking is a derived exception: the frame
// stays reserved, nothing is stacked again, and the BusFault (or HardFault, where
// it escalates) is taken in place of `n` where it has the higher priority (the
// lower number among equals); else
// `n`'s handler runs on the frame it could not stack.
bool ExceptionModel::exceptionEntry(unsigned n, uint32_t returnPc) {
    int context = executionPriority();
    int own = groupPriority(priorityOf(n));
    uint32_t vector = 0;
    if (!vectorOf(n, vector, returnPc, std::min(context, own))) return true;
    uint32_t frame = 0;
    ++work_.stacked;
    if (pushStack(returnPc, frame)) {
        exceptionTaken(n, vector);
        return true;
    }
    Fault derivedFault = mpuRefusedFrame_ ? Fault::MpuStacking : Fault::StackingError;
    const FaultInfo& derivedInfo = faultInfo(derivedFault);
    scb_.recordFault(derivedInfo.cfsr);
    reason_ = std::string(mpuRefusedFrame_ ? "MPU refusal" : "bus fault") + " stacking for " +
              exceptionName(n) + " at SP " + hexWord(frame);
    faultPc_.reset();
    Route route = routeFault(derivedInfo.exception, scb_.faultEnabled(derivedInfo.exception),
                             groupPriority(priorityOf(derivedInfo.exception)), context);
    int derived = groupPriority(priorityOf(route.exception));
    if (route.lockUp || route.exception == n || derived > own ||
        (derived == own && route.exception > n)) {
        exceptionTaken(n, vector);
        return true;
    }
    if (route.forced) scb_.recordFault(0, HFSR_FORCED);
    if (vectorOf(route.exception, vector, returnPc, context))
        exceptionTaken(route.exception, vector);
    return false;
}

// B1.5.6 PushStack: on the stack in use, the basic frame, or with CONTROL.FPCA the
// extended one (always 8-byte aligned), whose FP registers are stored now or, with
// FPCCR.LSPEN, only reserved; the basic frame is 8-byte aligned under
// CCR.STKALIGN. SP and LR (EXC_RETURN) are set even where the stores fail.
bool ExceptionModel::pushStack(uint32_t returnPc, uint32_t& frame) {
    uint32_t control = core_.reg(Reg::Control);
    bool fp = control & kFpca;
    bool thread = ipsr() == 0;
    bool onPsp = thread && (control & kSpsel);
    Reg stack = onPsp ? Reg::Psp : Reg::Msp;
    uint32_t sp = core_.reg(stack);
    uint32_t bytes = fp ? kExtendedBytes : kBasicBytes;
    bool align8 = fp || scb_.stackAlign();
    bool pad = align8 && (sp & 4);
    frame = (sp - bytes) & (align8 ? ~7u : ~3u);
    std::array<uint32_t, kFrameRegs.size()> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = core_.reg(kFrameRegs[i]);
    words[6] = returnPc;
    words[7] = (words[7] & ~kStackPad) | (pad ? kStackPad : 0);
    // the frame is stored with the privilege of the context it saves
    bool privileged = !(thread && (control & kNPriv));
    mpuRefusedFrame_ = !core_.mpuAllows(frame, bytes, true, privileged, executionPriority() < 0);
    core_.setReg(stack, frame);
    core_.setReg(Reg::Lr, kReturnBase | (fp ? 0 : kBasicFrame) | (thread ? kToThread : 0) |
                              (onPsp ? kOnPsp : 0));
    if (mpuRefusedFrame_ || !frameInReach(frame, bytes) || !core_.writeWords(frame, words))
        return false;
    if (!fp) return true;
    if (scb_.fpccr() & FPCCR_LSPEN) {
        updateFpccr(frame);
        return true;
    }
    std::array<uint32_t, 33> s = core_.fpState();
    std::array<uint32_t, kFpWords> fpWords{};
    std::copy_n(s.begin(), 16, fpWords.begin());
    fpWords[16] = s[32];
    return core_.writeWords(frame + kBasicBytes, fpWords);
}

// B1.5.6 UpdateFPCCR: the FP space reserved, and what the lazy store will need to
// know of the context it belongs to.
void ExceptionModel::updateFpccr(uint32_t frame) {
    uint32_t control = core_.reg(Reg::Control);
    bool thread = ipsr() == 0;
    int priority = executionPriority();
    uint32_t v = scb_.fpccr() & (FPCCR_ASPEN | FPCCR_LSPEN);
    v |= FPCCR_LSPACT;
    if (thread && (control & kNPriv)) v |= FPCCR_USER;
    if (thread) v |= FPCCR_THREAD;
    if (priority > -1) v |= FPCCR_HFRDY;
    if (scb_.faultEnabled(exc::BusFault) && priority > groupPriority(priorityOf(exc::BusFault)))
        v |= FPCCR_BFRDY;
    if (scb_.faultEnabled(exc::MemManage) && priority > groupPriority(priorityOf(exc::MemManage)))
        v |= FPCCR_MMRDY;
    // MONRDY stays clear: no debug monitor
    scb_.setFpccr(v);
    scb_.setFpcar(frame + kBasicBytes);
}

// A new FP context (FPCCR.ASPEN) starts with FPDSCR's AHP, DN, FZ and RMode.
void ExceptionModel::fpDefaults() {
    if (!(scb_.fpccr() & FPCCR_ASPEN)) return;
    std::array<uint32_t, 33> s = core_.fpState();
    uint32_t fpscr = (s[32] & ~FPDSCR_DEFAULTS) | (scb_.fpdscr() & FPDSCR_DEFAULTS);
    if (fpscr == s[32]) return;
    s[32] = fpscr;
    core_.setFpState(s);
}

void ExceptionModel::preserveFpState() {
    uint32_t fpccr = scb_.fpccr();
    if (!(fpccr & FPCCR_LSPACT)) return;
    std::array<uint32_t, 33> s = core_.fpState();
    std::array<uint32_t, kFpWords> words{};
    std::copy_n(s.begin(), 16, words.begin());
    words[16] = s[32];
    // stored with the privilege of the context the space was reserved for
    bool privileged = !(fpccr & FPCCR_USER);
    if (!core_.mpuAllows(scb_.fpcar(), 4 * kFpWords, true, privileged, !(fpccr & FPCCR_HFRDY)))
        scb_.recordFault(CFSR_MLSPERR);
    else if (!core_.writeWords(scb_.fpcar(), words))
        scb_.recordFault(CFSR_LSPERR);
    scb_.setFpccr(fpccr & ~FPCCR_LSPACT);
    fpDefaults();
}

// B1.5.6 ExceptionTaken: handler mode at the vector on the main stack, the
// exception active, no FP context yet. The stack pointers are put back by name:
// a write of IPSR or CONTROL may have swapped which one is in use.
void ExceptionModel::exceptionTaken(unsigned n, uint32_t vector) {
    uint32_t xpsr = core_.reg(Reg::Xpsr);
    uint32_t control = core_.reg(Reg::Control);
    uint32_t msp = core_.reg(Reg::Msp), psp = core_.reg(Reg::Psp);
    core_.setReg(Reg::Xpsr, (xpsr & kKeptOnEntry) | kThumb | n);
    core_.setReg(Reg::Ipsr, n);
    core_.setReg(Reg::Control, control & ~(kSpsel | kFpca));
    core_.setReg(Reg::Msp, msp);
    core_.setReg(Reg::Psp, psp);
    core_.setReg(Reg::Pc, vector & ~1u);
    // the registers still belong to the context lazily preserved: its first FP instruction
    if (!scb_.lazyFpActive()) fpDefaults();
    active_.push_back(n);
    scb_.setActiveCount(active_.size());
    scb_.setVectActive(n);
    scb_.setHandlerActive(n, true);
    if (n >= 16) scb_.nvic().setActive(n - 16, true);
    // entry completes; the handler's first instruction then faults
    if (!(vector & 1))
        raise(Fault::InvalidState, vector & ~1u, 0,
              "vector of " + exceptionName(n) + " without the Thumb bit (" + hexWord(vector) + ")");
}

// A fault of exception entry or return taken on the frame already on the stack,
// with nothing stacked again: its handler's LR is `excReturn` where given.
void ExceptionModel::takeOnFrame(Fault fault, const std::string& text,
                                 std::optional<uint32_t> excReturn) {
    const FaultInfo& f = faultInfo(fault);
    scb_.recordFault(f.cfsr, f.hfsr);
    int context = executionPriority();
    Route route = routeFault(f.exception, scb_.faultEnabled(f.exception),
                             groupPriority(priorityOf(f.exception)), context);
    reason_ = text;
    faultPc_.reset();
    if (route.lockUp) return lockUp(text);
    if (route.forced) scb_.recordFault(0, HFSR_FORCED);
    uint32_t vector = 0;
    if (!vectorOf(route.exception, vector, core_.reg(Reg::Pc), context)) return;
    if (excReturn) core_.setReg(Reg::Lr, *excReturn);
    ++work_.chained;
    exceptionTaken(route.exception, vector);
}

// B1.5.8 ExceptionReturn: the EXC_RETURN value and the nesting checked (each
// failure an INVPC UsageFault taken on the handler's own frame), then DeActivate
// and PopStack; a frame that cannot be read is UNSTKERR, taken the same way.
void ExceptionModel::exceptionReturn(uint32_t excReturn) {
    unsigned leaving = ipsr();
    if (leaving == 0)
        return raise(Fault::InstructionAccess, excReturn & ~1u, excReturn & ~1u,
                     "branch to " + hexWord(excReturn) + " in thread mode");
    std::string what = "exception return " + hexWord(excReturn) + " from " + exceptionName(leaving);
    auto invalid = [&](const std::string& why) {
        deActivate(leaving);
        takeOnFrame(Fault::InvalidExcReturn, what + ": " + why, excReturn);
    };
    if ((excReturn & kReturnOnes) != kReturnOnes) return invalid("reserved bits clear");
    if (!isActive(leaving)) return invalid(exceptionName(leaving) + " is not active");
    bool toThread = excReturn & kToThread, onPsp = excReturn & kOnPsp;
    uint32_t mode = excReturn & 0xF;
    if (mode != 0x1 && mode != 0x9 && mode != 0xD) return invalid("no such mode and stack");
    if (toThread && active_.size() != 1 && !(scb_.ccr() & CCR_NONBASETHRDENA))
        return invalid("to thread mode with another exception active");
    deActivate(leaving);
    // tail-chaining: what preempts the context returned to is taken on the frame
    // that stays, LR unchanged, nothing popped
    if (std::optional<unsigned> next = chainTo()) {
        uint32_t vector = 0;
        if (readVector(*next, vector)) {
            if (*next == exc::Nmi)
                scb_.clearNmiPending();
            else if (*next == exc::HardFault)
                hardFaultDue_ = false;
            else
                clearPending(*next);
            reason_ = *next == exc::HardFault ? "injected HardFault" : exceptionName(*next);
            faultPc_.reset();
            core_.setReg(Reg::Lr, excReturn);
            ++work_.chained;
            exceptionTaken(*next, vector);
            return;
        }
    }
    uint32_t frame = core_.reg(onPsp ? Reg::Psp : Reg::Msp);
    ++work_.unstacked;
    if (!popStack(excReturn))
        return takeOnFrame(mpuRefusedFrame_ ? Fault::MpuUnstacking : Fault::UnstackingError,
                           std::string(mpuRefusedFrame_ ? "MPU refusal" : "bus fault") +
                               " unstacking at " + (onPsp ? "PSP " : "MSP ") + hexWord(frame),
                           excReturn);
    unsigned back = ipsr();
    if (toThread != (back == 0)) {
        // the frame goes back on the stack, as it was, for the UsageFault's handler
        uint32_t again = 0;
        pushStack(core_.reg(Reg::Pc), again);
        takeOnFrame(Fault::InvalidExcReturn,
                    what + ": the frame's IPSR " + std::to_string(back) + " is not " +
                        (toThread ? "thread mode" : "a handler's"),
                    excReturn);
        return;
    }
    scb_.setVectActive(back);
}

// B1.5.8 PopStack: the frame back, all or nothing: the basic one and, where
// EXC_RETURN says it is extended, S0-S15 and FPSCR (unless they were never
// stored: FPCCR.LSPACT still set); the pad that xPSR bit 9 recorded dropped.
bool ExceptionModel::popStack(uint32_t excReturn) {
    bool fp = !(excReturn & kBasicFrame), onPsp = excReturn & kOnPsp;
    uint32_t msp = core_.reg(Reg::Msp), psp = core_.reg(Reg::Psp);
    uint32_t& sp = onPsp ? psp : msp;
    uint32_t bytes = fp ? kExtendedBytes : kBasicBytes;
    std::array<uint32_t, kExtendedBytes / 4> words{};
    // read with the privilege of the context it goes back to
    bool privileged = !((excReturn & kToThread) && (core_.reg(Reg::Control) & kNPriv));
    mpuRefusedFrame_ = !core_.mpuAllows(sp, bytes, false, privileged, executionPriority() < 0);
    if (mpuRefusedFrame_ || !frameInReach(sp, bytes) ||
        !core_.readWords(sp, std::span(words).first(bytes / 4)))
        return false;
    for (size_t i = 0; i < 6; ++i) core_.setReg(kFrameRegs[i], words[i]);
    uint32_t xpsr = words[7];
    bool align8 = fp || scb_.stackAlign();
    sp += bytes + ((align8 && (xpsr & kStackPad)) ? 4 : 0);
    if (fp && scb_.lazyFpActive()) {
        scb_.setFpccr(scb_.fpccr() & ~FPCCR_LSPACT);
    } else if (fp) {
        std::array<uint32_t, 33> s = core_.fpState();
        std::copy_n(words.begin() + 8, 16, s.begin());
        s[32] = words[24];
        core_.setFpState(s);
    }
    uint32_t control = core_.reg(Reg::Control) & ~(kSpsel | kFpca);
    core_.setReg(Reg::Control, control | (onPsp ? kSpsel : 0) | (fp ? kFpca : 0));
    core_.setReg(Reg::Xpsr, xpsr & ~kStackPad);
    core_.setReg(Reg::Ipsr, xpsr & kIpsrMask);
    core_.setReg(Reg::Msp, msp);
    core_.setReg(Reg::Psp, psp);
    core_.setReg(Reg::Pc, words[6] & ~1u);
    return true;
}

// B1.5.8 DeActivate: no longer active; FAULTMASK clears except on return from NMI.
void ExceptionModel::deActivate(unsigned n) {
    auto it = std::find(active_.rbegin(), active_.rend(), n);
    if (it != active_.rend()) active_.erase(std::next(it).base());
    scb_.setActiveCount(active_.size());
    scb_.setHandlerActive(n, false);
    if (n >= 16) scb_.nvic().setActive(n - 16, false); // a level still asserted pends again
    if (n != exc::Nmi) core_.setReg(Reg::Faultmask, 0);
}

bool ExceptionModel::isActive(unsigned n) const {
    return std::find(active_.begin(), active_.end(), n) != active_.end();
}

void ExceptionModel::lockUp(const std::string& text) {
    lockedUp_ = true;
    unsigned n = ipsr();
    reason_ = "lock-up: " + text + (n ? " in " + exceptionName(n) : "");
    faultPc_.reset();
}

int ExceptionModel::priorityOf(unsigned exception) const {
    switch (exception) {
    case exc::Reset:
        return -3;
    case exc::Nmi:
        return -2;
    case exc::HardFault:
        return -1;
    default:
        return exception < 16 ? scb_.priority(exception) : scb_.nvic().priority(exception - 16);
    }
}

// The group priority: the bits above AIRCR.PRIGROUP's subpriority field, the only ones
// that decide preemption.
int ExceptionModel::groupPriority(int priority) const {
    if (priority < 0) return priority;
    uint32_t subpriority = (2u << scb_.priorityGroup()) - 1;
    return static_cast<int>(static_cast<uint32_t>(priority) & ~subpriority & 0xFF);
}

// B1.5.4 ExecutionPriority: the highest active group priority, boosted by the mask registers.
int ExceptionModel::executionPriority(bool primask) const {
    int highest = exc::kThreadPriority;
    for (unsigned n : active_) highest = std::min(highest, groupPriority(priorityOf(n)));
    int boosted = exc::kThreadPriority;
    if (uint32_t basepri = core_.reg(Reg::Basepri) & kImplementedPriority)
        boosted = groupPriority(static_cast<int>(basepri));
    if (primask && (core_.reg(Reg::Primask) & 1)) boosted = 0;
    if (core_.reg(Reg::Faultmask) & 1) boosted = -1;
    return std::min(highest, boosted);
}

} // namespace board
