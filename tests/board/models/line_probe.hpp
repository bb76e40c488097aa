// Stands in for the interrupt controller at a model's line: hears every change.
#pragma once

#include "base/interrupts.hpp"

#include <utility>
#include <vector>

namespace board::test {

struct LineProbe : InterruptSink {
    void lineChanged(unsigned number, bool asserted) override {
        heard.emplace_back(number, asserted);
    }
    std::vector<std::pair<unsigned, bool>> heard;
};

} // namespace board::test
