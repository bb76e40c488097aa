// A diagnostic's line: the same entry again only counts, and the line says how
// often once it happened more than once.
#include "trace/trace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using board::Clock;
using board::Diagnostics;

struct RepeatCase {
    unsigned times;
    const char* line;
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.times << " times";
}

class Repeats : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(Repeats, LineCountsTheRepeatsOfOneEntry) {
    const RepeatCase& c = GetParam();
    Clock clock;
    Diagnostics diagnostics{clock};
    for (unsigned n = 0; n < c.times; ++n) {
        diagnostics.guestError("UART0", "byte 0x41 written to a full FIFO: dropped");
        clock.advanceTo(clock.now() + board::microseconds(1)); // the first time is kept
    }
    ASSERT_EQ(diagnostics.entries().size(), 1u);
    EXPECT_EQ(diagnostics.entries()[0].count, c.times);
    EXPECT_EQ(board::formatDiagnostic(diagnostics.entries()[0]), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Repeats,
    ::testing::Values(
        RepeatCase{1,
                   "guest error UART0 at 0.000000 ms: byte 0x41 written to a full FIFO: dropped"},
        RepeatCase{2, "guest error UART0 at 0.000000 ms: byte 0x41 written to a full FIFO: dropped "
                      "(2 times)"},
        RepeatCase{3, "guest error UART0 at 0.000000 ms: byte 0x41 written to a full FIFO: dropped "
                      "(3 times)"}));

} // namespace
