/*
 * Keeps a bit per interrupt line for enable, pending, active and input level in 32-bit words, plus
 * a priority byte per line, and serves the controller's registers from them. A register offset
 * first goes through locate(), which turns it into a bank and a word number for peek, write and
 * regName. Input rises, ISPR and STIR writes and handler returns all pend through setPending,
 * which tells the owner through onPend_. update() has to follow a change of enable_ or pending_,
 * because highestPending and anyEnabledPending rely on the flag it computes.
 */
#include "periph/nvic.hpp"

#include "base/text.hpp"

#include <bit>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace board {

using namespace nvic;

namespace {

// The order counts: regName uses the values as indexes into kBankNames, and slot() needs Iser to
// Iabr to be 1 to 5.
enum class Bank { Ictr, Iser, Icer, Ispr, Icpr, Iabr, Ipr, Stir };

struct Where {
    Bank bank;
    unsigned index; // the register's number in its bank
};

// Only word-aligned offsets decode. 0x184 gives Icer with index 1, while 0x120, just past ISER7,
// gives nothing.
std::optional<Where> locate(uint32_t offset) {
    if (offset % 4) return std::nullopt;
    if (offset == ICTR) return Where{Bank::Ictr, 0};
    if (offset == STIR) return Where{Bank::Stir, 0};
    if (offset >= IPR0 && offset < IPR_END) return Where{Bank::Ipr, (offset - IPR0) / 4};
    static constexpr std::pair<uint32_t, Bank> kBanks[] = {{ISER0, Bank::Iser},
                                                           {ICER0, Bank::Icer},
                                                           {ISPR0, Bank::Ispr},
                                                           {ICPR0, Bank::Icpr},
                                                           {IABR0, Bank::Iabr}};
    for (auto [base, bank] : kBanks)
        if (offset >= base && offset < base + 4 * kBankWords)
            return Where{bank, (offset - base) / 4};
    return std::nullopt;
}

constexpr const char* kBankNames[] = {"ICTR", "ISER", "ICER", "ISPR",
                                      "ICPR", "IABR", "IPR",  "STIR"};

} // namespace

bool Nvic::decodes(uint32_t offset) {
    return locate(offset).has_value();
}

// "NVIC_ISER0" ... "NVIC_IPR59"; ICTR and STIR by their own names.
std::string_view Nvic::regName(uint32_t offset) const {
    // by bank, then by number: ICTR, the five banks of eight, the IPRs, STIR
    auto slot = [](const Where& w) {
        // Slot 0 is ICTR, 1-40 the five banks, 41-100 the IPRs and 101 STIR. ISPR2, for example,
        // is 1 + 2 * 8 + 2 = 19.
        switch (w.bank) {
        case Bank::Ictr:
            return size_t{0};
        case Bank::Ipr:
            return size_t{1 + 5 * kBankWords + w.index};
        case Bank::Stir:
            return size_t{1 + 5 * kBankWords + kIprWords};
        default:
            return size_t{1 + (static_cast<size_t>(w.bank) - 1) * kBankWords + w.index};
        }
    };
    // Built once, on the first call, and kept from then on, so the views returned stay valid after
    // the call.
    static const std::vector<std::string> names = [&slot] {
        std::vector<std::string> v(2 + 5 * kBankWords + kIprWords);
        for (uint32_t at = 0; at <= STIR; at += 4) {
            std::optional<Where> w = locate(at);
            if (!w) continue;
            auto bank = static_cast<size_t>(w->bank);
            v[slot(*w)] = w->bank == Bank::Ictr || w->bank == Bank::Stir
                              ? std::string(kBankNames[bank])
                              : std::string("NVIC_") + kBankNames[bank] + std::to_string(w->index);
        }
        return v;
    }();
    std::optional<Where> w = locate(offset);
    return w ? std::string_view(names[slot(*w)]) : std::string_view{};
}

// The bits of word `word` that have a line behind them; the others read 0 and ignore writes.
uint32_t Nvic::implemented(unsigned word) {
    // This check must come first: from word 4 on, the subtraction below would wrap. Word 3 has 112
    // - 96 = 16 lines left and gives 0xFFFF; a full word is handled apart because a shift by 32 is
    // undefined.
    if (word >= kWords) return 0;
    unsigned lines = kLines - 32 * word;
    return lines >= 32 ? 0xFFFFFFFFu : (1u << lines) - 1;
}

void Nvic::reset() {
    // level_ is kept, since it mirrors the inputs. active_ must be cleared before repend(), which
    // passes over active lines. onPend_ is not called on this path.
    enable_ = pending_ = active_ = {};
    priority_ = {};
    repend();
    update();
}

uint32_t Nvic::peek(uint32_t offset) const {
    std::optional<Where> w = locate(offset);
    if (!w) return 0;
    // A bank decodes eight words but the arrays hold four, so ISER4-7 and their like read 0
    // instead of indexing past the end.
    auto word = [](const Bits& b, unsigned i) { return i < kWords ? b[i] : 0u; };
    switch (w->bank) {
    case Bank::Ictr:
        return ICTR_VALUE;
    case Bank::Iser:
    case Bank::Icer:
        return word(enable_, w->index);
    case Bank::Ispr:
    case Bank::Icpr:
        return word(pending_, w->index);
    case Bank::Iabr:
        return word(active_, w->index);
    case Bank::Ipr: {
        uint32_t v = 0;
        for (unsigned b = 0; b < 4; ++b)
            v |= uint32_t{static_cast<uint8_t>(priority(4 * w->index + b))} << (8 * b);
        return v;
    }
    case Bank::Stir:
        return 0; // write-only
    }
    return 0;
}

// Lines the chip does not have: the bits read 0 and ignore writes, and a write
// that would enable or pend one is the firmware's mistake.
void Nvic::refuseMissing(std::string_view reg, unsigned word, uint32_t bits) {
    // Only reports; the caller masks the bits itself. Writing 0x00010000 to ISER3 leaves bit 16
    // missing and names IRQ 96 + 16 = 112. Several missing bits give one message, for the lowest.
    uint32_t missing = bits & ~implemented(word);
    if (!missing) return;
    unsigned first = 32 * word + static_cast<unsigned>(std::countr_zero(missing));
    diagnostics_.guestError("NVIC", std::string(reg) + std::to_string(word) + " write of " +
                                        hex32(bits) + ": no IRQ " + std::to_string(first) +
                                        " on this chip (IRQ 0-" + std::to_string(kLines - 1) + ")");
}

void Nvic::write(uint32_t offset, uint32_t value, uint32_t lanes) {
    std::optional<Where> w = locate(offset);
    if (!w) return;
    unsigned i = w->index;
    uint32_t v = value & lanes;
    uint32_t mask = implemented(i);
    switch (w->bank) {
    case Bank::Ictr:
    case Bank::Iabr: // read-only
        return;
    case Bank::Iser: {
        refuseMissing("ISER", i, v);
        // For words 4-7 the mask is 0, so this return also keeps enable_[i] within its array; the
        // ICER and ICPR cases rely on the same test.
        if (!(v & mask)) return;
        // Taken before the OR below, so that enabling a line again does not call onPend_ a second
        // time.
        uint32_t newly = v & mask & ~enable_[i];
        enable_[i] |= v & mask;
        update();
        if ((newly & pending_[i]) && onPend_) onPend_(true);
        return;
    }
    case Bank::Icer:
        if (!(v & mask)) return;
        enable_[i] &= ~(v & mask);
        update();
        return;
    case Bank::Ispr:
        refuseMissing("ISPR", i, v);
        for (uint32_t bits = v & mask; bits; bits &= bits - 1)
            setPending(32 * i + static_cast<unsigned>(std::countr_zero(bits)));
        return;
    case Bank::Icpr:
        if (!(v & mask)) return;
        pending_[i] &= ~(v & mask);
        repend(); // a level still asserted stays pending
        update();
        return;
    case Bank::Ipr:
        for (unsigned b = 0; b < 4; ++b) {
            // A byte the store did not touch is skipped, so its priority stays and a missing line
            // there is not reported.
            if (!((lanes >> (8 * b)) & 0xFF)) continue;
            unsigned n = 4 * i + b;
            // Only the top three bits are kept: 0xFF is stored as 0xE0, and 0x1F becomes 0.
            auto byte = static_cast<uint8_t>((value >> (8 * b)) & kPriorityBits);
            if (n < kLines)
                priority_[n] = byte;
            else if (byte)
                diagnostics_.guestError("NVIC", "NVIC_IPR" + std::to_string(i) + " write of " +
                                                    hex32(value) + ": no IRQ " + std::to_string(n) +
                                                    " on this chip (IRQ 0-" +
                                                    std::to_string(kLines - 1) + ")");
        }
        return;
    case Bank::Stir: {
        // The field can name 0-511, so numbers from 112 up have to be refused here.
        unsigned n = v & STIR_INTID;
        if (n >= kLines) {
            diagnostics_.guestError("NVIC", "STIR write of " + hex32(value) + ": no IRQ " +
                                                std::to_string(n) + " on this chip (IRQ 0-" +
                                                std::to_string(kLines - 1) + ")");
            return;
        }
        setPending(n);
        return;
    }
    }
}

void Nvic::lineChanged(unsigned line, bool asserted) {
    // a model wired to a line the controller lacks is the board's own mistake
    if (line >= kLines) throw std::logic_error("NVIC: no interrupt line " + std::to_string(line));
    uint32_t b = 1u << (line % 32);
    if (!asserted) {
        // A fall leaves pending_ alone: a short pulse stays latched until the line is taken or
        // cleared.
        level_[line / 32] &= ~b;
        return;
    }
    level_[line / 32] |= b;
    setPending(line); // the rise latches, even while the handler runs
}

void Nvic::setPending(unsigned n) {
    if (n >= kLines) return;
    uint32_t b = 1u << (n % 32);
    // A line already pending stops here, so onPend_ hears of each change to pending once, however
    // often the line is pended meanwhile.
    if (pending_[n / 32] & b) return;
    pending_[n / 32] |= b;
    // Before the callback, so that it already sees anyEnabledPending() and highestPending() up to
    // date.
    update();
    if (onPend_) onPend_(enabled(n));
}

void Nvic::clearPending(unsigned n) {
    if (n >= kLines) return;
    // Unlike an ICPR write, this does not look at level_: a line still asserted comes back only
    // through setActive(n, false), a new rise or a later repend().
    pending_[n / 32] &= ~(1u << (n % 32));
    update();
}

void Nvic::setActive(unsigned n, bool active) {
    if (n >= kLines) return;
    uint32_t b = 1u << (n % 32);
    // Entry only marks the line; its pending bit is left for clearPending.
    if (active) {
        active_[n / 32] |= b;
        return;
    }
    active_[n / 32] &= ~b;
    if (level_[n / 32] & b) setPending(n); // still asserted at the return: again
}

void Nvic::repend() {
    // An active line is left out, or an input held through its handler would pend at once. This
    // changes pending_ without update(), which the callers run next.
    for (unsigned i = 0; i < kWords; ++i) pending_[i] |= level_[i] & ~active_[i];
}

void Nvic::update() {
    enabledPending_ = false;
    for (unsigned i = 0; i < kWords; ++i) enabledPending_ |= (enable_[i] & pending_[i]) != 0;
}

std::optional<unsigned> Nvic::highestPending() const {
    if (!enabledPending_) return std::nullopt;
    std::optional<unsigned> best;
    for (unsigned i = 0; i < kWords; ++i)
        for (uint32_t bits = enable_[i] & pending_[i]; bits; bits &= bits - 1) {
            unsigned n = 32 * i + static_cast<unsigned>(std::countr_zero(bits));
            // The scan goes up by line number and the comparison is strict, so the lower number
            // wins a tie: 5 and 40 both at 0x40 give 5, but 40 at 0x20 beats 5. The whole byte is
            // compared, with no regard to AIRCR's grouping.
            if (!best || priority_[n] < priority_[*best]) best = n;
        }
    return best;
}

bool Nvic::anyPending() const {
    for (uint32_t w : pending_)
        if (w) return true;
    return false;
}

bool Nvic::anyEnabled() const {
    for (uint32_t w : enable_)
        if (w) return true;
    return false;
}

std::optional<int> Nvic::highestEnabledPriority() const {
    std::optional<int> best;
    for (unsigned i = 0; i < kWords; ++i)
        for (uint32_t bits = enable_[i]; bits; bits &= bits - 1) {
            unsigned n = 32 * i + static_cast<unsigned>(std::countr_zero(bits));
            // Pending state plays no part here; the result is the priority byte itself, such as
            // 0x20.
            if (!best || priority_[n] < *best) best = priority_[n];
        }
    return best;
}

} // namespace board
