/*
 * Builds the XML document as one string, outer elements first. The single case supplies the
 * failure count and the time at each level, so the totals agree with the case.
 */
#include "trace/junit.hpp"

#include <cstdio>

namespace board {

namespace {

std::string seconds(double s) {
    char buf[32];
    // Six decimals keep microseconds: 1.5 becomes "1.500000".
    std::snprintf(buf, sizeof buf, "%.6f", s);
    return buf;
}

} // namespace

std::string junitXml(const JunitCase& c) {
    std::string failures = c.passed ? "0" : "1";
    std::string time = seconds(c.seconds);
    // Texts bound for attributes are escaped with true, element bodies without it; this one is
    // kept because it serves as both name and classname.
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
