// The board's own JSON writer, read back by an independent parser.
#include "trace/console_check.hpp"
#include "trace/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace board {
namespace {

// The parser gives strings as UTF-8; the writer's characters are bytes (U+0000 to U+00FF).
std::string bytesOf(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Only lead bytes of the form 110xxxxx pass, which start a two-byte sequence; that is
            // enough for U+0080 to U+00FF.
            EXPECT_EQ(c & 0xE0, 0xC0) << "a character above U+00FF at byte " << i;
            EXPECT_LT(i + 1, utf8.size());
            // EXPECT_LT records the failure but does not stop the loop, so this break keeps the
            // read of the next byte inside the string.
            if (i + 1 >= utf8.size()) break;
            auto next = static_cast<unsigned char>(utf8[++i]);
            // Five bits come from the lead byte and six from the continuation byte: C3 A9 gives
            // (0x03 << 6) | 0x29 = 0xE9.
            out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
        }
    }
    return out;
}

// Output that is not valid JSON makes the parser throw, which fails the calling test without any
// check here.
std::string roundTrip(const std::string& bytes) {
    return bytesOf(nlohmann::json::parse(jsonString(bytes)).get<std::string>());
}

struct EscapeCase {
    const char* name;
    // A std::string rather than a C string, since a case may contain a NUL byte.
    std::string bytes;
    const char* written; // as it stands in the file
};

// Makes gtest show the case by name; its default for a plain struct is a dump of the object's
// memory.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, ParsesBackToTheSameBytes) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(jsonString(c.bytes), c.written);
    EXPECT_EQ(roundTrip(c.bytes), c.bytes);
}

// The Controls case passes its length of 7 because the literal begins with NUL, which would
// otherwise end it at once. In BytesAbove0x7F, C3 A9 happens to be valid UTF-8 for one character,
// yet it must come out as two escapes, one per byte.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonEscape,
    ::testing::Values(EscapeCase{"LineEnds", "Done.\r\n", R"("Done.\r\n")"},
                      EscapeCase{"Quotes", "Sending: \"I\" 'I'", R"("Sending: \"I\" 'I'")"},
                      EscapeCase{"Backslash", "a\\b", R"("a\\b")"},
                      EscapeCase{"Controls", std::string("\0\x01\x1F\x7F\t\b\f", 7),
                                 R"("\u0000\u0001\u001F\u007F\t\b\f")"},
                      EscapeCase{"BytesAbove0x7F", "\x80\xC3\xA9\xFF",
                                 R"("\u0080\u00C3\u00A9\u00FF")"}),
    [](const ::testing::TestParamInfo<EscapeCase>& p) { return std::string(p.param.name); });

TEST(JsonEscape, EveryByteSurvives) {
    std::string all;
    // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
    // loop.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    EXPECT_EQ(roundTrip(all), all);
}

// Each container is followed by another element or key, so a comma left out after an empty array,
// an empty object or a nested end makes the parse throw.
TEST(JsonWriter, NestsObjectsAndArraysWithCommasWhereTheyBelong) {
    JsonWriter j;
    j.beginObject();
    // The value is above 4294967295, so it would not survive a pass through 32 bits.
    j.key("n").value(uint64_t{35844267500});
    // The digits are handed over as text but must be written without quotes, or reading them back
    // as a double fails.
    j.key("ms").number("13.273598");
    j.key("neg").value(int64_t{-1});
    j.key("empty").beginArray().endArray();
    j.key("none").beginObject().endObject();
    j.key("list").beginArray();
    j.value("a\n").value(true).null();
    // The quote inside the key shows that keys are escaped like string values.
    j.beginObject().key("k\"ey").value(false).endObject();
    j.endArray();
    j.key("last").value(7);
    j.endObject();
    auto d = nlohmann::json::parse(j.text());
    EXPECT_EQ(d["n"].get<uint64_t>(), 35844267500u);
    EXPECT_DOUBLE_EQ(d["ms"].get<double>(), 13.273598);
    EXPECT_EQ(d["neg"].get<int>(), -1);
    EXPECT_TRUE(d["empty"].is_array() && d["empty"].empty());
    EXPECT_TRUE(d["none"].is_object() && d["none"].empty());
    ASSERT_EQ(d["list"].size(), 4u);
    EXPECT_EQ(d["list"][0], "a\n");
    EXPECT_EQ(d["list"][1], true);
    EXPECT_TRUE(d["list"][2].is_null());
    EXPECT_EQ(d["list"][3]["k\"ey"], false);
    EXPECT_EQ(d["last"], 7);
    // Indexing a non-const object adds a missing key as null, so the size alone would not reveal
    // one; the value checks above do that, and the size rules out extra keys.
    EXPECT_EQ(d.size(), 7u);
}

// --expect-console's words: where the console and the file first differ, bytes shown escaped.
struct DifferenceCase {
    const char* name;
    std::string expected, actual;
    const char* says; // empty: no difference
};

void PrintTo(const DifferenceCase& c, std::ostream* os) {
    *os << c.name;
}

class ConsoleDifference : public ::testing::TestWithParam<DifferenceCase> {};

// Either there is no difference and the result is empty, or the message must match word for word.
TEST_P(ConsoleDifference, NamesTheFirstDifferingByte) {
    const DifferenceCase& c = GetParam();
    auto d = consoleDifference(c.expected, c.actual);
    if (std::string(c.says).empty()) {
        EXPECT_FALSE(d) << *d;
    } else {
        // An ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(d);
        EXPECT_EQ(*d, c.says);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleDifference,
    ::testing::Values(
        DifferenceCase{"Same", "ab\r\ncd", "ab\r\ncd", ""}, DifferenceCase{"BothEmpty", "", "", ""},
        DifferenceCase{"SecondLine", "ab\r\ncd", "ab\r\nxd",
                       "the console differs at offset 4 (line 2, column 1): expected 'c', got "
                       "'x' (expected 6 bytes, got 6 bytes)"},
        DifferenceCase{"LineEnd", "ab\r\ncd", "ab\n\ncd",
                       "the console differs at offset 2 (line 1, column 3): expected '\\r', got "
                       "'\\n' (expected 6 bytes, got 6 bytes)"},
        DifferenceCase{"Shorter", "ab\r\n", "ab",
                       "the console is shorter: it ends at offset 2 (line 1, column 3), where "
                       "'\\r' was expected (expected 4 bytes, got 2 bytes)"},
        DifferenceCase{"Empty", "a", "",
                       "the console is shorter: it ends at offset 0 (line 1, column 1), where "
                       "'a' was expected (expected 1 byte, got 0 bytes)"},
        DifferenceCase{"Longer", "ab\n", std::string("ab\n\0", 4),
                       "the console is longer: '\\x00' at offset 3 (line 2, column 1) is past "
                       "the expected end (expected 3 bytes, got 4 bytes)"},
        DifferenceCase{"QuoteAndHighByte", "'", "\xFF",
                       "the console differs at offset 0 (line 1, column 1): expected '\\'', got "
                       "'\\xFF' (expected 1 byte, got 1 byte)"}),
    [](const ::testing::TestParamInfo<DifferenceCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace board
