// One warm machine for a campaign: booted once, then a power-on before each run,
// so that the engine and the code it translated serve every run.
#pragma once

#include "core/elf.hpp"
#include "machine/machine.hpp"
#include "trace/line_receiver.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace board::campaign {

// What one run left for a reader of its report and an analyser on its bus.
struct Observed {
    std::string console; // what a terminal at 115200 8-N-1 on UART0's line received
    std::vector<I2cTransaction> bus;
    RunResult result;
    int status = 0; // the board's exit status for this end
    SysclkSource clockSource = SysclkSource::Piosc;
    uint32_t sysclkHz = 0;
};

class Rig {
  public:
    // Every run is bounded by `limit` of simulated time.
    Rig(const ElfImage& image, Picos limit);
    // A power-on with `faults` (its fault fields and list; the rest is the rig's),
    // then the run to its end.
    Observed run(const MachineOptions& faults);
    // The options every run starts from: the limit, no fault.
    const MachineOptions& base() const { return base_; }

  private:
    MachineOptions base_;
    std::unique_ptr<Machine> machine_;
    std::string console_;
    // a person reads the report at a terminal: what it receives, not the UART's bytes
    std::optional<LineReceiver> terminal_;
};

// The fault-free run a campaign's points come from, watched instruction by
// instruction (the fast-forward off, so that every instruction is seen once).
struct Reference {
    Observed run;
    Picos limit = 0;
    // per transaction, the phases the bus went through (bit n: bus_phase n)
    std::vector<uint32_t> phases;
    // the transfer phases: from the instruction that wrote I2C0's first command to the
    // one that made the last access of I2C0, counted from 1 as the run executed them
    uint64_t windowBegin = 0, windowEnd = 0;
    Picos windowBeginAt = 0, windowEndAt = 0;
    uint64_t instructions = 0; // in the whole run
    // each instruction that ran in the window, once: where, and which of its
    // executions in the run was the first in the window
    struct Point {
        uint32_t pc;
        uint64_t execution;
    };
    std::vector<Point> firstInWindow;
    std::unordered_map<uint32_t, uint64_t> executions; // per address, in the whole run
    // the SRAM the run stored to, lowest and highest byte
    uint32_t sramLow = 0, sramHigh = 0;
    // the fault-free run as a campaign's rig makes it (fast-forward on): its times are
    // the ones the faulty runs are set against
    Observed warm;
};

// Throws std::runtime_error when the image does not run its I2C transactions.
Reference observeReference(const ElfImage& image, Picos limit);

// Which phases a logged transaction went through.
uint32_t phasesOf(const I2cTransaction& t);

} // namespace board::campaign
