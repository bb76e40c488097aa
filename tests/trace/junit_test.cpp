// The JUnit report's writer: every byte as one character an XML parser accepts, and
// one testsuite with one testcase, passed or failed.
#include "trace/junit.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using board::JunitCase;
using board::junitXml;
using board::xmlEscaped;

struct EscapeCase {
    const char* name;
    std::string bytes;
    std::string text, attribute; // as character data, as an attribute's value
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of dumping the struct's raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

class XmlEscaped : public ::testing::TestWithParam<EscapeCase> {};

// The one-argument call escapes for character data; passing true escapes for an attribute value,
// where quotes, tabs and line feeds need more care.
TEST_P(XmlEscaped, WritesEachByteAsOneCharacter) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(xmlEscaped(c.bytes), c.text);
    EXPECT_EQ(xmlEscaped(c.bytes, true), c.attribute);
}

// A parser turns a raw carriage return into a line feed, and raw tabs or line feeds in attributes
// into spaces, hence the references. Control bytes XML 1.0 forbids become their picture, 0x2400
// plus the byte: 0x1B gives 0x241B. The explicit length 3 keeps the leading NUL from ending the
// string.
INSTANTIATE_TEST_SUITE_P(
    Bytes, XmlEscaped,
    ::testing::Values(
        EscapeCase{"plain", "Done.", "Done.", "Done."},
        EscapeCase{"markup", "a<b>&\"c'", "a&lt;b&gt;&amp;\"c'", "a&lt;b&gt;&amp;&quot;c'"},
        EscapeCase{"line ends", "x\r\n\ty", "x&#13;\n\ty", "x&#13;&#10;&#9;y"},
        EscapeCase{"control bytes", std::string("\x00\x1B\x7F", 3), "&#x2400;&#x241B;&#x7F;",
                   "&#x2400;&#x241B;&#x7F;"},
        EscapeCase{"high bytes", "\x80\xE9\xFF", "&#x80;&#xE9;&#xFF;", "&#x80;&#xE9;&#xFF;"}),
    [](const ::testing::TestParamInfo<EscapeCase>& p) {
        // Test names may not contain spaces, so "line ends" becomes "line_ends".
        std::string n = p.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

// The failure fields are filled even when passed is true, so the passing test shows that the
// writer leaves them out.
JunitCase sample(bool passed) {
    JunitCase c;
    c.suite = "corvale-board";
    c.name = "corvale.elf";
    c.passed = passed;
    c.message = "corvale-board: time limit reached at 10.000000 ms";
    c.type = "exit status 3";
    c.details = "corvale-board: time limit reached at 10.000000 ms\n";
    c.systemOut = "Done.\r\n";
    c.systemErr = "  ran         4 cycles\n";
    c.seconds = 0.25;
    return c;
}

TEST(JunitXml, APassedRunHasNoFailure) {
    std::string xml = junitXml(sample(true));
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(xml.find("<testsuite name=\"corvale-board\" tests=\"1\" failures=\"0\""),
              std::string::npos);
    EXPECT_NE(xml.find("<testcase name=\"corvale.elf\" classname=\"corvale-board\" "
                       "time=\"0.250000\">"),
              std::string::npos);
    // The opening bracket keeps this from matching the failures attribute.
    EXPECT_EQ(xml.find("<failure"), std::string::npos);
    EXPECT_NE(xml.find("<system-out>Done.&#13;\n</system-out>"), std::string::npos);
    EXPECT_NE(xml.find("<system-err>  ran         4 cycles\n</system-err>"), std::string::npos);
}

TEST(JunitXml, AFailedRunSaysWhyInItsFailure) {
    std::string xml = junitXml(sample(false));
    EXPECT_NE(xml.find("failures=\"1\""), std::string::npos);
    // The message goes into an attribute, the details into the element's text with their line feed
    // kept raw.
    EXPECT_NE(xml.find("<failure message=\"corvale-board: time limit reached at 10.000000 ms\" "
                       "type=\"exit status 3\">corvale-board: time limit reached at 10.000000 "
                       "ms\n</failure>"),
              std::string::npos);
}

} // namespace
