/*
 * Builds an indented JSON text in out_ as the caller issues values, keys and brackets in document
 * order. Values, keys and opening brackets first pass through element(), which uses the stack
 * empty_ to decide on comma, line break and indent. Each begin call needs its matching end call,
 * and within an object a key must precede each value.
 */
#include "trace/json.hpp"

#include <cstdio>

namespace board {

std::string jsonString(std::string_view bytes) {
    std::string out = "\"";
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // control bytes must be escaped; bytes above 0x7F are not UTF-8 on their own,
            // so they go as the code point of the same number
            if (c < 0x20 || c >= 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04X", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void JsonWriter::element() {
    // The key has already placed the comma and indent, so its value stays on the same line.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // A value at the top level has no container, hence no separator.
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    out_ += '\n';
    out_.append(2 * empty_.size(), ' ');
}

void JsonWriter::open(char bracket) {
    // This runs before the push, so the bracket is separated and indented as a member of its
    // parent.
    element();
    out_ += bracket;
    empty_.push_back(true);
}

void JsonWriter::close(char bracket) {
    // Needs an open container. Popping before the indent lines the bracket up with the line that
    // opened it; an empty container closes at once, as {} or [].
    bool wasEmpty = empty_.back();
    empty_.pop_back();
    if (!wasEmpty) {
        out_ += '\n';
        out_.append(2 * empty_.size(), ' ');
    }
    out_ += bracket;
}

JsonWriter& JsonWriter::beginObject() {
    open('{');
    return *this;
}

JsonWriter& JsonWriter::endObject() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::beginArray() {
    open('[');
    return *this;
}

JsonWriter& JsonWriter::endArray() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    element();
    out_ += jsonString(name) + ": ";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    element();
    out_ += jsonString(text);
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    element();
    out_ += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::value(uint64_t n) {
    element();
    out_ += std::to_string(n);
    return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
    element();
    out_ += std::to_string(n);
    return *this;
}

JsonWriter& JsonWriter::number(std::string_view digits) {
    element();
    // The digits are written unquoted as given, so the caller must pass a valid JSON number.
    out_ += digits;
    return *this;
}

JsonWriter& JsonWriter::null() {
    element();
    out_ += "null";
    return *this;
}

} // namespace board
