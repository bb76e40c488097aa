// --console-format: the console is what a terminal on UART0's TX line receives. Small
// images send one message at the right rate, at a rate 36 % slow (the divisor for a
// 25 MHz clock) and at 7-E-1; the terminal at 115200 8-N-1 reads only the first, the
// summary and the JSON say why, and 'uart' gives the bytes the UART sent.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using systest::board;

// what the images send (tests/images/console_line.inc)
const std::string kMessage =
    "corvale line check: The quick brown fox jumps over the lazy dog 0123456789.\r\n";

std::string image(const char* name) {
    return std::string(CORVALE_IMAGES_DIR) + "/" + name + ".elf";
}

// The summary's lines that start with `prefix`, without it and their line feed.
std::vector<std::string> after(const std::string& err, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : golden::splitLines(err))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    return out;
}

// The terminal's line of the summary, if there is one: the console line that is not UART0's.
std::string terminalLine(const std::string& err) {
    for (const std::string& line : after(err, "  console     "))
        if (line.rfind("UART0 ", 0) != 0) return line;
    return {};
}

// The JSON writer's characters are bytes (U+0000 to U+00FF); the parser gives UTF-8.
std::string bytesOf(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80 && i + 1 < utf8.size())
            out += static_cast<char>(((c & 0x1F) << 6) |
                                     (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        else
            out += static_cast<char>(c);
    }
    return out;
}

struct LineCase {
    const char* name;
    const char* image;
    const char* args;
    bool readsMessage; // stdout is the message, byte for byte
    const char* says;  // the start of the terminal's summary line; empty: no such line
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleFormat : public testing::TestWithParam<LineCase> {};

TEST_P(ConsoleFormat, ConsoleIsWhatTheTerminalOnTheLineReceives) {
    const LineCase& c = GetParam();
    systest::ScratchPath summary("console-format.json");
    auto r = board(std::string(c.args) + " --summary-json " + summary.path + " " + image(c.image));
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.readsMessage)
        EXPECT_EQ(r.out, kMessage);
    else
        EXPECT_NE(r.out, kMessage);
    std::string said = terminalLine(r.err);
    if (std::string(c.says).empty())
        EXPECT_EQ(said, "") << r.err;
    else
        EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;

    json d = json::parse(systest::slurp(summary.path));
    const json& console = d["console"];
    EXPECT_EQ(bytesOf(console["text"].get<std::string>()), r.out) << "the JSON's text is stdout's";
    EXPECT_EQ(console["bytes"].get<size_t>(), kMessage.size()) << "the bytes the UART sent";
    const json& t = console["terminal"];
    if (std::string(c.args) == "--console-format uart") {
        EXPECT_TRUE(t.is_null());
        return;
    }
    ASSERT_TRUE(t.is_object());
    EXPECT_EQ(t["sent_bytes"].get<size_t>(), kMessage.size());
    EXPECT_EQ(t["received_bytes"].get<size_t>(), r.out.size());
    EXPECT_EQ(t["tolerated"].get<bool>(), std::string(c.says).empty());
    if (said.empty()) {
        EXPECT_TRUE(t["report"].is_null());
        EXPECT_EQ(t["framing_errors"].get<uint64_t>(), 0u);
    } else {
        EXPECT_EQ(t["report"].get<std::string>(), said);
        std::string counts = std::to_string(t["sent_bytes"].get<uint64_t>()) + " bytes sent, " +
                             std::to_string(t["received_bytes"].get<uint64_t>()) + " received, " +
                             std::to_string(t["framing_errors"].get<uint64_t>()) +
                             " framing errors";
        EXPECT_NE(said.find(counts), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Images, ConsoleFormat,
    testing::Values(
        LineCase{"RightRate", "console_115200", "", true, ""},
        LineCase{"RightRateNamed", "console_115200", "--console-format 115200,8N1", true, ""},
        LineCase{"DivisorForAnotherClock", "console_25mhz_divisor", "", false,
                 "the terminal at 115200 8-N-1 receives UART0 at 73733 baud: 77 bytes sent, "},
        LineCase{"DivisorForAnotherClockAsSent", "console_25mhz_divisor", "--console-format uart",
                 true, ""},
        LineCase{"TerminalAtTheUartsRate", "console_25mhz_divisor", "--console-format 73733,8N1",
                 true, ""},
        LineCase{"SevenEvenOneOn8N1", "console_7e1", "", false,
                 "the terminal at 115200 8-N-1 receives UART0 at 115108 baud 7-E-1: 77 bytes sent, "
                 "77 received, 0 framing errors"},
        // ASCII's bit 7 is 0, where 7-E-1 wants its parity bit: the text comes through,
        // with parity errors
        LineCase{"EightNoneOneOn7E1", "console_115200", "--console-format 115200,7E1", true,
                 "the terminal at 115200 7-E-1 receives UART0 at 115108 baud 8-N-1: 77 bytes sent, "
                 "77 received, 0 framing errors, 40 parity errors"},
        LineCase{"SevenEvenOneOn7E1", "console_7e1", "--console-format 115200,7E1", true, ""}),
    [](const testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// The wrong rate's garbage comes with framing errors, in the summary and the JSON alike.
TEST(ConsoleFormat, RateThirtySixPercentOffGivesFramingErrors) {
    systest::ScratchPath summary("console-errors.json");
    auto r = board("--summary-json " + summary.path + " " + image("console_25mhz_divisor"));
    json t = json::parse(systest::slurp(summary.path))["console"]["terminal"];
    EXPECT_GT(t["framing_errors"].get<uint64_t>(), 10u);
    EXPECT_EQ(t["baud"].get<unsigned>(), 115200u);
    EXPECT_EQ(t["format"].get<std::string>(), "8-N-1");
    EXPECT_EQ(t["uart_baud"].get<unsigned>(), 73733u);
    EXPECT_EQ(t["uart_format"].get<std::string>(), "8-N-1");
    EXPECT_EQ(t["parity_errors"].get<uint64_t>(), 0u);
    EXPECT_NE(r.out.size(), kMessage.size());
}

// The self-test's line is within what the terminal tolerates: the same console and summary
// as the bytes the UART sent (the wall time aside).
TEST(ConsoleFormat, SelfTestReadsTheSameThroughTheTerminal) {
    auto line = board(CORVALE_ELF);
    auto sent = board("--console-format uart " CORVALE_ELF);
    EXPECT_EQ(line.status, 0);
    EXPECT_EQ(line.out, golden::report());
    EXPECT_EQ(line.out, sent.out);
    auto noWall = [](const std::string& err) {
        std::string out;
        for (const std::string& l : golden::splitLines(err))
            if (l.rfind("  ran ", 0) != 0) out += l;
        return out;
    };
    EXPECT_EQ(noWall(line.err), noWall(sent.err));
    EXPECT_EQ(terminalLine(line.err), "");
}

struct ExpectCase {
    const char* name;
    const char* image;
    const char* args;
    bool expectMessage; // the file holds the message; else what a first run's stdout held
    int status;
};

void PrintTo(const ExpectCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleFormatExpect : public testing::TestWithParam<ExpectCase> {};

TEST_P(ConsoleFormatExpect, ExpectConsoleComparesWhatTheTerminalReceived) {
    const ExpectCase& c = GetParam();
    std::string bytes = kMessage;
    if (!c.expectMessage) bytes = board(std::string(c.args) + " " + image(c.image)).out;
    systest::ScratchPath file("console-format-expected.txt");
    std::ofstream(file.path, std::ios::binary) << bytes;
    auto r = board(std::string(c.args) + " --expect-console " + file.path + " " + image(c.image));
    EXPECT_EQ(r.status, c.status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConsoleFormatExpect,
    testing::Values(ExpectCase{"RightRateMatches", "console_115200", "", true, 0},
                    ExpectCase{"WrongRateDiffers", "console_25mhz_divisor", "", true, 5},
                    ExpectCase{"WrongRateAsSentMatches", "console_25mhz_divisor",
                               "--console-format uart", true, 0},
                    ExpectCase{"WrongRateMatchesItsGarbage", "console_25mhz_divisor", "", false, 0},
                    ExpectCase{"FormatMismatchDiffers", "console_7e1", "", true, 5}),
    [](const testing::TestParamInfo<ExpectCase>& p) { return std::string(p.param.name); });

TEST(ConsoleFormat, RefusesAFormatNoTerminalHas) {
    const std::pair<const char*, const char*> cases[] = {
        {"--console-format 115200,9N1", "corvale-board: --console-format: the format is data "
                                        "bits 5-8, parity N, E or O and stop bits 1 or 2, such "
                                        "as 8N1, got '9N1'\n"},
        {"--console-format fast,8N1", "corvale-board: --console-format: the rate must be a whole "
                                      "number of baud above 0, got 'fast'\n"},
        {"--console-format 8N1", "corvale-board: --console-format: expected BAUD,FORMAT such as "
                                 "115200,8N1 (or uart)\n"},
        {"--campaign default --console-format uart",
         "corvale-board: --campaign: --console-format is for a single run\n"},
    };
    for (const auto& [args, says] : cases) {
        auto r = board(std::string(args) + " " CORVALE_ELF);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err, says) << args;
        EXPECT_EQ(r.out, "") << args;
    }
}

} // namespace
