// The Cortex-M exception model that the engine leaves to the board: reset,
// exception entry and return, escalation to HardFault, lock-up, and the system
// exceptions software pends. It sees the core only through CoreAccess.
#pragma once

#include "core/exceptions.hpp"
#include "core/reg.hpp"
#include "periph/scb.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

// The core as the exception model needs it: registers and words of memory.
// Reg::Sp is the stack pointer in use, which writes of Reg::Ipsr and
// Reg::Control may change; the model names Reg::Msp and Reg::Psp itself.
class CoreAccess {
  public:
    virtual uint32_t reg(Reg r) const = 0;
    // A write of Reg::Pc is a branch: the core fetches from there next.
    virtual void setReg(Reg r, uint32_t value) = 0;
    // D0-D15 as S0-S31, then FPSCR.
    virtual std::array<uint32_t, 33> fpState() const = 0;
    virtual void setFpState(const std::array<uint32_t, 33>& values) = 0;
    // All or nothing: false, with nothing transferred, where a word cannot be reached.
    virtual bool readWords(uint32_t address, std::span<uint32_t> words) = 0;
    virtual bool writeWords(uint32_t address, std::span<const uint32_t> words) = 0;
    // Whether the MPU lets a frame's `bytes` from `address` be written (or read)
    // with this privilege; `negativePriority` as for the core's own accesses.
    virtual bool mpuAllows(uint32_t /*address*/, uint32_t /*bytes*/, bool /*write*/,
                           bool /*privileged*/, bool /*negativePriority*/) {
        return true;
    }

  protected:
    ~CoreAccess() = default;
};

// What the exception model did, counted since the reset: what its time is
// charged by (the board's cycles for each, docs/hardware.md).
struct ExceptionWork {
    uint64_t stacked = 0;   // entries that pushed a frame
    uint64_t chained = 0;   // handlers taken on a frame already there: a tail-chain
    uint64_t unstacked = 0; // returns that popped a frame
};

class ExceptionModel {
  public:
    ExceptionModel(CoreAccess& core, Scb& scb);

    // Thread mode with nothing active, SP and PC from the vector words given.
    void takeReset(uint32_t sp, uint32_t pc);

    // Records the fault's cause, then takes its handler, HardFault, or locks up.
    // `contextPriority` replaces the execution priority for a fault during entry.
    void raise(Fault fault, uint32_t returnPc, uint32_t address, const std::string& text,
               std::optional<int> contextPriority = {});
    // A branch to an EXC_RETURN value.
    void exceptionReturn(uint32_t excReturn);
    void lockUp(const std::string& text);
    // Before an FP instruction that may run (CPACR allows it): the FP registers go
    // to the space an exception entry reserved for them (FPCCR.LSPACT), and the
    // handler's context starts with FPDSCR's defaults.
    void preserveFpState();

    // An injected HardFault, taken at the next takePending().
    void pendHardFault() { hardFaultDue_ = true; }
    // Takes what is pending and may preempt what runs now.
    void takePending();
    // A pended PendSV, SysTick or interrupt could preempt now: the core should stop
    // and take it.
    bool pendedCanPreempt() const;
    // Late arrival: right after an entry's stacking, an exception pended meanwhile
    // that preempts the one entered takes the frame in its place, which is
    // pending again. Only for one that keeps a pending state (NMI, PendSV,
    // SysTick, an interrupt). True when it did.
    bool lateArrival();
    // WFI's wake-up: an exception pending that would preempt, PRIMASK aside.
    bool wakes() const;
    // Whether an interrupt still to come could be taken: an enabled line, or
    // SysTick with TICKINT, of a priority that preempts what runs now (with
    // `primask`, as PRIMASK stands; without, as WFI's wake-up takes it).
    bool interruptCouldPreempt(bool primask) const;
    const ExceptionWork& work() const { return work_; }

    bool lockedUp() const { return lockedUp_; }
    // The cause of the last exception taken or of the lock-up.
    const std::string& reason() const { return reason_; }
    // The instruction whose load or store the reason's precise bus fault refused.
    std::optional<uint32_t> faultingInstruction() const { return faultPc_; }
    uint32_t ipsr() const { return core_.reg(Reg::Ipsr) & 0x1FF; }
    // Active exceptions, innermost last.
    std::span<const unsigned> active() const { return active_; }

    // Priorities as B1.5.4 has them: lower numbers preempt higher ones.
    int priorityOf(unsigned exception) const;
    // Without `primask`, PRIMASK's boost is left out (what WFI wakes for).
    int executionPriority(bool primask = true) const;
    int groupPriority(int priority) const;
    // ICSR.VECTPENDING: the pending enabled exception of the highest priority,
    // unless BASEPRI or FAULTMASK holds it off; 0 for none.
    uint32_t vectPending() const;

  private:
    // false: a derived exception was taken in place of `n`, which is pended again
    // where it can be.
    bool exceptionEntry(unsigned n, uint32_t returnPc);
    bool pushStack(uint32_t returnPc, uint32_t& frame);
    // The last pushStack or popStack failed because the MPU refused the frame.
    bool mpuRefusedFrame_ = false;
    void updateFpccr(uint32_t frame);
    void fpDefaults();
    // Handler mode for `n` on the frame already stacked: a fault on exception
    // entry or return, with `excReturn` in LR when given.
    void takeOnFrame(Fault fault, const std::string& text, std::optional<uint32_t> excReturn);
    bool vectorOf(unsigned n, uint32_t& vector, uint32_t returnPc, int context);
    void exceptionTaken(unsigned n, uint32_t vector);
    bool popStack(uint32_t excReturn);
    void deActivate(unsigned n);
    bool isActive(unsigned n) const;
    // The pended exception (PendSV, SysTick, an interrupt) of the highest priority,
    // if it preempts `context`.
    std::optional<unsigned> pendedToTake(int context) const;
    std::optional<unsigned> pendedToTake() const { return pendedToTake(executionPriority()); }
    std::optional<unsigned> highestPended() const;
    void clearPending(unsigned n);
    void repend(unsigned n);
    // At a return: the exception that the return chains to, if any preempts the
    // context returned to.
    std::optional<unsigned> chainTo() const;
    bool readVector(unsigned n, uint32_t& vector);

    CoreAccess& core_;
    Scb& scb_;
    std::vector<unsigned> active_;
    bool lockedUp_ = false, hardFaultDue_ = false, resetInvalidState_ = false;
    std::string reason_;
    std::optional<uint32_t> faultPc_;
    ExceptionWork work_;
};

} // namespace board
