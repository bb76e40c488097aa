// A JUnit XML report of one run (--junit), the format CI servers display: one
// testsuite holding one testcase.
#pragma once

#include "base/text.hpp"

#include <string>
#include <string_view>

namespace board {

// xmlEscaped (base/text.hpp) writes its texts.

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
