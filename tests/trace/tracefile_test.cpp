// The lcov tracefile from a made-up line table: a line's count, functions,
// skipped rounds, and code the table does not know.
#include "trace/coverage.hpp"

#include <gtest/gtest.h>

namespace {

using board::Coverage;
using board::LineTable;

// a.cpp: line 10 at 0x100-0x103, line 11 at 0x104-0x107, line 12 with no code of
// its own at 0x106, line 13 never reached; fn enters at 0x100. b.hpp: line 3 at 0x108.
LineTable table() {
    LineTable t;
    t.files = {"/src/a.cpp", "/src/b.hpp"};
    t.lines = {{0, 10}, {0, 11}, {0, 12}, {0, 13}, {1, 3}};
    t.functions = {{"fn", 0, 9, 0x100, 0x108}, {"never", 0, 20, 0x10A, 0x10C}};
    t.base = 0x100;
    t.at = {{0}, {0}, {1}, {1, 2}, {4}, {3}};
    return t;
}

TEST(Tracefile, CountsLinesByTheirMostRunInstructionAndCallsByArrivals) {
    Coverage c(table());
    uint64_t cycle = 0;
    // back to fn's entry from inside it (a loop), then from outside (a call)
    for (uint32_t pc :
         {0x100u, 0x102u, 0x104u, 0x102u, 0x104u, 0x106u, 0x100u, 0x108u, 0x01000000u, 0x100u})
        c.step(pc, cycle++);
    c.finish(cycle);
    EXPECT_EQ(c.tracefile(), "TN:\nSF:/src/a.cpp\nFN:9,fn\nFN:20,never\nFNDA:2,fn\nFNDA:0,never\n"
                             "FNF:2\nFNH:1\nDA:10,3\nDA:11,2\nDA:12,1\nDA:13,0\nLF:4\nLH:3\n"
                             "end_of_record\n"
                             "TN:\nSF:/src/b.hpp\nFNF:0\nFNH:0\nDA:3,1\nLF:1\nLH:1\n"
                             "end_of_record\n");
}

TEST(Tracefile, SkippedRoundsCountForEachInstructionOfTheRound) {
    Coverage c(table());
    // a loop over 0x102 and 0x104; the read at 0x104 skips 7 rounds, then the
    // last instruction stands for 5 more cycles of itself
    uint64_t cycle = 0;
    c.step(0x100, cycle++);
    c.step(0x102, cycle++);
    c.step(0x104, cycle++);
    c.step(0x102, cycle++);
    c.step(0x104, cycle);
    cycle += 1 + 14;
    c.step(0x108, cycle++);
    c.finish(cycle + 5);
    EXPECT_EQ(c.executions(0x100), 1u);
    EXPECT_EQ(c.executions(0x102), 2u + 7);
    EXPECT_EQ(c.executions(0x104), 2u + 7);
    EXPECT_EQ(c.executions(0x108), 1u + 5);
}

} // namespace
