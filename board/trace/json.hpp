// A small JSON writer for the board's machine-readable reports, so that running the board
// needs no library. Strings are byte strings: each byte is written as one character
// U+0000 to U+00FF, escaped where JSON asks for it, so any console byte survives a round
// trip and the text is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// `bytes` as a quoted JSON string.
std::string jsonString(std::string_view bytes);

class JsonWriter {
  public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray();
    JsonWriter& endArray();
    // The name of the next member of the open object.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool b);
    JsonWriter& value(uint64_t n);
    JsonWriter& value(int64_t n);
    JsonWriter& value(unsigned n) { return value(uint64_t{n}); }
    JsonWriter& value(int n) { return value(int64_t{n}); }
    // A number as given, already formatted ("13.273598"): the same digits as the text.
    JsonWriter& number(std::string_view digits);
    JsonWriter& null();

    // The document, two spaces of indent per level, ending in a newline.
    std::string text() const { return out_ + "\n"; }

  private:
    void element(); // before any value or key: the comma and the line break
    void open(char bracket);
    void close(char bracket);

    std::string out_;
    std::vector<bool> empty_; // per open container: nothing in it yet
    bool afterKey_ = false;
};

} // namespace board
