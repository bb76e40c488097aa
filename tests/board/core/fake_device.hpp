// A register block for the core's polling tests, on the test's own clock.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"

#include <cstdint>
#include <string_view>

namespace board {

// Offset 0 reads 1 once the device is ready; a write to offset 4 makes it busy
// and, unless told otherwise, ready again a while later.
class FakeDevice : public Peripheral {
  public:
    explicit FakeDevice(Clock& clock) : clock_(clock) {}
    std::string_view name() const override { return "FAKE"; }
    uint32_t read(uint32_t offset) override {
        ++reads;
        return offset == 0 ? ready_ : 0;
    }
    uint32_t peek(uint32_t offset) const override { return offset == 0 ? ready_ : 0; }
    void reset() override { ready_ = 0; }
    void write(uint32_t offset, uint32_t value) override {
        if (offset != 4) return;
        ready_ = 0;
        if (readyAfter)
            clock_.scheduleIn(readyAfter + value * nanoseconds(333), [this] { ready_ = 1; });
    }
    std::string_view regName(uint32_t) const override { return ""; }

    Picos readyAfter = microseconds(100);
    int reads = 0;

  private:
    Clock& clock_;
    uint32_t ready_ = 0;
};

} // namespace board
