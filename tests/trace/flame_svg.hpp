// Reads a flame graph as an SVG viewer would: a strict well-formedness check
// of the XML (one root, balanced tags, quoted attributes, only the five named
// entities and character references), then the frames' rectangles, and the
// checks a flame graph must pass whatever the run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flametest {

// The tree is held as a flat vector with parent indexes, which stay valid while the vector grows,
// as pointers would not. The root has parent -1.
struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text; // its own character data, entities decoded
    int parent = -1;
};

// The elements in document order; nullopt and `why` when the text is not well-formed.
inline std::optional<std::vector<Element>> parseXml(std::string_view s, std::string& why) {
    // One pass with a cursor i. Elements are appended when their start tag ends, so a parent's
    // index is lower than its children's; open is the stack of indexes whose end tag is still due.
    std::vector<Element> out;
    std::vector<int> open;
    size_t i = 0;
    bool rootSeen = false;
    // Reports the cursor as it stands, so i must not move past a faulty construct before this is
    // called.
    auto fail = [&](const std::string& w) {
        why = w + " at offset " + std::to_string(i);
        return std::nullopt;
    };
    auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
               c == '.';
    };
    // Appends the decoded text to into and returns false on a bare '<', an '&' without a semicolon
    // or an unknown entity. The '<' check matters for attribute values, as character data is
    // already cut at the next '<'.
    auto decode = [&](std::string_view raw, std::string& into) -> bool {
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '<') return false;
            if (raw[k] != '&') {
                into += raw[k];
                continue;
            }
            size_t semi = raw.find(';', k);
            if (semi == std::string_view::npos) return false;
            std::string_view ent = raw.substr(k + 1, semi - k - 1);
            static const std::map<std::string_view, char> kNamed = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            // Anything but the five names must be '#' with decimal digits or '#x' with hex digits.
            // "#x41" is checked from index 2; "#x" alone is too short to count as hex, so its 'x'
            // is tested as a decimal digit and refused.
            if (auto it = kNamed.find(ent); it != kNamed.end()) {
                into += it->second;
            } else if (bool hex = ent.size() > 2 && ent[1] == 'x';
                       ent.size() > 1 && ent[0] == '#' &&
                       std::all_of(ent.begin() + (hex ? 2 : 1), ent.end(), [hex](char c) {
                           auto u = static_cast<unsigned char>(c);
                           return hex ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
                       })) {
                // A character reference is only checked for form; its value is not worked out, and
                // a '?' holds its place in the text.
                into += '?';
            } else {
                return false;
            }
            k = semi;
        }
        return true;
    };
    // Accepted only at the very start. Further on, "<?" reaches the start-tag branch and fails
    // there, because '?' cannot begin a name.
    if (s.substr(0, 5) == "<?xml") {
        size_t end = s.find("?>");
        if (end == std::string_view::npos) return fail("unterminated XML declaration");
        i = end + 2;
    }
    while (i < s.size()) {
        if (s[i] != '<') {
            // With no further '<', next is npos and the oversized length is clamped by substr to
            // the end of the input.
            size_t next = s.find('<', i);
            std::string_view raw = s.substr(i, next - i);
            std::string text;
            if (!decode(raw, text)) return fail("bad character data");
            bool blank = std::all_of(text.begin(), text.end(), [](char c) {
                return std::isspace(static_cast<unsigned char>(c));
            });
            if (open.empty() && !blank) return fail("text outside the root");
            // Text belongs to the innermost open element, and the pieces on either side of a child
            // are joined.
            if (!open.empty()) out[static_cast<size_t>(open.back())].text += text;
            i = next == std::string_view::npos ? s.size() : next;
            continue;
        }
        if (s.substr(i, 4) == "<!--") {
            size_t end = s.find("-->", i);
            if (end == std::string_view::npos) return fail("unterminated comment");
            i = end + 3;
            continue;
        }
        if (s.substr(i, 2) == "</") {
            size_t end = s.find('>', i);
            if (end == std::string_view::npos) return fail("unterminated end tag");
            std::string name(s.substr(i + 2, end - i - 2));
            // Only the most recently opened element may be closed, which is what refuses crossed
            // tags such as <a><b></a></b>.
            if (open.empty() || out[static_cast<size_t>(open.back())].name != name)
                return fail("end tag </" + name + "> does not close the open element");
            open.pop_back();
            i = end + 1;
            continue;
        }
        // a start tag
        ++i;
        size_t n = i;
        while (n < s.size() && nameChar(s[n])) ++n;
        if (n == i) return fail("a tag without a name");
        if (open.empty() && rootSeen) return fail("a second root element");
        Element e;
        e.name = std::string(s.substr(i, n - i));
        e.parent = open.empty() ? -1 : open.back();
        i = n;
        for (;;) {
            while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            if (i >= s.size()) return fail("unterminated start tag");
            if (s[i] == '>' || s.substr(i, 2) == "/>") break;
            size_t a = i;
            while (i < s.size() && nameChar(s[i])) ++i;
            // The equals sign and the double quote must follow the name directly; single quotes
            // and spaces around the sign are refused.
            if (a == i || i + 1 >= s.size() || s[i] != '=' || s[i + 1] != '"')
                return fail("an attribute that is not name=\"value\"");
            std::string attr(s.substr(a, i - a));
            size_t close = s.find('"', i + 2);
            if (close == std::string_view::npos) return fail("unterminated attribute value");
            std::string value;
            if (!decode(s.substr(i + 2, close - i - 2), value)) return fail("bad attribute value");
            // emplace does not overwrite, so a false second means the name was already there.
            if (!e.attrs.emplace(attr, value).second) return fail("attribute " + attr + " twice");
            i = close + 1;
            // Refuses a="1"b="2", where the next name touches the closing quote.
            if (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '>' &&
                s[i] != '/')
                return fail("attributes not apart");
        }
        rootSeen = true;
        out.push_back(std::move(e));
        // The attribute loop stopped on '>' or "/>". Only the first form is pushed as open; a
        // self-closed element can hold neither text nor children.
        if (s[i] == '>') {
            open.push_back(static_cast<int>(out.size() - 1));
            i += 1;
        } else {
            i += 2;
        }
    }
    if (!open.empty())
        return fail("<" + out[static_cast<size_t>(open.back())].name + "> left open");
    if (!rootSeen) return fail("no root element");
    return out;
}

// Whole cycles in integers, so edges can be compared exactly with no tolerance.
struct Rect {
    uint64_t x, width;
    unsigned y;
    std::string title;
};

// Throws when the text does not begin with a number, so a malformed coordinate fails the test.
inline uint64_t number(const std::string& text) {
    return std::stoull(text);
}

// The rectangles of the frames' drawing, whose x unit is one cycle.
inline std::vector<Rect> frameRects(const std::vector<Element>& doc) {
    std::vector<Rect> rects;
    for (const Element& e : doc) {
        // Counts only rectangles directly inside an svg element of class "frames"; one placed
        // elsewhere, such as a background, is no frame. The at() calls below throw if a position
        // or size is missing.
        if (e.name != "rect" || e.parent < 0) continue;
        const Element& up = doc[static_cast<size_t>(e.parent)];
        auto cls = up.attrs.find("class");
        if (up.name != "svg" || cls == up.attrs.end() || cls->second != "frames") continue;
        Rect r{number(e.attrs.at("x")), number(e.attrs.at("width")),
               static_cast<unsigned>(number(e.attrs.at("y"))), ""};
        for (const Element& t : doc)
            if (t.name == "title" && t.parent >= 0 && &doc[static_cast<size_t>(t.parent)] == &e)
                r.title = t.text;
        rects.push_back(r);
    }
    return rects;
}

// Well-formed, the root as wide as the run's cycles, no level wider, no two
// frames of a level overlapping, every frame within one frame of the level below
// it, and each title's cycles its width.
inline void expectSoundFlameGraph(const std::string& svg, uint64_t totalCycles) {
    // The ASSERT checks below return from this function only, so the calling test carries on after
    // a fatal failure.
    std::string why;
    auto doc = parseXml(svg, why);
    ASSERT_TRUE(doc.has_value()) << why;
    EXPECT_EQ((*doc)[0].name, "svg");
    std::vector<Rect> rects = frameRects(*doc);
    ASSERT_FALSE(rects.empty());
    unsigned rootY = 0;
    // SVG's y grows downwards, so the bottom row, the root, has the largest y.
    for (const Rect& r : rects) rootY = std::max(rootY, r.y);
    std::map<unsigned, std::vector<const Rect*>> levels; // by y: the root lowest
    for (const Rect& r : rects) levels[r.y].push_back(&r);
    ASSERT_EQ(levels[rootY].size(), 1u) << "one root";
    EXPECT_EQ(levels[rootY][0]->x, 0u);
    EXPECT_EQ(levels[rootY][0]->width, totalCycles) << "the root is the whole run";
    for (const auto& [y, level] : levels) {
        uint64_t sum = 0;
        for (const Rect* r : level) sum += r->width;
        EXPECT_LE(sum, totalCycles) << "level at y " << y;
        // Sorted by x, it is enough to compare neighbours. Frames at 0 to 40 and 40 to 60 may
        // touch; a start at 39 would overlap.
        std::vector<const Rect*> byX = level;
        std::sort(byX.begin(), byX.end(), [](const Rect* a, const Rect* b) { return a->x < b->x; });
        for (size_t k = 1; k < byX.size(); ++k)
            EXPECT_LE(byX[k - 1]->x + byX[k - 1]->width, byX[k]->x)
                << byX[k - 1]->title << " overlaps " << byX[k]->title;
        if (y == rootY) continue;
        // The map runs in ascending y, so the first larger key is the nearest row below. Zero can
        // mark "none found" because a key greater than an unsigned y is at least 1.
        unsigned rowBelow = 0;
        for (const auto& entry : levels)
            if (entry.first > y) {
                rowBelow = entry.first;
                break;
            }
        ASSERT_NE(rowBelow, 0u) << "a level above the root has one below it";
        for (const Rect* r : level) {
            const auto& parents = levels.at(rowBelow);
            // One single parent must hold the whole frame: x 30 with width 20 fails over parents 0
            // to 40 and 40 to 60, although together they cover it.
            bool inside = std::any_of(parents.begin(), parents.end(), [r](const Rect* p) {
                return p->x <= r->x && r->x + r->width <= p->x + p->width;
            });
            EXPECT_TRUE(inside) << r->title << " lies within no frame of the level below";
        }
    }
    // The opening bracket is part of the search, so a width of 23 is not found in "(123 cycles".
    for (const Rect& r : rects)
        EXPECT_NE(r.title.find("(" + std::to_string(r.width) + " cycles"), std::string::npos)
            << r.title;
}

} // namespace flametest
