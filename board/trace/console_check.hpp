// The console against the bytes a user expected (--expect-console).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace board {

// A byte as a message shows it, quoted and escaped: 'A', '\r', '\n', '\'', '\x00'.
std::string shownByte(unsigned char c);

// Nothing when `actual` is `expected`; else where they first differ: that byte's
// offset (from 0), its line and column (from 1, lines ended by LF) and both bytes, or that
// the console is shorter or longer than expected.
std::optional<std::string> consoleDifference(std::string_view expected, std::string_view actual);

} // namespace board
