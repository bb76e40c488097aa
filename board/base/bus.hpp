// The chip's peripheral bus: address windows that lead to models, clock gating,
// and an observer that sees every register access.
#pragma once

#include "base/diagnostics.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// A register block. Offsets are from the block's base; accesses are whole words
// (the bus turns byte and halfword accesses into word accesses).
class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual std::string_view name() const = 0;
    // The value the firmware would read now, with no side effect: for debuggers,
    // traces, reports and the bus's narrow writes.
    virtual uint32_t peek(uint32_t offset) const = 0;
    // A read by the firmware; a model whose reads change state overrides it.
    virtual uint32_t read(uint32_t offset) { return peek(offset); }
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // A byte or halfword store: `lanes` marks the bits it wrote, and the bus
    // filled the rest of `merged` with peek's value. A model whose registers
    // clear or act on written ones keeps those other lanes from acting.
    virtual void writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) {
        (void)lanes;
        write(offset, merged);
    }
    // The register's data-sheet name ("MCS"), or empty for an undecoded offset.
    virtual std::string_view regName(uint32_t offset) const = 0;
    // Whether an access to the offset reaches a register; by default, the offsets
    // the model names. A model whose whole window answers says so.
    virtual bool decodes(uint32_t offset) const { return !regName(offset).empty(); }
    // Whether a firmware read of the offset would change what the next read sees (a
    // FIFO's pop): the polling detector cannot take one read for the next.
    virtual bool readActs(uint32_t offset) const {
        (void)offset;
        return false;
    }
    // Back to the power-on state; events the model scheduled are cancelled.
    virtual void reset() = 0;
    // The firmware's access at `offset` that the block's clock gate refused (a
    // debugger's look or store is not one); a block the board does not model
    // names itself here.
    virtual void gateRefused(uint32_t offset) { (void)offset; }
};

// Reserved: the block is there and clocked, but decodes nothing at the offset.
enum class BusError { None, NoDevice, ClockGated, Reserved };

struct Access {
    uint32_t pc = 0;
    uint32_t address = 0;
    uint32_t value = 0; // for a faulting access, what a write would have stored
    bool write = false;
    std::string_view peripheral; // empty when nothing answered
    std::string_view reg;
    BusError error = BusError::None; // the access faulted: no model saw it
};

// What a window does with an offset its model does not decode: the chip's
// peripherals answer it with a bus fault; other blocks (the core's system
// control space) leave it to the model.
enum class Undecoded { ToModel, Fault };

struct BusResult {
    BusError error = BusError::None;
    uint32_t value = 0;
    bool ok() const { return error == BusError::None; }
};

class Bus {
  public:
    using Gate = std::function<bool()>; // true when the block may be accessed now
    using Observer = std::function<void(const Access&)>;

    // `gate` may be empty for blocks that are always clocked.
    void attach(uint32_t base, uint32_t size, Peripheral& model, Gate gate = {},
                Undecoded undecoded = Undecoded::ToModel);
    // Where a faulting reserved offset is reported, as a guest error.
    void setDiagnostics(Diagnostics& diagnostics) { diagnostics_ = &diagnostics; }

    BusResult read(uint32_t address, unsigned size = 4);
    BusResult write(uint32_t address, uint32_t value, unsigned size = 4);

    // What the firmware would read at `address` now, without side effects, no
    // trace and no time: for debuggers and the polling detector. Empty where no
    // block answers, at a reserved offset that would fault, or, with `gated` (the
    // polling detector's view), where the block's clock is off or a read would act.
    std::optional<uint32_t> peek(uint32_t address, unsigned size = 4, bool gated = false) const;

    // A debugger's store: the `lanes` bytes of `value` into the word at
    // `address`, as the firmware's store would change it, without a trace and
    // without time. Refused where the firmware's would fault.
    BusError poke(uint32_t address, uint32_t value, uint32_t lanes);

    // The block at an address, if any (for decoding in traces).
    Peripheral* modelAt(uint32_t address) const;

    void setObserver(Observer observer) { observer_ = std::move(observer); }
    void setPcSource(std::function<uint32_t()> pc) { pc_ = std::move(pc); }

    struct Window {
        uint32_t base;
        uint32_t size;
        Peripheral* model;
        Gate gate;
        Undecoded undecoded;
    };
    const std::vector<Window>& windows() const { return windows_; }

  private:
    // A polling loop reads one block again and again: its window is tried first
    // (where windows overlap, the first that holds the address answers). Inline,
    // as are the checks below: every register access makes them.
    const Window* find(uint32_t address) const {
        if (!overlapping_ && lastFound_ < windows_.size()) {
            const Window& w = windows_[lastFound_];
            if (address - w.base < w.size) return &w;
        }
        return search(address);
    }
    const Window* search(uint32_t address) const;
    void notify(uint32_t address, uint32_t value, bool write, const Window* w,
                BusError error = BusError::None);
    // Why the window refuses an access before its model sees it, if it does.
    BusError refused(const Window* w, uint32_t address) const {
        if (!w) return BusError::NoDevice;
        if (w->gate && !w->gate()) return BusError::ClockGated;
        if (reserved(*w, address)) return BusError::Reserved;
        return BusError::None;
    }
    bool reserved(const Window& w, uint32_t address) const {
        return w.undecoded == Undecoded::Fault && !w.model->decodes((address - w.base) & ~3u);
    }
    void reportReserved(const Window& w, uint32_t address, std::optional<uint32_t> written);
    // The `lanes` bits of `value` into the word at `offset`, as the model takes a
    // store: a whole word by write(), a narrow one by writeLanes() over peek's
    // value. The word the register was given.
    static uint32_t store(const Window& w, uint32_t offset, uint32_t value, uint32_t lanes);

    std::vector<Window> windows_;
    mutable size_t lastFound_ = 0; // the window find() answered last
    bool overlapping_ = false;
    Diagnostics* diagnostics_ = nullptr;
    Observer observer_;
    std::function<uint32_t()> pc_;
};

} // namespace board
