// A faulty run's outcome, read as a person reads the report and set against what
// the silicon saw.
#pragma once

#include "campaign/rig.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace board::campaign {

enum class Outcome { Masked, Detected, Silent, Hang, Trap, BoardError };
constexpr unsigned kOutcomes = 6;
std::string_view outcomeName(Outcome o); // "masked", ..., "board error"

// The first line of the console that is not the fault-free run's.
struct LineDifference {
    unsigned line;             // from 1
    std::string expected, got; // without the line end; a line that is not there is empty
    bool expectedMissing = false, gotMissing = false;
};

struct Verdict {
    Outcome outcome = Outcome::Masked;
    std::string reason; // in words, for every outcome but masked
    std::optional<LineDifference> difference;
};

// The report reads as a pass when it is the fault-free run's, line for line. A pass
// is masked when the bus carried what the fault-free run's bus carried, SCL ran at a
// rate the report's "Rate = 100kbps" allows, and the system clock is the one the
// self-test set up; otherwise it is silent, with each difference in words.
Verdict classify(const Observed& reference, const Observed& run);

// The report's lines, split at each line end (CR LF or LF); a last line without one is
// a line too.
std::vector<std::string> reportLines(std::string_view console);
std::optional<LineDifference> firstDifference(std::string_view expected, std::string_view got);

// A transaction as the bus carried it, as the summary lists it without its time:
// "START 0x78 (W) ACK  0x49 ACK  STOP".
std::string busText(const I2cTransaction& t);
// SCL's rate in a transaction, from its START to its first data byte (ten periods,
// longer where the slave stretched the clock), or nothing when it has no byte.
std::optional<double> sclHzOf(const I2cTransaction& t);

} // namespace board::campaign
