/*
 * Routes register accesses to the model whose attached window holds the address. read and write
 * ask refused first: a refused access still reaches the observer, with its error, but no register
 * is read or written. What passes is cut to whole words: a read picks its bytes out of the word, a
 * write goes through store, which merges the lanes. peek and poke find their window the same way
 * but tell neither observer nor diagnostics.
 */
#include "bus.hpp"

#include "base/text.hpp"

namespace board {

void Bus::attach(uint32_t base, uint32_t size, Peripheral& model, Gate gate, Undecoded undecoded) {
    // Unsigned subtraction wraps, so one compare tests both ends of a window: an address below the
    // base becomes huge and fails. Two windows overlap when the base of one lies inside the other,
    // and find then gives up its shortcut, since an earlier window could hold the address too.
    for (const Window& w : windows_)
        if (base - w.base < w.size || w.base - base < size) overlapping_ = true;
    windows_.push_back(Window{base, size, &model, std::move(gate), undecoded});
}

const Bus::Window* Bus::search(uint32_t address) const {
    for (size_t i = 0; i < windows_.size(); ++i)
        if (address - windows_[i].base < windows_[i].size) {
            // Kept for find's shortcut; a miss leaves the old index in place.
            lastFound_ = i;
            return &windows_[i];
        }
    return nullptr;
}

Peripheral* Bus::modelAt(uint32_t address) const {
    const Window* w = find(address);
    return w ? w->model : nullptr;
}

void Bus::notify(uint32_t address, uint32_t value, bool write, const Window* w, BusError error) {
    if (!observer_) return;
    Access a;
    a.error = error;
    a.pc = pc_ ? pc_() : 0;
    a.address = address;
    a.value = value;
    a.write = write;
    if (w) {
        a.peripheral = w->model->name();
        a.reg = w->model->regName((address - w->base) & ~3u);
    }
    observer_(a);
}

// Worded like a model's own report of an undecoded offset, and naming the fault.
void Bus::reportReserved(const Window& w, uint32_t address, std::optional<uint32_t> written) {
    if (!diagnostics_) return;
    std::string offset = hex((address - w.base) & ~3u, 3);
    diagnostics_->guestError(w.model->name(),
                             written ? "write of " + hex32(*written) + " to reserved offset " +
                                           offset + ": bus fault"
                                     : "read of reserved offset " + offset + ": bus fault");
}

std::optional<uint32_t> Bus::peek(uint32_t address, unsigned size, bool gated) const {
    const Window* w = find(address);
    if (!w || (gated && w->gate && !w->gate()) || reserved(*w, address)) return std::nullopt;
    uint32_t offset = address - w->base;
    if (gated && w->model->readActs(offset & ~3u)) return std::nullopt;
    uint32_t word = w->model->peek(offset & ~3u);
    // Shifting a 32-bit value by 32 is undefined, so a whole word gets its mask apart. A byte at
    // offset 6 comes from the word at 4, shifted right by 16.
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
    return (word >> ((offset & 3u) * 8)) & mask;
}

uint32_t Bus::store(const Window& w, uint32_t offset, uint32_t value, uint32_t lanes) {
    if (lanes == 0xFFFFFFFFu) {
        w.model->write(offset, value);
        return value;
    }
    // Taken by peek and not read, so that a narrow store never has a read's side effect, such as a
    // FIFO's pop.
    uint32_t word = (w.model->peek(offset) & ~lanes) | (value & lanes);
    w.model->writeLanes(offset, word, lanes);
    return word;
}

BusError Bus::poke(uint32_t address, uint32_t value, uint32_t lanes) {
    const Window* w = find(address);
    if (BusError e = refused(w, address); e != BusError::None) return e;
    store(*w, (address - w->base) & ~3u, value, lanes);
    return BusError::None;
}

BusResult Bus::read(uint32_t address, unsigned size) {
    const Window* w = find(address);
    if (BusError e = refused(w, address); e != BusError::None) {
        // A null window gives NoDevice, so w can be followed in both of these cases.
        if (e == BusError::Reserved) reportReserved(*w, address, std::nullopt);
        if (e == BusError::ClockGated) w->model->gateRefused((address - w->base) & ~3u);
        notify(address & ~3u, 0, false, w, e);
        return {e, 0};
    }
    uint32_t offset = address - w->base;
    uint32_t word = w->model->read(offset & ~3u);
    if (observer_) notify(address & ~3u, word, false, w); // most runs have none
    unsigned shift = (offset & 3u) * 8;
    uint32_t mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
    return {BusError::None, (word >> shift) & mask};
}

BusResult Bus::write(uint32_t address, uint32_t value, unsigned size) {
    const Window* w = find(address);
    if (BusError e = refused(w, address); e != BusError::None) {
        if (e == BusError::Reserved) reportReserved(*w, address, value);
        if (e == BusError::ClockGated) w->model->gateRefused((address - w->base) & ~3u);
        notify(address & ~3u, value, true, w, e);
        return {e, 0};
    }
    uint32_t offset = address - w->base;
    // a narrow store changes only its own lanes of the register
    unsigned shift = (offset & 3u) * 8;
    // A byte 0xAB stored at offset 5 has shift 8: lanes 0xFF00 and value 0xAB00 for the register
    // at 4.
    uint32_t lanes = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1) << shift;
    uint32_t word = store(*w, offset & ~3u, size >= 4 ? value : value << shift, lanes);
    if (observer_) notify(address & ~3u, word, true, w);
    return {BusError::None, 0};
}

} // namespace board
