#include "trace/flame.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>

namespace board {

namespace {

struct Node {
    uint64_t cycles = 0;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children; // by name: left to right
};

// "a;b;c 123": the stack's names and its count; false for anything else.
bool parseLine(std::string_view line, std::vector<std::string_view>& names, uint64_t& count) {
    size_t space = line.rfind(' ');
    if (space == std::string_view::npos || space == 0) return false;
    std::string_view digits = line.substr(space + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    names.clear();
    std::string_view stack = line.substr(0, space);
    for (size_t from = 0;;) {
        size_t semi = stack.find(';', from);
        names.push_back(stack.substr(from, semi - from));
        if (semi == std::string_view::npos) break;
        from = semi + 1;
    }
    return true;
}

void place(const std::string& name, const Node& node, unsigned depth, uint64_t start,
           std::vector<FlameFrame>& out) {
    out.push_back({name, depth, start, node.cycles});
    for (const auto& [childName, child] : node.children) {
        place(childName, *child, depth + 1, start, out);
        start += child->cycles;
    }
}

// Warm colours, fixed per name, so that one function looks the same everywhere
// and from run to run.
std::string colourOf(std::string_view name) {
    uint32_t h = 2166136261u; // FNV-1a
    for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    unsigned red = 200 + h % 56, green = 70 + (h >> 8) % 140, blue = 40 + (h >> 16) % 50;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", red, green, blue);
    return text;
}

constexpr double kWidth = 1200, kMargin = 10, kRowHeight = 16, kTop = 40, kCharWidth = 7.2;

} // namespace

std::vector<FlameFrame> flameLayout(std::string_view folded) {
    Node root;
    std::vector<std::string_view> names;
    for (size_t from = 0; from < folded.size();) {
        size_t eol = folded.find('\n', from);
        std::string_view line = folded.substr(from, eol - from);
        from = eol == std::string_view::npos ? folded.size() : eol + 1;
        uint64_t count = 0;
        if (!parseLine(line, names, count)) continue;
        // every frame of the stack holds the count: the innermost ran it, the others called
        root.cycles += count;
        Node* node = &root;
        for (std::string_view name : names) {
            auto it = node->children.find(name);
            if (it == node->children.end())
                it = node->children.emplace(std::string(name), std::make_unique<Node>()).first;
            node = it->second.get();
            node->cycles += count;
        }
    }
    std::vector<FlameFrame> frames;
    place("all", root, 0, 0, frames);
    return frames;
}

std::string flameSvg(std::string_view folded, std::string_view title) {
    std::vector<FlameFrame> frames = flameLayout(folded);
    uint64_t total = frames[0].cycles;
    unsigned depths = 0;
    for (const FlameFrame& f : frames) depths = std::max(depths, f.depth + 1);
    double plot = kWidth - 2 * kMargin;
    double rows = depths * kRowHeight;
    double height = kTop + rows + 30;
    // a run of no cycles still gets a drawing of one unit, with nothing in it
    uint64_t units = std::max<uint64_t>(total, 1);
    double pixelsPerCycle = plot / static_cast<double>(units);

    char num[160];
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    std::snprintf(num, sizeof num,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\" ",
                  kWidth, height, kWidth, height);
    svg += num;
    svg += "font-family=\"monospace\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#fdf6e8\"/>\n";
    std::snprintf(num, sizeof num, "<text x=\"%.0f\" y=\"24\" text-anchor=\"middle\" ", kWidth / 2);
    svg += num;
    svg += "font-size=\"16\">" + xmlEscaped(title) + "</text>\n";

    // The rectangles in cycles across (the drawing stretches them to the plot's
    // width) and pixels down; the root at the bottom, callees above their callers.
    std::snprintf(num, sizeof num,
                  "<svg class=\"frames\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 ",
                  kMargin, kTop, plot, rows);
    svg += num;
    svg += std::to_string(units) + " " + std::to_string(static_cast<unsigned>(rows)) +
           "\" preserveAspectRatio=\"none\">\n";
    std::string labels;
    for (const FlameFrame& f : frames) {
        if (f.cycles == 0) continue;
        unsigned y = (depths - 1 - f.depth) * static_cast<unsigned>(kRowHeight);
        double share =
            total ? 100.0 * static_cast<double>(f.cycles) / static_cast<double>(total) : 0.0;
        std::snprintf(num, sizeof num, " (%llu cycles, %.2f %%)",
                      static_cast<unsigned long long>(f.cycles), share);
        svg += "<rect x=\"" + std::to_string(f.start) + "\" y=\"" + std::to_string(y) +
               "\" width=\"" + std::to_string(f.cycles) + "\" height=\"" +
               std::to_string(static_cast<unsigned>(kRowHeight) - 1) + "\" fill=\"" +
               colourOf(f.name) + "\"><title>" + xmlEscaped(f.name) + num + "</title></rect>\n";
        // the name where at least three characters fit, cut to the frame's width
        double pixels = static_cast<double>(f.cycles) * pixelsPerCycle;
        auto fits = static_cast<size_t>((pixels - 6) / kCharWidth);
        if (fits < 3) continue;
        std::string label = f.name.size() <= fits ? f.name : f.name.substr(0, fits - 2) + "..";
        std::snprintf(num, sizeof num, "<text x=\"%.1f\" y=\"%.0f\">",
                      kMargin + static_cast<double>(f.start) * pixelsPerCycle + 3,
                      kTop + y + kRowHeight - 4);
        labels += num + xmlEscaped(label) + "</text>\n";
    }
    svg += "</svg>\n";
    // above the rectangles, and letting the pointer through to their titles
    svg += "<g class=\"labels\" pointer-events=\"none\">\n" + labels + "</g>\n";
    std::snprintf(num, sizeof num, "<text x=\"%.0f\" y=\"%.0f\">%llu cycles</text>\n", kMargin,
                  height - 10, static_cast<unsigned long long>(total));
    svg += num;
    svg += "</svg>\n";
    return svg;
}

} // namespace board
