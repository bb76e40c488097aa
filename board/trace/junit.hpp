// A JUnit XML report of one run (--junit), the format CI servers display: one
// testsuite holding one testcase.
#pragma once

#include <string>
#include <string_view>

namespace board {

// `bytes` as XML character data (or, with `attribute`, an attribute's value).
// Each byte is one character, as in the JSON: printable ASCII as itself, a byte
// from 0x80 as U+0080 to U+00FF, and a control byte XML cannot hold as its
// picture, U+2400 + the byte (0x1B is U+241B); tab and line feed stay, carriage
// return is a reference so that a parser keeps it.
std::string xmlEscaped(std::string_view bytes, bool attribute = false);

struct JunitCase {
    std::string suite; // "corvale-board"
    std::string name;  // the image's file name
    bool passed = true;
    std::string message;   // a failure's one line: the headline, the console's difference
    std::string type;      // a failure's kind: "exit status 5"
    std::string details;   // a failure's text
    std::string systemOut; // the console
    std::string systemErr; // the summary
    double seconds = 0;
};

// The document, ending in a newline.
std::string junitXml(const JunitCase& c);

} // namespace board
