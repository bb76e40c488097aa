// What the board prints and writes when the image, the file names or the option
// values are hostile or faulty: the summary says where a bus fault struck, a
// block nobody used says nothing, no control byte reaches the terminal raw, and
// a refused run leaves no file and runs nothing.
#include "board_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using systest::board;
using systest::Result;
using systest::ScratchPath;
using systest::slurp;

// One word for the shell, whatever bytes it holds.
std::string shellWord(const std::string& s) {
    // Single quotes switch off every special character but the quote itself, which has to close
    // the word, add an escaped quote and open it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Counts line feeds, not pieces of text: a count of 1 also requires the message to end its line.
size_t lineCount(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Any byte a terminal would act on, but the line ends.
bool hasControlBytes(const std::string& s) {
    // The cast matters where `char` is signed: byte 0xC2 would be negative there and pass for less
    // than 0x20. Bytes from 0x80 up are not reported, so a case about those has to rely on the
    // escaped text it expects.
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n') || u == 0x7F;
    });
}

// The prefix is stripped and `getline` has already dropped the line end, so the results compare
// directly with plain strings.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}

// A case's test name: its own.
template <class Case> std::string byName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// This image ends in a bus fault with exit status 1 and parks in its trap handler. The tests of
// hostile names build on it, because the handler's name then appears in the headline, the call
// trace and the profile.
const std::string kUnclocked = CORVALE_IMAGES_DIR "/unclocked_i2c.elf";

TEST(BusFaultSummary, NamesTheInstructionAndTheTraceShowsTheRefusedAccess) {
    Result r = board("--trace regs " + kUnclocked);
    ASSERT_EQ(r.status, 1) << r.err;
    std::vector<std::string> cause = linesStarting(r.err, "  cause       ");
    // Must be an ASSERT, as `cause[0]` is read next.
    ASSERT_EQ(cause.size(), 1u) << r.err;
    // the load `ldr r1, [r0]` right after the literal load at reset
    EXPECT_EQ(cause[0], "precise bus fault at 0x40020020 (I2C0 clock off) by the instruction at "
                        "0x00000012 in reset+0x2");
    // Both marks are needed: one finds the fault, the other the time and pc columns of a trace
    // line, so a line of the summary that mentions the fault does not count.
    std::vector<std::string> refused;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        if (line.find("bus fault (") != std::string::npos &&
            line.find(" ms  pc ") != std::string::npos)
            refused.push_back(line);
    ASSERT_EQ(refused.size(), 1u) << r.err;
    // Ten dashes fill the column where a value such as 0x00000000 would stand, since the refused
    // read returned none.
    EXPECT_NE(
        refused[0].find("pc 0x00000012  R I2C0.MCR         ----------  bus fault (clock off)"),
        std::string::npos)
        << refused[0];
}

// `i2cLine` tells whether the summary must hold its one I2C0 line or none at all.
struct Untouched {
    const char* name;
    std::string image;
    std::string args;
    bool i2cLine;
};

void PrintTo(const Untouched& c, std::ostream* os) {
    *os << c.name;
}

class BlockLines : public ::testing::TestWithParam<Untouched> {};

TEST_P(BlockLines, AppearOnlyForABlockTheFirmwareUsed) {
    const Untouched& c = GetParam();
    Result r = board(c.args + " " + c.image);
    // The cases end in different ways, so any exit status of zero or more will do; only the
    // summary's lines are under test.
    ASSERT_GE(r.status, 0) << r.err;
    EXPECT_EQ(linesStarting(r.err, "  I2C0        ").size(), c.i2cLine ? 1u : 0u) << r.err;
    EXPECT_EQ(r.err.find("MCR none"), std::string::npos) << r.err;
    // The clock line is expected in every case, which also shows that a summary was printed and
    // that a missing I2C0 line is not just missing output.
    EXPECT_EQ(linesStarting(r.err, "  clock       ").size(), 1u) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Images, BlockLines,
    ::testing::Values(
        Untouched{"SelfTest", CORVALE_ELF, "", true},
        Untouched{"SelfTestWithoutACrystal", CORVALE_ELF, "--mosc-never-ready --max-time 0.05",
                  false},
        Untouched{"RomLoop", CORVALE_IMAGES_DIR "/rom_loop.elf", "--max-time 0.01", false},
        Untouched{"SystemReset", CORVALE_IMAGES_DIR "/sysreset.elf", "--max-time 0.01", false},
        // the one access faulted: no register of the block was reached
        Untouched{"UnclockedI2c", kUnclocked, "", false}),
    byName<Untouched>);

// A copy of an image with every `from` in it (its string table) replaced by `to`,
// of the same length.
std::string patchedImage(const ScratchPath& where, const std::string& image,
                         const std::string& from, const std::string& to) {
    // Equal length is what keeps the ELF usable: its headers refer to the contents by file offset,
    // and a longer or shorter name would shift everything behind it.
    std::string bytes = slurp(image);
    size_t found = 0;
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        bytes.replace(at, from.size(), to);
        found++;
    }
    // If the name were not found, the image would go on unpatched and the tests would no longer
    // exercise a hostile name.
    EXPECT_GT(found, 0u) << from << " in " << image;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the board is started on it.
    std::ofstream(where.path, std::ios::binary) << bytes;
    return where.path;
}

// `oneLine` marks the cases refused with a single message; the others run and print a whole
// summary.
struct Hostile {
    const char* name;
    int status;
    std::string args;  // `IMAGE` stands for a copy of unclocked_i2c.elf with a hostile trap name
    std::string shown; // the escaped form the line carries
    bool oneLine;
};

void PrintTo(const Hostile& c, std::ostream* os) {
    *os << c.name;
}

class HostileText : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileText, ReachesTheTerminalEscaped) {
    const Hostile& c = GetParam();
    ScratchPath copy("hostile.elf");
    // "FaultISR" is eight bytes: a colour, a line feed and two letters
    std::string image = patchedImage(copy, kUnclocked, "FaultISR", "\x1b[41m\nZZ");
    std::string args = c.args;
    // Cases that name another image have no placeholder and keep their arguments as they are. The
    // path is quoted here because the command line goes through a shell.
    if (size_t at = args.find("IMAGE"); at != std::string::npos)
        args.replace(at, 5, shellWord(image));
    Result r = board(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(hasControlBytes(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    if (c.oneLine) {
        EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    }
}

// Expected texts double the backslash, so "\\x1b" is the four visible characters the board prints
// for one ESC byte. The last case splits its literal after \x9b because a hex escape takes in
// every hex digit that follows and would swallow the "31".
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileText,
    ::testing::Values(
        Hostile{"SymbolNameInTheHeadline", 1, "IMAGE",
                "corvale-board: parked in \\x1b[41m\\x0aZZ at 0x0000001E (handler mode", false},
        Hostile{"SymbolNameInACallTrace", 1,
                "--trace calls=" + shellWord("\x1b[41m\nZZ") + " IMAGE",
                " call \\x1b[41m\\x0aZZ(0x", false},
        Hostile{"TracedCallName", 2, "--trace calls=" + shellWord("main\nx") + " " CORVALE_ELF,
                "no function 'main\\x0ax' in the image", true},
        Hostile{"OutputFileName", 2,
                "--vcd " + shellWord("/nonexistent/a\nb.vcd") + " " CORVALE_ELF,
                "/nonexistent/a\\x0ab.vcd: --vcd: cannot write", true},
        Hostile{"OptionValue", 2, "--max-time " + shellWord("\x1b[2J") + " " CORVALE_ELF,
                "not a non-negative number: '\\x1b[2J'", true},
        Hostile{"ImageName", 2, shellWord("/nonexistent/\x1b]0;x\x07\x7f.elf"),
                "/nonexistent/\\x1b]0;x\\x07\\x7f.elf", true},
        Hostile{"C1ControlInUtf8", 2,
                "--max-time " +
                    shellWord("\xc2\x9b"
                              "31m") +
                    " " CORVALE_ELF,
                "'\\xc2\\x9b31m'", true}),
    byName<Hostile>);

// The folded profile holds the image's names too: one stack a line, each ending in its count.
TEST(HostileProfile, HoldsTheImagesNamesEscaped) {
    ScratchPath copy("hostile-profile.elf"), folded("hostile.folded");
    std::string image = patchedImage(copy, kUnclocked, "FaultISR", "\x1b[41m\nZZ");
    Result r = board("--quiet --profile " + folded.path + " " + shellWord(image));
    EXPECT_EQ(r.status, 1) << r.err;
    std::string text = slurp(folded.path);
    // The blank behind the name is the one that separates the stack from its count.
    EXPECT_NE(text.find("\\x1b[41m\\x0aZZ "), std::string::npos) << text;
    // `hasControlBytes` lets line feeds pass, so a raw one inside a name has to show up here, as a
    // piece of a line that does not end in a blank and a number.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(hasControlBytes(line)) << line;
        size_t blank = line.rfind(' ');
        // Must hold before the next check, which starts searching at `blank + 1`.
        ASSERT_NE(blank, std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", blank + 1), std::string::npos) << line;
    }
}

// A raw image's name reaches the summary's image line and a campaign's table escaped too.
TEST(HostileProfile, RawImageAndCampaignLinesHoldTheNameEscaped) {
    // The .bin lies beside the ELF under the same stem. It is copied so that the ESC byte can be
    // put in the file's name and the build's own output stays untouched.
    std::string bin = std::filesystem::path(CORVALE_ELF).replace_extension(".bin").string();
    ScratchPath raw("x\x1b[31mred.bin"), plan("hostile.plan");
    std::filesystem::copy_file(bin, raw.path);
    std::ofstream(plan.path) << "slave-nack\n";
    Result r = board(shellWord(raw.path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(hasControlBytes(r.err)) << r.err;
    EXPECT_NE(r.err.find("\\x1b[31mred.bin is a raw image\n"), std::string::npos) << r.err;
    // A campaign prints its table to stdout, so this half looks at `c.out` where the single run
    // above looks at `r.err`.
    Result c = board("--campaign " + plan.path + " " + shellWord(raw.path));
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_FALSE(hasControlBytes(c.out)) << c.out;
    EXPECT_NE(c.out.find("\\x1b[31mred.bin ("), std::string::npos) << c.out;
}

// Two options that each take an output path; the tests give both the same one.
struct Pair {
    const char* name;
    std::string first, second;
    std::string extra; // what else the run needs
};

void PrintTo(const Pair& c, std::ostream* os) {
    *os << c.name;
}

class OneFileForTwoOutputs : public ::testing::TestWithParam<Pair> {};

TEST_P(OneFileForTwoOutputs, IsRefusedAndLeavesNoNewFileBehind) {
    const Pair& c = GetParam();
    ScratchPath file("shared.out");
    // Status 2, a single line on stderr and an empty stdout together show a refusal before the
    // firmware ran. The file must not exist afterwards either, so the clash has to be found before
    // an output is created.
    Result r = board(c.first + " " + file.path + " " + c.second + " " + file.path + " " + c.extra +
                     " " CORVALE_ELF);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    EXPECT_TRUE(r.out.empty()) << "nothing ran";
    EXPECT_FALSE(std::filesystem::exists(file.path)) << r.err;
}

TEST_P(OneFileForTwoOutputs, LeavesAnExistingFileAsItWas) {
    const Pair& c = GetParam();
    ScratchPath file("shared.out");
    // Opening a file for writing usually truncates it, so the contents survive only if the refusal
    // comes before that.
    std::ofstream(file.path) << "kept\n";
    Result r = board(c.first + " " + file.path + " " + c.second + " " + file.path + " " + c.extra +
                     " " CORVALE_ELF);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(slurp(file.path), "kept\n");
}

// The campaign pair brings its own `extra`, since its two outputs belong to a campaign and not to
// a single run.
INSTANTIATE_TEST_SUITE_P(
    Options, OneFileForTwoOutputs,
    ::testing::Values(Pair{"CoverageAndProfile", "--coverage", "--profile", ""},
                      Pair{"VcdAndCoverage", "--vcd", "--coverage", ""},
                      Pair{"VcdAndProfile", "--vcd", "--profile", ""},
                      Pair{"VcdAndSummary", "--vcd", "--summary-json", ""},
                      Pair{"CoverageAndSummary", "--coverage", "--summary-json", ""},
                      Pair{"ProfileAndSummary", "--profile", "--summary-json", ""},
                      Pair{"CampaignJsonAndPicture", "--campaign-json", "--campaign-svg",
                           "--max-time 0.4 --campaign default"}),
    byName<Pair>);

// `says` is the reason alone; the test puts the path and the option in front of it.
struct Unwritable {
    const char* name;
    std::string option;
    std::string path;
    std::string says;
};

void PrintTo(const Unwritable& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableOutput : public ::testing::TestWithParam<Unwritable> {};

TEST_P(UnwritableOutput, IsRefusedBeforeTheRun) {
    const Unwritable& c = GetParam();
    Result r = board(c.option + " " + c.path + " " CORVALE_ELF);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lineCount(r.err), 1u) << r.err;
    // The full message reads, for example, "/tmp: --coverage: needs a regular file, this is a
    // directory".
    EXPECT_NE(r.err.find(c.path + ": " + c.option + ": " + c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << "the image ran: " << r.out.substr(0, 80);
}

// /proc/self is the process that opens it, so these paths lead to the board's own memory and name.
// They exist on Linux, which means that a check for mere existence would not refuse them.
INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritableOutput,
    ::testing::Values(
        Unwritable{"VcdIntoProcessMemory", "--vcd", "/proc/self/mem",
                   "needs a regular file, this is a file of the kernel's proc file system"},
        Unwritable{"ProfileIntoProcessMemory", "--profile", "/proc/self/mem",
                   "needs a regular file, this is a file of the kernel's proc file system"},
        Unwritable{"SummaryIntoAProcessName", "--summary-json", "/proc/self/comm",
                   "needs a regular file, this is a file of the kernel's proc file system"},
        Unwritable{"CoverageIntoADirectory", "--coverage", "/tmp",
                   "needs a regular file, this is a directory"}),
    byName<Unwritable>);

} // namespace
