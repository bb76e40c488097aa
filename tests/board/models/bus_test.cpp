// The bus's address decoding: which window answers an access.
#include "base/bus.hpp"

#include <gtest/gtest.h>

using namespace board;

namespace {

// Every register reads the model's mark.
class Marked : public Peripheral {
  public:
    explicit Marked(uint32_t mark) : mark_(mark) {}
    std::string_view name() const override { return "MARKED"; }
    uint32_t read(uint32_t) override { return mark_; }
    uint32_t peek(uint32_t) const override { return mark_; }
    void write(uint32_t, uint32_t) override {}
    void reset() override {}
    std::string_view regName(uint32_t) const override { return ""; }

  private:
    uint32_t mark_;
};

} // namespace

// Reads that go back and forth between blocks each reach their own block.
TEST(Bus, EachAccessReachesTheWindowThatHoldsIt) {
    Bus bus;
    Marked a(0xA), b(0xB), c(0xC);
    bus.attach(0x40000000, 0x1000, a);
    bus.attach(0x40001000, 0x1000, b);
    bus.attach(0x40020000, 0x1000, c);
    const uint32_t order[] = {0x40001004, 0x40001008, 0x40000000, 0x40020ffc,
                              0x40001000, 0x40000ffc, 0x40000ffc, 0x40020000};
    const uint32_t marks[] = {0xB, 0xB, 0xA, 0xC, 0xB, 0xA, 0xA, 0xC};
    for (size_t i = 0; i < std::size(order); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bus.read(order[i]).value, marks[i]);
        EXPECT_EQ(bus.peek(order[i]), marks[i]);
    }
    // past the last window found: nothing answers
    EXPECT_EQ(bus.read(0x40002000).error, BusError::NoDevice);
    EXPECT_EQ(bus.peek(0x40021000), std::nullopt);
}

// Where windows overlap, the one attached first answers, whichever answered last.
TEST(Bus, OfOverlappingWindowsTheFirstAttachedAnswers) {
    Bus bus;
    Marked outer(0x1), inner(0x2);
    bus.attach(0x40000000, 0x1000, outer);
    bus.attach(0x40000800, 0x1000, inner); // its upper half alone is its own
    EXPECT_EQ(bus.read(0x40001200).value, 0x2u);
    EXPECT_EQ(bus.read(0x40000900).value, 0x1u);
    EXPECT_EQ(bus.read(0x40001200).value, 0x2u);
    EXPECT_EQ(bus.peek(0x40000a00), 0x1u);
}
