// The console on stdout beside the board's stderr, both to one file (2>&1): where
// nobody watches byte by byte the console may be buffered, but it is all out
// before the summary; a trace interleaves with it as the run goes.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

namespace {

struct Stream {
    const char* name;
    const char* args;
    const char* traceMark; // a text of the trace's lines; nullptr: no trace
    bool summary = true;
};

void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.name;
}

class ConsoleStream : public ::testing::TestWithParam<Stream> {};

TEST_P(ConsoleStream, ComesBeforeTheSummaryAndInterleavesWithATrace) {
    const Stream& c = GetParam();
    systest::Result r = systest::board(std::string(c.args) + " " + CORVALE_ELF, {}, true);
    EXPECT_EQ(r.status, 0);
    const std::string report = golden::report();
    EXPECT_EQ(r.out.find("  ran ") != std::string::npos, c.summary);
    if (!c.traceMark) {
        // the console whole, then the summary
        EXPECT_EQ(r.out.rfind(report, 0), 0u) << golden::visible(r.out.substr(0, 600));
        if (!c.summary) {
            EXPECT_EQ(r.out, report);
        }
        return;
    }
    size_t firstTrace = r.out.find(c.traceMark);
    ASSERT_NE(firstTrace, std::string::npos) << r.out.substr(0, 600);
    // each console byte went out as it left the line, so trace lines split the report
    EXPECT_EQ(r.out.find(report), std::string::npos) << "the console came out in one piece";
    EXPECT_LT(firstTrace, r.out.find("Received: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ConsoleStream,
    ::testing::Values(Stream{"Plain", "", nullptr}, Stream{"Quiet", "--quiet", nullptr, false},
                      Stream{"TraceI2c", "--trace i2c", "I2C0 START"},
                      Stream{"TraceRegs", "--trace regs", " R SCB.CPACR"},
                      Stream{"TraceCalls", "--trace calls=UARTwrite", "call UARTwrite("}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
