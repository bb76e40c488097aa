/*
 * Finds the first byte where two console texts part and words it as one message. consoleDifference
 * takes the line and column from the actual text before that offset, then reports a differing
 * byte, an early end or extra output. shownByte quotes and escapes the byte so control and
 * non-ASCII values stay readable.
 */
#include "trace/console_check.hpp"

#include <algorithm>
#include <cstdio>

namespace board {

std::string shownByte(unsigned char c) {
    switch (c) {
    case '\r':
        return "'\\r'";
    case '\n':
        return "'\\n'";
    case '\t':
        return "'\\t'";
    case '\\':
        return "'\\\\'";
    case '\'':
        return "'\\''";
    default:
        break;
    }
    char text[8];
    if (c < 0x20 || c >= 0x7F)
        std::snprintf(text, sizeof text, "'\\x%02X'", c);
    else
        std::snprintf(text, sizeof text, "'%c'", c);
    return text;
}

std::optional<std::string> consoleDifference(std::string_view expected, std::string_view actual) {
    // Bounding the search by the shorter text keeps it inside both; at == n then means equal texts
    // or one a prefix of the other.
    size_t n = std::min(expected.size(), actual.size());
    size_t at = static_cast<size_t>(std::mismatch(expected.begin(),
                                                  expected.begin() + static_cast<std::ptrdiff_t>(n),
                                                  actual.begin())
                                        .first -
                                    expected.begin());
    if (at == n && expected.size() == actual.size()) return std::nullopt;
    std::string_view before = actual.substr(0, at);
    size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    size_t lineStart = before.rfind('\n');
    size_t column = at - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    std::string where = "offset " + std::to_string(at) + " (line " + std::to_string(line) +
                        ", column " + std::to_string(column) + ")";
    auto bytes = [](size_t count) {
        return std::to_string(count) + (count == 1 ? " byte" : " bytes");
    };
    std::string counts =
        " (expected " + bytes(expected.size()) + ", got " + bytes(actual.size()) + ")";
    // Needs at < s.size(), so each branch below asks only a text that still has a byte there.
    auto byte = [at](std::string_view s) { return shownByte(static_cast<unsigned char>(s[at])); };
    if (at < n)
        return "the console differs at " + where + ": expected " + byte(expected) + ", got " +
               byte(actual) + counts;
    if (at == actual.size())
        return "the console is shorter: it ends at " + where + ", where " + byte(expected) +
               " was expected" + counts;
    return "the console is longer: " + byte(actual) + " at " + where + " is past the expected end" +
           counts;
}

} // namespace board
