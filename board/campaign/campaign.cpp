/*
 * Runs a fault campaign and renders what came of it. runAll spreads the plan over worker threads,
 * each with a Rig of its own, and stores one RunRecord per plan index; table, json and svg then
 * only read those records. tally and overall reduce the records to counts indexed by Outcome,
 * which table and json print, while svg goes to the records directly and maps each bus fault to a
 * coloured cell. The numeric order of Outcome ties together the counts, the table's columns and
 * kColours, so a change to that enum has to be carried through all three.
 */
#include "campaign/campaign.hpp"

#include "base/text.hpp"
#include "trace/json.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace board::campaign {

namespace {

// A std::exception thrown while the run is set up, executed or classified becomes a BoardError
// verdict, so one broken run does not stop its worker. Anything else thrown passes through to the
// catch in runAll.
RunRecord runOne(Rig& rig, const Reference& ref, const PlannedRun& planned) {
    // Verdict and observation start value-initialised, and a run that throws inside rig.run leaves
    // the observation that way.
    RunRecord record{planned, {}, {}};
    try {
        MachineOptions options;
        addFault(options, planned.fault);
        record.observed = rig.run(options);
        record.verdict = classify(ref.warm, record.observed);
    } catch (const std::exception& e) {
        // Only the verdict is replaced: the observation stays filled when classify threw.
        record.verdict = {Outcome::BoardError, std::string("the board failed: ") + e.what(), {}};
    }
    return record;
}

// The figure of a time in ms without its unit, as the summary prints it: "13.264970".
std::string msDigits(Picos t) {
    // With width 0 nothing pads the front and the last three characters are " ms", so 13264970000
    // ps gives "13.264970 ms" and then "13.264970".
    std::string text = formatMs(t);
    return text.substr(0, text.size() - 3);
}

// A share of 0.875 prints as "87.5 %"; no share prints as "-", which keeps it apart from a true
// 0.0 %.
std::string percent(std::optional<double> share) {
    if (!share) return "-";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.1f %%", *share * 100);
    return buf;
}

} // namespace

// The workers draw indices from one shared counter instead of getting fixed slices, so a slow run
// delays only the thread that took it.
std::vector<RunRecord> runAll(const ElfImage& image, const Reference& ref,
                              const std::vector<PlannedRun>& plan, unsigned jobs,
                              std::atomic<size_t>* done) {
    // Sized before any thread starts: each worker writes only the elements whose index it drew and
    // the vector never reallocates, so the records need no lock and keep the plan's order.
    std::vector<RunRecord> records(plan.size());
    std::atomic<size_t> next{0};
    std::exception_ptr failed;
    std::mutex failedLock;
    auto work = [&] {
        try {
            // Built once per worker and inside the try, because an exception that left a thread's
            // function would end the whole process.
            Rig rig(image, ref.limit);
            // next++ yields the old value, so each index is handed out once. With 3 runs and 2
            // workers, 0, 1 and 2 are run, and the draws of 3 and 4 end the two loops.
            for (size_t i = next++; i < plan.size(); i = next++) {
                records[i] = runOne(rig, ref, plan[i]);
                // Counted after the record is stored, and for runs that ended as board errors too.
                if (done) ++*done;
            }
        } catch (...) {
            // The first failure is the one kept. The failing worker stops drawing indices while
            // the others work on through the plan; the rethrow after the joins then discards their
            // records.
            std::lock_guard<std::mutex> lock(failedLock);
            if (!failed) failed = std::current_exception();
        }
    };
    // At least one worker, even for jobs 0 or an empty plan, and no more workers than runs: 8 jobs
    // for 3 runs become 3.
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(plan.size())));
    // A single job runs on the caller's thread, through the same work and the same capture of
    // failures.
    if (jobs == 1) {
        work();
    } else {
        std::vector<std::thread> threads;
        for (unsigned j = 0; j < jobs; ++j) threads.emplace_back(work);
        // After the joins no worker is left, so failed and records can be read without the lock.
        for (std::thread& t : threads) t.join();
    }
    // only a machine that cannot even be built ends the campaign
    if (failed) std::rethrow_exception(failed);
    return records;
}

size_t Tally::runs() const {
    size_t n = 0;
    for (size_t c : counts) n += c;
    return n;
}

// Silent, hang and trap runs all pull the share down. Of 10 runs with 2 masked, 1 board error and
// 5 detected, 7 are judged and the coverage is 5/7, about 0.714.
std::optional<double> Tally::coverage() const {
    size_t judged = runs() - counts[static_cast<size_t>(Outcome::Masked)] -
                    counts[static_cast<size_t>(Outcome::BoardError)];
    // Without a judged run the division would be 0/0; the empty result reaches the table as "-"
    // and the JSON as null.
    if (judged == 0) return std::nullopt;
    return static_cast<double>(counts[static_cast<size_t>(Outcome::Detected)]) /
           static_cast<double>(judged);
}

// Looping over the families outside and the records inside gives the rows the order of
// allFamilies(), whatever order the records have, at the cost of one pass per family.
std::vector<Tally> tally(const std::vector<RunRecord>& records) {
    std::vector<Tally> rows;
    for (FaultKind kind : allFamilies()) {
        Tally t{kind, {}};
        for (const RunRecord& r : records)
            if (r.planned.fault.kind == kind) ++t.counts[static_cast<size_t>(r.verdict.outcome)];
        if (t.runs()) rows.push_back(t);
    }
    return rows;
}

// SdaFlip merely fills the family field. The counts span all families, and table and json label
// this row themselves without reading the field.
Tally overall(const std::vector<RunRecord>& records) {
    Tally t{FaultKind::SdaFlip, {}};
    for (const RunRecord& r : records) ++t.counts[static_cast<size_t>(r.verdict.outcome)];
    return t;
}

std::string table(const About& about, const std::vector<RunRecord>& records) {
    std::string out = "corvale-board: campaign of " + std::to_string(records.size()) + " runs on " +
                      printable(about.image) + " (" + printable(about.plan) +
                      " plan), each bounded at " + formatTime(about.limit) + " of simulated time\n";
    char line[160];
    // c[0] to c[5] follow the declaration order of Outcome, and the column widths repeat those of
    // the heading printed below; change both formats together.
    auto row = [&](std::string_view name, const Tally& t) {
        const auto& c = t.counts;
        // %s needs a terminated string, which a string_view does not promise, hence the copy; it
        // lives until the call returns.
        std::snprintf(line, sizeof line, "%-18s %6zu %7zu %9zu %7zu %5zu %5zu %12zu %9s\n",
                      std::string(name).c_str(), t.runs(), c[0], c[1], c[2], c[3], c[4], c[5],
                      percent(t.coverage()).c_str());
        out += line;
    };
    std::snprintf(line, sizeof line, "%-18s %6s %7s %9s %7s %5s %5s %12s %9s\n", "family", "runs",
                  "masked", "detected", "silent", "hang", "trap", "board error", "coverage");
    out += line;
    for (const Tally& t : tally(records)) row(familyName(t.family), t);
    row("all", overall(records));
    out += "coverage = detected / (runs - masked - board errors)\n";
    // each silent family with its first run's reason: the dangerous class, said plainly
    std::map<FaultKind, std::pair<size_t, const RunRecord*>> silent;
    // A new map entry starts as {0, nullptr}, so the null pointer marks a family's first silent
    // run. The pointers refer into records, which outlives the map.
    for (const RunRecord& r : records) {
        if (r.verdict.outcome != Outcome::Silent) continue;
        auto& s = silent[r.planned.fault.kind];
        if (!s.second) s.second = &r;
        ++s.first;
    }
    // Walks allFamilies() rather than the map, so these lines come in the same order as the
    // table's rows.
    for (FaultKind kind : allFamilies()) {
        auto it = silent.find(kind);
        if (it == silent.end()) continue;
        out += "silent  " + std::string(familyName(kind)) + ": " +
               std::to_string(it->second.first) + (it->second.first == 1 ? " run" : " runs") +
               ", first " + format(it->second.second->planned.fault) + ": " +
               printable(it->second.second->verdict.reason) + "\n";
    }
    return out;
}

// Optional facts are written as null instead of being left out, so every run object has the same
// keys.
std::string json(const About& about, const Reference& ref, const std::vector<RunRecord>& records) {
    JsonWriter j;
    j.beginObject();
    j.key("image").value(about.image);
    j.key("plan").value(about.plan);
    j.key("limit_ms").number(msDigits(about.limit));
    j.key("reference").beginObject();
    j.key("transactions").value(static_cast<uint64_t>(ref.run.bus.size()));
    j.key("instructions").value(ref.instructions);
    j.key("transfer_instructions")
        .beginArray()
        .value(ref.windowBegin)
        .value(ref.windowEnd)
        .endArray();
    j.key("park_ms").number(msDigits(ref.warm.result.parkedAt));
    j.key("console_lines").value(static_cast<uint64_t>(reportLines(ref.warm.console).size()));
    j.endObject();
    auto counts = [&j](const Tally& t) {
        // The keys come from outcomeName, so rewording an outcome there renames these JSON fields
        // as well.
        for (unsigned o = 0; o < kOutcomes; ++o)
            j.key(outcomeName(static_cast<Outcome>(o))).value(static_cast<uint64_t>(t.counts[o]));
        std::optional<double> c = t.coverage();
        // Written as a fraction, 0.7143 for 5/7, where the table shows 71.4 %.
        if (c) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%.4f", *c);
            j.key("coverage").number(buf);
        } else {
            j.key("coverage").null();
        }
    };
    j.key("families").beginArray();
    for (const Tally& t : tally(records)) {
        j.beginObject();
        j.key("family").value(familyName(t.family));
        j.key("runs").value(static_cast<uint64_t>(t.runs()));
        counts(t);
        j.endObject();
    }
    j.endArray();
    j.key("overall").beginObject();
    j.key("runs").value(static_cast<uint64_t>(records.size()));
    counts(overall(records));
    j.endObject();
    j.key("runs").beginArray();
    for (size_t i = 0; i < records.size(); ++i) {
        const RunRecord& r = records[i];
        const PlantedFault& f = r.planned.fault;
        j.beginObject();
        // Runs and transactions count from 0 in memory and from 1 in the output, hence the + 1
        // here and at "transaction".
        j.key("run").value(static_cast<uint64_t>(i + 1));
        j.key("fault").value(format(f));
        j.key("family").value(familyName(f.kind));
        j.key("what").value(describe(f));
        if (r.planned.line)
            j.key("plan_line").value(r.planned.line);
        else
            j.key("plan_line").null();
        if (f.transaction)
            j.key("transaction").value(*f.transaction + 1);
        else
            j.key("transaction").null();
        // The phase field has a meaning here only for a bus family's fault tied to a transaction;
        // otherwise its value must not be shown.
        if (f.transaction && isBusFamily(f.kind))
            j.key("phase").value(bus_phase::name(f.phase));
        else
            j.key("phase").null();
        // Six decimals of a millisecond resolve 1000 ps; at_ps keeps the picoseconds that at_ms
        // rounds away.
        if (f.at) {
            j.key("at_ms").number(msDigits(*f.at));
            j.key("at_ps").value(*f.at);
        } else {
            j.key("at_ms").null();
            j.key("at_ps").null();
        }
        j.key("class").value(outcomeName(r.verdict.outcome));
        if (r.verdict.reason.empty())
            j.key("reason").null();
        else
            j.key("reason").value(r.verdict.reason);
        if (r.verdict.difference) {
            const LineDifference& d = *r.verdict.difference;
            j.key("first_difference").beginObject();
            j.key("line").value(d.line);
            // Null tells a line that is not there from one that is present but blank, since both
            // hold an empty string.
            if (d.expectedMissing)
                j.key("expected").null();
            else
                j.key("expected").value(d.expected);
            if (d.gotMissing)
                j.key("got").null();
            else
                j.key("got").value(d.got);
            j.endObject();
        } else {
            j.key("first_difference").null();
        }
        // A board error has no finished judgement, so its park time and status are null whatever
        // the observation holds. Status 3 is the time limit, as classify reads it, and such a run
        // has no park time either.
        bool boardError = r.verdict.outcome == Outcome::BoardError;
        bool parked = !boardError && r.observed.status != 3;
        if (parked)
            j.key("park_ms").number(msDigits(r.observed.result.parkedAt));
        else
            j.key("park_ms").null();
        if (boardError)
            j.key("status").null();
        else
            j.key("status").value(r.observed.status);
        j.key("transactions").value(static_cast<uint64_t>(r.observed.bus.size()));
        j.endObject();
    }
    j.endArray();
    j.endObject();
    return j.text();
}

namespace {

// kColours is indexed by the outcome's number, so its entries must keep the enum's order. An
// outcome added without an entry would leave null pointers here.
struct Colour {
    const char* fill;
    const char* name;
};
constexpr Colour kColours[kOutcomes] = {
    {"#b0b0b0", "masked"}, {"#2e8b3e", "detected"}, {"#d32f2f", "silent"},
    {"#f39c12", "hang"},   {"#7b3fa0", "trap"},     {"#202020", "board error"},
};

} // namespace

// Draws one panel per bus family, three to a row, with the reference run's transactions downwards
// and the bus phases across. A fault on a transaction beyond the reference's count gets no cell.
std::string svg(const About& about, const Reference& ref, const std::vector<RunRecord>& records) {
    constexpr int kCell = 22, kRow = 18, kLabel = 30, kTop = 34, kGap = 26, kColumns = 3;
    unsigned transactions = static_cast<unsigned>(ref.run.bus.size());
    int panelW = kLabel + static_cast<int>(bus_phase::kCount) * kCell;
    int panelH = kTop + static_cast<int>(transactions) * kRow + 8;
    std::vector<FaultKind> families;
    for (FaultKind k : allFamilies())
        if (isBusFamily(k)) families.push_back(k);
    // each (family, transaction, phase) cell: its run's class
    std::map<std::tuple<FaultKind, unsigned, unsigned>, Outcome> cells;
    // When several runs share a family, transaction and phase, the last one in the records decides
    // the colour.
    for (const RunRecord& r : records) {
        const PlantedFault& f = r.planned.fault;
        if (isBusFamily(f.kind) && f.transaction)
            cells[{f.kind, *f.transaction, f.phase}] = r.verdict.outcome;
    }
    // Division rounded up: 7 families in 3 columns give (7 + 2) / 3 = 3 rows.
    int rows = static_cast<int>((families.size() + kColumns - 1) / kColumns);
    int width = 20 + kColumns * (panelW + kGap);
    int height = 60 + rows * (panelH + kGap) + 40;
    std::string s;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"11\">\n",
                  width, height, width, height);
    s += buf;
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    std::snprintf(buf, sizeof buf,
                  "<text x=\"20\" y=\"24\" font-size=\"15\" font-weight=\"bold\">I2C0 self-test: "
                  "bus faults by transaction and phase (%s plan, %zu runs in all)</text>\n",
                  xmlEscaped(about.plan).c_str(), records.size());
    s += buf;
    for (size_t i = 0; i < families.size(); ++i) {
        // Panels fill row by row: i = 4 lands in column 1 of row 1, both counted from 0.
        int x0 = 20 + static_cast<int>(i % kColumns) * (panelW + kGap);
        int y0 = 44 + static_cast<int>(i / kColumns) * (panelH + kGap);
        std::snprintf(buf, sizeof buf,
                      "<text x=\"%d\" y=\"%d\" font-size=\"13\" font-weight=\"bold\">%s</text>\n",
                      x0, y0 + 12, std::string(familyName(families[i])).c_str());
        s += buf;
        for (unsigned p = 0; p < bus_phase::kCount; ++p) {
            std::snprintf(
                buf, sizeof buf,
                "<text x=\"%d\" y=\"%d\" font-size=\"9\" text-anchor=\"middle\">%s</text>\n",
                x0 + kLabel + static_cast<int>(p) * kCell + kCell / 2, y0 + kTop - 4,
                std::string(bus_phase::name(p)).c_str());
            s += buf;
        }
        for (unsigned t = 0; t < transactions; ++t) {
            int y = y0 + kTop + static_cast<int>(t) * kRow;
            std::snprintf(buf, sizeof buf,
                          "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">t%u</text>\n",
                          x0 + kLabel - 6, y + kRow - 5, t + 1);
            s += buf;
            for (unsigned p = 0; p < bus_phase::kCount; ++p) {
                // The key uses the counts from 0, as the records do; only the printed labels and
                // tooltips add 1.
                auto it = cells.find({families[i], t, p});
                int x = x0 + kLabel + static_cast<int>(p) * kCell;
                if (it == cells.end()) {
                    std::snprintf(buf, sizeof buf,
                                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" "
                                  "fill=\"white\" stroke=\"#e0e0e0\"/>\n",
                                  x, y, kCell - 2, kRow - 2);
                } else {
                    // The tooltip carries the outcome in words too, so a cell can be read without
                    // relying on its colour.
                    const Colour& c = kColours[static_cast<size_t>(it->second)];
                    std::snprintf(buf, sizeof buf,
                                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\">"
                                  "<title>%s t=%u phase=%s: %s</title></rect>\n",
                                  x, y, kCell - 2, kRow - 2, c.fill,
                                  std::string(familyName(families[i])).c_str(), t + 1,
                                  std::string(bus_phase::name(p)).c_str(), c.name);
                }
                s += buf;
            }
        }
    }
    // Placed from the bottom edge, so the legend stays below the panels however many rows there
    // are.
    int ly = height - 26;
    int lx = 20;
    for (const Colour& c : kColours) {
        std::snprintf(buf, sizeof buf,
                      "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"12\" fill=\"%s\"/>"
                      "<text x=\"%d\" y=\"%d\">%s</text>\n",
                      lx, ly, c.fill, lx + 18, ly + 10, c.name);
        s += buf;
        lx += 110;
    }
    // lx has moved past the last legend entry, which puts this note to the right of it.
    std::snprintf(buf, sizeof buf,
                  "<text x=\"%d\" y=\"%d\" fill=\"#808080\">blank: no run (a phase the family "
                  "does not take, or the bus never reached)</text>\n",
                  lx, ly + 10);
    s += buf;
    s += "</svg>\n";
    return s;
}

} // namespace board::campaign
