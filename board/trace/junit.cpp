#include "trace/junit.hpp"

#include <cstdio>

namespace board {

namespace {

std::string reference(unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "&#x%X;", code);
    return buf;
}

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

} // namespace

std::string xmlEscaped(std::string_view bytes, bool attribute) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&':
            out += "&amp;";
            continue;
        case '<':
            out += "&lt;";
            continue;
        case '>':
            out += "&gt;";
            continue;
        case '"':
            out += attribute ? "&quot;" : "\"";
            continue;
        case '\r':
            out += "&#13;";
            continue;
        case '\n':
            out += attribute ? "&#10;" : "\n";
            continue;
        case '\t':
            out += attribute ? "&#9;" : "\t";
            continue;
        default:
            break;
        }
        if (c < 0x20) // not even a reference may name these in XML 1.0
            out += reference(0x2400 + c);
        else if (c >= 0x7F)
            out += reference(c);
        else
            out += ch;
    }
    return out;
}

std::string junitXml(const JunitCase& c) {
    std::string failures = c.passed ? "0" : "1";
    std::string time = seconds(c.seconds);
    std::string suite = xmlEscaped(c.suite, true);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites tests=\"1\" failures=\"" + failures + "\" errors=\"0\" time=\"" + time +
           "\">\n";
    out += "  <testsuite name=\"" + suite + "\" tests=\"1\" failures=\"" + failures +
           "\" errors=\"0\" skipped=\"0\" time=\"" + time + "\">\n";
    out += "    <testcase name=\"" + xmlEscaped(c.name, true) + "\" classname=\"" + suite +
           "\" time=\"" + time + "\">\n";
    if (!c.passed)
        out += "      <failure message=\"" + xmlEscaped(c.message, true) + "\" type=\"" +
               xmlEscaped(c.type, true) + "\">" + xmlEscaped(c.details) + "</failure>\n";
    out += "      <system-out>" + xmlEscaped(c.systemOut) + "</system-out>\n";
    out += "      <system-err>" + xmlEscaped(c.systemErr) + "</system-err>\n";
    out += "    </testcase>\n  </testsuite>\n</testsuites>\n";
    return out;
}

} // namespace board
