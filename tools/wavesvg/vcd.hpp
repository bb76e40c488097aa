// A VCD capture read into memory: the one-bit signals' level changes in time
// order. Enough of the format for a logic-analyser export or corvale-board's
// --vcd file; vectors and reals are read and dropped.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wavesvg {

using Picos = uint64_t;

// A malformed capture; what() names the line: "line 12: value change '2!' ...".
class ParseError : public std::runtime_error {
  public:
    ParseError(unsigned line, const std::string& what);
    unsigned line() const { return line_; }

  private:
    unsigned line_;
};

struct Change {
    Picos at;
    bool level;
};

struct Signal {
    std::string name;            // the reference name of its $var, without the scope
    std::vector<Change> changes; // in time order; each one a new level
    bool initial = true;         // the level before the first change (idle high)

    bool levelAt(Picos t) const;
};

struct Capture {
    Picos timescale = 0; // picoseconds per time unit
    Picos end = 0;       // the last time stamp
    std::vector<Signal> signals;

    // nullptr when the capture has no such signal
    const Signal* find(std::string_view name) const;
};

// Throws ParseError for anything it cannot read.
Capture parseVcd(std::string_view text);

} // namespace wavesvg
