/*
 * Judges one run against the fault-free one. classify tests for a trap, then a hang, then a
 * console difference, and the first that applies settles the outcome; only a run whose console
 * matches exactly goes on to silentReasons, which compares bus traffic, SCL rate, system clock and
 * final sleep state. No reason found there means masked. reportLines and firstDifference do the
 * console side, busText and sclHzOf the bus side.
 */
#include "campaign/classify.hpp"

#include "base/text.hpp"
#include "core/exceptions.hpp"
#include "trace/trace.hpp"

#include <cmath>
#include <cstdio>

namespace board::campaign {

namespace {

// What "Rate = 100kbps" allows: standard mode's 100 kHz at most, and no slower than a
// tenth below it (the self-test's timer gives 96.15 kHz).
constexpr double kRateHz = 100'000, kSlowestHz = 90'000;

std::string khz(double hz) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f kHz", hz / 1000);
    return buf;
}

// Bytes outside printable ASCII turn into \xNN, so an ESC in a garbled line shows as \x1B and the
// reason stays on one line.
std::string quoted(const std::string& line) {
    std::string out = "\"";
    for (char ch : line) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

// The silicon against the fault-free run's, each difference in words.
std::string silentReasons(const Observed& ref, const Observed& run) {
    std::vector<std::string> reasons;
    size_t n = std::max(ref.bus.size(), run.bus.size());
    // Stops at the first transaction that differs, so the bus adds at most one reason, while the
    // checks further down can each add their own.
    for (size_t i = 0; i < n; ++i) {
        std::string name = "transaction " + std::to_string(i + 1);
        if (i >= run.bus.size()) {
            reasons.push_back("the bus carried " + std::to_string(run.bus.size()) +
                              " transactions, the report stands for " +
                              std::to_string(ref.bus.size()));
            break;
        }
        // The run matched every reference transaction and then carried more; the first extra one
        // is named.
        if (i >= ref.bus.size()) {
            reasons.push_back("the bus carried " + std::to_string(run.bus.size()) +
                              " transactions, the report stands for " +
                              std::to_string(ref.bus.size()) + ": " + name + " is " +
                              busText(run.bus[i]));
            break;
        }
        std::string got = busText(run.bus[i]), want = busText(ref.bus[i]);
        if (got != want) {
            reasons.push_back(name + " on the bus: " + got + "; the report stands for " + want);
            break;
        }
    }
    // a stretching slave only lengthens a transaction: the least stretched one shows the rate
    std::optional<double> rate;
    // Takes the highest rate found. Transactions without a usable data byte give none, and if no
    // transaction has one, the rate checks are skipped.
    for (const I2cTransaction& t : run.bus) {
        std::optional<double> hz = sclHzOf(t);
        if (hz && (!rate || *hz > *rate)) rate = hz;
    }
    // The accepted band is 90 kHz to 100.5 kHz, the upper end having half a percent of tolerance;
    // 96.15 kHz passes.
    if (rate && *rate < kSlowestHz)
        reasons.push_back("SCL at " + khz(*rate) + "; the report says 100kbps");
    else if (rate && *rate > kRateHz * 1.005)
        reasons.push_back("SCL at " + khz(*rate) +
                          ", above standard mode's 100 kHz; the report says 100kbps");
    if (run.clockSource != ref.clockSource || run.sysclkHz != ref.sysclkHz)
        reasons.push_back("the system clock runs at " + formatHz(run.sysclkHz) + " from " +
                          (run.clockSource == SysclkSource::Mosc    ? "the main oscillator"
                           : run.clockSource == SysclkSource::Piosc ? "the internal oscillator"
                                                                    : "the RTC oscillator") +
                          ", not the " + formatHz(ref.sysclkHz) + " the self-test set up");
    // Reported only where the reference did not end asleep as well.
    if (run.result.stop == RunResult::Stop::Asleep && ref.result.stop != RunResult::Stop::Asleep)
        reasons.push_back("the core ended asleep with nothing to wake it, where the fault-free run "
                          "parked");
    std::string out;
    for (const std::string& r : reasons) out += (out.empty() ? "" : "; ") + r;
    return out;
}

} // namespace

std::string_view outcomeName(Outcome o) {
    switch (o) {
    case Outcome::Masked:
        return "masked";
    case Outcome::Detected:
        return "detected";
    case Outcome::Silent:
        return "silent";
    case Outcome::Hang:
        return "hang";
    case Outcome::Trap:
        return "trap";
    case Outcome::BoardError:
        return "board error";
    }
    return "?";
}

// "a\r\nb" gives "a" and "b". A final line end adds no empty line, and an empty console has no
// lines.
std::vector<std::string> reportLines(std::string_view console) {
    std::vector<std::string> lines;
    while (!console.empty()) {
        size_t lf = console.find('\n');
        std::string_view line = console.substr(0, lf);
        // A CR is dropped only in front of an LF; one at the end of an unfinished last line is
        // kept as content.
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos) break;
        console.remove_prefix(lf + 1);
    }
    return lines;
}

// Whole texts are compared first, so an empty result means identical bytes, not merely equal
// lines.
std::optional<LineDifference> firstDifference(std::string_view expected, std::string_view got) {
    if (expected == got) return std::nullopt;
    std::vector<std::string> want = reportLines(expected), have = reportLines(got);
    size_t n = std::max(want.size(), have.size());
    // Runs to the longer of the two, so a console that is cut short or goes on too long differs at
    // the first line only one side has.
    for (size_t i = 0; i < n; ++i) {
        bool wantMissing = i >= want.size(), haveMissing = i >= have.size();
        if (!wantMissing && !haveMissing && want[i] == have[i]) continue;
        return LineDifference{static_cast<unsigned>(i + 1), wantMissing ? "" : want[i],
                              haveMissing ? "" : have[i], wantMissing, haveMissing};
    }
    // the same lines with other line ends: the last line's end differs
    return LineDifference{static_cast<unsigned>(std::max<size_t>(n, 1)),
                          want.empty() ? "" : want.back(), have.empty() ? "" : have.back(), false,
                          false};
}

// Leaves the time out because equal traffic at another moment must compare equal. The 5 is the
// length of " ms  ", so this depends on formatTransaction putting exactly that after the time.
std::string busText(const I2cTransaction& t) {
    std::string line = formatTransaction(t);
    return line.substr(line.find(" ms  ") + 5); // the summary's line without its time
}

std::optional<double> sclHzOf(const I2cTransaction& t) {
    // Without a byte later than the START there is no span to measure, and a span of zero would
    // divide by zero below.
    if (t.data.empty() || t.data.front().at <= t.start) return std::nullopt;
    // A first byte 104,000,000 ps after the START gives a period of 10,400,000 ps, and 1e12 /
    // 10,400,000 is about 96,154 Hz.
    double period = static_cast<double>(t.data.front().at - t.start) / 10.0; // picoseconds
    return 1e12 / period;
}

// The order of the tests matters: a trapped or hung run usually has a differing console too and
// would otherwise count as detected.
Verdict classify(const Observed& ref, const Observed& run) {
    Verdict v;
    // Set before any return, so trap and hang verdicts carry the first differing line as well.
    v.difference = firstDifference(ref.console, run.console);
    // The line must be exactly "Done."; a garbled or longer one does not count as finished.
    bool done = false;
    for (const std::string& line : reportLines(run.console))
        if (line == "Done.") done = true;
    if (run.status == 1) {
        v.outcome = Outcome::Trap;
        const RunResult& r = run.result;
        if (r.stop == RunResult::Stop::LockedUp)
            v.reason = "locked up: " + r.reason;
        else if (r.ipsr != 0)
            v.reason = "parked in handler mode (" + exceptionLabel(r.ipsr) + ")" +
                       (r.reason.empty() ? "" : ": " + r.reason);
        else
            v.reason = "stuck in the ROM at " + hex32(r.pc);
        return v;
    }
    // A run that reached the limit after printing "Done." is not a hang and goes on to the
    // comparisons below.
    if (run.status == 3 && !done) {
        v.outcome = Outcome::Hang;
        v.reason = "the time limit came before \"Done.\"";
        if (!run.result.clockStopped.empty()) v.reason += "; " + run.result.clockStopped;
        return v;
    }
    // the board ends such a run at once; it would have hung to the limit
    if (run.result.stop == RunResult::Stop::Asleep && !done) {
        v.outcome = Outcome::Hang;
        v.reason = "asleep with nothing to wake it before \"Done.\"";
        return v;
    }
    if (v.difference) {
        v.outcome = Outcome::Detected;
        const LineDifference& d = *v.difference;
        if (d.gotMissing)
            v.reason = "line " + std::to_string(d.line) + " is missing: " + quoted(d.expected);
        else if (d.expectedMissing)
            v.reason = "an extra line " + std::to_string(d.line) + ": " + quoted(d.got);
        else
            v.reason = "line " + std::to_string(d.line) + " reads " + quoted(d.got) + " for " +
                       quoted(d.expected);
        return v;
    }
    // The consoles are identical from here on. With no reason found, the verdict keeps its
    // default, Masked, and an empty reason.
    std::string silent = silentReasons(ref, run);
    if (!silent.empty()) {
        v.outcome = Outcome::Silent;
        v.reason = silent;
    }
    return v;
}

} // namespace board::campaign
