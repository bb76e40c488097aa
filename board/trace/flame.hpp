// A flame graph of the profile's folded stacks, drawn as SVG by the board itself:
// one rectangle per frame, as wide as the cycles spent in it and in what it
// called, its callees stacked on it, the root ("all") the whole run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board {

struct FlameFrame {
    std::string name; // "all" for the root
    unsigned depth;   // 0: the root
    uint64_t start;   // cycles from the left edge
    uint64_t cycles;  // in the frame and below it
};

// The frames of "a;b;c 123" lines, a parent before its children, children left
// to right by name. Lines that are not a stack and a count are skipped.
std::vector<FlameFrame> flameLayout(std::string_view folded);

// The picture: the frames' rectangles in a drawing whose x unit is one cycle
// (so that a width is a cycle count), names as text where they fit, each
// rectangle's <title> the frame's stack, cycles and share of the run.
std::string flameSvg(std::string_view folded, std::string_view title);

} // namespace board
