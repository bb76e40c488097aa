#include "core/cpu.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <stdexcept>

namespace board {

namespace {
constexpr uint32_t kThumb = 1u << 24;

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
      scb_(given ? *given : *ownDiagnostics_), engine_(*this, options.ramSeed),
      time_(clock, options.maxTime, options.pollFastForward) {
    bus_.attach(kSystemControlBase, kSystemControlSize, scb_);
    bus_.setPcSource([this] { return pc_; });
    scb_.setOnPend([this] { stopFor(Why::Pending); });
    scb_.setOnResetRequest([this] { stopFor(Why::ResetRequested); });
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
    uint32_t sp = options_.startAtEntry ? kGarbageSp : readWord(0);
    uint32_t pc = options_.startAtEntry ? entry_ | 1 : readWord(4);
    exceptions_.takeReset(sp, pc);
}

void Cpu::systemReset() {
    pc_ = prevPc_ = kNoPc;
    why_ = Why::None;
    fault_.reset();
    // a system reset always takes the reset vector, whatever the first start did
    exceptions_.takeReset(readWord(0), readWord(4));
}

void Cpu::powerOn() {
    engine_.restoreSram();
    time_.reset();
    injectionsScheduled_ = 0;
    stopRequested_ = skipHooksOnce_ = false;
    stepsLeft_ = -1;
    parkedAt_ = 0;
    pc_ = prevPc_ = kNoPc;
    why_ = Why::None;
    fault_.reset();
    reset();
}

// ---- the run ----

RunResult Cpu::run() {
    time_.anchor();
    for (;;) {
        exceptions_.takePending();
        if (exceptions_.lockedUp()) break;
        why_ = Why::None;
        stopRequested_ = false;
        fault_.reset();
        EngineStop stop = engine_.run(engine_.reg(Reg::Pc));
        Why why = why_;
        dispatchStop(stop);
        if (exceptions_.lockedUp()) break;
        if (!fault_ && stop.trap == EngineStop::Trap::None &&
            (why == Why::Parked || why == Why::TimeLimit || why == Why::Requested ||
             why == Why::ResetRequested)) {
            why_ = why;
            break;
        }
    }
    RunResult r{};
    r.pc = engine_.reg(Reg::Pc);
    r.ipsr = ipsr();
    r.reason = exceptions_.reason();
    if (exceptions_.lockedUp()) {
        r.stop = RunResult::Stop::LockedUp;
        r.parkedAt = time_.timeAt(time_.cycles()); // the core stopped here; nothing runs after it
    } else if (why_ == Why::TimeLimit) {
        r.stop = RunResult::Stop::TimeLimit;
        r.reason = "simulated time limit reached";
    } else if (why_ == Why::Requested) {
        r.stop = RunResult::Stop::Requested;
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
    r.parkedAt = parkedAt_;
    r.drainedAt = time_.drain(parkedAt_);
}

RunResult Cpu::runFor(uint64_t instructions) {
    stepsLeft_ = static_cast<int64_t>(instructions);
    RunResult r = run();
    stepsLeft_ = -1;
    return r;
}

// What stopped the engine, as the exception model sees it.
void Cpu::dispatchStop(const EngineStop& stop) {
    uint32_t pc = engine_.reg(Reg::Pc);
    if (fault_ && why_ == Why::BusError) { // from an mmio callback: undo the instruction
        engine_.restoreContext();
        return exceptions_.raise(fault_->fault, fault_->pc, fault_->address, fault_->text);
    }
    switch (stop.kind) {
    case EngineStop::Kind::Stopped:
        break;
    case EngineStop::Kind::MemoryError:
        if (fault_)
            return exceptions_.raise(fault_->fault, fault_->pc, fault_->address, fault_->text);
        return exceptions_.lockUp("memory error at " + hexWord(pc));
    case EngineStop::Kind::InvalidInstruction:
        if (engine_.reg(Reg::Xpsr) & kThumb)
            return exceptions_.raise(Fault::UndefinedInstruction, pc, 0,
                                     "undefined instruction at " + hexWord(pc));
        return exceptions_.raise(Fault::InvalidState, pc, 0,
                                 "invalid state: branch to " + hexWord(pc) +
                                     " without the Thumb bit");
    case EngineStop::Kind::Failed:
        return exceptions_.lockUp("engine error: " + stop.error);
    }
    using enum EngineStop::Trap;
    switch (stop.trap) {
    case None:
        return;
    case ExceptionReturn:
        return exceptions_.exceptionReturn(pc | 1);
    case Svc:
        return exceptions_.raise(Fault::SupervisorCall, pc, 0, "SVC at " + hexWord(pc - 2));
    case Bkpt:
        return exceptions_.raise(Fault::Breakpoint, pc, 0, "BKPT at " + hexWord(pc));
    case PrefetchAbort: {
        Fault f = executeNever(pc) ? Fault::InstructionAccess : Fault::InstructionBusError;
        return exceptions_.raise(f, pc, pc, std::string(faultInfo(f).what) + " at " + hexWord(pc));
    }
    case DataAbort:
        return exceptions_.raise(Fault::PreciseBusError, pc, 0, "data abort at " + hexWord(pc));
    case Other:
        return exceptions_.lockUp("unexpected CPU exception " + std::to_string(stop.trapNumber) +
                                  " at " + hexWord(pc));
    }
}

// ---- per instruction ----

void Cpu::onInstruction(uint32_t address) {
    if (address == prevPc_ && selfBranch()) return;
    if (time_.due() && time_.catchUp()) stopFor(Why::TimeLimit);
    if (stepsLeft_ == 0) {
        stepsLeft_ = -1;
        stopFor(Why::Requested);
    }
    // a pended exception held off until now: PRIMASK or BASEPRI cleared, priorities changed
    if (scb_.anyPended() && exceptions_.pendedCanPreempt()) stopFor(Why::Pending);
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
            for (auto& fn : fns) fn();
            if (stopRequested_) {
                skipHooksOnce_ = true; // the restart runs this instruction, not its hooks again
                engine_.stop();
                return;
            }
        }
    }
    skipHooksOnce_ = false;
    prevPc_ = address;
    if (stepsLeft_ > 0) --stepsLeft_;
    time_.count();
}

// A branch to itself. With an injection still to come, time jumps to the next
// event instead of spinning; otherwise the core has parked.
bool Cpu::selfBranch() {
    if (injectionsScheduled_ > 0) {
        time_.spinToDeadline();
        return false;
    }
    parkedAt_ = time_.timeAt(time_.cycles() - 1);
    stopFor(Why::Parked);
    engine_.stop();
    return true;
}

void Cpu::stopFor(Why why) {
    if (why_ == Why::None || why == Why::BusError) why_ = why;
    stopRequested_ = true;
}

void Cpu::requestStop() {
    stopFor(Why::Requested);
}

void Cpu::onExecute(uint32_t address, std::function<void()> fn) {
    onExecute_[address & ~1u].push_back(std::move(fn));
}

void Cpu::injectAt(Picos when, InjectedException e) {
    ++injectionsScheduled_;
    clock_.scheduleAt(when, [this, e] {
        --injectionsScheduled_;
        if (e == InjectedException::Nmi) return scb_.pendNmi();
        exceptions_.pendHardFault();
        stopFor(Why::Pending);
    });
    time_.updateDeadline();
}

// ---- memory-mapped registers ----

uint32_t Cpu::onMmioRead(uint32_t address, unsigned size) {
    if (fault_) return 0;
    time_.readStarts(pc_, address, size, *this);
    BusResult r = bus_.read(address, size);
    if (!r.ok()) {
        busFault(address, r.error);
        return 0;
    }
    time_.readDone(pc_, address, r.value, *this);
    return r.value;
}

void Cpu::onMmioWrite(uint32_t address, uint32_t value, unsigned size) {
    if (fault_) return;
    time_.writeStarts();
    BusResult r = bus_.write(address, value, size);
    if (!r.ok()) return busFault(address, r.error);
    time_.writeDone();
}

// The access has not completed: keep the registers as they were before the
// instruction, so that the fault is precise.
void Cpu::busFault(uint32_t address, BusError error) {
    std::string why = "no device";
    if (error == BusError::ClockGated) {
        Peripheral* p = bus_.modelAt(address);
        why = std::string(p ? p->name() : "peripheral") + " clock off";
    }
    fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                      "precise bus fault at " + hexWord(address) + " (" + why + ")"};
    engine_.saveContext();
    stopFor(Why::BusError);
    engine_.stop();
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
    }
}

std::optional<uint32_t> Cpu::peek(uint32_t address, unsigned size) const {
    return bus_.peek(address, size, true); // a gated block would fault: no poll to skip
}

// ---- state ----

uint32_t Cpu::reg(Reg r) const {
    return engine_.reg(r);
}

void Cpu::setReg(Reg r, uint32_t value) {
    engine_.setReg(r, value);
    // a debugger moved the core: hooks at the new address run as on any arrival
    if (r == Reg::Pc) skipHooksOnce_ = false;
}

uint32_t Cpu::ipsr() const {
    return exceptions_.ipsr();
}

std::vector<uint8_t> Cpu::readMemory(uint32_t address, size_t n) const {
    std::vector<uint8_t> bytes(n);
    if (!engine_.read(address, bytes))
        throw std::out_of_range("corvale-board: no memory at " + hexWord(address));
    return bytes;
}

void Cpu::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
    if (!engine_.write(address, bytes))
        throw std::out_of_range("corvale-board: no memory at " + hexWord(address));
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
    cpu_.skipHooksOnce_ = false;
    cpu_.prevPc_ = kNoPc; // arriving at the handler is no branch to itself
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

bool Cpu::ExceptionPort::writeWords(uint32_t address, std::span<const uint32_t> words) {
    uint32_t n = static_cast<uint32_t>(4 * words.size());
    if (!inSram(address, n)) return false; // flash and ROM refuse the core's stores
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    return cpu_.engine_.write(address, bytes);
}

} // namespace board
