// The tests' oracle: Unicorn (Thumb, M-class, a Cortex-M4 model) behind the
// same interface as board::Engine, so that the board's own interpreter can be
// run side by side with it, instruction by instruction. Only tests and fuzz
// targets link it; the product has no Unicorn in it.
//
// Unicorn 2.0.1 takes ITSTATE in full through a write of XPSR: ITSTATE[7:2]
// from bits 15:10, ITSTATE[1:0] from bits 26:25, together with the T bit,
// NZCVQ and IPSR, and reads it back the same way; the next instruction runs
// under it (its code hook is not called when the IT condition fails). The GE
// bits it leaves as they were: setReg writes them through XPSR_NZCVQG. A stop
// asked for from a code hook inside an IT block takes effect only at the
// block's end, so one instruction is run with `until` set to the next one.
#pragma once

#include "base/memory_map.hpp"
#include "core/engine.hpp"
#include "core/reg.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct uc_struct;
struct uc_context;

namespace oracle {

using board::BadAccess;
using board::EngineAccess;
using board::EngineClient;
using board::EngineStop;
using board::kFlashSize;
using board::kRegCount;
using board::kSramSize;
using board::Reg;

class UnicornEngine {
  public:
    static constexpr uint8_t kSramFill = 0xA5;

    // SRAM gets `ramSeed`'s pseudo-random bytes, or kSramFill without one.
    UnicornEngine(EngineClient& client, std::optional<uint64_t> ramSeed);
    ~UnicornEngine();
    UnicornEngine(const UnicornEngine&) = delete;
    UnicornEngine& operator=(const UnicornEngine&) = delete;

    // Runs from `pc` until a hook calls stop(), the engine raises something or
    // the PC reaches `until` (before that instruction and its code hook).
    EngineStop run(uint32_t pc, uint32_t until = 0xFFFFFFFF);
    void stop();

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    // R0-R12, SP, LR and xPSR in one call.
    std::array<uint32_t, 16> registers() const;
    // Every Reg in one call.
    std::array<uint32_t, kRegCount> state() const;
    // D0-D15, low word first, then FPSCR.
    std::array<uint32_t, 33> fpState() const;
    void setFpState(const std::array<uint32_t, 33>& values); // as fpState() gives them
    // Whether loads from memory reach EngineClient::onLoad; off, they cost nothing.
    // Between runs only.
    void hookLoads(bool on);
    // Every data access of every instruction from now on, in order (none: off).
    // Each access is reported once it is made, with the value loaded or stored;
    // one the memory map refuses is reported as well, before the fault.
    void tapAccesses(std::function<void(const EngineAccess&)> tap);
    // Unicorn 2.0.1 translates code with the privilege CONTROL had when an
    // instruction last wrote it: a write from outside (setReg) is not seen by
    // code translated after it. This runs an MSR CONTROL of the present value
    // from a page of the oracle's own, then restores R0, PC and xPSR; with
    // `clearMonitor` a CLREX before it, as an exception entry would.
    void settleMode(bool clearMonitor);
    // No MPU here: the oracle checks no access (board::Engine's interface).
    void setMpu(const board::Mpu*) {}
    // Unicorn calls no code hook for an instruction whose IT condition fails:
    // every instruction a client hears of executes.
    bool conditionPasses() const { return true; }
    // Calls of run() so far: each costs far more than an instruction.
    uint64_t runs() const { return runs_; }

    // The state before the instruction running now, so that a fault can undo it.
    void saveContext();
    void restoreContext();

    // Flash, SRAM or ROM; false where nothing is mapped. Writes go past the
    // protection of flash and ROM, as a loader's do.
    bool read(uint32_t address, std::span<uint8_t> bytes) const;
    bool write(uint32_t address, std::span<const uint8_t> bytes);
    // A segment of the image: also what the stack measurement compares SRAM against.
    void load(uint32_t address, std::span<const uint8_t> bytes);
    void loadRom(std::span<const uint8_t> bytes);
    bool inRom(uint32_t address, uint32_t n) const;
    // Writes and loads outside SRAM so far: what was read of flash and ROM before
    // one may have changed.
    uint64_t codeWrites() const { return codeWrites_; }
    // Puts SRAM back as it was before the first run: a power-on.
    void restoreSram();
    // SRAM as it was before the run: the fill and the loaded segments.
    std::span<const uint8_t> initialSram() const { return fill(); }

  private:
    friend struct EngineHooks;
    struct Window {
        UnicornEngine* engine;
        uint32_t base;
    };

    void addHooks();
    void mapMemory(std::optional<uint64_t> ramSeed);
    // erased pages, mapped on first use; `bytes` written from `address` on
    void mapFlash(uint32_t address, size_t n, std::span<const uint8_t> bytes = {}) const;
    bool invalid(int type, uint32_t address);     // true: retry the access
    void touchSram(uint32_t address, uint32_t n); // n bytes from address, all in SRAM
    void writeFill(std::span<uint8_t> to) const;
    std::vector<uint8_t>& fill() const;

    EngineClient& client_;
    std::function<void(const EngineAccess&)> tap_;
    std::optional<size_t> tapHook_; // Unicorn's handle, while accesses are tapped
    uint32_t pc_ = 0;               // the instruction running now, as the code hook saw it
    bool settling_ = false;         // settleMode()'s run: the client hears nothing of it
    uc_struct* uc_ = nullptr;
    uc_context* saved_ = nullptr;
    std::array<Window, 2> windows_;
    std::vector<uint8_t> sram_; // SRAM itself
    std::optional<uint64_t> ramSeed_;
    mutable std::vector<uint8_t> sramFill_; // as it was before the run, once asked for
    mutable std::vector<bool> flashPageMapped_;
    // flash's and the ROM's bytes as the engine maps them; flash's pages are
    // touched only once mapped
    std::unique_ptr<uint8_t[]> flash_{new uint8_t[kFlashSize]};
    std::vector<uint8_t> rom_;
    uint32_t romSize_ = 0;
    EngineStop::Trap trap_ = EngineStop::Trap::None;
    int trapNumber_ = -1;
    uint64_t runs_ = 0, codeWrites_ = 0;
    std::optional<size_t> loadHook_; // Unicorn's handle, while loads are hooked
    // the SRAM offsets written since the fill: what a power-on puts back
    uint32_t dirtyBegin_ = 0, dirtyEnd_ = kSramSize;
    // registers()'s batch: the engine writes through the pointers into snapshot_
    mutable std::array<uint32_t, 16> snapshot_{};
    mutable std::array<int, 16> snapshotIds_{};
    mutable std::array<void*, 16> snapshotPtrs_{};
};

} // namespace oracle
