// The binding to the CPU engine (Unicorn in Thumb M-class mode): the memory map
// (flash mapped page by page as used, SRAM, the ROM, the MMIO windows), the hooks
// and register access. It decides nothing: what a hook means is the client's.
#pragma once

#include "base/memory_map.hpp"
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

namespace board {

// An access the memory map refused.
enum class BadAccess {
    Fetch,          // unmapped or not executable
    WriteProtected, // flash or ROM
    Unmapped,       // a data access to nothing
    MpuData,        // a load or store the MPU refuses (the core's MemManage, DACCVIOL)
    MpuFetch,       // a fetch the MPU refuses (IACCVIOL)
};

// What the engine calls during a run.
class EngineClient {
  public:
    // Before each instruction; `size` is 2 or 4 bytes.
    virtual void onInstruction(uint32_t address, unsigned size) = 0;
    virtual uint32_t onMmioRead(uint32_t address, unsigned size) = 0;
    virtual void onMmioWrite(uint32_t address, uint32_t value, unsigned size) = 0;
    // Before the store: SRAM still holds what it overwrites.
    virtual void onSramWrite(uint32_t address, unsigned size, uint64_t value) = 0;
    // A load from flash, ROM or SRAM; only while Engine::hookLoads(true).
    virtual void onLoad(uint32_t address, unsigned size) = 0;
    virtual void onBadAccess(BadAccess kind, uint32_t address) = 0;

  protected:
    ~EngineClient() = default;
};

// A data access an instruction made, with its value: what the tests' lockstep
// compares. A doubleword is two word accesses.
struct EngineAccess {
    uint32_t pc;
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool write;
};

// How a run of the engine ended.
struct EngineStop {
    enum class Kind { Stopped, MemoryError, InvalidInstruction, Failed } kind = Kind::Stopped;
    // A CPU exception the engine raised instead of handling it.
    enum class Trap {
        None,
        ExceptionReturn,
        Svc,
        Bkpt,
        PrefetchAbort,
        DataAbort,
        NoCoprocessor,
        Other
    };
    Trap trap = Trap::None;
    int trapNumber = -1; // the engine's own number, for Other
    std::string error;   // the engine's text, for Failed
};

class Engine {
  public:
    static constexpr uint8_t kSramFill = 0xA5;

    // SRAM gets `ramSeed`'s pseudo-random bytes, or kSramFill without one.
    Engine(EngineClient& client, std::optional<uint64_t> ramSeed);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs from `pc` until a hook calls stop() or the engine raises something.
    EngineStop run(uint32_t pc);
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
    void tapAccesses(std::function<void(const EngineAccess&)> tap) { tap_ = std::move(tap); }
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
        Engine* engine;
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

} // namespace board
