// The formatter's contract case by case: the text it writes and the exact
// lengths of its UARTwrite calls.
#include "capture.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using fmttest::Arg;

// One row of the table. `text` is the concatenation of the calls, so the lengths in `calls` must
// add up to its size. `args` may hold at most fmttest::kMaxArgs entries, otherwise callUnpacked
// throws instead of running the row.
struct Case {
    std::string format;
    std::vector<Arg> args;
    std::string text;
    std::vector<uint32_t> calls;
};

std::string blanks(size_t n) {
    return std::string(n, ' ');
}
std::string zeros(size_t n) {
    return std::string(n, '0');
}
// Expected lengths for output that leaves one byte per call, such as the blanks after a padded
// string.
std::vector<uint32_t> ones(size_t n) {
    return std::vector<uint32_t>(n, 1);
}

// `head` is taken by value, so the caller's list is not changed. join({0, 2}, ones(18)) gives 20
// entries: the empty text before '%', the string "ab", then 18 single blanks.
std::vector<uint32_t> join(std::vector<uint32_t> head, const std::vector<uint32_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Conversion to unsigned works modulo 2^32, so word(-42) is 4294967254, the same bits that "%d"
// reads back as -42.
uint32_t word(int32_t value) {
    return static_cast<uint32_t>(value);
}

// How to read `calls`: the text before each '%' is one call, even when empty, and the field
// follows in its own call or calls. "x=%d, y=%d.\n" gives 2 for "x=", 1, 4 for ", y=", 1 and 2 for
// ".\n". When nothing follows the last field there is no further call, and an empty format makes
// none.
const std::vector<Case>& cases() {
    // Numbers take 1 to 14 fill characters or none: "%16u" pads 42 with 14 blanks but leaves 7
    // bare, as it would need 15. Zeros go after the sign, blanks before it. Strings are filled
    // with blanks on the right, even after a leading zero. An unknown conversion writes ERROR and
    // takes no argument, so "%q%d" with 5 gives "ERROR5". Scanning resumes after the offending
    // character, so "%-5d" leaves "5d" as text.
    static const std::vector<Case> table = {
        {"Hello, world\n", {}, "Hello, world\n", {13}},
        {"", {}, "", {}},
        {"%c", {0x41u}, "A", {0, 1}},
        {"%c", {0x141u}, "A", {0, 1}},
        {"[%c]", {10u}, "[\n]", {1, 1, 1}},
        {"%d", {0u}, "0", {0, 1}},
        {"%d", {42u}, "42", {0, 2}},
        {"%d", {word(-42)}, "-42", {0, 3}},
        {"%d", {0x80000000u}, "-2147483648", {0, 11}},
        {"%i", {word(-7)}, "-7", {0, 2}},
        {"%u", {4294967295u}, "4294967295", {0, 10}},
        {"%u", {0u}, "0", {0, 1}},
        {"%x", {0xABu}, "ab", {0, 2}},
        {"%X", {0xABu}, "ab", {0, 2}},
        {"%p", {0xABu}, "ab", {0, 2}},
        {"%x", {4294967295u}, "ffffffff", {0, 8}},
        {"%x", {0u}, "0", {0, 1}},
        {"%5d", {word(-42)}, "  -42", {0, 5}},
        {"%05d", {word(-42)}, "-0042", {0, 5}},
        {"%5d", {42u}, "   42", {0, 5}},
        {"%05d", {42u}, "00042", {0, 5}},
        {"%08x", {0xABu}, "000000ab", {0, 8}},
        {"%8x", {0xABu}, "      ab", {0, 8}},
        {"%3d", {12345u}, "12345", {0, 5}},
        {"%2d", {7u}, " 7", {0, 2}},
        {"%1d", {7u}, "7", {0, 1}},
        {"%3d", {word(-4)}, " -4", {0, 3}},
        {"%2d", {word(-4)}, "-4", {0, 2}},
        {"%03d", {word(-4)}, "-04", {0, 3}},
        {"%02d", {word(-4)}, "-4", {0, 2}},
        {"%15u", {7u}, blanks(14) + "7", {0, 15}},
        {"%16u", {7u}, "7", {0, 1}},
        {"%16u", {42u}, blanks(14) + "42", {0, 16}},
        {"%17u", {42u}, "42", {0, 2}},
        {"%16d", {word(-4)}, blanks(14) + "-4", {0, 16}},
        {"%17d", {word(-4)}, "-4", {0, 2}},
        {"%016d", {word(-4)}, "-" + zeros(14) + "4", {0, 16}},
        {"%25u", {4294967295u}, "4294967295", {0, 10}},
        {"%50d", {7u}, "7", {0, 1}},
        {"%005d", {42u}, "00042", {0, 5}},
        {"%0d", {42u}, "42", {0, 2}},
        {"%00d", {42u}, "42", {0, 2}},
        {"%10d", {42u}, blanks(8) + "42", {0, 10}},
        {"%010d", {42u}, "0000000042", {0, 10}},
        {"%s", {"abc"}, "abc", {0, 3}},
        {"%0s", {"abc"}, "abc", {0, 3}},
        {"%2s", {"abc"}, "abc", {0, 3}},
        {"%3s", {"abc"}, "abc", {0, 3}},
        {"%6s", {"abc"}, "abc   ", {0, 3, 1, 1, 1}},
        {"%06s", {"abc"}, "abc   ", {0, 3, 1, 1, 1}},
        {"%s", {""}, "", {0, 0}},
        {"%3s", {""}, "   ", {0, 0, 1, 1, 1}},
        {"%20s", {"ab"}, "ab" + blanks(18), join({0, 2}, ones(18))},
        {"%s!", {"a%d\n"}, "a%d\n!", {0, 4, 1}},
        {"%%", {}, "%", {0, 1}},
        {"%5%", {}, "%", {0, 1}},
        {"%q", {5u}, "ERROR", {0, 5}},
        {"%q%d", {5u}, "ERROR5", {0, 5, 0, 1}},
        {"%5c", {0x41u}, "A", {0, 1}},
        {"%05c", {0x41u}, "A", {0, 1}},
        {"x=%d, y=%d.\n", {1u, 2u}, "x=1, y=2.\n", {2, 1, 4, 1, 2}},
        {"%d%d", {1u, 2u}, "12", {0, 1, 0, 1}},
        {"%%abc", {}, "%abc", {0, 1, 3}},
        {"%ld", {5u}, "ERRORd", {0, 5, 1}},
        {"%hd", {5u}, "ERRORd", {0, 5, 1}},
        {"%.3s", {"abcdef"}, "ERROR3s", {0, 5, 2}},
        {"%-5d", {42u}, "ERROR5d", {0, 5, 2}},
        {"%+d", {42u}, "ERRORd", {0, 5, 1}},
        {"% d", {42u}, "ERRORd", {0, 5, 1}},
        {"%#x", {42u}, "ERRORx", {0, 5, 1}},
        {"%o", {8u}, "ERROR", {0, 5}},
        {"%D", {8u}, "ERROR", {0, 5}},
        {"%d %d %d %d %d %c", {1u, 2u, 3u, 4u, 5u, 0x5Au}, "1 2 3 4 5 Z", join({0}, ones(11))},
        {"%s=%u (%x)\n", {"len", 300u, 300u}, "len=300 (12c)\n", {0, 3, 1, 3, 2, 3, 2}},
        {"abc%", {}, "abcERROR", {3, 5}},
        {"abc%5", {}, "abcERROR", {3, 5}},

        // Further consequences of the rules above.
        {"\xE9t\xE9 %d", {1u}, "\xE9t\xE9 1", {4, 1}}, // top-bit bytes are text
        {"%\xE9", {}, "ERROR", {0, 5}},                // ... but no conversion
        {"%c", {0u}, std::string(1, '\0'), {0, 1}},    // NUL is a character too
        {"%4294967298d", {7u}, " 7", {0, 2}},          // the width wraps mod 2^32
        {"%X", {0xDEADBEEFu}, "deadbeef", {0, 8}},     // upper case not offered
        {"%x", {0x80000000u}, "80000000", {0, 8}},     // place value 16^7
        {"%u", {1000000000u}, "1000000000", {0, 10}},  // place value 10^9
        {"%u", {3999999999u}, "3999999999", {0, 10}},  // 10^10 wraps below it
        {"%i", {0x7FFFFFFFu}, "2147483647", {0, 10}},  // largest positive
        {"%d%%", {5u}, "5%", {0, 1, 0, 1}},            // '%%' after a field
        {"%s%s", {"a", "bc"}, "abc", {0, 1, 0, 2}},    // each string its own call
        {"%2c|", {0x41u}, "A|", {0, 1, 1}},            // width on 'c' consumed
        {"%", {}, "ERROR", {0, 5}},                    // a lone '%'
    };
    return table;
}

class FormatterCase : public ::testing::TestWithParam<Case> {};

// Shows the format with escapes so a failing row can be found in the table.
std::string escaped(const std::string& s) {
    std::string out;
    for (char ch : s) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as more than two
        // hex digits. As unsigned char it stays within 0 to 255, so the escape needs five bytes of
        // `buf` with its terminator.
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Names a row by its format in gtest's messages.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << escaped(c.format) << '"';
}

TEST_P(FormatterCase, WritesExactTextInExactCalls) {
    const Case& c = GetParam();
    fmttest::Output out = fmttest::format(c.format, c.args);
    EXPECT_EQ(escaped(out.text), escaped(c.text));
    // Checked apart from the text, since the same characters split over different calls would
    // still match above.
    EXPECT_EQ(out.calls, c.calls);
}

// gtest numbers these tests by row position, so inserting a row shifts the numbers of those after
// it.
INSTANTIATE_TEST_SUITE_P(Table, FormatterCase, ::testing::ValuesIn(cases()));

// Bytes after the terminator would come out as text if the formatter read on.
TEST(FormatterTerminator, TrailingPercentStopsAtTerminator) {
    // `bytes` is a plain pointer because a std::string built from the literal would stop at the
    // first NUL and lose the bytes behind it.
    struct Trailing {
        const char* bytes;
        std::string text;
        std::vector<uint32_t> calls;
    };
    const Trailing rows[] = {
        {"abc%\0XYZ", "abcERROR", {3, 5}},    {"abc%5\0XYZ", "abcERROR", {3, 5}},
        {"%\0%%", "ERROR", {0, 5}},           {"%12\0XYZ", "ERROR", {0, 5}},
        {"%d%\0XYZ", "1ERROR", {0, 1, 0, 5}},
    };
    for (const Trailing& row : rows) {
        SCOPED_TRACE(escaped(row.bytes));
        // Calls formatV directly, since fmttest::format would copy the bytes only up to the
        // terminator. The argument is there for "%d%", which prints 1 before its ERROR; the other
        // rows leave it unread, which is allowed for variadic arguments.
        fmttest::Output out = fmttest::formatV(row.bytes, 1u);
        EXPECT_EQ(out.text, row.text);
        EXPECT_EQ(out.calls, row.calls);
    }
}

} // namespace
