#include "base/diagnostics.hpp"

namespace board {

void Diagnostics::add(DiagnosticKind kind, std::string_view source, std::string text) {
    // a polling loop repeats its mistake: keep the first time and count the rest
    for (Diagnostic& d : entries_)
        if (d.kind == kind && d.source == source && d.text == text) {
            ++d.count;
            return;
        }
    entries_.push_back({clock_.now(), kind, std::string(source), std::move(text)});
}

} // namespace board
