#include "machine/machine.hpp"

namespace board {

namespace {
CpuOptions cpuOptions(const MachineOptions& o) {
    CpuOptions c;
    c.maxTime = o.maxTime;
    c.ramSeed = o.ramSeed;
    c.startAtEntry = o.startAtEntry;
    c.pollFastForward = o.pollFastForward;
    return c;
}
} // namespace

Machine::Machine(MachineOptions options)
    : chip_(ChipOptions{options.moscNeverPowersUp}),
      cpu_(chip_.clock, chip_.bus, cpuOptions(options)) {}

} // namespace board
