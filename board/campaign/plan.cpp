/*
 * Turns a fault plan into the list of faulty runs, or builds a list without one. Plan text goes
 * through parsePlanText, which checks syntax before any reference exists; placePlan then expands
 * the wildcards and checks each fault against what the reference run did. defaultPlan skips the
 * text and generates its faults straight from the reference. Both end in PlannedRun entries, which
 * keep the plan's line number for messages and results. A refusal throws PlanError from fail, so a
 * caller gets the whole list or none of it.
 */
#include "campaign/plan.hpp"

#include "base/text.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace board::campaign {

namespace {

constexpr off_t kLargestPlan = 16 << 20; // far beyond any plan a person writes

[[noreturn]] void fail(const std::string& plan, unsigned line, const std::string& field,
                       const std::string& message) {
    std::string where = plan + (line ? ":" + std::to_string(line) : "");
    throw PlanError{where + ": " + field + ": " + message};
}

// The result is a view into the caller's text, not a copy. "\r" is in the set so that a plan with
// CRLF line ends reads the same.
std::string_view trimmed(std::string_view s) {
    size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// The line with each wildcard field given one value.
std::string substituted(std::string text, std::string_view key, const std::string& value) {
    std::string pattern = std::string(key) + "=*";
    for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at)) {
        // The key must start a word, or "t=*" would also match inside "at=*", where an 'a' stands
        // before the t.
        bool wordStart =
            at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == ',';
        if (!wordStart) {
            at += pattern.size();
            continue;
        }
        text.replace(at, pattern.size(), std::string(key) + "=" + value);
        // Goes on behind the inserted value, so that a value is not searched again: for t=12 that
        // is 1 + 1 + 2 = 4 characters.
        at += key.size() + 1 + value.size();
    }
    return text;
}

// Puts "#" in place of the wildcard and looks for a change. It shares the word-start rule with
// substituted, so the two cannot disagree on what a wildcard is.
bool hasWildcard(const std::string& text, std::string_view key) {
    return substituted(text, key, "#") != text;
}

// Turns a syntax error into a PlanError that names the plan's line. Both the early check and the
// placing use it, so a fault is worded alike in each.
PlantedFault parsed(const std::string& plan, const PlanLine& line, const std::string& text) {
    FaultSyntaxError error;
    std::optional<PlantedFault> f = parseFault(text, error);
    if (!f) fail(plan, line.number, error.field, error.message);
    return *f;
}

std::string transactionName(unsigned t) {
    return "transaction " + std::to_string(t + 1);
}

} // namespace

// Bit 0 of the address byte is R/W: 0x91 is a read, so its data bits belong to the slave. ACK and
// STOP phases get an answer here too, which is why defaultPlan asks bitOf first.
bool masterDrives(const I2cTransaction& t, unsigned phase) {
    // a data bit is the slave's in a read; the address and R/W are always the master's
    return phase < bus_phase::kDataBit7 || !(t.address & 1);
}

PlanText parsePlanText(std::string_view text, const std::string& name) {
    PlanText plan{name, {}};
    unsigned number = 0;
    // The second condition lets an empty text in once, so that it reaches the "no fault in it"
    // refusal below like a plan of comments.
    while (!text.empty() || number == 0) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A newline at the very end leaves nothing behind it, so it does not count as one more
        // line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        // Looked for before the comment is cut off, so a NUL inside a comment is refused as well.
        if (line.find('\0') != std::string_view::npos)
            fail(name, number, "line", "a NUL byte: this is no plan");
        std::string_view content = trimmed(line.substr(0, line.find('#')));
        if (content.empty()) {
            if (text.empty()) break;
            continue;
        }
        PlanLine l{number, std::string(content)};
        // the syntax now, so that a bad plan costs no run; a wildcard stands for 1 here
        parsed(name, l, substituted(substituted(l.text, "t", "1"), "phase", "d7"));
        // The stored text keeps its wildcards; the copy with 1 and d7 served the check alone.
        // placePlan expands them once it knows the transactions.
        plan.lines.push_back(std::move(l));
        if (text.empty()) break;
    }
    if (plan.lines.empty()) fail(name, 0, "plan", "no fault in it");
    return plan;
}

PlanText readPlan(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail(path, 0, "plan", "cannot read (" + std::string(std::strerror(errno)) + ")");
    // Checked before the open, because opening a FIFO that has no writer would block.
    if (!S_ISREG(st.st_mode))
        fail(path, 0, "plan", "needs a regular file, this is " + fileKind(st.st_mode));
    if (st.st_size > kLargestPlan) fail(path, 0, "plan", "larger than 16 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, 0, "plan", "cannot read (" + std::string(std::strerror(errno)) + ")");
    std::ostringstream bytes;
    // An empty file sets the stream's fail bit here, but str() still gives an empty string, which
    // parsePlanText refuses.
    bytes << in.rdbuf();
    return parsePlanText(bytes.str(), path);
}

// Works on each line in two passes: first the texts its wildcards stand for, then each text parsed
// and checked. The first pass drops combinations that do not apply, the second refuses what the
// line asked for by name. Runs keep the order of the plan.
std::vector<PlannedRun> placePlan(const PlanText& plan, const Reference& ref) {
    std::vector<PlannedRun> runs;
    const auto& bus = ref.run.bus;
    unsigned transactions = static_cast<unsigned>(bus.size());
    for (const PlanLine& line : plan.lines) {
        // Does not return, so what follows a check may rely on it: ref.phases[t] is read below
        // only after t was found in range.
        auto f = [&](const std::string& field, const std::string& message) {
            fail(plan.name, line.number, field, message);
        };
        // every value a wildcard stands for, transactions outside, phases inside
        std::vector<std::string> texts;
        bool anyT = hasWildcard(line.text, "t"), anyPhase = hasWildcard(line.text, "phase");
        // Without a wildcard each loop runs once on the unchanged text. With t=* and three
        // transactions it makes t=1, t=2 and t=3.
        for (unsigned t = 0; t < (anyT ? transactions : 1); ++t) {
            std::string withT =
                anyT ? substituted(line.text, "t", std::to_string(t + 1)) : line.text;
            for (unsigned p = 0; p < (anyPhase ? bus_phase::kCount : 1); ++p) {
                std::string text =
                    anyPhase ? substituted(withT, "phase", std::string(bus_phase::name(p))) : withT;
                if (anyPhase) {
                    // a wildcard covers only the phases the family takes and the bus went through
                    FaultSyntaxError ignored;
                    std::optional<PlantedFault> one = parseFault(text, ignored);
                    if (!one) continue;
                    unsigned tt = one->transaction.value_or(0);
                    // A transaction out of range is not dropped here: its text goes on to the
                    // second pass, which refuses it with a message.
                    if (tt < transactions) {
                        if (!((ref.phases[tt] >> p) & 1)) continue;
                        if (one->kind == FaultKind::ArbitrationLost && !masterDrives(bus[tt], p))
                            continue;
                    }
                }
                texts.push_back(text);
            }
        }
        for (const std::string& text : texts) {
            PlantedFault fault = parsed(plan.name, line, text);
            if (fault.transaction) {
                unsigned t = *fault.transaction;
                // t counts from 0 here and from 1 in the plan: with three transactions, t=4
                // arrives as 3 and is refused as "not 4".
                if (t >= transactions)
                    f("t", "the fault-free run has " + std::to_string(transactions) +
                               " transactions, not " + std::to_string(t + 1));
                if (isBusFamily(fault.kind) && !((ref.phases[t] >> fault.phase) & 1))
                    f("phase", transactionName(t) + " does not reach " +
                                   std::string(bus_phase::name(fault.phase)) +
                                   " in the fault-free run");
                if (fault.kind == FaultKind::ArbitrationLost && !masterDrives(bus[t], fault.phase))
                    f("phase", "the slave drives " + std::string(bus_phase::name(fault.phase)) +
                                   " of " + transactionName(t) +
                                   ": the master has no arbitration to lose there");
                if (fault.kind == FaultKind::Nmi || fault.kind == FaultKind::HardFault) {
                    // Faulty runs go with the fast-forward on, so the START is taken from the warm
                    // run. The reference run's own time serves where the warm log is too short.
                    fault.at = ref.warm.bus.size() > t ? ref.warm.bus[t].start : bus[t].start;
                    // From here on the exception is placed by time alone.
                    fault.transaction.reset();
                }
            }
            if (fault.kind == FaultKind::SkipInstruction) {
                auto it = ref.executions.find(fault.address);
                uint64_t times = it == ref.executions.end() ? 0 : it->second;
                if (times == 0)
                    f("pc",
                      "the fault-free run executes no instruction at " + hexWord(fault.address));
                // An instruction that runs 5 times takes n up to 5; 6 would name an execution that
                // does not happen.
                if (fault.count > times)
                    f("n", "the instruction at " + hexWord(fault.address) + " runs " +
                               std::to_string(times) + " times in the fault-free run, not " +
                               std::to_string(fault.count));
            }
            if (fault.kind == FaultKind::FlipRegister && fault.count > ref.instructions)
                f("n", "the fault-free run executes " + std::to_string(ref.instructions) +
                           " instructions, not " + std::to_string(fault.count));
            // Also covers the times just derived from t=. A time equal to the limit is refused
            // too.
            if (fault.at && *fault.at >= ref.limit)
                f("at",
                  formatMs(*fault.at) + " is not before the time limit of " + formatMs(ref.limit));
            runs.push_back({fault, line.number});
        }
    }
    return runs;
}

namespace {

// splitmix64: a fixed sequence from a fixed seed, the same on every machine.
struct Sample {
    // The whole sequence follows from this start value, so equal seeds give equal plans.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // From 0 to n - 1. An n of 0 gives 0 and leaves the state where it was.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

} // namespace

// Needs at least one transaction in the reference, since the first START is read at once;
// observeReference throws when there is none.
std::vector<PlannedRun> defaultPlan(const Reference& ref) {
    std::vector<PlannedRun> plan;
    auto add = [&plan](const PlantedFault& f) { plan.push_back({f, 0}); };
    const auto& bus = ref.run.bus;
    // The warm run's times are used only if it logged as many transactions, so that an index means
    // the same one in both lists.
    const auto& starts = ref.warm.bus.size() == bus.size() ? ref.warm.bus : bus;
    Picos firstStart = starts.front().start;
    // Starts from a fresh fault, so nothing set in the loop's f leaks into one placed by time.
    auto at = [](FaultKind kind, Picos when) {
        PlantedFault f;
        f.kind = kind;
        f.at = when;
        return f;
    };
    for (FaultKind kind : allFamilies()) {
        // One f serves all runs of a family, and its fields keep their values from one add to the
        // next. A loop must therefore set each field it varies before it adds.
        PlantedFault f;
        f.kind = kind;
        if (isBusFamily(kind)) {
            for (unsigned t = 0; t < bus.size(); ++t)
                for (unsigned p = 0; p < bus_phase::kCount; ++p) {
                    if (!((ref.phases[t] >> p) & 1)) continue;
                    if (kind == FaultKind::SdaFlip &&
                        (p == bus_phase::kStart || p == bus_phase::kStop))
                        continue;
                    if (kind == FaultKind::ArbitrationLost &&
                        (!bus_phase::bitOf(p) || !masterDrives(bus[t], p)))
                        continue;
                    f.transaction = t;
                    f.phase = p;
                    add(f);
                }
            // a permanent fault also from power-on
            if (kind != FaultKind::SdaFlip && kind != FaultKind::SpuriousStop &&
                kind != FaultKind::SpuriousStart && kind != FaultKind::ArbitrationLost)
                add(at(kind, 0));
            continue;
        }
        switch (kind) {
        // Two starting times, 8 bits and 2 values make 32 runs for each register.
        case FaultKind::RegisterStuck:
            // from power-on, and from the first transaction's START, when bring-up is over
            for (std::optional<Picos> when :
                 {std::optional<Picos>{}, std::optional<Picos>{firstStart}})
                for (unsigned r = 0; r < kI2cRegisters; ++r)
                    for (unsigned bit = 0; bit < 8; ++bit)
                        for (bool value : {false, true}) {
                            f.i2cRegister = static_cast<I2cRegister>(r);
                            f.bit = bit;
                            f.value = value;
                            f.at = when;
                            add(f);
                        }
            break;
        case FaultKind::MoscFail:
            // before the crystal is used, in the banner, at each transaction and at the window's
            // end
            add(at(kind, 0));
            // Halfway to the window, cut to whole nanoseconds: 7001999 ps gives 3500999, then
            // 3500000.
            add(at(kind, ref.windowBeginAt / 2 / 1000 * 1000));
            for (const I2cTransaction& t : starts) add(at(kind, t.start));
            add(at(kind, ref.windowEndAt / 1000 * 1000));
            break;
        case FaultKind::SkipInstruction:
            // One skip for each address, at its first execution in the window. Code that ran 4
            // times before the window has a count of 5 here.
            for (const Reference::Point& p : ref.firstInWindow) {
                f.address = p.pc;
                f.count = p.execution;
                add(f);
            }
            break;
        case FaultKind::FlipRegister: {
            // Each sampled family has its own generator, so changing the number of flips in one
            // leaves the other's points alone.
            Sample s{0x636F7276616C6501ull};
            // Both ends belong to the window: 100 to 149 is a span of 50, and the draw gives 100
            // to 149.
            uint64_t span = ref.windowEnd - ref.windowBegin + 1;
            for (unsigned i = 0; i < kRegisterFlips; ++i) {
                // Three draws a run in this order; another order gives a different plan from the
                // same seed.
                f.count = ref.windowBegin + s.below(span);
                f.coreRegister = static_cast<unsigned>(s.below(kCoreRegisters));
                f.bit = static_cast<unsigned>(s.below(32));
                add(f);
            }
            break;
        }
        case FaultKind::FlipSram: {
            Sample s{0x636F7276616C6502ull};
            // The range includes both ends, so it is at least 1, even when the run stored nothing
            // and both bounds are the SRAM's base.
            uint64_t bytes = ref.sramHigh - ref.sramLow + 1;
            Picos span = ref.windowEndAt - ref.windowBeginAt;
            for (unsigned i = 0; i < kSramFlips; ++i) {
                f.address = ref.sramLow + static_cast<uint32_t>(s.below(bytes));
                f.bit = static_cast<unsigned>(s.below(8));
                f.at = (ref.windowBeginAt + s.below(span)) / 1000 * 1000; // whole nanoseconds
                add(f);
            }
            break;
        }
        case FaultKind::AbsentUart:
            for (unsigned n = 0; n < 3; ++n) {
                f.uart = n;
                add(f);
            }
            break;
        case FaultKind::RxDamage:
            for (bool master : {false, true})
                for (unsigned bit = 0; bit < 8; ++bit) {
                    f.master = master;
                    f.bit = bit;
                    add(f);
                }
            break;
        case FaultKind::Nmi:
        case FaultKind::HardFault:
            // Placed by START time, the form placePlan gives an exception that was written with
            // t=.
            for (const I2cTransaction& t : starts) add(at(kind, t.start));
            break;
        default:
            add(f); // one run: the family has no place or time
        }
    }
    return plan;
}

} // namespace board::campaign
