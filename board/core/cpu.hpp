// The Cortex-M4 core as the machine and its users see it: the engine binding,
// the time keeper and the exception model joined, with the run loop, the
// parked-core detection and the breakpoints. It knows the chip only through its
// Clock and Bus.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/options.hpp"
#include "core/counted_wait.hpp"
#include "core/elf.hpp"
#include "core/engine.hpp"
#include "core/exception_model.hpp"
#include "core/mpu.hpp"
#include "core/reg.hpp"
#include "core/time_keeper.hpp"
#include "periph/scb.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace board {

enum class InjectedException { Nmi, HardFault };

struct RunResult {
    // ResetRequested: the firmware asked for a system reset (AIRCR.SYSRESETREQ);
    // the machine carries it out and runs on. Asleep: WFI, WFE or a sleep on exit
    // with nothing left that could ever wake the core.
    enum class Stop {
        ParkedThread,
        ParkedHandler,
        LockedUp,
        TimeLimit,
        Requested,
        ResetRequested,
        Asleep
    } stop;
    uint32_t pc = 0;
    uint32_t ipsr = 0;
    Picos parkedAt = 0;  // when the core reached its self-loop, or fell asleep for good
    Picos drainedAt = 0; // when the peripherals' queue ran dry after that
    // one per instruction, an exception's entry and return theirs (docs/hardware.md),
    // a sleep its own; a fast-forwarded polling loop counts its rounds
    uint64_t cycles = 0;
    uint32_t cfsr = 0, hfsr = 0, bfar = 0;
    std::string reason;              // cause of the last exception taken, lock-up or time limit
    std::optional<uint32_t> faultPc; // the instruction a precise bus fault in `reason` stopped
    // The time limit came with the system clock stopped: when and why ("the
    // system clock stopped at 13.2 ms: the main oscillator failed ...").
    std::string clockStopped;
};

class Cpu : private EngineClient, private PollProbe, private CycleCount {
  public:
    static constexpr uint32_t kSramFill = Engine::kSramFill;
    static constexpr uint32_t kGarbageSp = 0xDEADBEE0;

    // The SCB reports guest errors to `diagnostics`; the first form keeps a list
    // of its own.
    Cpu(Clock& clock, Bus& bus, MachineOptions options = {});
    Cpu(Clock& clock, Bus& bus, Diagnostics& diagnostics, MachineOptions options = {});
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void load(const ElfImage& image);
    void loadRom(std::span<const uint8_t> bytes);
    void reset(); // SP and PC from flash words 0 and 1 (or the entry, see MachineOptions)
    // A system reset: the core and its system control block start again from the
    // reset vector; time and memory go on.
    void systemReset();
    // Power-on: no cycle run yet, SRAM as before the first run, nothing pending;
    // then the reset. The Clock is reset by its owner.
    void powerOn();
    RunResult run();
    // A system reset was asked for (AIRCR.SYSRESETREQ) and not yet carried out:
    // run() then returns ResetRequested before any instruction, even when the
    // request came from a debugger's store while the core was stopped.
    bool resetPending() const { return resetPending_; }

    void injectAt(Picos when, InjectedException e);
    // The system clock stops now (`why` says when and why): no instruction runs
    // any more, nor anything in the system clock's domain (the windows given to
    // setSystemClocked); the run ends at the time limit, the rest drained.
    void stopSystemClock(const std::string& why);
    // A system reset, as AIRCR.SYSRESETREQ asks for one (a failure detection's).
    void requestSystemReset() {
        resetPending_ = true;
        stopFor(Why::ResetRequested);
    }
    // Registers whose models run from the system clock: their events are the
    // system clock's (Clock::domain()).
    void setSystemClocked(uint32_t base, uint32_t size) { systemClocked_.push_back({base, size}); }
    // The core's faults (skipped instructions, flipped register and SRAM bits) for
    // the runs from the next power-on; the others in the list are not the core's.
    // Each strikes once a run: counted from the power-on, kept over a system reset.
    void setFaults(std::vector<PlantedFault> faults) { faults_ = std::move(faults); }
    const std::vector<PlantedFault>& faults() const { return faults_; }
    // Runs when the PC reaches `address`, before that instruction.
    // Returns the callback's id, for dropExecute.
    using ExecuteId = uint64_t;
    ExecuteId onExecute(uint32_t address, std::function<void()> fn);
    // Removes that callback: an instruction no other hook is at runs as if none had been.
    void dropExecute(uint32_t address, ExecuteId id);
    // From an onExecute callback: end run() before this instruction.
    void requestStop();
    // Who serves a BKPT by its immediate (semihosting's 0xAB) in place of the debug
    // event: the core goes on after the BKPT, or run() ends there (Requested).
    enum class BkptAction { NotServed, Served, ServedStop };
    void onBkpt(std::function<BkptAction(uint8_t immediate)> fn) { bkpt_ = std::move(fn); }
    // A debugger holds the core (DHCSR.C_DEBUGEN): a BKPT nobody serves halts
    // it at the BKPT itself, run() ending there (Requested), instead of the
    // HardFault (DEBUGEVT). The BKPT runs again when the core resumes there.
    void setDebuggerAttached(bool on) { debugger_ = on; }
    // The last run() ended at such a BKPT.
    bool haltedAtBkpt() const { return haltedAtBkpt_; }
    // Runs at most `instructions` instructions, then stops as requestStop() does.
    RunResult runFor(uint64_t instructions);
    // Calls `fn` every `instructions` instructions of a run (0: never), for a
    // debugger watching its connection; `fn` may call requestStop(). It changes
    // nothing else, so the run is the same with it. Setting it restarts the count.
    void onPoll(uint64_t instructions, std::function<void()> fn);
    // Calls every observer before each instruction that runs, with its address,
    // its size (2 or 4) and its cycle: the cycles counted before it, so a
    // fast-forwarded loop's rounds show as a jump to the next. Observers only
    // look (registers, memory through readMemory): the run is the same with them.
    using InstructionObserver = std::function<void(uint32_t pc, unsigned size, uint64_t cycle)>;
    void observeInstructions(InstructionObserver fn);
    bool observed() const { return !observers_.empty(); }
    // Every data access the instructions make, with its value, as the engine
    // makes it (the tests' lockstep against another engine).
    void tapAccesses(std::function<void(const EngineAccess&)> tap) {
        engine_.tapAccesses(std::move(tap));
    }
    // A debugger's data watch: `fn` hears each data access of the firmware before
    // it reaches memory or a model (stores to SRAM, registers through the bus, and
    // with `loads` also loads from flash, ROM and SRAM). Where it returns true the
    // instruction is undone, as if it never started, and run() stops before it, as
    // GDB expects of an ARM watchpoint; it then steps over the instruction itself.
    // Loads are hooked only while asked for: a run without them pays nothing.
    using DataAccess = std::function<bool(uint32_t address, unsigned size, bool write)>;
    void onDataAccess(DataAccess fn, bool loads);
    // Whether each instruction needs the full look before it runs: a step count,
    // a debugger's poll, a breakpoint or onExecute callback, an observer, a data
    // watch (its undo needs what each instruction overwrote), or a
    // client that asked with requireEveryInstruction (a count: each asks once and
    // lets go once). Without one, an instruction only counts its cycle, meets the
    // deadline and the parked-core check, and faults where CPACR or CCR say.
    bool needsEveryInstruction() const {
        return (stepsLeft_ >= 0) | (pollEvery_ != 0) | !onExecute_.empty() | !observers_.empty() |
               skipHooksOnce_ | static_cast<bool>(watch_) | (everyInstructionUsers_ != 0);
    }
    void requireEveryInstruction(bool on) {
        everyInstructionUsers_ += on ? 1 : -1;
        updateFull();
    }

    // A debugger's or loader's access. Flash, SRAM and ROM as stored (stores pass
    // the protection of flash and ROM). A register as the firmware would read it
    // now, through Bus::peek: no side effect, no trace, no time, a gated block
    // too. A store to a register reaches the model as the firmware's would, at
    // the Clock's current time, without a trace entry, and is refused where the
    // block's clock is off. Both throw std::out_of_range where nothing answers.
    std::vector<uint8_t> readMemory(uint32_t address, size_t n) const;
    void writeMemory(uint32_t address, std::span<const uint8_t> bytes);

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    // D0-D15, low word first, then FPSCR.
    std::array<uint32_t, 33> fpState() const { return engine_.fpState(); }
    void setFpState(const std::array<uint32_t, 33>& values) { engine_.setFpState(values); }
    uint32_t readWord(uint32_t address) const; // as readMemory
    uint32_t ipsr() const;
    uint64_t cycles() const { return time_.cycles(); }
    // Calls of the engine so far; a fast-forwarded loop needs none for its rounds.
    uint64_t engineRuns() const { return engine_.runs(); }
    // Loads and stores to flash or ROM so far: each may leave the engine's
    // translations of that code stale, so a warm reset makes none.
    uint64_t codeWrites() const { return engine_.codeWrites(); }
    Scb& scb() { return scb_; }
    // Lowest SRAM address below `initialSp` that no longer holds its pre-reset fill.
    uint32_t stackHighWater(uint32_t initialSp) const;

  private:
    // Fault: the instruction about to run faults before it starts (an FP instruction
    // that CPACR denies).
    // Strike: a core fault is carried out between two instructions, and the run goes on.
    enum class Why {
        None,
        Parked,
        Asleep,
        TimeLimit,
        Requested,
        ResetRequested,
        Pending,
        BusError,
        Fault,
        Strike,
        ClockStopped
    };
    struct MemFault {
        Fault fault;
        uint32_t pc;
        uint32_t address;
        std::string text;
    };
    // The exception model's view of the core: memory the core reaches, and a
    // PC write that is a branch.
    class ExceptionPort final : public CoreAccess {
      public:
        explicit ExceptionPort(Cpu& cpu) : cpu_(cpu) {}
        uint32_t reg(Reg r) const override;
        void setReg(Reg r, uint32_t value) override;
        std::array<uint32_t, 33> fpState() const override { return cpu_.engine_.fpState(); }
        void setFpState(const std::array<uint32_t, 33>& values) override;
        bool readWords(uint32_t address, std::span<uint32_t> words) override;
        bool writeWords(uint32_t address, std::span<const uint32_t> words) override;
        bool mpuAllows(uint32_t address, uint32_t bytes, bool write, bool privileged,
                       bool negativePriority) override;

      private:
        Cpu& cpu_;
    };

    Cpu(Clock& clock, Bus& bus, std::unique_ptr<Diagnostics> own, Diagnostics* given,
        MachineOptions options);

    // EngineClient
    void onInstruction(uint32_t address, unsigned size) override;
    void everyInstruction(uint32_t address, unsigned size);
    uint32_t onMmioRead(uint32_t address, unsigned size) override;
    void onMmioWrite(uint32_t address, uint32_t value, unsigned size) override;
    void onSramWrite(uint32_t address, unsigned size, uint64_t value) override;
    void onLoad(uint32_t address, unsigned size) override;
    void onBadAccess(BadAccess kind, uint32_t address) override;
    uint8_t marks(uint32_t address, unsigned size) override {
        return decodedAt(address, size).checkedWhen;
    }
    // Whether the engine may count an instruction without calling onInstruction.
    void updateLane() { engine_.lane().open = !(full_ || stopRequested_ || scb_.anyPended()); }
    // PollProbe
    std::array<uint32_t, 16> registers() const override { return engine_.registers(); }
    std::optional<uint32_t> peek(uint32_t address, unsigned size) const override;
    CountedRound countedRound(uint32_t pc, unsigned reg) override;
    void addToRegister(unsigned reg, uint32_t value) override;
    uint64_t skipRoom(uint64_t loop) const override;
    Picos nextInterruption() const override;
    void skipped(uint64_t instructions, uint64_t loop) override;
    // CycleCount: SysTick's processor clock
    uint64_t cycleNow() const override { return time_.cycleAt(clock_.now()); }
    Picos timeOfCycle(uint64_t cycle) const override { return time_.timeAt(cycle); }
    void applyPendingAdd();
    // the full way for the users' needs, a counted wait's watched round or its skip
    void updateFull() {
        full_ = needsEveryInstruction() | watchingCounted_ | pendingAdd_.has_value() |
                imprecise_.has_value();
        updateLane();
    }

    // the core's faults
    void armFaults();
    bool skipStrikes(uint32_t address, unsigned size); // true: this execution does nothing
    void applyStrikes();
    void undoSkipped();
    bool flipsDue(); // true: the engine stops for one
    void flipRegister(unsigned coreRegister, unsigned bit);
    void flipSram(uint32_t address, unsigned bit);
    void settleSramFlips(); // the core parked: the flips still to come, without time

    bool selfBranch();
    // WFI (`wfe` false), WFE with no event, or a return to thread mode under
    // SCR.SLEEPONEXIT: see sleep() in cpu.cpp.
    void sleep(bool wfe);
    bool sleepsOnEvent(uint32_t pcAfter) const; // the instruction before was WFE
    // Something to come could still wake a sleeping core (`wfe`: register an
    // event) or interrupt a spinning one: an injection, or an event while an
    // interrupt that would be taken is enabled.
    bool mayBeWoken(bool wfe) const;
    bool mayBeInterrupted() const;
    // The cycles the exception model's work since the last call took (see cpu.cpp).
    void chargeExceptions();
    bool fpAccessAllowed(uint32_t address, unsigned coprocessor); // false: it faults
    std::string coprocessorText(uint32_t pc) const;
    void raise(Fault fault, uint32_t returnPc, uint32_t address, const std::string& text);
    void raise(const MemFault& f) { raise(f.fault, f.pc, f.address, f.text); }
    void fastForwardFaultLoop(Fault fault, uint32_t returnPc, uint32_t address);
    void writeRegisters(uint32_t address, std::span<const uint8_t> bytes);
    void stopFor(Why why);
    void busFault(uint32_t address, BusError error);
    std::string busErrorCause(uint32_t address, BusError error) const;
    // A buffered store the bus refused: the BusFault waits for the next
    // instruction boundary where it may be taken.
    void impreciseStore(uint32_t address, BusError error);
    bool impreciseMayBeTaken() const;
    void takeImprecise();
    void dispatchStop(const EngineStop& stop);
    bool serveBkpt(uint32_t pc);
    void finishParked(RunResult& r);
    void watchHit();
    void undoWatched();

    Clock& clock_;
    Bus& bus_;
    MachineOptions options_;
    std::unique_ptr<Diagnostics> ownDiagnostics_;
    Scb scb_;
    Mpu mpu_{scb_};
    Engine engine_;
    TimeKeeper time_;
    ExceptionPort port_{*this};
    ExceptionModel exceptions_{port_, scb_};
    ExceptionWork charged_; // the exception model's work whose cycles are counted
    uint32_t entry_ = 0;

    static constexpr uint32_t kNoPc = 1; // never an instruction address
    // the instruction running now and the one before, where the engine's short
    // way keeps them too
    uint32_t& pc_ = engine_.lane().current;
    uint32_t& prevPc_ = engine_.lane().previous;
    Why why_ = Why::None;
    bool stopRequested_ = false, skipHooksOnce_ = false, resetPending_ = false;
    std::function<BkptAction(uint8_t)> bkpt_;
    bool stopAfterBkpt_ = false; // a served BKPT ended the run
    bool servedStop_ = false;    // ... and the run is ending on it
    bool debugger_ = false;      // see setDebuggerAttached
    bool bkptHalt_ = false;      // an unserved BKPT halts the run, under the debugger
    bool haltedAtBkpt_ = false;  // ... and the last run ended so
    // the imprecise bus fault pended (its reason), not yet taken
    std::optional<std::string> imprecise_;
    int64_t stepsLeft_ = -1;  // instructions runFor() still allows; -1 when not counting
    bool singleStep_ = false; // runFor(1): an exception entry ends the step
    std::optional<MemFault> fault_;
    Picos parkedAt_ = 0;
    // A self-branch spun towards an injection since this time; cleared where the
    // PC is set, the only way out of such a loop.
    std::optional<Picos> spinningSince_;
    // the SCB's, kept: the FP access check and the UsageFault traps need them per instruction
    uint32_t cpacr_ = 0;
    uint8_t checked_ = kAlways; // the checkedWhen bits that CCR and CPACR ask for now
    // What a UsageFault check needs of an instruction: the divisor's register, or
    // how the address of a load or store is formed, base + (index << shift) + offset
    // (base 15: the word-aligned PC).
    enum class Access : uint8_t {
        None,
        Divide,
        Halfword,
        Word,
        Doubleword,
        Multiple,
        ExclusiveHalfword, // LDREXH, STREXH: unaligned faults whatever CCR says
        ExclusiveWord,     // LDREX, STREX
    };
    struct Operands {
        Access access = Access::None;
        uint8_t base = 0, index = kNoIndex, shift = 0;
        int16_t offset = 0;      // at most 4095 either way
        uint8_t checkedWhen = 0; // the CCR trap bit that asks for the check, or kAlways
    };
    static constexpr uint8_t kAlways = 0x80; // never a CCR trap bit
    static constexpr uint8_t kFp = 0x40; // nor this: an FP instruction (its access check, a change)
    static constexpr uint8_t kNoIndex = 0xFF;
    static constexpr uint8_t kSkip = 0x20; // nor this: an armed skip's address
    // Instructions in flash and ROM, decoded once: reading the engine's memory
    // per instruction would cost more than the instruction. Flash and ROM change
    // only between runs (loads, a debugger). coprocessor 0: none.
    struct Decoded {
        uint32_t address = kNoPc;
        uint8_t coprocessor = 0;
        uint8_t checkedWhen = 0; // the operands' bits, and kFp for coprocessor 10 or 11
        uint8_t itState = 0;     // an IT instruction: the IT state it sets (firstcond, mask)
        Operands operands;
    };
    const Decoded& decodedAt(uint32_t address, unsigned size) {
        const Decoded& d = decoded_[(address >> 1) % decoded_.size()];
        return d.address == address ? d : decodeAt(address, size);
    }
    const Decoded& decodeAt(uint32_t address, unsigned size);
    void checkInstruction(uint32_t address, unsigned size, const Decoded& d);
    void setChecks(uint32_t cpacr, uint32_t ccr);
    static Operands decodeOperands(uint32_t first, uint32_t second, unsigned size);
    void checkUsageTraps(uint32_t address, const Operands& op);
    // few: the engine asks once per instruction it decodes, and the full way for
    // the operands of the instructions it marks
    std::array<Decoded, 512> decoded_{};
    Decoded decodedSram_;     // SRAM changes: decoded afresh each time
    uint64_t decodedFor_ = 0; // the engine's codeWrites() the table holds
    // From a fault until the first change: an SRAM store counts as one only if it
    // changes what SRAM holds, so that a fault loop's rounds compare equal.
    bool watchingRound_ = false;
    std::vector<uint32_t> faultState_; // kept: a fault loop compares one per round
    std::multiset<Picos> injections_;  // the times of those still to come
    std::vector<PlantedFault> faults_;
    // The core's faults of this run. A skip counts the executions of its
    // instruction, those a fast-forward stood for included; `atRead` and
    // `atFault` are the count at the last register read and the last fault, so
    // that a skipped round's share is known.
    struct ArmedSkip {
        uint32_t address;
        uint64_t n, seen = 0, atRead = 0, atFault = 0;
        bool struck = false;
    };
    struct ArmedFlip {
        unsigned coreRegister, bit;
        uint64_t after; // instructions
    };
    std::vector<ArmedSkip> skips_;
    std::vector<ArmedFlip> flips_; // latest first: the next is the last
    bool skipsArmed_ = false;      // a skip not yet struck: its address is looked at
    // The skip struck: the instruction's address, size and IT state. The engine
    // holds a stop inside an IT block until the block's end: what runs until
    // then is undone (registers, SRAM) and reaches no model.
    struct SkipDue {
        uint32_t address;
        unsigned size;
        uint32_t itState;
    };
    std::optional<SkipDue> skipDue_;
    bool skipping_ = false;
    // the last IT instruction that ran, while a skip is armed
    uint32_t lastItAt_ = kNoPc, lastItState_ = 0;
    uint32_t itStateAt(uint32_t address) const;
    std::optional<ArmedFlip> flipDue_; // a flip that needs the engine stopped (PC, EPSR, IPSR)
    struct SramFlip {
        Picos at;
        Clock::EventId id;
        uint32_t address;
        unsigned bit;
    };
    std::vector<SramFlip> sramFlips_; // those still to come
    std::vector<Picos> moscFailures_; // a skip stops short of them, as of an interruption
    std::string clockStopped_;        // the system clock stopped: when and why
    std::vector<std::pair<uint32_t, uint32_t>> systemClocked_;
    ClockDomain domainOf(uint32_t address) const;
    std::unordered_map<uint32_t, std::vector<std::pair<ExecuteId, std::function<void()>>>>
        onExecute_;
    ExecuteId lastExecuteId_ = 0;
    uint64_t pollEvery_ = 0, pollLeft_ = 0;
    std::function<void()> poll_;
    std::vector<InstructionObserver> observers_;
    // The data watch; while it is set, the SRAM an instruction overwrote, so
    // that a watched access can undo it.
    DataAccess watch_;
    struct Overwritten {
        uint32_t address;
        unsigned size;
        std::array<uint8_t, 8> bytes;
    };
    std::vector<Overwritten> overwritten_;
    uint32_t prevPcBefore_ = kNoPc; // prevPc_ before the instruction running now
    bool undoing_ = false;          // the instruction running now is undone at the stop
    int everyInstructionUsers_ = 0;
    // A counted wait's round being watched: the instructions from one read by
    // `countedPc_` to the next, each once as it ran. Longer rounds are not watched.
    static constexpr size_t kLongestRound = 64;
    struct Ran {
        uint32_t address;
        unsigned size;
    };
    bool watchingCounted_ = false, roundTooLong_ = false;
    uint32_t countedPc_ = kNoPc;
    std::vector<Ran> round_;
    std::vector<counted::Effects> roundEffects_;
    // the skipped rounds' move of a counter, for the next instruction to make
    std::optional<std::pair<unsigned, uint32_t>> pendingAdd_;
    // needsEveryInstruction() or a counted wait's need, as of its last change:
    // asked before each instruction; a step count is set before a run and ends
    // inside the full way
    bool full_ = false;
};

} // namespace board
