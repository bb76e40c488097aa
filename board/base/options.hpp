// How a machine is set up for a run: the one set of options that the command
// line fills and that the chip and the core each read their part of.
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <optional>

namespace board {

struct MachineOptions {
    Picos maxTime = 10 * kPicosPerSecond; // simulated-time limit of a run
    std::optional<uint64_t> ramSeed;      // SRAM gets seeded pseudo-random bytes instead of 0xA5
    bool startAtEntry = false;            // start at the ELF entry with a garbage SP, no reset
    bool moscNeverPowersUp = false;       // the main oscillator never starts
    bool pollFastForward = true;          // off only to check that it changes nothing
};

} // namespace board
