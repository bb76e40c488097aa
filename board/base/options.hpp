// How a machine is set up for a run: the one set of options that the command
// line fills and that the chip and the core each read their part of.
#pragma once

#include "base/clock.hpp"
#include "base/faults.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace board {

struct MachineOptions {
    Picos maxTime = 10 * kPicosPerSecond; // simulated-time limit of a run
    std::optional<uint64_t> ramSeed;      // SRAM gets seeded pseudo-random bytes instead of 0xA5
    bool startAtEntry = false;            // start at the ELF entry with a garbage SP, no reset
    bool moscNeverPowersUp = false;       // the main oscillator never starts
    bool pollFastForward = true;          // off only to check that it changes nothing

    // Faults silicon can have, each off by default. They are configuration: a
    // reset keeps them.
    std::array<bool, 3> absentUart{}; // UARTn not on the chip: PP bit 0, no clock, reads 0
    bool slaveNack = false;           // I2C0's slave NACKs its own address
    bool slaveHang = false;           // I2C0's slave ACKs its address, then holds SCL low for good
    uint8_t rxDamageSlave = 0;        // XORed into each byte I2C0's slave receives (SDR)
    uint8_t rxDamageMaster = 0;       // XORed into each byte I2C0's master receives (MDR)
    // The faults placed in time and space (--fault, a campaign's runs): the I2C bus
    // and register families for I2C0, MoscFail for system control, the core's
    // families for the core, Nmi and HardFault as injections at their time. The
    // families above have their fields instead (addFault puts them there).
    std::vector<PlantedFault> faults;
};

// Adds one fault: a family of the fields above sets its field, any other is listed.
void addFault(MachineOptions& options, const PlantedFault& fault);

} // namespace board
