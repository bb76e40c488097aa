// A fault campaign: every planned run on warm machines, in parallel, each
// classified; then the table, the JSON of every run and the picture.
#pragma once

#include "campaign/classify.hpp"
#include "campaign/plan.hpp"
#include "campaign/rig.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace board::campaign {

struct RunRecord {
    PlannedRun planned;
    Verdict verdict;
    Observed observed;
};

// Runs every planned run, `jobs` at a time, each on a machine of its job's own;
// the records come in the plan's order, whatever the jobs and their timing.
// `done` counts the runs finished, for a progress line.
std::vector<RunRecord> runAll(const ElfImage& image, const Reference& ref,
                              const std::vector<PlannedRun>& plan, unsigned jobs,
                              std::atomic<size_t>* done = nullptr);

struct Tally {
    FaultKind family;
    std::array<size_t, kOutcomes> counts{};
    size_t runs() const;
    // detected / (runs that were neither masked nor a board error); none without such runs
    std::optional<double> coverage() const;
};
// One row per family that has runs, in the families' order, then the whole.
std::vector<Tally> tally(const std::vector<RunRecord>& records);
Tally overall(const std::vector<RunRecord>& records);

struct About {
    std::string image, plan;
    Picos limit = 0;
};
// The table for stdout: family x class, counts and coverage, and the silent families.
std::string table(const About& about, const std::vector<RunRecord>& records);
// Every run: its fault, where, when, class, reason, the first differing console line,
// park time and status. Nothing in it depends on the host, so the same plan gives the
// same bytes on any machine and with any number of jobs.
std::string json(const About& about, const Reference& ref, const std::vector<RunRecord>& records);
// The bus families, transaction x phase, each cell coloured by its run's class.
std::string svg(const About& about, const Reference& ref, const std::vector<RunRecord>& records);

} // namespace board::campaign
