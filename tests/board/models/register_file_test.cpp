// A register table's look-up: every declared offset finds its own row, every
// other offset (a gap, past the last row, inside a word) finds none and reads as
// undecoded, whatever the table's order.
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/regs.hpp"

#include <gtest/gtest.h>

#include <array>

using namespace board;

namespace {

struct Toy {
    std::string_view name() const { return "TOY"; }
    std::array<uint64_t, 4> state{}; // a model has some; an empty class upsets the bounds check
};

// out of offset order on purpose, with a gap and a far last row
constexpr std::array<RegDef<Toy>, 5> kRows = {{
    {0x010, "CTL", 0x10, 0xFFFFFFFF},
    {0x000, "DATA", 0x01, 0xFFFFFFFF},
    {0x004, "STAT", 0x02, 0xFFFFFFFF},
    {0xFFC, "ID", 0x0C, 0},
    {0x008, "MASK", 0x08, 0x0000FFFF},
}};

struct Lookup {
    uint32_t offset;
    std::string_view name; // empty: not decoded
    uint32_t resetValue;
};

TEST(RegisterFile, FindsEachDeclaredOffsetAndNoOther) {
    Clock clock;
    Diagnostics diagnostics(clock);
    Toy toy;
    RegisterFile<Toy> regs(toy, kRows, diagnostics);
    const Lookup cases[] = {
        {0x000, "DATA", 0x01}, {0x004, "STAT", 0x02}, {0x008, "MASK", 0x08}, {0x010, "CTL", 0x10},
        {0xFFC, "ID", 0x0C},   {0x00C, "", 0},        {0x014, "", 0},        {0xFF8, "", 0},
        {0x1000, "", 0},       {0x002, "", 0},        {0xFFE, "", 0},        {0xFFFFFFFC, "", 0},
    };
    for (const Lookup& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(regs.name(c.offset), c.name);
        EXPECT_EQ(regs.peek(c.offset), c.resetValue);
        diagnostics.clear();
        regs.write(c.offset, 0x12345678);
        EXPECT_EQ(diagnostics.empty(), !c.name.empty());
    }
    EXPECT_EQ(regs.stored(0x008), 0x5678u); // the row's own writable mask, not a neighbour's
    EXPECT_EQ(regs.stored(0xFFC), 0x0Cu);
    diagnostics.clear();
    EXPECT_EQ(regs.read(0x00C), 0u);
    ASSERT_EQ(diagnostics.entries().size(), 1u);
    EXPECT_NE(diagnostics.entries()[0].text.find("undecoded offset 0x00C"), std::string::npos)
        << diagnostics.entries()[0].text;
}

} // namespace
