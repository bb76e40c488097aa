// The nested vectored interrupt controller of the system control space: each
// interrupt line's enable, pending, active and priority state, and the input
// every model's InterruptLine is wired to. Which pending interrupt is taken, and
// when, is the exception model's (core/exception_model.*).
#pragma once

#include "base/diagnostics.hpp"
#include "base/interrupts.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace board {

namespace nvic {
// offsets from 0xE000E000, as the SCB's
constexpr uint32_t ICTR = 0x004, ISER0 = 0x100, ICER0 = 0x180, ISPR0 = 0x200, ICPR0 = 0x280,
                   IABR0 = 0x300, IPR0 = 0x400, STIR = 0xF00;
constexpr uint32_t kBankWords = 8;                 // ISER0-7 and the like: a bit per line
constexpr uint32_t kIprWords = 60;                 // IPR0-59: a byte per line
constexpr uint32_t IPR_END = IPR0 + 4 * kIprWords; // 0x4F0
// IRQ 0-111: what the vector table's 128 words hold (docs/hardware.md)
constexpr unsigned kLines = 112;
constexpr unsigned kWords = (kLines + 31) / 32;
constexpr uint32_t ICTR_VALUE = (kLines - 1) / 32; // INTLINESNUM 3: up to 128 lines
constexpr uint32_t kPriorityBits = 0xE0;           // three bits, as SHPR and BASEPRI keep
constexpr uint32_t STIR_INTID = 0x1FF;
} // namespace nvic

class Nvic final : public InterruptSink {
  public:
    explicit Nvic(Diagnostics& diagnostics) : diagnostics_(diagnostics) {}

    // Nothing enabled, pending or active, every priority 0; a line still asserted
    // is pending again at once, as a level is.
    void reset();

    // The registers: ICTR, ISER/ICER/ISPR/ICPR/IABR0-7, IPR0-59 and STIR.
    static bool decodes(uint32_t offset);
    std::string_view regName(uint32_t offset) const;
    uint32_t peek(uint32_t offset) const;
    // `lanes`: the bits a narrow store wrote; the bus filled the others with
    // peek's value, which must not act (an ICER lane not written clears nothing).
    void write(uint32_t offset, uint32_t value, uint32_t lanes = 0xFFFFFFFF);

    // InterruptSink: a rise pends the line, whatever its enable says.
    void lineChanged(unsigned line, bool asserted) override;

    bool enabled(unsigned n) const { return bit(enable_, n); }
    bool pending(unsigned n) const { return bit(pending_, n); }
    bool active(unsigned n) const { return bit(active_, n); }
    bool asserted(unsigned n) const { return bit(level_, n); }
    // IPR's byte: 0x00, 0x20, ..., 0xE0; 0 the highest.
    int priority(unsigned n) const { return n < nvic::kLines ? priority_[n] : 0; }

    // Software's pend and the exception model's entry and return.
    void setPending(unsigned n);
    void clearPending(unsigned n);
    // The handler is entered (active) or left: a level still asserted pends again.
    void setActive(unsigned n, bool active);

    // The enabled and pending line of the highest priority, the lower number first
    // among equals.
    std::optional<unsigned> highestPending() const;
    bool anyEnabledPending() const { return enabledPending_; }
    // ICSR.ISRPENDING: any line pending, enabled or not.
    bool anyPending() const;
    // The highest priority of the enabled lines (the lowest value), if any is.
    std::optional<int> highestEnabledPriority() const;
    bool anyEnabled() const;

    // Called when a line becomes pending (`enabled`: it could be taken now) or a
    // pending line is enabled.
    void setOnPend(std::function<void(bool enabled)> fn) { onPend_ = std::move(fn); }

  private:
    using Bits = std::array<uint32_t, nvic::kWords>;
    static bool bit(const Bits& b, unsigned n) {
        return n < nvic::kLines && (b[n / 32] >> (n % 32)) & 1;
    }
    static uint32_t implemented(unsigned word);
    void update();
    void repend(); // a level asserted and not active is pending
    void refuseMissing(std::string_view reg, unsigned word, uint32_t bits);

    Diagnostics& diagnostics_;
    Bits enable_{}, pending_{}, active_{}, level_{};
    std::array<uint8_t, nvic::kLines> priority_{};
    bool enabledPending_ = false;
    std::function<void(bool)> onPend_;
};

} // namespace board
