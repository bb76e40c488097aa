// Generated formats, each translated to the host's printf language, where the
// two agree: the formatter must write the same text as vsnprintf.
#include "capture.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <random>

namespace {

using PrintfArg = std::variant<int32_t, uint32_t, const char*>;

// The two formats grow piece by piece in step, and every piece that takes an argument pushes one
// entry onto each list, so the lists keep the same length and order. "%s" entries point into the
// caller's deque, so a Generated must not be used after that deque is gone.
struct Generated {
    std::string ours;
    std::string host;
    std::vector<fmttest::Arg> ourArgs;
    std::vector<PrintfArg> hostArgs;
};

std::string hostFormat(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the full text needs, so 1024 already means a cut text, as the
    // terminator takes one byte. Throwing keeps a truncated text out of the comparison.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) throw std::length_error("host text");
    return std::string(buf, static_cast<size_t>(n));
}

// Bounds both the generator and the unpacking in hostText. Above fmttest::kMaxArgs, a format with
// too many arguments would make callUnpacked throw.
constexpr size_t kMaxArgConversions = 4;

class FormatGenerator {
  public:
    explicit FormatGenerator(uint32_t seed) : rng_(seed) {}

    // `strings` keeps the "%s" arguments alive for the run.
    Generated next(std::deque<std::string>& strings) {
        Generated g;
        size_t withArg = 0;
        for (uint32_t pieces = 1 + below(8); pieces != 0; pieces--) {
            // Cases 4 and 5 both reach the default, so numbers come up twice as often as
            // characters or strings. After four arguments the draw is from 0 and 1 alone, which
            // add none.
            switch (below(withArg < kMaxArgConversions ? 6 : 2)) {
            case 0:
                addText(g);
                break;
            case 1:
                addPercent(g);
                break;
            case 2:
                addChar(g);
                withArg++;
                break;
            case 3:
                addString(g, strings);
                withArg++;
                break;
            default:
                addNumber(g);
                withArg++;
                break;
            }
        }
        return g;
    }

  private:
    uint32_t word() { return static_cast<uint32_t>(rng_()); }
    // `n` must be at least 1, since a remainder by zero is undefined.
    uint32_t below(uint32_t n) { return word() % n; }

    // Plain text: anything but '%' and NUL, top-bit bytes and line ends included.
    std::string text(uint32_t maxLen, bool allowPercent) {
        // The literal is split so that the digits do not become part of the \x80 escape.
        static const std::string alphabet = "abcXYZ019 .,:;-+#()[]\n\t\xE9\xFF\x80"
                                            "0123456789";
        std::string s;
        for (uint32_t n = below(maxLen + 1); n != 0; n--) {
            if (allowPercent && below(8) == 0) {
                s += '%';
            } else {
                s += alphabet[below(static_cast<uint32_t>(alphabet.size()))];
            }
        }
        return s;
    }

    // An optional width in our language, with optional leading zeros.
    std::string widthText(uint32_t width, bool zero) {
        std::string s = zero ? std::string(1 + below(2), '0') : "";
        if (width != 0) s += std::to_string(width);
        return s;
    }

    void addText(Generated& g) {
        std::string t = text(12, false);
        if (t.empty()) t = "t";
        g.ours += t;
        g.host += t;
    }

    void addPercent(Generated& g) {
        // The formatter reads the width and ignores it, while C requires the host's conversion to
        // be exactly "%%".
        g.ours += "%" + widthText(below(20), below(3) == 0) + "%";
        g.host += "%%";
    }

    void addChar(Generated& g) {
        uint32_t ch = 1 + below(255);
        g.ours += "%" + widthText(below(20), below(3) == 0) + "c";
        g.ourArgs.push_back((word() & 0xFFFFFF00u) | ch); // only the low 8 bits count
        g.host += "%c";
        g.hostArgs.push_back(static_cast<int32_t>(ch));
    }

    void addString(Generated& g, std::deque<std::string>& strings) {
        // A deque leaves existing elements in place when it grows at the end, so pointers taken
        // for earlier "%s" arguments stay valid. A vector could move short strings and leave those
        // pointers dangling.
        const std::string& s = strings.emplace_back(text(10, true));
        uint32_t width = below(3) == 0 ? 0 : below(20);
        g.ours += "%" + widthText(width, below(4) == 0) + "s";
        g.ourArgs.push_back(s.c_str());
        // our fill goes on the right
        g.host += width == 0 ? "%s" : "%-" + std::to_string(width) + "s";
        g.hostArgs.push_back(s.c_str());
    }

    uint32_t value() {
        static const uint32_t edges[] = {
            0,          1,          9,          10,         15,         16,         99,
            100,        255,        256,        999999999,  1000000000, 1410065407, 1410065408,
            0x0FFFFFFF, 0x10000000, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
        if (below(4) == 0) return edges[below(static_cast<uint32_t>(std::size(edges)))];
        uint32_t bits = below(33);
        // Drawing the bit count first makes short numbers as likely as long ones: 8 bits gives
        // word() >> 24, at most 255. Zero bits is handled apart because shifting a 32-bit value by
        // 32 is undefined.
        return bits == 0 ? 0 : word() >> (32 - bits);
    }

    void addNumber(Generated& g) {
        static const char conversions[] = "diuxXp";
        char conv = conversions[below(6)];
        uint32_t v = value();
        bool isSigned = conv == 'd' || conv == 'i';
        bool negative = isSigned && static_cast<int32_t>(v) < 0;
        std::string digits =
            hostFormat(conv == 'u' || isSigned ? "%u" : "%x", negative ? 0u - v : v);
        // widths where printf agrees: up to 14 fill characters
        uint32_t width = below(static_cast<uint32_t>(digits.size()) + (negative ? 1 : 0) + 15);
        bool zero = below(3) == 0;
        g.ours += "%" + widthText(width, zero) + conv;
        g.ourArgs.push_back(v);
        std::string hostWidth = (zero ? "0" : "") + (width ? std::to_string(width) : "");
        if (isSigned) {
            g.host += "%" + hostWidth + "d";
            g.hostArgs.push_back(static_cast<int32_t>(v));
        } else {
            // 'X' and 'p' also become "x" for the host, because the formatter writes both as plain
            // lower-case hex without a prefix.
            g.host += "%" + hostWidth + (conv == 'u' ? "u" : "x");
            g.hostArgs.push_back(v);
        }
    }

    std::mt19937 rng_;
};

std::string hostText(const Generated& g) {
    auto run = [&](auto... values) { return hostFormat(g.host.c_str(), values...); };
    return fmttest::callUnpacked<kMaxArgConversions, PrintfArg>(run, g.hostArgs);
}

TEST(FormatterDifferential, MatchesHostPrintfWhereTheLanguagesAgree) {
    FormatGenerator generator(20240613);
    for (int i = 0; i < 4000; i++) {
        std::deque<std::string> strings;
        Generated g = generator.next(strings);
        SCOPED_TRACE("case " + std::to_string(i) + ": format \"" + g.ours + "\", host \"" + g.host +
                     "\"");
        // Only the text is compared, as the host has no counterpart to the recorded calls. The
        // first mismatch ends the test.
        ASSERT_EQ(fmttest::format(g.ours, g.ourArgs).text, hostText(g));
    }
}

} // namespace
