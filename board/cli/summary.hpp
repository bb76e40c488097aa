// The board's closing words on stderr: where the core parked and what the
// silicon saw.
#pragma once

#include "core/cpu.hpp"
#include "core/elf.hpp"
#include "periph/chip.hpp"

#include <string>

namespace board::cli {

// "NmiSR (handler mode, exception 2 NMI)", "abort+0x4 (thread mode)",
// "unimplemented ROM routine: UART table entry 3 (handler mode, ...)".
std::string whereParked(const Cpu& cpu, const ElfImage& image, const RunResult& r);

std::string summary(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r,
                    double wallSeconds);

// 0 parked in thread mode, 1 in a handler, locked up or in an unimplemented ROM
// routine, 3 out of time.
int exitStatus(const Cpu& cpu, const RunResult& r);

} // namespace board::cli
