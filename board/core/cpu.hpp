// The Cortex-M4 core on Unicorn: memory map, simulated time, exceptions, and
// the fast paths for polling loops and a parked core. It knows the chip only
// through its Clock and Bus.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "core/elf.hpp"
#include "core/exceptions.hpp"
#include "periph/scb.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

struct uc_struct;
struct uc_context;

namespace board {

struct CpuOptions {
    Picos maxTime = 10 * kPicosPerSecond;
    std::optional<uint64_t> ramSeed; // SRAM gets seeded pseudo-random bytes instead of 0xA5
    bool startAtEntry = false;       // start at the ELF entry with a garbage SP, no reset
    bool pollFastForward = true;     // off only to check that it changes nothing
};

enum class InjectedException { Nmi, HardFault };

struct RunResult {
    enum class Stop { ParkedThread, ParkedHandler, LockedUp, TimeLimit, Requested } stop;
    uint32_t pc = 0;
    uint32_t ipsr = 0;
    Picos parkedAt = 0;  // when the core reached its self-loop
    Picos drainedAt = 0; // when the peripherals' queue ran dry after that
    uint64_t instructions = 0;
    uint32_t cfsr = 0, hfsr = 0, bfar = 0;
    std::string reason; // cause of the last exception taken, lock-up or time limit
};

class Cpu {
  public:
    static constexpr uint32_t kSramFill = 0xA5;
    static constexpr uint32_t kGarbageSp = 0xDEADBEE0;

    Cpu(Clock& clock, Bus& bus, CpuOptions options = {});
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    void load(const ElfImage& image);
    void loadRom(std::span<const uint8_t> bytes);
    void reset(); // SP and PC from flash words 0 and 1 (or the entry, see CpuOptions)
    RunResult run();

    void injectAt(Picos when, InjectedException e);
    // Runs when the PC reaches `address`, before that instruction.
    void onExecute(uint32_t address, std::function<void()> fn);
    // From an onExecute callback: end run() before this instruction.
    void requestStop();
    // Runs at most `instructions` instructions, then stops as requestStop() does.
    RunResult runFor(uint64_t instructions);
    void writeMemory(uint32_t address, std::span<const uint8_t> bytes); // throws where unmapped

    uint32_t reg(int ucRegId) const;
    void setReg(int ucRegId, uint32_t value);
    uint32_t readWord(uint32_t address) const; // flash, SRAM or ROM; throws otherwise
    std::vector<uint8_t> readMemory(uint32_t address, size_t n) const;
    uint32_t ipsr() const;
    uint64_t instructions() const { return cycles_; }
    Scb& scb() { return scb_; }
    // Lowest SRAM address below `initialSp` that no longer holds its pre-reset fill.
    uint32_t stackHighWater(uint32_t initialSp) const;

  private:
    enum class Why { None, Parked, TimeLimit, Requested, Pending, BusError };
    struct MemFault {
        Fault fault;
        uint32_t pc;
        uint32_t address;
        std::string text;
    };
    struct LastAccess {
        bool valid = false, read = false;
        uint32_t pc = 0, address = 0, value = 0;
        uint64_t cycle = 0, sramWrites = 0, hookCalls = 0;
        std::array<uint32_t, 16> regs{};
    };
    struct Window {
        Cpu* cpu;
        uint32_t base;
    };

    friend struct CpuHooks;

    // cpu_engine.cpp: memory, hooks, time
    void openEngine();
    void mapMemory();
    uint64_t mmioRead(uint32_t address, unsigned size);
    void mmioWrite(uint32_t address, uint32_t value, unsigned size);
    bool memInvalid(int type, uint32_t address);     // true: retry the access
    void mapFlash(uint32_t address, size_t n) const; // erased pages, mapped on first use
    void step(uint32_t address);
    bool selfBranch();
    void stopFor(Why why);
    void busFault(uint32_t address, BusError error);
    std::array<uint32_t, 16> snapshot() const;
    void fastForwardPoll(uint32_t address, unsigned size);
    std::optional<uint32_t> peekBus(uint32_t address, unsigned size) const;

    Picos timeAt(uint64_t cycle) const;
    uint64_t cycleAt(Picos when) const; // first cycle whose time is >= when
    void syncClock(uint64_t cycle);
    void skipTo(uint64_t cycle);
    void updateDeadline();

    // cpu_exceptions.cpp: entry, return, escalation
    void dispatchStop(int err);
    static void check(int err, const char* what);
    void raise(Fault fault, uint32_t returnPc, uint32_t address, const std::string& text,
               std::optional<int> contextPriority = {});
    void takeException(unsigned n, uint32_t returnPc);
    bool pushFrame(uint32_t returnPc, uint32_t& newSp);
    void exceptionReturn(uint32_t excReturn);
    void takePending();
    void lockUp(const std::string& text);
    int priorityOf(unsigned exception) const;
    int executionPriority() const;
    void finishParked(RunResult& r);

    Clock& clock_;
    Bus& bus_;
    CpuOptions options_;
    Scb scb_;
    uc_struct* uc_ = nullptr;
    uc_context* saved_ = nullptr;
    std::array<Window, 2> windows_;
    std::vector<uint8_t> sramFill_;
    mutable std::vector<bool> flashPageMapped_;
    uint32_t romSize_ = 0;
    uint32_t entry_ = 0;
    bool resetInvalidState_ = false;

    uint64_t cycles_ = 0, anchorCycle_ = 0, deadline_ = 0;
    Picos anchorTime_ = 0;
    uint32_t anchorHz_ = 1;

    static constexpr uint32_t kNoPc = 1; // never an instruction address
    uint32_t pc_ = kNoPc, prevPc_ = kNoPc;
    Why why_ = Why::None;
    bool stopRequested_ = false, skipHooksOnce_ = false;
    int64_t stepsLeft_ = -1; // instructions runFor() still allows; -1 when not counting
    std::optional<MemFault> fault_;
    int intno_ = -1;
    Picos parkedAt_ = 0;

    LastAccess last_;
    uint64_t sramWrites_ = 0, hookCalls_ = 0;

    unsigned injectionsScheduled_ = 0;
    bool hardFaultDue_ = false;
    std::vector<unsigned> active_; // nesting of active exceptions, innermost last
    bool lockedUp_ = false;
    std::string reason_;
    std::unordered_map<uint32_t, std::vector<std::function<void()>>> onExecute_;
};

} // namespace board
