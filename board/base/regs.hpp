// A model's registers, declared once as data. One row gives a register's
// offset, name, reset value, the bits a write stores and the bits a written 1
// clears, and the model's own behaviour where there is any. From the rows come
// the names for traces and debuggers, side-effect-free reads, masking, W1C,
// reset, and a diagnostic for an offset the model does not decode.
#pragma once

#include "base/diagnostics.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace board {

enum class Support {
    Modelled,
    Unimplemented, // named, but the board does not model it: reads 0, ignores writes, says so
};

template <class Model> struct RegDef {
    uint32_t offset;
    std::string_view name;
    uint32_t reset = 0;
    uint32_t writable = 0; // bits a write stores
    uint32_t w1c = 0;      // bits of the stored value that a written 1 clears
    // The value as read, from the stored bits and the model's state.
    uint32_t (Model::*view)(uint32_t stored) const = nullptr;
    // What a read by the firmware does besides returning the value.
    void (Model::*onRead)() = nullptr;
    // The model's reaction to a write, after the stored bits changed.
    void (Model::*onWrite)(uint32_t value, uint32_t before) = nullptr;
    Support support = Support::Modelled;
    // Bits whose written 1 acts on other state (clears another register's
    // bits, pends an exception); like W1C bits, a 0 there does nothing.
    uint32_t acts = 0;
};

template <class Model> class RegisterFile {
  public:
    using Def = RegDef<Model>;

    RegisterFile(Model& model, std::span<const Def> defs, Diagnostics& diagnostics)
        : model_(model), defs_(defs), values_(defs.size()), forceMask_(defs.size()),
          forceValue_(defs.size()), diagnostics_(diagnostics) {
        // every access looks its row up: by the word's slot, not along the table
        uint32_t words = 0;
        for (const Def& d : defs_)
            if (d.offset % 4 == 0) words = std::max(words, d.offset / 4 + 1);
        rowAt_.assign(words, kNoRow);
        words_ = words;
        for (size_t i = defs_.size(); i-- > 0;) // the first row of an offset wins, as before
            if (defs_[i].offset % 4 == 0) rowAt_[defs_[i].offset / 4] = static_cast<uint16_t>(i);
        reset();
    }

    const Def* find(uint32_t offset) const {
        if (offset % 4 != 0) { // no model declares one; looked for all the same
            for (const Def& d : defs_)
                if (d.offset == offset) return &d;
            return nullptr;
        }
        if (offset / 4 >= words_ || rowAt_[offset / 4] == kNoRow) return nullptr;
        return &defs_[rowAt_[offset / 4]];
    }
    std::string_view name(uint32_t offset) const {
        const Def* d = find(offset);
        return d ? d->name : std::string_view{};
    }

    // Also ends every stuck bit: a power-on.
    void reset() {
        for (size_t i = 0; i < defs_.size(); ++i) values_[i] = defs_[i].reset;
        std::fill(forceMask_.begin(), forceMask_.end(), 0u);
        std::fill(forceValue_.begin(), forceValue_.end(), 0u);
    }

    // A stuck-at fault: from now until the reset, the bits of `mask` read as `value`, and
    // every write, the model's own stores too, stores them and acts with them so.
    void force(uint32_t offset, uint32_t mask, uint32_t value) {
        size_t i = index(offset);
        forceMask_[i] |= mask;
        forceValue_[i] = (forceValue_[i] & ~mask) | (value & mask);
        values_[i] = forced(i, values_[i]);
    }
    // The model's own store of a register a stuck bit may be in.
    void set(uint32_t offset, uint32_t value) {
        size_t i = index(offset);
        values_[i] = forced(i, value);
    }

    // The stored bits of a register the table declares.
    uint32_t stored(uint32_t offset) const { return values_[index(offset)]; }
    uint32_t& stored(uint32_t offset) { return values_[index(offset)]; }
    // Where they are kept, for as long as the file lives.
    const uint32_t* storedAt(uint32_t offset) const { return &values_[index(offset)]; }

    bool decodes(uint32_t offset) const { return find(offset) != nullptr; }

    uint32_t peek(uint32_t offset) const {
        const Def* d = find(offset);
        if (!d || d->support == Support::Unimplemented) return 0;
        return view(d);
    }

    uint32_t read(uint32_t offset) {
        const Def* d = find(offset);
        if (!d) {
            diagnostics_.guestError(model_.name(), "read of undecoded offset " + hex(offset, 3));
            return 0;
        }
        if (d->support == Support::Unimplemented) {
            diagnostics_.unimplemented(model_.name(), std::string(d->name) + " read as 0");
            return 0;
        }
        uint32_t v = view(d);
        if (d->onRead) (model_.*(d->onRead))();
        return v;
    }

    void write(uint32_t offset, uint32_t value) {
        const Def* d = find(offset);
        if (!d) {
            diagnostics_.guestError(model_.name(), "write of " + hex32(value) +
                                                       " to undecoded offset " + hex(offset, 3));
            return;
        }
        if (d->support == Support::Unimplemented) {
            diagnostics_.unimplemented(model_.name(), std::string(d->name) + " write of " +
                                                          hex32(value) + " ignored");
            return;
        }
        size_t i = static_cast<size_t>(d - defs_.data());
        value = forced(i, value); // a stuck bit is written, and acts, as it is stuck
        uint32_t& v = values_[i];
        uint32_t before = v;
        v = (v & ~d->writable) | (value & d->writable);
        v &= ~(value & d->w1c);
        v = forced(i, v);
        if (d->onWrite) (model_.*(d->onWrite))(value, before);
    }

    // A narrow store's word: `lanes` marks the bytes it wrote; the bus filled
    // the others with the register's current value, which must not act.
    uint32_t laneValue(uint32_t offset, uint32_t merged, uint32_t lanes) const {
        const Def* d = find(offset);
        return d ? merged & ~((d->w1c | d->acts) & ~lanes) : merged;
    }

  private:
    // The models ask for their own registers at every access: the word's slot first.
    size_t index(uint32_t offset) const {
        if (offset % 4 == 0 && offset / 4 < words_ && rowAt_[offset / 4] != kNoRow)
            return rowAt_[offset / 4];
        return indexSlow(offset);
    }
    [[gnu::noinline]] size_t indexSlow(uint32_t offset) const {
        const Def* d = find(offset);
        // a model asking for a register it did not declare is the board's own bug
        if (!d)
            throw std::logic_error(std::string(model_.name()) + ": no register at " +
                                   hex(offset, 3));
        return static_cast<size_t>(d - defs_.data());
    }

    // A modelled row's value as read: the row is found once an access.
    uint32_t view(const Def* d) const {
        size_t i = static_cast<size_t>(d - defs_.data());
        uint32_t v = values_[i];
        return forced(i, d->view ? (model_.*(d->view))(v) : v);
    }

    uint32_t forced(size_t i, uint32_t v) const { return (v & ~forceMask_[i]) | forceValue_[i]; }

    static constexpr uint16_t kNoRow = 0xFFFF;
    Model& model_;
    std::span<const Def> defs_;
    std::vector<uint16_t> rowAt_; // by offset / 4: the row, or kNoRow
    uint32_t words_ = 0;          // rowAt_'s size, kept where a lookup needs no vector
    std::vector<uint32_t> values_;
    std::vector<uint32_t> forceMask_, forceValue_; // stuck bits, by row
    Diagnostics& diagnostics_;
};

} // namespace board
