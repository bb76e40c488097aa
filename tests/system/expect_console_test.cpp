// --expect-console FILE: the console against FILE's bytes after the run. A difference is
// one line naming where and status 5; a match leaves the run's own status; a file that
// cannot be read is bad usage before the run.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using systest::board;

struct ExpectCase {
    const char* name;
    const char* args; // before FILE and the image
    bool write;       // false: FILE is never made
    std::string (*bytes)();
    int status;
    const char* says; // the last line of stderr; empty: nothing after the summary
};

void PrintTo(const ExpectCase& c, std::ostream* os) {
    *os << c.name;
}

std::string report() {
    return golden::report();
}

// "  Sending: 'I'  . . .  Received: 'I'" on line 7 with its 'R' made an 'X'
std::string oneByteChanged() {
    std::string r = golden::report();
    r[r.find("Received")] = 'X';
    return r;
}

std::string withMore() {
    return golden::report() + "More.\r\n";
}

std::string cut() {
    std::string r = golden::report();
    return r.substr(0, r.size() - 2);
}

// what the console holds when the 20 ms limit stops the run
std::string firstPart() {
    return golden::report().substr(0, 227);
}

std::string nothing() {
    return {};
}

class ExpectConsole : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(ExpectConsole, ComparesTheConsoleWithTheFile) {
    const ExpectCase& c = GetParam();
    systest::ScratchPath file("expected.txt");
    if (c.write) std::ofstream(file.path, std::ios::binary) << c.bytes();
    auto r = board(std::string(c.args) + " --expect-console " + file.path + " " CORVALE_ELF);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines = golden::splitLines(r.err);
    ASSERT_FALSE(lines.empty());
    if (std::string(c.says).empty()) {
        EXPECT_EQ(lines.back().rfind("  ran ", 0), 0u) << "nothing after the summary: " << r.err;
    } else {
        EXPECT_EQ(lines.back(),
                  "corvale-board: " + file.path + ": --expect-console: " + c.says + "\n");
    }
    if (c.status == 2 && !c.write) {
        EXPECT_TRUE(r.out.empty()) << "refused before the run";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExpectConsole,
    ::testing::Values(
        ExpectCase{"Identical", "", true, report, 0, ""},
        // the run's own status stands: 3 for the time limit, with a console that matches
        ExpectCase{"IdenticalToATimedOutRun", "--max-time 0.02", true, firstPart, 3, ""},
        ExpectCase{"OneByteChanged", "", true, oneByteChanged, 5,
                   "the console differs at offset 153 (line 7, column 24): expected 'X', got "
                   "'R' (expected 408 bytes, got 408 bytes)"},
        ExpectCase{"ConsoleShorter", "", true, withMore, 5,
                   "the console is shorter: it ends at offset 408 (line 19, column 1), where 'M' "
                   "was expected (expected 415 bytes, got 408 bytes)"},
        ExpectCase{"ConsoleLonger", "", true, cut, 5,
                   "the console is longer: '\\r' at offset 406 (line 18, column 1) is past the "
                   "expected end (expected 406 bytes, got 408 bytes)"},
        // a difference says so even with the summary off, and outranks the run's status
        ExpectCase{"DiffersQuietlyAfterATimeLimit", "--quiet --max-time 0.02", true, report, 5,
                   "the console is shorter: it ends at offset 227 (line 9, column 22), where ' ' "
                   "was expected (expected 408 bytes, got 227 bytes)"},
        ExpectCase{"MissingFile", "", false, nothing, 2,
                   "cannot read (No such file or directory)"}),
    [](const ::testing::TestParamInfo<ExpectCase>& p) { return std::string(p.param.name); });

} // namespace
