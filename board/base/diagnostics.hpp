// What the board has to say about a run besides its result, in one time-stamped
// list: the firmware did something the chip would refuse, ignore or leave
// undefined (a guest error), or it used something the board does not model.
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board {

enum class DiagnosticKind { GuestError, Unimplemented };

struct Diagnostic {
    Picos at; // the first time it happened
    DiagnosticKind kind;
    std::string source; // the model's name: "I2C0", "SCB"
    std::string text;
    uint64_t count = 1; // the same entry again only counts
};

class Diagnostics {
  public:
    explicit Diagnostics(const Clock& clock) : clock_(clock) {}

    void guestError(std::string_view source, std::string text) {
        add(DiagnosticKind::GuestError, source, std::move(text));
    }
    void unimplemented(std::string_view source, std::string text) {
        add(DiagnosticKind::Unimplemented, source, std::move(text));
    }
    void add(DiagnosticKind kind, std::string_view source, std::string text);

    const std::vector<Diagnostic>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

  private:
    const Clock& clock_;
    std::vector<Diagnostic> entries_;
};

} // namespace board
