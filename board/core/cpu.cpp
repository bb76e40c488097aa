#include "core/cpu.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <stdexcept>

namespace board {

namespace {
constexpr uint32_t kThumb = 1u << 24;
constexpr uint32_t kItBits = 0x0600FC00; // EPSR's IT/ICI field: xPSR bits 26:25 and 15:10

constexpr uint64_t kAddressSpace = 0x100000000ULL;

// The board's exception timing (docs/hardware.md): a frame stacked and the vector
// fetched, a handler chained onto the frame already there, a frame unstacked.
constexpr uint64_t kStackCycles = 12, kChainCycles = 6, kUnstackCycles = 10;

// How many of the n bytes from `address` stay on its side of the register
// windows' edges.
size_t stretch(uint32_t address, size_t n) {
    uint64_t end = uint64_t{address} + n;
    for (uint64_t edge :
         {uint64_t{kPeripheralBase}, uint64_t{kPeripheralBase} + kPeripheralSize,
          uint64_t{kSystemControlBase}, uint64_t{kSystemControlBase} + kSystemControlSize})
        if (edge > address && edge < end) end = edge;
    return static_cast<size_t>(end - address);
}

// What a model schedules while the core reaches it runs on that model's clock.
class DomainScope {
  public:
    DomainScope(Clock& clock, ClockDomain d) : clock_(clock), outer_(clock.domain()) {
        clock_.setDomain(d);
    }
    ~DomainScope() { clock_.setDomain(outer_); }
    DomainScope(const DomainScope&) = delete;
    DomainScope& operator=(const DomainScope&) = delete;

  private:
    Clock& clock_;
    ClockDomain outer_;
};

std::out_of_range noMemory(uint32_t address) {
    return std::out_of_range("corvale-board: no memory at " + hexWord(address));
}

uint32_t littleEndian(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
} // namespace

Cpu::Cpu(Clock& clock, Bus& bus, MachineOptions options)
    : Cpu(clock, bus, std::make_unique<Diagnostics>(clock), nullptr, options) {}

Cpu::Cpu(Clock& clock, Bus& bus, Diagnostics& diagnostics, MachineOptions options)
    : Cpu(clock, bus, nullptr, &diagnostics, options) {}

Cpu::Cpu(Clock& clock, Bus& bus, std::unique_ptr<Diagnostics> own, Diagnostics* given,
         MachineOptions options)
    : clock_(clock), bus_(bus), options_(options), ownDiagnostics_(std::move(own)),
      scb_(clock, given ? *given : *ownDiagnostics_), engine_(*this, options.ramSeed),
      time_(clock, options.maxTime, options.pollFastForward, engine_.lane().cycles,
            engine_.lane().deadline) {
    bus_.attach(kSystemControlBase, kSystemControlSize, scb_);
    scb_.sysTick().setCycles(this);
    time_.setOnAnchor([this] { scb_.sysTick().retime(); });
    scb_.setOnEvent([this] { engine_.signalEvent(); });
    engine_.setMpu(&mpu_); // it asks only while MPU_CTRL.ENABLE is set
    bus_.setPcSource([this] { return pc_; });
    scb_.setOnPend([this] { stopFor(Why::Pending); });
    scb_.setOnResetRequest([this] {
        resetPending_ = true;
        stopFor(Why::ResetRequested);
    });
}

Cpu::~Cpu() = default;

void Cpu::load(const ElfImage& image) {
    for (const auto& s : image.segments) engine_.load(s.paddr, s.bytes);
    entry_ = image.entry;
}

void Cpu::loadRom(std::span<const uint8_t> bytes) {
    engine_.loadRom(bytes);
}

void Cpu::reset() {
    armFaults();
    uint32_t sp = options_.startAtEntry ? kGarbageSp : readWord(0);
    uint32_t pc = options_.startAtEntry ? entry_ | 1 : readWord(4);
    exceptions_.takeReset(sp, pc);
}

void Cpu::systemReset() {
    resetPending_ = false;
    pc_ = prevPc_ = kNoPc;
    spinningSince_.reset();
    why_ = Why::None;
    fault_.reset();
    imprecise_.reset(); // the write buffer goes with the reset
    watchingCounted_ = roundTooLong_ = false;
    updateFull();
    // a system reset always takes the reset vector, whatever the first start did
    exceptions_.takeReset(readWord(0), readWord(4));
}

void Cpu::powerOn() {
    resetPending_ = false;
    clockStopped_.clear();
    engine_.restoreSram();
    time_.reset();
    injections_.clear();
    stopRequested_ = skipHooksOnce_ = false;
    stepsLeft_ = -1;
    parkedAt_ = 0;
    spinningSince_.reset();
    watchingRound_ = false;
    undoing_ = false;
    watchingCounted_ = roundTooLong_ = false;
    pendingAdd_.reset();
    imprecise_.reset();
    updateFull();
    pc_ = prevPc_ = kNoPc;
    why_ = Why::None;
    fault_.reset();
    // what the reset leaves unknown, as the engine began: not as the last run left it
    for (Reg r : {Reg::R0, Reg::R1, Reg::R2, Reg::R3, Reg::R4, Reg::R5, Reg::R6, Reg::R7, Reg::R8,
                  Reg::R9, Reg::R10, Reg::R11, Reg::R12, Reg::Psp})
        engine_.setReg(r, 0);
    engine_.setFpState({});
    reset();
}

// ---- the run ----

RunResult Cpu::run() {
    time_.anchor();
    scb_.sysTick().resume();
    haltedAtBkpt_ = false;
    for (;;) {
        if (resetPending_) { // before any instruction: a debugger's store asks while stopped
            why_ = Why::ResetRequested;
            break;
        }
        if (!clockStopped_.empty()) {
            why_ = Why::ClockStopped;
            break;
        }
        takeImprecise();
        exceptions_.takePending();
        chargeExceptions();
        if (exceptions_.lockedUp()) break;
        why_ = Why::None;
        stopRequested_ = false;
        fault_.reset();
        // a debugger may have written CPACR, or code: the core itself writes neither
        setChecks(scb_.cpacr(), scb_.ccr());
        updateFull(); // a step count may have run out
        if (decodedFor_ != engine_.codeWrites()) {
            decoded_.fill({});
            decodedFor_ = engine_.codeWrites();
        }
        EngineStop stop = engine_.run(engine_.reg(Reg::Pc));
        applyPendingAdd(); // a skip right before the stop: nothing ran since
        if (undoing_) {    // whatever else the instruction did, it did not happen
            undoWatched();
            why_ = Why::Requested;
            break;
        }
        if (skipping_) { // the skipped instruction and what ran after it in its IT block
            undoSkipped();
            continue;
        }
        applyStrikes();
        Why why = why_;
        dispatchStop(stop);
        if (exceptions_.lockedUp()) break;
        if (why_ == Why::Asleep || (stop.trap == EngineStop::Trap::Sleep && why_ == Why::TimeLimit))
            break;
        if (stopAfterBkpt_) {
            stopAfterBkpt_ = false;
            servedStop_ = true;
            why_ = Why::Requested;
            break;
        }
        if (bkptHalt_) {
            bkptHalt_ = false;
            haltedAtBkpt_ = true;
            why_ = Why::Requested;
            break;
        }
        if (!fault_ && stop.trap == EngineStop::Trap::None &&
            (why == Why::Parked || why == Why::TimeLimit || why == Why::Requested ||
             why == Why::ResetRequested || why == Why::ClockStopped)) {
            why_ = why;
            break;
        }
    }
    RunResult r{};
    r.pc = engine_.reg(Reg::Pc);
    r.ipsr = ipsr();
    r.reason = exceptions_.reason();
    r.faultPc = exceptions_.faultingInstruction();
    // the core runs no more code: SysTick's counts to 0 matter to nothing
    if (exceptions_.lockedUp() || why_ == Why::ClockStopped || why_ == Why::Asleep ||
        why_ == Why::Parked)
        scb_.sysTick().halt();
    if (exceptions_.lockedUp()) {
        r.stop = RunResult::Stop::LockedUp;
        r.parkedAt = time_.timeAt(time_.cycles()); // the core stopped here; nothing runs after it
    } else if (why_ == Why::Asleep) {
        r.stop = RunResult::Stop::Asleep;
        finishParked(r);
    } else if (why_ == Why::TimeLimit || why_ == Why::ClockStopped) {
        r.stop = RunResult::Stop::TimeLimit;
        r.reason = "simulated time limit reached";
        r.faultPc.reset();
        r.clockStopped = clockStopped_;
        // what still runs on other clocks finishes, up to the limit
        if (why_ == Why::ClockStopped) time_.drain(clock_.now());
        if (why_ == Why::ClockStopped && clock_.now() < options_.maxTime)
            clock_.advanceTo(options_.maxTime);
    } else if (why_ == Why::Requested) {
        r.stop = RunResult::Stop::Requested;
        if (servedStop_) {
            // the image ended itself (a semihosting exit): what the peripherals hold still
            // goes out, as after a park
            servedStop_ = false;
            r.parkedAt = time_.timeAt(time_.cycles());
            r.drainedAt = time_.drain(r.parkedAt);
        }
    } else if (why_ == Why::ResetRequested) {
        r.stop = RunResult::Stop::ResetRequested;
    } else {
        r.stop = r.ipsr ? RunResult::Stop::ParkedHandler : RunResult::Stop::ParkedThread;
        finishParked(r);
    }
    time_.syncClock(time_.cycles());
    r.cycles = time_.cycles();
    r.cfsr = scb_.cfsr();
    r.hfsr = scb_.hfsr();
    r.bfar = scb_.bfar();
    return r;
}

// The core runs no more code; the peripherals finish what they started.
void Cpu::finishParked(RunResult& r) {
    settleSramFlips();
    r.parkedAt = parkedAt_;
    r.drainedAt = time_.drain(parkedAt_);
}

RunResult Cpu::runFor(uint64_t instructions) {
    stepsLeft_ = static_cast<int64_t>(instructions);
    singleStep_ = instructions == 1;
    RunResult r = run();
    stepsLeft_ = -1;
    singleStep_ = false;
    return r;
}

// What stopped the engine, as the exception model sees it.
void Cpu::dispatchStop(const EngineStop& stop) {
    uint32_t pc = engine_.reg(Reg::Pc);
    if (fault_ && why_ == Why::BusError) { // from an mmio callback: undo the instruction
        engine_.restoreContext();
        return raise(*fault_);
    }
    if (fault_ && why_ == Why::Fault) return raise(*fault_);
    switch (stop.kind) {
    case EngineStop::Kind::Stopped:
        break;
    case EngineStop::Kind::MemoryError:
        if (fault_) return raise(*fault_);
        return exceptions_.lockUp("memory error at " + hexWord(pc));
    case EngineStop::Kind::InvalidInstruction:
        if (engine_.reg(Reg::Xpsr) & kThumb)
            return raise(Fault::UndefinedInstruction, pc, 0,
                         "undefined instruction at " + hexWord(pc));
        return raise(Fault::InvalidState, pc, 0,
                     "invalid state: branch to " + hexWord(pc) + " without the Thumb bit");
    case EngineStop::Kind::Failed:
        return exceptions_.lockUp("engine error: " + stop.error);
    }
    using enum EngineStop::Trap;
    switch (stop.trap) {
    case None:
        return;
    case ExceptionReturn: {
        exceptions_.exceptionReturn(pc | 1);
        chargeExceptions();
        // back in thread mode with nothing to chain to: SLEEPONEXIT sleeps there
        if (!exceptions_.lockedUp() && ipsr() == 0 && scb_.sleepOnExit()) sleep(false);
        return;
    }
    case Svc:
        return raise(Fault::SupervisorCall, pc, 0, "SVC at " + hexWord(pc - 2));
    case Bkpt:
        if (bkpt_ && serveBkpt(pc)) return;
        if (debugger_) {
            // halted before the BKPT completes, as a probe halts the core: it has
            // not run, and the next arrival there is the debugger's resume
            time_.uncount();
            time_.noteChange();
            prevPc_ = kNoPc;
            bkptHalt_ = true;
            return;
        }
        return raise(Fault::Breakpoint, pc, 0, "BKPT at " + hexWord(pc));
    case PrefetchAbort: {
        Fault f = executeNever(pc) ? Fault::InstructionAccess : Fault::InstructionBusError;
        return raise(f, pc, pc, std::string(faultInfo(f).what) + " at " + hexWord(pc));
    }
    case DataAbort:
        return raise(Fault::PreciseBusError, pc, 0, "data abort at " + hexWord(pc));
    case NoCoprocessor: // the engine stops before the instruction
        return raise(Fault::NoCoprocessor, pc, 0, coprocessorText(pc));
    case Sleep:
        return sleep(sleepsOnEvent(pc));
    case Other:
        return exceptions_.lockUp("unexpected CPU exception " + std::to_string(stop.trapNumber) +
                                  " at " + hexWord(pc));
    }
}

// The engine stops at the BKPT itself; a served one is done and the core goes on after it.
bool Cpu::serveBkpt(uint32_t pc) {
    std::vector<uint8_t> insn = readMemory(pc, 2);
    // the call sees the time its instruction started, as a register access does
    time_.syncClock(time_.cycles() - 1);
    time_.noteChange();
    BkptAction action = bkpt_(insn[0]);
    if (action == BkptAction::NotServed) return false;
    setReg(Reg::Pc, pc + 2);
    stopAfterBkpt_ = action == BkptAction::ServedStop;
    return true;
}

void Cpu::raise(Fault fault, uint32_t returnPc, uint32_t address, const std::string& text) {
    if (options_.pollFastForward) fastForwardFaultLoop(fault, returnPc, address);
    exceptions_.raise(fault, returnPc, address, text);
    chargeExceptions();
}

// The time the exception model's work took: each frame stacked (and its vector
// fetched) 12 cycles, each handler chained onto a frame already there 6, each
// frame unstacked 10. What falls due meanwhile runs: an exception pended while an
// entry stacked may take the frame in its place (late arrival). A single step
// that takes an exception before its instruction ends there, at the handler's
// first instruction, as a probe's step does.
void Cpu::chargeExceptions() {
    const ExceptionWork& w = exceptions_.work();
    uint64_t stacked = w.stacked - charged_.stacked, chained = w.chained - charged_.chained;
    uint64_t cycles = kStackCycles * stacked + kChainCycles * chained +
                      kUnstackCycles * (w.unstacked - charged_.unstacked);
    charged_ = w;
    if (cycles == 0) return;
    time_.spend(cycles);
    if (time_.due()) time_.catchUp(); // a limit reached is seen before the next instruction
    if (stacked && exceptions_.lateArrival()) charged_ = exceptions_.work();
    if ((stacked || chained) && singleStep_ && stepsLeft_ > 0) stepsLeft_ = 0;
}

// The round of a fault loop runs from one fault to the next: the state compared
// is the core's registers, the FP registers unless CPACR denies every access to
// them, the fault, and what the exception model keeps in the SCB. Steps a
// debugger counts, and its polls, stay where they fall.
void Cpu::fastForwardFaultLoop(Fault fault, uint32_t returnPc, uint32_t address) {
    std::array<uint32_t, kRegCount> regs = engine_.state();
    std::vector<uint32_t>& state = faultState_;
    state.assign(regs.begin(), regs.end());
    state.insert(state.end(),
                 {static_cast<uint32_t>(fault), returnPc, address, cpacr_, scb_.cfsr(), scb_.hfsr(),
                  scb_.bfar(), scb_.mmfar(), scb_.peek(scb::SHCSR), scb_.peek(scb::ICSR)});
    constexpr uint32_t kPrivileged = 0x00500000; // the low bit of CP10's and CP11's fields
    if (cpacr_ & kPrivileged) {
        std::array<uint32_t, 33> fp = engine_.fpState();
        state.insert(state.end(), fp.begin(), fp.end());
    }
    uint64_t room = std::min(skipRoom(1), pollEvery_ ? pollLeft_ - 1 : UINT64_MAX);
    // a skip's instruction in the round: the rounds run, each execution counted
    for (ArmedSkip& s : skips_) {
        if (!s.struck && s.seen != s.atFault) room = 0;
        s.atFault = s.seen;
    }
    uint64_t n = time_.faultRaised(state, room);
    if (stepsLeft_ >= 0) stepsLeft_ -= static_cast<int64_t>(n);
    if (pollEvery_) pollLeft_ -= n;
    watchingRound_ = true;
}

// A polling loop's skip leaves a debugger's polls where they fall: where its
// rounds' reads happen must not depend on whether a debugger is attached. It
// also stops short of a core fault: before the instruction a register flip
// follows, and before the execution a skip strikes at, which then runs.
uint64_t Cpu::skipRoom(uint64_t loop) const {
    uint64_t room = stepsLeft_ >= 0 ? static_cast<uint64_t>(stepsLeft_) : UINT64_MAX;
    if (!flips_.empty())
        room = std::min(room, flips_.back().after > cycles() ? flips_.back().after - cycles() : 0);
    for (const ArmedSkip& s : skips_) {
        uint64_t perRound = s.seen - s.atRead; // the round since the last read is the one repeated
        if (s.struck || perRound == 0) continue;
        room = std::min(room, (s.n - 1 - s.seen) / perRound * loop);
    }
    return room;
}

void Cpu::skipped(uint64_t instructions, uint64_t loop) {
    if (stepsLeft_ >= 0) stepsLeft_ -= static_cast<int64_t>(instructions);
    for (ArmedSkip& s : skips_)
        if (!s.struck) s.seen += instructions / loop * (s.seen - s.atRead);
}

// The next event that a skip must stop short of: an injected exception, an event
// while an interrupt is enabled, and an SRAM flip, which a round may read before
// its register read.
Picos Cpu::nextInterruption() const {
    Picos next = injections_.empty() ? UINT64_MAX : *injections_.begin();
    // any event may raise an enabled line; whether it is taken then, the masks of
    // that moment say, which a round may change
    if (clock_.pending() && (scb_.nvic().anyEnabled() || scb_.sysTick().interrupting()))
        next = std::min(next, clock_.nextEventTime());
    for (const SramFlip& f : sramFlips_) next = std::min(next, f.at);
    for (Picos at : moscFailures_)
        if (at >= clock_.now()) next = std::min(next, at); // the clock may stop there
    return next;
}

void Cpu::stopSystemClock(const std::string& why) {
    clockStopped_ = why;
    clock_.stopSystemDomain();
    stopFor(Why::ClockStopped);
    engine_.stop();
}

ClockDomain Cpu::domainOf(uint32_t address) const {
    for (auto [base, size] : systemClocked_)
        if (within(address, 1, base, size)) return ClockDomain::System;
    return ClockDomain::Free;
}

// "coprocessor 2 instruction at 0x00000028: no such coprocessor"
std::string Cpu::coprocessorText(uint32_t pc) const {
    std::array<uint8_t, 4> insn{};
    std::string what = "coprocessor instruction";
    if (engine_.read(pc, insn))
        what = "coprocessor " + std::to_string(insn[3] & 0xF) + " instruction";
    return what + " at " + hexWord(pc) + ": no such coprocessor";
}

// ---- the core's faults ----

// From the power-on (and the first boot): each fault's count starts again, its
// SRAM flip is scheduled on the new run's clock.
void Cpu::armFaults() {
    bool hadSkips = !skips_.empty();
    skips_.clear();
    flips_.clear();
    for (const SramFlip& f : sramFlips_) clock_.cancel(f.id);
    sramFlips_.clear();
    moscFailures_.clear();
    skipDue_.reset();
    flipDue_.reset();
    skipping_ = false;
    lastItAt_ = kNoPc;
    for (const PlantedFault& f : faults_) {
        switch (f.kind) {
        case FaultKind::SkipInstruction:
            skips_.push_back({f.address & ~1u, f.count});
            break;
        case FaultKind::FlipRegister:
            flips_.push_back({f.coreRegister, f.bit, f.count});
            break;
        case FaultKind::MoscFail:
            if (f.at) moscFailures_.push_back(*f.at);
            break;
        case FaultKind::FlipSram: {
            if (!f.at) break;
            SramFlip flip{*f.at, 0, f.address, f.bit};
            flip.id = clock_.scheduleAt(flip.at, [this, flip] {
                auto it = std::ranges::find_if(sramFlips_, [&](const SramFlip& p) {
                    return p.at == flip.at && p.address == flip.address && p.bit == flip.bit;
                });
                if (it != sramFlips_.end()) sramFlips_.erase(it);
                flipSram(flip.address, flip.bit);
            });
            sramFlips_.push_back(flip);
            break;
        }
        default:
            break;
        }
    }
    std::ranges::sort(flips_, std::greater{}, &ArmedFlip::after);
    skipsArmed_ = !skips_.empty();
    if (hadSkips || skipsArmed_) { // a skip's mark is in its decoded entry
        decoded_.fill({});
        engine_.dropDecoded();
    }
    time_.setStrikeCycle(flips_.empty() ? UINT64_MAX : flips_.back().after);
}

// The instruction at `address` is about to execute (its condition passed, its
// cycle counted): the execution an armed skip waits for does nothing instead.
bool Cpu::skipStrikes(uint32_t address, unsigned size) {
    bool strikes = false;
    for (ArmedSkip& s : skips_) {
        if (s.struck || s.address != address || ++s.seen != s.n) continue;
        s.struck = strikes = true;
    }
    if (!strikes) return false;
    skipsArmed_ = std::ranges::any_of(skips_, [](const ArmedSkip& s) { return !s.struck; });
    skipDue_ = SkipDue{address, size, itStateAt(address)};
    engine_.saveContext();
    skipping_ = true;
    overwritten_.clear();
    stopFor(Why::Strike);
    engine_.stop();
    return true;
}

// The IT state an instruction runs under: the last IT's, advanced once for each
// slot before it; 0 outside that IT's block.
uint32_t Cpu::itStateAt(uint32_t address) const {
    if (lastItAt_ == kNoPc) return 0;
    uint32_t state = lastItState_;
    for (uint32_t at = lastItAt_ + 2; state & 0xF;) {
        if (at == address) return state;
        std::array<uint8_t, 2> first{};
        if (!engine_.read(at, first)) return 0;
        at += (first[1] >> 3) >= 0x1D ? 4u : 2u; // 32-bit encodings start 0b11101, 0b11110, 0b11111
        state = (state & 7) == 0 ? 0 : (state & 0xE0) | ((state << 1) & 0x1F);
    }
    return 0;
}

// Registers and SRAM back as before the skipped instruction; its cycle stays
// counted. In its IT block it still takes its slot (ITAdvance).
void Cpu::undoSkipped() {
    skipping_ = false;
    engine_.restoreContext();
    for (auto o = overwritten_.rbegin(); o != overwritten_.rend(); ++o)
        engine_.write(o->address, std::span(o->bytes).first(o->size));
    overwritten_.clear();
    fault_.reset();
    SkipDue s = *skipDue_;
    skipDue_.reset();
    uint32_t it = (s.itState & 7) == 0 ? 0 : (s.itState & 0xE0) | ((s.itState << 1) & 0x1F);
    uint32_t xpsr = engine_.reg(Reg::Xpsr) & ~kItBits;
    engine_.setReg(Reg::Xpsr, xpsr | (it & 0xFC) << 8 | (it & 3) << 25);
    engine_.setReg(Reg::Pc, s.address + s.size);
    time_.noteChange();
}

// The flips due now. A register or flag flips in place, where the instruction
// about to run sees it (a register the code hook writes reaches it); PC and
// EPSR and IPSR need the engine stopped, which then restarts from them.
bool Cpu::flipsDue() {
    while (!flips_.empty() && time_.cycles() >= flips_.back().after) {
        ArmedFlip f = flips_.back();
        flips_.pop_back();
        time_.setStrikeCycle(flips_.empty() ? UINT64_MAX : flips_.back().after);
        time_.noteChange();
        auto r = static_cast<Reg>(f.coreRegister);
        bool apsr = f.bit >= 27 || (f.bit >= 16 && f.bit <= 19);
        if (r == Reg::Pc || (r == Reg::Xpsr && !apsr)) {
            flipDue_ = f;
            stopFor(Why::Strike);
            engine_.stop();
            return true;
        }
        flipRegister(f.coreRegister, f.bit);
    }
    return false;
}

// Between two runs of the engine, where a change of PC or of EPSR reaches the
// next instruction as it would on the core.
void Cpu::applyStrikes() {
    if (!flipDue_) return;
    ArmedFlip f = *flipDue_;
    flipDue_.reset();
    flipRegister(f.coreRegister, f.bit);
}

// Only bits the core has can flip: PC bit 0 (instructions are halfword-aligned;
// the state bit is EPSR.T), SP bits 1:0 (word-aligned) and xPSR's reserved bits
// 23:20 and 9 do not exist. IPSR is the exception number the core reports and
// returns from; T cleared makes the next instruction fault (INVSTATE).
void Cpu::flipRegister(unsigned coreRegister, unsigned bit) {
    uint32_t mask = 1u << bit;
    auto r = static_cast<Reg>(coreRegister); // r0-r12, sp, lr, pc, xpsr: Reg's own order
    switch (r) {
    case Reg::Sp:
        if (bit < 2) return;
        break;
    case Reg::Pc:
        if (bit == 0) return;
        engine_.setReg(Reg::Pc, engine_.reg(Reg::Pc) ^ mask);
        prevPc_ = kNoPc; // the next instruction is reached by the flip, not by a branch to itself
        spinningSince_.reset();
        return;
    case Reg::Xpsr: {
        if (bit == 9 || (bit >= 20 && bit <= 23)) return;
        if (bit < 9) return engine_.setReg(Reg::Ipsr, (engine_.reg(Reg::Ipsr) ^ mask) & 0x1FF);
        uint32_t xpsr = engine_.reg(Reg::Xpsr) ^ mask;
        engine_.setReg(Reg::Xpsr, xpsr);
        if (!(xpsr & kThumb)) {
            uint32_t pc = engine_.reg(Reg::Pc);
            raise(Fault::InvalidState, pc, 0,
                  "invalid state: xPSR.T cleared before the instruction at " + hexWord(pc));
        }
        return;
    }
    default:
        break;
    }
    engine_.setReg(r, engine_.reg(r) ^ mask);
}

// A write as a debugger's: it counts among the SRAM a power-on puts back.
void Cpu::flipSram(uint32_t address, unsigned bit) {
    std::array<uint8_t, 1> byte{};
    if (!engine_.read(address, byte)) return;
    byte[0] = static_cast<uint8_t>(byte[0] ^ (1u << bit));
    engine_.write(address, byte);
    watchingRound_ = false;
    time_.noteChange();
}

// A parked core reads nothing more: the flips due before the time limit are
// made at once, and do not keep the drain going as a peripheral's event would.
void Cpu::settleSramFlips() {
    for (const SramFlip& f : sramFlips_) {
        clock_.cancel(f.id);
        if (f.at <= options_.maxTime) flipSram(f.address, f.bit);
    }
    sramFlips_.clear();
}

// ---- per instruction ----

// Most instructions meet none of the debugger's and observers' hooks and no
// pended exception: they take the short way, with the same effects in the same
// order as the full one.
void Cpu::onInstruction(uint32_t address, unsigned size) {
    if (address == prevPc_ && selfBranch()) return;
    if (time_.due()) {
        if (time_.catchUp()) stopFor(Why::TimeLimit);
        // a register flip due after this many instructions: made between runs of the engine
        if (!flips_.empty() && time_.cycles() >= flips_.back().after && flipsDue()) return;
    }
    if (full_ || stopRequested_ || scb_.anyPended()) return everyInstruction(address, size);
    pc_ = address;
    prevPc_ = address;
    time_.count();
    const Decoded& d = decodedAt(address, size);
    if ((d.checkedWhen & checked_) && engine_.conditionPasses()) checkInstruction(address, size, d);
}

void Cpu::everyInstruction(uint32_t address, unsigned size) {
    applyPendingAdd();
    // the count stays at 0 until runFor() ends: a stop for an exception taken at
    // this boundary then ends the run at its handler's first instruction
    if (stepsLeft_ == 0) stopFor(Why::Requested);
    // a pended exception held off until now: PRIMASK or BASEPRI cleared, priorities changed
    if (scb_.anyPended() && exceptions_.pendedCanPreempt()) stopFor(Why::Pending);
    if (imprecise_ && impreciseMayBeTaken()) stopFor(Why::Pending);
    if (pollEvery_ && --pollLeft_ == 0) { // a debugger looks at its connection
        pollLeft_ = pollEvery_;
        poll_();
    }
    if (stopRequested_) {
        engine_.stop();
        return;
    }
    pc_ = address;
    if (!onExecute_.empty() && !skipHooksOnce_) {
        auto it = onExecute_.find(address);
        if (it != onExecute_.end()) {
            time_.noteChange();
            auto fns = it->second; // a callback may add breakpoints
            for (auto& [id, fn] : fns) fn();
            if (stopRequested_) {
                skipHooksOnce_ = true; // the restart runs this instruction, not its hooks again
                engine_.stop();
                return;
            }
        }
    }
    skipHooksOnce_ = false;
    if (watch_) {
        overwritten_.clear();
        prevPcBefore_ = prevPc_;
    }
    prevPc_ = address;
    if (watchingCounted_) {
        if (round_.size() < kLongestRound) {
            round_.push_back({address, size});
        } else {
            watchingCounted_ = false;
            roundTooLong_ = true;
            updateFull();
        }
    }
    if (stepsLeft_ > 0) --stepsLeft_;
    for (const InstructionObserver& observe : observers_) observe(address, size, time_.cycles());
    time_.count();
    // every instruction is looked up: LDRD, LDM and STM fault when unaligned whatever CCR says
    const Decoded& d = decodedAt(address, size);
    if ((d.checkedWhen & checked_) && engine_.conditionPasses()) checkInstruction(address, size, d);
}

// An FP instruction, or one that a UsageFault check concerns. The polling
// fast-forward compares only the core's integer registers: an FP instruction
// may change what it does not see, so it counts as a change.
void Cpu::checkInstruction(uint32_t address, unsigned size, const Decoded& d) {
    if (d.checkedWhen & checked_ & kSkip) {
        if (d.itState) {
            lastItAt_ = address;
            lastItState_ = d.itState;
        }
        if (skipStrikes(address, size)) return;
    }
    bool fp = d.coprocessor == 10 || d.coprocessor == 11;
    if (fp && ((cpacr_ & scb::CPACR_CP10_CP11) == scb::CPACR_CP10_CP11 ||
               fpAccessAllowed(address, d.coprocessor))) {
        exceptions_.preserveFpState();
        time_.noteChange();
    }
    if (d.operands.checkedWhen & checked_) checkUsageTraps(address, d.operands);
}

// The engine runs FP instructions whatever CPACR says: the board makes the
// access check itself. FP instructions are the coprocessor space's (first
// halfword 111x 11xx) with coprocessor 10 or 11; CPACR gives each two bits, 00
// no access, 01 privileged only, 11 full.
bool Cpu::fpAccessAllowed(uint32_t address, unsigned cp) {
    uint32_t access = (cpacr_ >> (2 * cp)) & 3;
    bool privileged = ipsr() != 0 || !(engine_.reg(Reg::Control) & 1);
    if (access == 3 || (access == 1 && privileged)) return true;
    fault_ = MemFault{Fault::NoCoprocessor, address, 0,
                      "FP instruction at " + hexWord(address) + ": CPACR " + hexWord(cpacr_) +
                          " denies CP" + std::to_string(cp)};
    stopFor(Why::Fault);
    engine_.stop();
    return false;
}

// The engine divides by zero (giving 0) and makes any access unaligned at will:
// the board raises the UsageFaults that CCR.DIV_0_TRP and CCR.UNALIGN_TRP ask
// for, and those of LDRD, LDM and STM, before the instruction runs. The engine
// calls no hook for an instruction whose IT condition fails.
void Cpu::checkUsageTraps(uint32_t address, const Operands& op) {
    if (op.access == Access::Divide) {
        if (engine_.reg(static_cast<Reg>(op.index)) != 0) return;
        fault_ =
            MemFault{Fault::DivideByZero, address, 0, "division by zero at " + hexWord(address)};
    } else {
        uint32_t at = op.base == 15 ? (address + 4) & ~3u : engine_.reg(static_cast<Reg>(op.base));
        if (op.index != kNoIndex) at += engine_.reg(static_cast<Reg>(op.index)) << op.shift;
        at += static_cast<uint32_t>(op.offset);
        uint32_t alignment =
            op.access == Access::Halfword || op.access == Access::ExclusiveHalfword ? 1 : 3;
        if (!(at & alignment)) return;
        static constexpr const char* kWhat[] = {
            "",           "",         "halfword",           "word",
            "doubleword", "multiple", "exclusive halfword", "exclusive word"};
        fault_ = MemFault{Fault::Unaligned, address, at,
                          std::string("unaligned ") + kWhat[static_cast<size_t>(op.access)] +
                              " access to " + hexWord(at) + " at " + hexWord(address)};
    }
    stopFor(Why::Fault);
    engine_.stop();
}

// Only a trap bit set, CPACR short of full FP access, or an FP instruction while
// the fast-forward is on or a lazy FP store is due costs more than a look-up per
// instruction.
void Cpu::setChecks(uint32_t cpacr, uint32_t ccr) {
    cpacr_ = cpacr;
    bool fpFull = (cpacr & scb::CPACR_CP10_CP11) == scb::CPACR_CP10_CP11;
    bool fpQuiet = fpFull && !options_.pollFastForward && !scb_.lazyFpActive();
    checked_ = static_cast<uint8_t>(kAlways | (ccr & (scb::CCR_DIV_0_TRP | scb::CCR_UNALIGN_TRP)) |
                                    (fpQuiet ? 0 : kFp) | (skipsArmed_ ? kSkip : 0));
    engine_.lane().checks = checked_;
    engine_.mpuChanged();
    engine_.setFpContextDefaults(scb_.fpccr() & scb::FPCCR_ASPEN, scb_.fpdscr());
}

const Cpu::Decoded& Cpu::decodeAt(uint32_t address, unsigned size) {
    auto decode = [this, size](uint32_t at, Decoded& d) {
        d = {at, 0, 0, 0, {}};
        std::array<uint8_t, 4> insn{};
        std::span<uint8_t> bytes = std::span(insn).first(size == 4 ? 4 : 2);
        if (!engine_.read(at, bytes)) return;
        uint32_t first = insn[0] | uint32_t{insn[1]} << 8,
                 second = insn[2] | uint32_t{insn[3]} << 8;
        if (size == 4 && (insn[1] & 0xEC) == 0xEC) d.coprocessor = insn[3] & 0xF;
        d.operands = decodeOperands(first, second, size);
        switch (d.operands.access) {
        case Access::None:
            break;
        case Access::Divide:
            d.operands.checkedWhen = scb::CCR_DIV_0_TRP;
            break;
        case Access::Halfword:
        case Access::Word:
            d.operands.checkedWhen = scb::CCR_UNALIGN_TRP;
            break;
        case Access::Doubleword:
        case Access::Multiple:
        case Access::ExclusiveHalfword:
        case Access::ExclusiveWord:
            d.operands.checkedWhen = kAlways;
            break;
        }
        d.checkedWhen = d.operands.checkedWhen;
        if (d.coprocessor == 10 || d.coprocessor == 11) d.checkedWhen |= kFp;
        for (const ArmedSkip& s : skips_)
            if (s.address == at) d.checkedWhen |= kSkip;
        // an IT instruction: a skip in its block needs the block's IT state
        if (size == 2 && (first & 0xFF00) == 0xBF00 && (first & 0xF)) {
            d.itState = static_cast<uint8_t>(first);
            if (!skips_.empty()) d.checkedWhen |= kSkip;
        }
    };
    // only flash and ROM addresses are kept: an SRAM address never matches
    Decoded& d = decoded_[(address >> 1) % decoded_.size()];
    if (!inFlash(address, size) && !engine_.inRom(address, size)) {
        decode(address, decodedSram_);
        return decodedSram_;
    }
    decode(address, d);
    return d;
}

// The Thumb encodings of SDIV and UDIV, and of the loads and stores that a
// UsageFault check concerns: halfword and word (not byte, not the SP-relative
// 16-bit forms: SP is word-aligned), LDRD/STRD and LDM/STM.
Cpu::Operands Cpu::decodeOperands(uint32_t first, uint32_t second, unsigned size) {
    auto reg = [](uint32_t v) { return static_cast<uint8_t>(v & 0xF); };
    auto signedOffset = [](bool add, uint32_t imm) {
        auto v = static_cast<int16_t>(imm);
        return add ? v : static_cast<int16_t>(-v);
    };
    Operands op;
    if (size == 2) {
        uint8_t low = static_cast<uint8_t>((first >> 3) & 7);
        switch (first & 0xF000) {
        case 0x5000: { // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
            static constexpr Access kByOp[8] = {Access::Word, Access::Halfword, Access::None,
                                                Access::None, Access::Word,     Access::Halfword,
                                                Access::None, Access::Halfword};
            op.access = kByOp[(first >> 9) & 7];
            op.base = low;
            op.index = static_cast<uint8_t>((first >> 6) & 7);
            break;
        }
        case 0x6000: // STR, LDR immediate
            op = {Access::Word, low, kNoIndex, 0, static_cast<int16_t>(((first >> 6) & 0x1F) * 4)};
            break;
        case 0x8000: // STRH, LDRH immediate
            op = {Access::Halfword, low, kNoIndex, 0,
                  static_cast<int16_t>(((first >> 6) & 0x1F) * 2)};
            break;
        case 0xC000: // STM, LDM
            op = {Access::Multiple, static_cast<uint8_t>((first >> 8) & 7), kNoIndex, 0, 0};
            break;
        default:
            break;
        }
        return op;
    }
    uint8_t base = reg(first);
    if ((first & 0xFFD0) == 0xFB90 && (second & 0xF0F0) == 0xF0F0) // SDIV, UDIV
        return {Access::Divide, 0, reg(second), 0, 0};
    if ((first & 0xFFE0) == 0xE840) // STREX, LDREX: base + imm8 * 4
        return {Access::ExclusiveWord, base, kNoIndex, 0,
                static_cast<int16_t>((second & 0xFF) * 4)};
    if ((first & 0xFFE0) == 0xE8C0 && ((second >> 4) & 0xF) == 5) // STREXH, LDREXH
        return {Access::ExclusiveHalfword, base, kNoIndex, 0, 0};
    if ((first & 0xFE40) == 0xE840 && (first & 0x0120)) { // LDRD, STRD immediate
        bool preIndexed = first & 0x100;
        int16_t offset = preIndexed ? signedOffset(first & 0x80, (second & 0xFF) * 4) : int16_t{0};
        return {Access::Doubleword, base, kNoIndex, 0, offset};
    }
    unsigned mode = (first >> 7) & 3;
    if ((first & 0xFE40) == 0xE800 && (mode == 1 || mode == 2)) { // LDM/STM IA, DB
        int count = __builtin_popcount(second & 0xFFFF);
        return {Access::Multiple, base, kNoIndex, 0,
                static_cast<int16_t>(mode == 2 ? -4 * count : 0)};
    }
    if ((first & 0xFE00) != 0xF800) return op; // not a single load or store
    unsigned bytes = 1u << ((first >> 5) & 3);
    if (bytes != 2 && bytes != 4) return op;
    bool load = first & 0x10;
    if (bytes == 2 && load && (second >> 12) == 15) return op; // a memory hint
    op.access = bytes == 2 ? Access::Halfword : Access::Word;
    op.base = base;
    if (base == 15 || (first & 0x80)) { // literal, or a 12-bit immediate
        op.offset = signedOffset(base != 15 || (first & 0x80), second & 0xFFF);
    } else if (second & 0x800) { // 8-bit immediate, pre- or post-indexed
        if (second & 0x400) op.offset = signedOffset(second & 0x200, second & 0xFF);
    } else if ((second & 0xFC0) == 0) { // register, shifted left by 0 to 3
        op.index = reg(second);
        op.shift = static_cast<uint8_t>((second >> 4) & 3);
    } else {
        op.access = Access::None;
    }
    return op;
}

void Cpu::onSramWrite(uint32_t address, unsigned size, uint64_t value) {
    if ((watch_ || skipping_) && size <= 8) {
        Overwritten& o = overwritten_.emplace_back(Overwritten{address, size, {}});
        engine_.read(address, std::span(o.bytes).first(size));
        if (skipping_) return; // undone with the skipped instruction
        if (watch_(address, size, true)) watchHit();
    }
    if (watchingRound_) {
        std::array<uint8_t, 8> held{};
        if (size <= held.size() && engine_.read(address, std::span(held).first(size))) {
            uint64_t before = 0;
            for (unsigned i = 0; i < size; ++i) before |= uint64_t{held[i]} << (8 * i);
            uint64_t mask = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
            if (before == (value & mask)) return; // the same bytes again: nothing changes
        }
        watchingRound_ = false;
    }
    time_.noteChange();
}

void Cpu::onLoad(uint32_t address, unsigned size) {
    if (watch_ && !skipping_ && watch_(address, size, false)) watchHit();
}

void Cpu::onDataAccess(DataAccess fn, bool loads) {
    watch_ = std::move(fn);
    engine_.hookLoads(watch_ && loads);
    overwritten_.clear();
    updateFull();
}

// The state before the instruction, as a bus fault keeps it: the engine has not
// yet written back what the instruction changes. The instruction runs to its end
// without reaching a model, then is undone.
void Cpu::watchHit() {
    if (undoing_) return;
    undoing_ = true;
    engine_.saveContext();
    stopFor(Why::Requested);
    engine_.stop();
}

// Registers, SRAM and the count as before the instruction; its start comes
// again, without the breakpoint hooks that already ran for it.
void Cpu::undoWatched() {
    undoing_ = false;
    engine_.restoreContext();
    for (auto o = overwritten_.rbegin(); o != overwritten_.rend(); ++o)
        engine_.write(o->address, std::span(o->bytes).first(o->size));
    overwritten_.clear();
    fault_.reset();
    time_.uncount();
    time_.noteChange();
    if (stepsLeft_ >= 0) ++stepsLeft_;
    prevPc_ = prevPcBefore_;
    skipHooksOnce_ = true;
}

// The instruction that ended before `pcAfter` was WFE (16 or 32 bits), not WFI:
// a 32-bit WFE's second halfword is 0x8002, which no 16-bit WFI or WFE is.
bool Cpu::sleepsOnEvent(uint32_t pcAfter) const {
    std::array<uint8_t, 2> hw{};
    if (!engine_.read(pcAfter - 2, hw)) return false;
    uint32_t v = hw[0] | uint32_t{hw[1]} << 8;
    return v == 0xBF20 || v == 0x8002;
}

bool Cpu::mayBeWoken(bool wfe) const {
    if (!injections_.empty()) return true;
    if (!clock_.pending()) return false;      // nothing will ever happen again
    if (wfe && scb_.sevOnPend()) return true; // any line's rise is an event
    return exceptions_.interruptCouldPreempt(false);
}

bool Cpu::mayBeInterrupted() const {
    return !injections_.empty() || (clock_.pending() && exceptions_.interruptCouldPreempt(true));
}

// The core sleeps until an exception would preempt it (PRIMASK aside: with it
// set the core wakes and goes on after the WFI), or, for WFE, until an event is
// registered (SEVONPEND), which it clears. The processor's clock runs on: the
// cycles count while it sleeps, and events run at their times. With the
// fast-forward the sleep jumps from event to event; without it, it counts
// cycle by cycle, with the same results. With nothing left that could ever wake
// it, the run ends: asleep with nothing to wake it.
void Cpu::sleep(bool wfe) {
    Picos fellAsleep = time_.timeAt(time_.cycles());
    for (;;) {
        if (exceptions_.lockedUp() || !clockStopped_.empty()) return;
        if (exceptions_.wakes()) return;
        arm::State& st = engine_.cpuState();
        if (wfe && st.eventRegister) {
            st.eventRegister = false;
            return;
        }
        if (!mayBeWoken(wfe)) {
            parkedAt_ = fellAsleep;
            why_ = Why::Asleep;
            return;
        }
        uint64_t next = time_.cycles() + 1;
        if (options_.pollFastForward) next = std::max(next, time_.wakeCycle());
        time_.spend(next - time_.cycles());
        if (time_.due() && time_.catchUp()) {
            why_ = Why::TimeLimit;
            return;
        }
    }
}

// A branch to itself. With an injection still to come, or an interrupt that
// could preempt it while events are to come, time jumps to the next event
// instead of spinning; otherwise the core has parked.
bool Cpu::selfBranch() {
    Picos reached = time_.timeAt(time_.cycles() - 1);
    if (mayBeInterrupted()) {
        if (!spinningSince_) spinningSince_ = reached;
        time_.spinToDeadline();
        return false;
    }
    // parked since the spinning began: the injections since changed nothing
    parkedAt_ = spinningSince_.value_or(reached);
    stopFor(Why::Parked);
    engine_.stop();
    return true;
}

void Cpu::stopFor(Why why) {
    if (why_ == Why::None || why == Why::BusError) why_ = why;
    stopRequested_ = true;
    engine_.lane().open = false;
}

void Cpu::requestStop() {
    stopFor(Why::Requested);
}

void Cpu::onPoll(uint64_t instructions, std::function<void()> fn) {
    pollEvery_ = fn ? instructions : 0;
    pollLeft_ = pollEvery_;
    poll_ = std::move(fn);
    updateFull();
}

void Cpu::observeInstructions(InstructionObserver fn) {
    observers_.push_back(std::move(fn));
    full_ = true;
    updateLane();
}

Cpu::ExecuteId Cpu::onExecute(uint32_t address, std::function<void()> fn) {
    ExecuteId id = ++lastExecuteId_;
    onExecute_[address & ~1u].push_back({id, std::move(fn)});
    full_ = true;
    updateLane();
    return id;
}

void Cpu::dropExecute(uint32_t address, ExecuteId id) {
    auto it = onExecute_.find(address & ~1u);
    if (it == onExecute_.end()) return;
    std::erase_if(it->second, [id](const auto& hook) { return hook.first == id; });
    if (it->second.empty()) onExecute_.erase(it);
    updateFull();
}

void Cpu::injectAt(Picos when, InjectedException e) {
    injections_.insert(when);
    clock_.scheduleAt(when, [this, when, e] {
        injections_.erase(injections_.find(when));
        if (e == InjectedException::Nmi) return scb_.pendNmi();
        exceptions_.pendHardFault();
        stopFor(Why::Pending);
    });
    time_.updateDeadline();
}

// ---- memory-mapped registers ----

uint32_t Cpu::onMmioRead(uint32_t address, unsigned size) {
    if (fault_ || undoing_ || skipping_) return 0;
    if (watch_ && watch_(address, size, false)) {
        watchHit();
        return 0;
    }
    time_.readStarts(pc_, address, size, *this);
    DomainScope scope(clock_, domainOf(address));
    BusResult r = bus_.read(address, size);
    if (!r.ok()) {
        busFault(address, r.error);
        return 0;
    }
    time_.readDone(pc_, address, r.value, *this);
    for (ArmedSkip& s : skips_) s.atRead = s.seen;
    watchingRound_ = false;
    return r.value;
}

void Cpu::onMmioWrite(uint32_t address, uint32_t value, unsigned size) {
    if (fault_ || undoing_ || skipping_) return;
    if (watch_ && watch_(address, size, true)) return watchHit();
    time_.writeStarts();
    DomainScope scope(clock_, domainOf(address));
    BusResult r = bus_.write(address, value, size);
    if (!r.ok()) {
        if (scb_.writeBufferDisabled()) return busFault(address, r.error);
        return impreciseStore(address, r.error);
    }
    time_.writeDone();
    watchingRound_ = false;
    if (within(address, 1, kSystemControlBase, kSystemControlSize)) {
        setChecks(scb_.cpacr(), scb_.ccr());
    }
}

// The access has not completed: keep the registers as they were before the
// instruction, so that the fault is precise.
void Cpu::busFault(uint32_t address, BusError error) {
    fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                      "precise bus fault at " + hexWord(address) + " (" +
                          busErrorCause(address, error) + ")"};
    engine_.saveContext();
    stopFor(Why::BusError);
    engine_.stop();
}

std::string Cpu::busErrorCause(uint32_t address, BusError error) const {
    const Peripheral* p = bus_.modelAt(address);
    std::string block(p ? p->name() : "peripheral");
    if (error == BusError::ClockGated) return block + " clock off";
    if (error == BusError::Reserved) return "reserved offset of " + block;
    return "no device";
}

// The store completes (its base writeback too) and the core moves on; the
// error reaches the core from the write buffer as the next instruction is
// about to start. BFAR is not valid. A second refused store before the first
// is taken only adds to CFSR.
void Cpu::impreciseStore(uint32_t address, BusError error) {
    scb_.recordFault(scb::CFSR_IMPRECISERR);
    scb_.setBusFaultPended(true);
    if (!imprecise_)
        imprecise_ = "imprecise bus fault: store to " + hexWord(address) + " (" +
                     busErrorCause(address, error) + ") at " + hexWord(pc_);
    updateFull();
    stopFor(Why::Pending);
}

// An asynchronous fault never locks up: it waits while BusFault cannot preempt,
// and, disabled, while HardFault cannot (in HardFault, NMI or under FAULTMASK).
bool Cpu::impreciseMayBeTaken() const {
    int context = exceptions_.executionPriority();
    if (!scb_.faultEnabled(exc::BusFault)) return context > -1;
    uint32_t subpriority = (2u << scb_.priorityGroup()) - 1;
    int group =
        static_cast<int>(static_cast<uint32_t>(scb_.priority(exc::BusFault)) & ~subpriority & 0xFF);
    return group < context;
}

// Between two runs of the engine: the PC is the instruction the fault comes before.
void Cpu::takeImprecise() {
    if (!imprecise_ || exceptions_.lockedUp() || !impreciseMayBeTaken()) return;
    std::string text = std::move(*imprecise_);
    imprecise_.reset();
    scb_.setBusFaultPended(false);
    updateFull();
    raise(Fault::ImpreciseBusError, engine_.reg(Reg::Pc), 0, text);
}

void Cpu::onBadAccess(BadAccess kind, uint32_t address) {
    switch (kind) {
    case BadAccess::Fetch: {
        Fault f = executeNever(address) ? Fault::InstructionAccess : Fault::InstructionBusError;
        fault_ = MemFault{f, address, address,
                          std::string(faultInfo(f).what) + " at " + hexWord(address)};
        break;
    }
    case BadAccess::WriteProtected:
        fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                          "precise bus fault at " + hexWord(address) + " (write to " +
                              (inFlash(address) ? "flash" : "ROM") + ")"};
        break;
    case BadAccess::Unmapped:
        fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                          "precise bus fault at " + hexWord(address) + " (unmapped)"};
        break;
    case BadAccess::Unaligned: // the Cpu's own check comes first; this is the engine's
        fault_ = MemFault{Fault::Unaligned, pc_, address,
                          "unaligned access to " + hexWord(address) + " at " + hexWord(pc_)};
        break;
    case BadAccess::MpuData: // before the access: the instruction changes nothing
        fault_ = MemFault{Fault::MpuDataAccess, pc_, address,
                          "MPU refuses the access to " + hexWord(address) + " at " + hexWord(pc_)};
        break;
    case BadAccess::MpuFetch:
        fault_ = MemFault{Fault::MpuInstructionAccess, address, address,
                          "MPU refuses the fetch at " + hexWord(address)};
        break;
    }
}

std::optional<uint32_t> Cpu::peek(uint32_t address, unsigned size) const {
    return bus_.peek(address, size, true); // a gated block would fault: no poll to skip
}

PollProbe::CountedRound Cpu::countedRound(uint32_t pc, unsigned reg) {
    using State = CountedRound::State;
    bool tooLong = roundTooLong_;
    roundTooLong_ = false;
    if (tooLong) return {State::Refused, {}};
    if (!watchingCounted_) {
        watchingCounted_ = true;
        countedPc_ = pc;
        round_.clear();
        updateFull();
        return {State::Watching, {}};
    }
    watchingCounted_ = false;
    updateFull();
    // the round ends with this read's instruction, whose hook ran before it
    if (countedPc_ != pc || round_.empty() || round_.back().address != pc)
        return {State::Refused, {}};
    roundEffects_.clear();
    for (const Ran& ran : round_) {
        std::array<uint8_t, 4> insn{};
        if (!engine_.read(ran.address, std::span(insn).first(ran.size)))
            return {State::Refused, {}};
        roundEffects_.push_back(counted::effectsOf(insn[0] | uint32_t{insn[1]} << 8,
                                                   insn[2] | uint32_t{insn[3]} << 8, ran.size));
    }
    std::optional<counted::Step> step = counted::provenStep(roundEffects_, reg);
    if (!step) return {State::Refused, {}};
    return {State::Proven, *step};
}

void Cpu::addToRegister(unsigned reg, uint32_t value) {
    pendingAdd_ = {reg, value};
    updateFull();
}

void Cpu::applyPendingAdd() {
    if (!pendingAdd_) return;
    auto [reg, value] = *pendingAdd_;
    pendingAdd_.reset();
    engine_.setReg(static_cast<Reg>(reg), engine_.reg(static_cast<Reg>(reg)) + value);
    updateFull();
}

// ---- state ----

uint32_t Cpu::reg(Reg r) const {
    return engine_.reg(r);
}

void Cpu::setReg(Reg r, uint32_t value) {
    bool moved = r == Reg::Pc && (value & ~1u) != (engine_.reg(Reg::Pc) & ~1u);
    engine_.setReg(r, value);
    // a debugger moved the core: hooks at the new address run as on any arrival
    if (r == Reg::Pc) {
        skipHooksOnce_ = false;
        spinningSince_.reset();
    }
    // and the instruction there is reached by its hand, not by a branch to itself
    if (moved) prevPc_ = kNoPc;
}

uint32_t Cpu::ipsr() const {
    return exceptions_.ipsr();
}

// The engine maps the register windows to the firmware's access path, which
// keeps time and traces: a debugger's access goes past it, to the bus's models.
std::vector<uint8_t> Cpu::readMemory(uint32_t address, size_t n) const {
    std::vector<uint8_t> bytes(n);
    if (uint64_t{address} + n > kAddressSpace) throw noMemory(address);
    for (size_t i = 0; i < n;) {
        uint32_t at = address + static_cast<uint32_t>(i);
        std::span<uint8_t> part = std::span(bytes).subspan(i, stretch(at, n - i));
        i += part.size();
        if (!inRegisterSpace(at)) {
            if (!engine_.read(at, part)) throw noMemory(at);
            continue;
        }
        for (uint8_t& b : part) {
            std::optional<uint32_t> v = bus_.peek(at, 1);
            if (!v) throw noMemory(at);
            b = static_cast<uint8_t>(*v);
            ++at;
        }
    }
    return bytes;
}

void Cpu::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
    if (uint64_t{address} + bytes.size() > kAddressSpace) throw noMemory(address);
    for (size_t i = 0; i < bytes.size();) {
        uint32_t at = address + static_cast<uint32_t>(i);
        std::span<const uint8_t> part = bytes.subspan(i, stretch(at, bytes.size() - i));
        i += part.size();
        if (inRegisterSpace(at))
            writeRegisters(at, part);
        else if (!engine_.write(at, part))
            throw noMemory(at);
    }
    time_.noteChange(); // a polling loop may wait on what the debugger changed
}

// Word by word, each with the lanes it writes, as the bus takes a firmware store.
void Cpu::writeRegisters(uint32_t address, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size();) {
        uint32_t at = address + static_cast<uint32_t>(i);
        uint32_t word = at & ~3u, lanes = 0, value = 0;
        for (; i < bytes.size() && ((address + i) & ~3u) == word; ++i) {
            unsigned shift = ((address + static_cast<uint32_t>(i)) & 3u) * 8;
            lanes |= 0xFFu << shift;
            value |= static_cast<uint32_t>(bytes[i]) << shift;
        }
        DomainScope scope(clock_, domainOf(word));
        switch (bus_.poke(word, value, lanes)) {
        case BusError::None:
            break;
        case BusError::NoDevice:
            throw noMemory(at);
        case BusError::ClockGated:
            throw std::out_of_range("corvale-board: " + std::string(bus_.modelAt(at)->name()) +
                                    " clock off at " + hexWord(at));
        case BusError::Reserved:
            throw std::out_of_range("corvale-board: reserved offset of " +
                                    std::string(bus_.modelAt(at)->name()) + " at " + hexWord(at));
        }
    }
}

uint32_t Cpu::readWord(uint32_t address) const {
    return littleEndian(readMemory(address, 4).data());
}

uint32_t Cpu::stackHighWater(uint32_t initialSp) const {
    if (!inSram(initialSp - 1)) return initialSp;
    auto now = readMemory(kSramBase, initialSp - kSramBase);
    std::span<const uint8_t> before = engine_.initialSram();
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i] != before[i]) return kSramBase + static_cast<uint32_t>(i);
    return initialSp;
}

// ---- the exception model's port ----

uint32_t Cpu::ExceptionPort::reg(Reg r) const {
    return cpu_.engine_.reg(r);
}

void Cpu::ExceptionPort::setReg(Reg r, uint32_t value) {
    cpu_.engine_.setReg(r, value);
    if (r != Reg::Pc) return;
    cpu_.engine_.signalEvent(); // an exception entry or return registers an event
    cpu_.skipHooksOnce_ = false;
    cpu_.prevPc_ = kNoPc;        // arriving at the handler is no branch to itself
    cpu_.spinningSince_.reset(); // only an exception leaves a branch to itself
}

// A change only where it changes something: a fault loop's rounds stay equal.
void Cpu::ExceptionPort::setFpState(const std::array<uint32_t, 33>& values) {
    if (cpu_.engine_.fpState() == values) return;
    cpu_.time_.noteChange();
    cpu_.engine_.setFpState(values);
}

bool Cpu::ExceptionPort::readWords(uint32_t address, std::span<uint32_t> words) {
    uint32_t n = static_cast<uint32_t>(4 * words.size());
    if (!inFlash(address, n) && !inSram(address, n) && !cpu_.engine_.inRom(address, n))
        return false;
    std::vector<uint8_t> bytes(n);
    if (!cpu_.engine_.read(address, bytes)) return false;
    for (size_t i = 0; i < words.size(); ++i) words[i] = littleEndian(&bytes[4 * i]);
    return true;
}

// Each word of the frame, as the core's stores and loads of it would be checked.
bool Cpu::ExceptionPort::mpuAllows(uint32_t address, uint32_t bytes, bool write, bool privileged,
                                   bool negativePriority) {
    if (!cpu_.mpu_.enabled()) return true;
    for (uint32_t at = address; at - address < bytes; at += 4)
        if (!cpu_.mpu_.allows(at, write ? MpuAccess::Write : MpuAccess::Read, privileged,
                              negativePriority))
            return false;
    return true;
}

bool Cpu::ExceptionPort::writeWords(uint32_t address, std::span<const uint32_t> words) {
    uint32_t n = static_cast<uint32_t>(4 * words.size());
    if (!inSram(address, n)) return false; // flash and ROM refuse the core's stores
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    // a frame is a store: a fault loop's round is the same only if it changes nothing
    std::vector<uint8_t> held(n);
    if (cpu_.engine_.read(address, held) && held == bytes) return true;
    cpu_.time_.noteChange();
    return cpu_.engine_.write(address, bytes);
}

} // namespace board
