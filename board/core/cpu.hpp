// The Cortex-M4 core as the machine and its users see it: the engine binding,
// the time keeper and the exception model joined, with the run loop, the
// parked-core detection and the breakpoints. It knows the chip only through its
// Clock and Bus.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/options.hpp"
#include "core/elf.hpp"
#include "core/engine.hpp"
#include "core/exception_model.hpp"
#include "core/reg.hpp"
#include "core/time_keeper.hpp"
#include "periph/scb.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace board {

enum class InjectedException { Nmi, HardFault };

struct RunResult {
    // ResetRequested: the firmware asked for a system reset (AIRCR.SYSRESETREQ);
    // the machine carries it out and runs on.
    enum class Stop {
        ParkedThread,
        ParkedHandler,
        LockedUp,
        TimeLimit,
        Requested,
        ResetRequested
    } stop;
    uint32_t pc = 0;
    uint32_t ipsr = 0;
    Picos parkedAt = 0;  // when the core reached its self-loop
    Picos drainedAt = 0; // when the peripherals' queue ran dry after that
    uint64_t cycles = 0; // one an instruction; a fast-forwarded polling loop counts its rounds
    uint32_t cfsr = 0, hfsr = 0, bfar = 0;
    std::string reason; // cause of the last exception taken, lock-up or time limit
};

class Cpu : private EngineClient, private PollProbe {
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

    void injectAt(Picos when, InjectedException e);
    // Runs when the PC reaches `address`, before that instruction.
    void onExecute(uint32_t address, std::function<void()> fn);
    // From an onExecute callback: end run() before this instruction.
    void requestStop();
    // Runs at most `instructions` instructions, then stops as requestStop() does.
    RunResult runFor(uint64_t instructions);
    void writeMemory(uint32_t address, std::span<const uint8_t> bytes); // throws where unmapped

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    uint32_t readWord(uint32_t address) const; // flash, SRAM or ROM; throws otherwise
    std::vector<uint8_t> readMemory(uint32_t address, size_t n) const;
    uint32_t ipsr() const;
    uint64_t cycles() const { return time_.cycles(); }
    Scb& scb() { return scb_; }
    // Lowest SRAM address below `initialSp` that no longer holds its pre-reset fill.
    uint32_t stackHighWater(uint32_t initialSp) const;

  private:
    enum class Why { None, Parked, TimeLimit, Requested, ResetRequested, Pending, BusError };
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
        bool readWords(uint32_t address, std::span<uint32_t> words) override;
        bool writeWords(uint32_t address, std::span<const uint32_t> words) override;

      private:
        Cpu& cpu_;
    };

    Cpu(Clock& clock, Bus& bus, std::unique_ptr<Diagnostics> own, Diagnostics* given,
        MachineOptions options);

    // EngineClient
    void onInstruction(uint32_t address) override;
    uint32_t onMmioRead(uint32_t address, unsigned size) override;
    void onMmioWrite(uint32_t address, uint32_t value, unsigned size) override;
    void onSramWrite() override { time_.noteChange(); }
    void onBadAccess(BadAccess kind, uint32_t address) override;
    // PollProbe
    std::array<uint32_t, 16> registers() const override { return engine_.registers(); }
    std::optional<uint32_t> peek(uint32_t address, unsigned size) const override;

    bool selfBranch();
    void stopFor(Why why);
    void busFault(uint32_t address, BusError error);
    void dispatchStop(const EngineStop& stop);
    void finishParked(RunResult& r);

    Clock& clock_;
    Bus& bus_;
    MachineOptions options_;
    std::unique_ptr<Diagnostics> ownDiagnostics_;
    Scb scb_;
    Engine engine_;
    TimeKeeper time_;
    ExceptionPort port_{*this};
    ExceptionModel exceptions_{port_, scb_};
    uint32_t entry_ = 0;

    static constexpr uint32_t kNoPc = 1; // never an instruction address
    uint32_t pc_ = kNoPc, prevPc_ = kNoPc;
    Why why_ = Why::None;
    bool stopRequested_ = false, skipHooksOnce_ = false;
    int64_t stepsLeft_ = -1; // instructions runFor() still allows; -1 when not counting
    std::optional<MemFault> fault_;
    Picos parkedAt_ = 0;
    unsigned injectionsScheduled_ = 0;
    std::unordered_map<uint32_t, std::vector<std::function<void()>>> onExecute_;
};

} // namespace board
