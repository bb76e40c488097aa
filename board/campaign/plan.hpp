// A campaign's plan: one fault a line, in the text form of --fault, placed
// against the fault-free reference run. `t=*` and `phase=*` stand for every
// transaction and every phase that run has; `#` begins a comment.
#pragma once

#include "base/faults.hpp"
#include "campaign/rig.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace board::campaign {

struct PlanError {
    std::string message; // one line: "plan.txt:3: phase: unknown phase 'x5' (...)"
};

struct PlanLine {
    unsigned number; // from 1
    std::string text;
};

struct PlanText {
    std::string name; // the path, or "default"
    std::vector<PlanLine> lines;
};

struct PlannedRun {
    PlantedFault fault;
    unsigned line = 0; // the plan's line; 0 in the default plan
};

// The file's faults, their syntax checked (before any run). Throws PlanError.
PlanText readPlan(const std::string& path);
PlanText parsePlanText(std::string_view text, const std::string& name);

// Every line against the reference: wildcards expanded, a transaction, phase,
// instruction or time the reference does not have refused, t= of an injected
// exception turned into that transaction's START. Throws PlanError.
std::vector<PlannedRun> placePlan(const PlanText& plan, const Reference& ref);

// Every family at every point where it applies; the core families at a fixed,
// seeded sample (sizes below), so that the plan is the same on every machine.
constexpr unsigned kRegisterFlips = 256, kSramFlips = 128;
std::vector<PlannedRun> defaultPlan(const Reference& ref);

// Whether the master drives a bit phase (an address, R/W or data bit) of a transaction.
bool masterDrives(const I2cTransaction& t, unsigned phase);

} // namespace board::campaign
