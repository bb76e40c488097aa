// Text the board prints in its messages and traces.
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace board {

// Text from outside the board (a symbol name, a file name, an option value) as a
// terminal should get it: a control byte, DEL or a C1 control (UTF-8's U+0080 to
// U+009F) as \xNN, so that nothing colours, moves or forges a line. The rest
// passes as it is (a backslash too: texts such as the console check's '\t' are
// escaped already).
inline std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += "\\x";
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    };
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        unsigned next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(c);
            escape(static_cast<unsigned char>(next));
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// `bytes` as XML character data (or, with `attribute`, an attribute's value), for the
// board's SVG pictures and its JUnit report. Each byte is one character, as in the
// JSON: printable ASCII as itself, a byte from 0x80 as U+0080 to U+00FF, and a control
// byte XML cannot hold as its picture, U+2400 + the byte (0x1B is U+241B); tab and line
// feed stay, carriage return is a reference so that a parser keeps it.
inline std::string xmlEscaped(std::string_view bytes, bool attribute = false) {
    auto reference = [](unsigned code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "&#x%X;", code);
        return std::string(buf);
    };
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

enum class HexCase { Lower, Upper };

// "0x" and `digits` hex digits of v.
inline std::string hex(uint32_t v, int digits, HexCase letters = HexCase::Upper) {
    char buf[16];
    std::snprintf(buf, sizeof buf, letters == HexCase::Upper ? "0x%0*X" : "0x%0*x", digits, v);
    return buf;
}

// An address or word as error messages give it: "0x0000abcd".
inline std::string hexWord(uint32_t v) {
    return hex(v, 8, HexCase::Lower);
}

// A register value as reports and traces give it: "0x0000ABCD", "0xAB".
inline std::string hex32(uint32_t v) {
    return hex(v, 8);
}
inline std::string hex8(uint32_t v) {
    return hex(v & 0xFFu, 2);
}

// "16 MHz", "32.768 kHz", "12.5 MHz": whole units stay short.
inline std::string formatHz(double hz) {
    char buf[32];
    const char* unit = hz >= 1e6 ? "MHz" : hz >= 1e3 ? "kHz" : "Hz";
    double scaled = hz >= 1e6 ? hz / 1e6 : hz >= 1e3 ? hz / 1e3 : hz;
    std::snprintf(buf, sizeof buf, "%.3f", scaled);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + " " + unit;
}

// Simulated time in milliseconds, the number right-aligned in `width` columns:
// "0.000125 ms", or "   0.000125 ms" with width 11 for columns of traces.
inline std::string formatMs(Picos t, int width = 0) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%*.6f ms", width, static_cast<double>(t) / 1e9);
    return buf;
}

} // namespace board
