// The verdicts a CI job reads from corvale-board: --semihosting (the image's own
// output and exit code), --until-console, --strict, --junit (read back by python3's
// XML parser) and "-" as stdout for --summary-json and --junit.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using systest::board;
using systest::Result;
using systest::ScratchPath;

// Held as std::string, not as a bare literal, so that the case tables below can build arguments
// with +. It stands ahead of them because objects in one file are initialised from top to bottom.
const std::string kElf = CORVALE_ELF;
const std::string kSemihosting = std::string(CORVALE_IMAGES_DIR) + "/semihosting.elf";

// A text without a newline comes back whole: find returns npos, and substr takes that as "to the
// end". An empty stderr gives an empty line.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// An empty `part` is found in every text, so a caller with an optional text has to test it for
// emptiness first, as the CiVerdict test does.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The console up to and including the end of `text`'s first appearance.
std::string reportUntil(const std::string& text) {
    // `text` has to occur in the golden report. For a missing "Done." the sum npos + 5 wraps round
    // to 4, and the result would be the report's first four bytes instead of an error.
    std::string r = golden::report();
    return r.substr(0, r.find(text) + text.size());
}

// Binary mode keeps CR LF pairs and NUL bytes as they are. The stream is a temporary, closed at
// the end of the statement, so the bytes are in the file before a child process opens it.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// python3's XML parser on a --junit report: what CI reads of it, one fact a line.
// The console is compared with `expectedOut` there, byte for byte after escaping.
std::string readJunit(const std::string& xml, const std::string& expectedOut) {
    ScratchPath script("junit.py");
    // latin-1 turns each byte into one character and newline='' keeps every CR. An XML parser
    // reads a raw CR LF as LF, so "True" also shows that the report wrote its CRs as character
    // references. NUL cannot appear in XML, hence the comparison with U+2400 in its place. An
    // empty element has the text None, which `or ''` evens out. The raw string ends at the first
    // closing parenthesis followed by a double quote, so no line of the script may contain that
    // pair.
    writeFile(script.path, R"(import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suites = root.findall('testsuite')
suite = suites[0]
case = suite.find('testcase')
print('suites=%d tests=%s failures=%s' % (len(suites), suite.get('tests'), suite.get('failures')))
print('testcase=%s classname=%s' % (case.get('name'), case.get('classname')))
f = case.find('failure')
if f is not None:
    print('failure type=%s' % f.get('type'))
    print('failure message=%s' % f.get('message'))
want = open(sys.argv[2], encoding='latin-1', newline='').read().replace('\0', '\u2400')
print('system-out as expected=%s' % ((case.find('system-out').text or '') == want))
print('system-err=%s' % (case.find('system-err').text or '').split('\n')[0])
)");
    // Python's stderr is appended so that a report that does not parse shows its traceback in the
    // failed comparison, not just missing lines.
    Result r = systest::shell("python3 " + script.path + " " + xml + " " + expectedOut);
    return r.out + r.err;
}

TEST(CiSemihosting, WritesToTheBoardsStreamsAndExitsWithTheCode) {
    ScratchPath json("semihosting.json");
    Result r = board("--semihosting --summary-json " + json.path + " " + kSemihosting);
    // The image passes 42 to its extended exit call, and the board hands the same number on as its
    // own status.
    EXPECT_EQ(r.status, 42);
    // SYS_CLOCK after 25 ms: 2 centiseconds; SYS_TIME: 0 s; the unserved call's -1
    EXPECT_EQ(r.out, "hello, stdout\nAzero\n20-1\n");
    // rfind with position 0 can match at offset 0 and nowhere else, so this is a starts-with test.
    // The image's own stderr text has to come before the board's summary.
    EXPECT_EQ(r.err.rfind("hello, stderr\n", 0), 0u) << r.err;
    // The leading newline ties the match to the start of a line, which works because the image's
    // own line precedes the summary.
    EXPECT_TRUE(has(r.err, "\ncorvale-board: the image exited through semihosting "
                           "(SYS_EXIT_EXTENDED, ADP_Stopped_ApplicationExit, code 42) at "
                           "25.003688 ms with status 42; the core was in after_exit"))
        << r.err;
    EXPECT_TRUE(has(r.err, "\n  unmodelled  semihosting at 25.003187 ms: operation 0x00000016 "
                           "(SYS_HEAPINFO) is not served\n"))
        << r.err;
    // The JSON is read after the run has ended, and it has to tell the same story as stderr: the
    // stop reason and status 42.
    std::string summary = systest::slurp(json.path);
    EXPECT_TRUE(has(summary, "\"stop\": \"semihosting exit\"")) << summary;
    EXPECT_TRUE(has(summary, "\"exit_status\": 42")) << summary;
    // the UART's capture holds none of it
    EXPECT_TRUE(has(summary, "\"bytes\": 0,\n    \"text\": \"\"")) << summary;
}

// An image that exits with text still in UART0's FIFO: the line sends it all, as after a park.
TEST(CiSemihosting, AnExitLetsTheConsoleDrain) {
    // The text ends in CR LF here, unlike the semihosting output above: these bytes went through
    // the UART, and all of them must arrive although the image has already asked to exit.
    Result r = board("--semihosting " + std::string(CORVALE_IMAGES_DIR) + "/console_exit.elf");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "corvale line check: The quick brown fox jumps over the lazy dog 0123456789.\r\n");
    EXPECT_EQ(r.err.rfind("corvale-board: the image exited through semihosting", 0), 0u) << r.err;
}

// The same image as in the first test, run without --semihosting: the BKPT ends in the hard fault
// handler, nothing reaches stdout, and the status is 1 instead of 42.
TEST(CiSemihosting, WithoutTheOptionBkptIsStillADebugEvent) {
    Result r = board(kSemihosting);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(firstLine(r.err).rfind("corvale-board: parked in hardfault_handler", 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, "\n  cause       BKPT at 0x")) << r.err;
}

// One row of the table below. The rows fill it by position, so a new field belongs at the end or
// every row has to change.
struct VerdictCase {
    const char* name;
    std::string args;
    int status;
    std::string out;      // stdout, whole; "*" for any
    std::string headline; // how the first line of stderr begins
    std::string line;     // a line stderr holds; empty: no such line wanted
    std::string notLine;  // a text stderr must not hold
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it a parameter would be shown as a dump of its bytes.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class CiVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CiVerdict, EndsWithItsStatusAndSaysWhy) {
    const VerdictCase& c = GetParam();
    Result r = board(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty `out` is a real expectation, used by the refused command lines: nothing at all on
    // stdout. Just "*" turns the comparison off.
    if (c.out != "*") {
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(firstLine(r.err).rfind(c.headline, 0), 0u) << r.err;
    // The newlines on both sides demand a whole line, so `line` must be given with its indentation
    // and to its very end. An empty one is skipped, since "\n\n" would then be looked for.
    if (!c.line.empty()) {
        EXPECT_TRUE(has(r.err, "\n" + c.line + "\n")) << r.err;
    }
    // Without this guard an empty `notLine` would be found in every stderr and the check would
    // fail.
    if (!c.notLine.empty()) {
        EXPECT_FALSE(has(r.err, c.notLine)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CiVerdict,
    ::testing::Values(
        VerdictCase{"UntilConsoleSeen", "--until-console Done. " + kElf, 0, reportUntil("Done."),
                    "corvale-board: the console printed 'Done.' at 35.483207 ms; the core was in ",
                    "", "until"},
        VerdictCase{"UntilConsoleNeverPrinted", "--until-console never " + kElf, 3,
                    golden::report(), "corvale-board: parked in abort+0x6",
                    "  until       the console never printed 'never'", ""},
        VerdictCase{"UntilConsoleTimeLimitFirst", "--max-time 0.02 --until-console Done. " + kElf,
                    3, "*", "corvale-board: time limit reached at 20.0000",
                    "  until       the console never printed 'Done.'", ""},
        VerdictCase{"StrictCleanRun", "--strict " + kElf, 0, golden::report(),
                    "corvale-board: parked in abort+0x6", "", "strict"},
        VerdictCase{"StrictGuestError", "--strict --slave-hang " + kElf, 6, "*",
                    "corvale-board: parked in abort+0x6",
                    "  strict      1 diagnostic, the first: guest error I2C0 at 50.539118 ms: MCS "
                    "0x07 written while MCS 0x07 was still latched: the earlier command is lost "
                    "(5 times)",
                    ""},
        VerdictCase{"StrictUnmodelledKeepsAFailingStatus", "--strict --semihosting " + kSemihosting,
                    42, "*", "hello, stderr",
                    "  strict      1 diagnostic, the first: unmodelled  semihosting at 25.003187 "
                    "ms: operation 0x00000016 (SYS_HEAPINFO) is not served",
                    ""},
        VerdictCase{"SemihostingRefusedWithGdb", "--semihosting --gdb 0 " + kElf, 2, "",
                    "corvale-board: --semihosting: not with --gdb", "", ""},
        VerdictCase{"UntilConsoleRefusedWithGdb", "--until-console x --gdb 0 " + kElf, 2, "",
                    "corvale-board: --until-console: not with --gdb", "", ""},
        VerdictCase{"TwoDocumentsOnStdout", "--summary-json - --junit - " + kElf, 2, "",
                    "corvale-board: --summary-json - and --junit -: only one of them can be "
                    "stdout",
                    "", ""},
        VerdictCase{"DashIsNoStdoutForAWaveform", "--vcd - " + kElf, 2, "",
                    "corvale-board: --vcd: '-' is not stdout here", "", ""},
        VerdictCase{"DashIsNoStdoutForAFlameGraph", "--profile-svg - " + kElf, 2, "",
                    "corvale-board: --profile-svg: '-' is not stdout here", "", ""},
        VerdictCase{"DashIsNoStdoutForACampaignsRuns",
                    "--campaign default --campaign-json - " + kElf, 2, "",
                    "corvale-board: --campaign-json: '-' is not stdout here", "", ""}),
    [](const ::testing::TestParamInfo<VerdictCase>& p) { return std::string(p.param.name); });

// `args` may hold the word EXPECTED, which the test replaces with the path of the altered console;
// that path is not known when the table is written.
struct JunitCase {
    const char* name;
    std::string args; // before --junit FILE and the image
    int status;
    std::string report; // what python3 reads of it
};

void PrintTo(const JunitCase& c, std::ostream* os) {
    *os << c.name;
}

class CiJunit : public ::testing::TestWithParam<JunitCase> {};

TEST_P(CiJunit, ReportsTheRunAsOneTestcase) {
    const JunitCase& c = GetParam();
    ScratchPath xml("run.xml"), expected("expected.txt"), console("console.txt");
    // One byte is replaced, none inserted, so both consoles keep 408 bytes and the verdict has to
    // come from the content, not from the length.
    std::string wrong = golden::report();
    wrong[wrong.find("Received")] = 'X';
    writeFile(expected.path, wrong);
    std::string args = c.args;
    // 8 is the length of "EXPECTED". Rows without the word get npos and run with their arguments
    // unchanged.
    if (size_t at = args.find("EXPECTED"); at != std::string::npos)
        args.replace(at, 8, expected.path);
    Result r = board(args + " --junit " + xml.path + " " + kElf);
    EXPECT_EQ(r.status, c.status) << r.err;
    // What the board really printed becomes the reference for the XML's system-out, so the row
    // with a damaged byte needs no golden text of its own.
    writeFile(console.path, r.out);
    std::string report = c.report;
    if (size_t at = report.find("EXPECTED"); at != std::string::npos)
        report.replace(at, 8, expected.path);
    EXPECT_EQ(readJunit(xml.path, console.path), report);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CiJunit,
    ::testing::Values(
        JunitCase{"Passed", "", 0,
                  "suites=1 tests=1 failures=0\n"
                  "testcase=corvale.elf classname=corvale-board\n"
                  "system-out as expected=True\n"
                  "system-err=corvale-board: parked in abort+0x6 at 0x00000826 (thread mode) "
                  "after 35.658318 ms\n"},
        JunitCase{"ConsoleDiffers", "--quiet --expect-console EXPECTED", 5,
                  "suites=1 tests=1 failures=1\n"
                  "testcase=corvale.elf classname=corvale-board\n"
                  "failure type=exit status 5\n"
                  "failure message=corvale-board: parked in abort+0x6 at 0x00000826 (thread "
                  "mode) after 35.658318 ms; the console differs at offset 153 (line 7, column "
                  "24): expected 'X', got 'R' (expected 408 bytes, got 408 bytes)\n"
                  "system-out as expected=True\n"
                  "system-err=corvale-board: parked in abort+0x6 at 0x00000826 (thread mode) "
                  "after 35.658318 ms\n"},
        // a NUL byte in the console ('I' XOR 0x49): the report still parses
        JunitCase{"ControlByteInTheConsole", "--rx-damage master:0x49", 0,
                  "suites=1 tests=1 failures=0\n"
                  "testcase=corvale.elf classname=corvale-board\n"
                  "system-out as expected=True\n"
                  "system-err=corvale-board: parked in abort+0x6 at 0x00000826 (thread mode) "
                  "after 35.745238 ms\n"}),
    [](const ::testing::TestParamInfo<JunitCase>& p) { return std::string(p.param.name); });

// "-": the document alone on stdout, the console nowhere, and no file named "-".
TEST(CiStdout, ADashSendsTheDocumentToStdoutAndTheConsoleNowhere) {
    ScratchPath dir("dash");
    // A fresh directory, so that a file named "-" found there afterwards can only come from this
    // run.
    std::filesystem::create_directory(dir.path);
    // std::pair deduces two const char* members here. All elements of the braced list thus have
    // one type, although the literals differ in length.
    for (const auto& [option, begins] : {std::pair{"--summary-json", "{\n  \"headline\": "},
                                         std::pair{"--junit", "<?xml version=\"1.0\""}}) {
        SCOPED_TRACE(option);
        // The last argument goes before the command, so the board runs inside the scratch
        // directory. The paths to the board and to the image must therefore not be relative.
        Result r = systest::shell(std::string(CORVALE_BOARD) + " " + option + " - " + kElf, {},
                                  "cd " + dir.path + " && ");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(begins, 0), 0u) << r.out.substr(0, 200);
        EXPECT_FALSE(has(r.out, "Done.\r\n")); // the console is in the document, escaped
        EXPECT_EQ(firstLine(r.err), "corvale-board: " + std::string(option) +
                                        " -: the report goes to stdout, the console nowhere "
                                        "(the report holds it)");
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/-"));
    }
    std::filesystem::remove_all(dir.path);
}

} // namespace
