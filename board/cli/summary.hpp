// The board's closing words on stderr: where the core parked and what the
// silicon saw.
#pragma once

#include "core/cpu.hpp"
#include "core/elf.hpp"
#include "machine/machine.hpp"
#include "periph/chip.hpp"
#include "trace/line_receiver.hpp"

#include <optional>
#include <string>
#include <vector>

namespace board::cli {

// Where the core is, to follow "in": "NmiSR at 0x0000066C (handler mode,
// exception 2 NMI)", "abort+0x6 at 0x0000071C (thread mode)", "the ROM at
// 0x01000CE6 (thread mode)", "an unimplemented ROM routine: UART table entry 3
// at 0x01000896 (thread mode)".
std::string whereParked(const Cpu& cpu, const ElfImage& image, const RunResult& r);

// The summary's first line: "corvale-board: parked in ... after 35.672398 ms".
std::string headline(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r);

// How a run ended when something besides the core ended it (the debugger's kill, a
// semihosting exit, --until-console's text): the line in place of the headline and
// the JSON's `stop`. `verdicts`: the lines of --strict and --until-console, each
// after the summary's "  " and a label. `terminal`: the receiver on UART0's line, if the
// console is what it received.
struct Ending {
    std::string headline, stop;
    std::vector<std::string> verdicts;
};

std::string summary(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r,
                    double wallSeconds, const Ending& ending,
                    const LineReceiver* terminal = nullptr);

// The ROM table entry that leads to `pc`, in one word: "UART_table_entry_0".
std::optional<std::string> romRoutineAt(const Cpu& cpu, uint32_t pc);

// The same facts as one JSON object (--summary-json), with the run's final exit status.
std::string summaryJson(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r,
                        double wallSeconds, int exitStatus, const Ending& ending,
                        const LineReceiver* terminal = nullptr);

using board::exitStatus;

} // namespace board::cli
