// The bus's address decoding: which window answers an access.
#include "base/bus.hpp"

#include <gtest/gtest.h>

#include <optional>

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

namespace {

// One register that keeps what it is given, with the default narrow-store path.
class Latch : public Peripheral {
  public:
    std::string_view name() const override { return "LATCH"; }
    uint32_t peek(uint32_t) const override { return value; }
    void write(uint32_t, uint32_t v) override { value = v; }
    void reset() override {}
    std::string_view regName(uint32_t) const override { return "R"; }
    uint32_t value = 0x11223344;
};

} // namespace

// A byte or halfword store changes its own lanes of the register and leaves the
// others as they read: through the firmware's path (and as a trace shows it) and
// through a debugger's poke alike.
TEST(Bus, ANarrowStoreChangesOnlyItsOwnLanes) {
    const struct {
        uint32_t address;
        unsigned size;
        uint32_t value, lanes, after;
    } cases[] = {
        {0x40000000, 4, 0xAABBCCDD, 0xFFFFFFFF, 0xAABBCCDD},
        {0x40000001, 1, 0xEE, 0x0000FF00, 0x1122EE44},
        {0x40000002, 2, 0xBEEF, 0xFFFF0000, 0xBEEF3344},
        {0x40000003, 1, 0x5A, 0xFF000000, 0x5A223344},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        Bus bus;
        Latch latch;
        bus.attach(0x40000000, 0x1000, latch);
        std::optional<uint32_t> traced;
        bus.setObserver([&](const Access& a) { traced = a.value; });
        ASSERT_TRUE(bus.write(c.address, c.value, c.size).ok());
        EXPECT_EQ(latch.value, c.after);
        EXPECT_EQ(traced, c.after) << "the trace shows the register's new word";

        Latch poked;
        Bus debug;
        debug.attach(0x40000000, 0x1000, poked);
        unsigned shift = (c.address & 3u) * 8;
        EXPECT_EQ(debug.poke(c.address, c.size >= 4 ? c.value : c.value << shift, c.lanes),
                  BusError::None);
        EXPECT_EQ(poked.value, c.after);
    }
}
