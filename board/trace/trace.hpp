// What a user looks at: times, the I2C transaction log, register accesses and
// calls of named functions, as text lines.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "core/elf.hpp"
#include "periph/i2c.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

class Cpu;

using LineSink = std::function<void(std::string_view)>;

// "guest error I2C0 at 12.345678 ms: MCS 0x07 is not a legal command now", with
// "(3 times)" when it repeated; "unmodelled  ..." for what the board lacks.
std::string formatDiagnostic(const Diagnostic& d);

// "0.083 ms  START 0x78 (W) ACK  0x49 ACK  STOP"
std::string formatTransaction(const I2cTransaction& t);

// "  1.234567 ms  pc 0x000002a4  W UART0.DR        0x00000049"; an access that
// faulted ends in "  bus fault (clock off)" and the like, a read's value "----------".
std::string formatAccess(Picos t, const Access& a);

// Prints every register access as it happens.
void traceRegisters(Bus& bus, const Clock& clock, LineSink out);

// Prints each call of the named functions with its first four arguments.
// Throws ElfError naming an unknown function.
void traceCalls(Cpu& cpu, const ElfImage& image, const Clock& clock,
                const std::vector<std::string>& names, LineSink out);

} // namespace board
