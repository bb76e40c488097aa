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

constexpr std::array<Reg, 8> kFrameRegs = {Reg::R0,  Reg::R1, Reg::R2, Reg::R3,
                                           Reg::R12, Reg::Lr, Reg::Pc, Reg::Xpsr};
constexpr uint32_t kFrameBytes = 4 * kFrameRegs.size();

// The board keeps exception frames in SRAM; anywhere else stacking bus-faults.
bool frameInReach(uint32_t address) {
    return inSram(address, kFrameBytes);
}

} // namespace

// B1.5.5 TakeReset: thread mode on the main stack, nothing active or pending.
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
        exceptionEntry(exc::HardFault, core_.reg(Reg::Pc));
    }
    if (scb_.nmiPending() && !lockedUp_ && executionPriority() > priorityOf(exc::Nmi)) {
        scb_.clearNmiPending();
        reason_ = "NMI";
        faultPc_.reset();
        exceptionEntry(exc::Nmi, core_.reg(Reg::Pc));
    }
    if (lockedUp_) return;
    if (std::optional<unsigned> n = pendedToTake()) {
        scb_.clearPended(*n);
        reason_ = exceptionName(*n);
        faultPc_.reset();
        exceptionEntry(*n, core_.reg(Reg::Pc));
    }
}

bool ExceptionModel::pendedCanPreempt() const {
    return !lockedUp_ && pendedToTake().has_value();
}

// The pended system exception of highest priority, the lower number first among
// equals, if it preempts what runs now.
std::optional<unsigned> ExceptionModel::pendedToTake() const {
    std::optional<unsigned> best;
    for (unsigned n : {exc::PendSv, exc::SysTick})
        if (scb_.pended(n) && (!best || priorityOf(n) < priorityOf(*best))) best = n;
    if (best && groupPriority(priorityOf(*best)) < executionPriority()) return best;
    return std::nullopt;
}

// B1.5.6 exception entry: PushStack, then ExceptionTaken; a bad vector table is reported first.
void ExceptionModel::exceptionEntry(unsigned n, uint32_t returnPc) {
    int context = std::min(executionPriority(), groupPriority(priorityOf(n)));
    uint32_t slot = scb_.vtor() + 4 * n;
    std::array<uint32_t, 1> vector{};
    if (!core_.readWords(slot, vector))
        return raise(Fault::VectorTableRead, returnPc, 0,
                     "vector of " + exceptionName(n) + " unreadable at " + hexWord(slot), context);
    if (!pushStack(returnPc))
        return raise(Fault::StackingError, returnPc, 0,
                     "bus fault stacking for " + exceptionName(n) + " at SP " +
                         hexWord(core_.reg(Reg::Sp)),
                     context);
    exceptionTaken(n, vector[0]);
}

// B1.5.6 PushStack: the basic frame, 8-byte aligned under CCR.STKALIGN, and EXC_RETURN in LR.
bool ExceptionModel::pushStack(uint32_t returnPc) {
    uint32_t sp = core_.reg(Reg::Sp);
    bool pad = scb_.stackAlign() && (sp & 4);
    uint32_t frame = (sp - kFrameBytes) & (pad ? ~7u : ~3u);
    if (!frameInReach(frame)) return false;
    std::array<uint32_t, kFrameRegs.size()> words{};
    for (size_t i = 0; i < words.size(); ++i) words[i] = core_.reg(kFrameRegs[i]);
    words[6] = returnPc;
    words[7] = (words[7] & ~kStackPad) | (pad ? kStackPad : 0);
    if (!core_.writeWords(frame, words)) return false;
    core_.setReg(Reg::Sp, frame);
    core_.setReg(Reg::Lr, ipsr() ? exc::kReturnHandlerMsp : exc::kReturnThreadMsp);
    return true;
}

// B1.5.6 ExceptionTaken: handler mode at the vector, the exception active.
void ExceptionModel::exceptionTaken(unsigned n, uint32_t vector) {
    uint32_t xpsr = core_.reg(Reg::Xpsr);
    core_.setReg(Reg::Xpsr, (xpsr & kKeptOnEntry) | kThumb | n);
    core_.setReg(Reg::Ipsr, n);
    core_.setReg(Reg::Pc, vector & ~1u);
    active_.push_back(n);
    scb_.setActiveCount(active_.size());
    scb_.setVectActive(n);
    scb_.setHandlerActive(n, true);
    // entry completes; the handler's first instruction then faults
    if (!(vector & 1))
        raise(Fault::InvalidState, vector & ~1u, 0,
              "vector of " + exceptionName(n) + " without the Thumb bit (" + hexWord(vector) + ")");
}

// B1.5.8 ExceptionReturn: the EXC_RETURN value checked, then PopStack and DeActivate.
void ExceptionModel::exceptionReturn(uint32_t excReturn) {
    unsigned leaving = ipsr();
    if (leaving == 0)
        return raise(Fault::InstructionAccess, excReturn & ~1u, excReturn & ~1u,
                     "branch to " + hexWord(excReturn) + " in thread mode");
    if (excReturn != exc::kReturnHandlerMsp && excReturn != exc::kReturnThreadMsp)
        return raise(Fault::InvalidExcReturn, excReturn & ~1u, 0,
                     "exception return " + hexWord(excReturn) +
                         " not supported (process stack or FP frame)");
    uint32_t xpsr = 0;
    if (!popStack(xpsr))
        return raise(Fault::UnstackingError, excReturn & ~1u, 0,
                     "bus fault unstacking at SP " + hexWord(core_.reg(Reg::Sp)));
    deActivate(leaving);
    scb_.setVectActive(xpsr & kIpsrMask);
}

// B1.5.8 PopStack: the basic frame back, and the pad that xPSR bit 9 recorded dropped.
bool ExceptionModel::popStack(uint32_t& xpsr) {
    uint32_t sp = core_.reg(Reg::Sp);
    std::array<uint32_t, kFrameRegs.size()> words{};
    if (!frameInReach(sp) || !core_.readWords(sp, words)) return false;
    for (size_t i = 0; i < 6; ++i) core_.setReg(kFrameRegs[i], words[i]);
    xpsr = words[7];
    core_.setReg(Reg::Sp, sp + kFrameBytes + ((xpsr & kStackPad) ? 4 : 0));
    core_.setReg(Reg::Xpsr, xpsr & ~kStackPad);
    core_.setReg(Reg::Ipsr, xpsr & kIpsrMask);
    core_.setReg(Reg::Pc, words[6] & ~1u);
    return true;
}

// B1.5.8 DeActivate: no longer active; FAULTMASK clears except on return from NMI.
void ExceptionModel::deActivate(unsigned n) {
    auto it = std::find(active_.rbegin(), active_.rend(), n);
    if (it != active_.rend()) active_.erase(std::next(it).base());
    scb_.setActiveCount(active_.size());
    scb_.setHandlerActive(n, false);
    if (n != exc::Nmi) core_.setReg(Reg::Faultmask, 0);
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
        return exception < 16 ? scb_.priority(exception) : 0;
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
int ExceptionModel::executionPriority() const {
    int highest = exc::kThreadPriority;
    for (unsigned n : active_) highest = std::min(highest, groupPriority(priorityOf(n)));
    int boosted = exc::kThreadPriority;
    if (uint32_t basepri = core_.reg(Reg::Basepri) & kImplementedPriority)
        boosted = groupPriority(static_cast<int>(basepri));
    if (core_.reg(Reg::Primask) & 1) boosted = 0;
    if (core_.reg(Reg::Faultmask) & 1) boosted = -1;
    return std::min(highest, boosted);
}

} // namespace board
