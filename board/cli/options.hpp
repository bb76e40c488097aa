// The command line of corvale-board.
#pragma once

#include "base/clock.hpp"
#include "base/options.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board::cli {

struct Injection {
    enum class Kind { Nmi, HardFault } kind;
    Picos at;
};

struct Options {
    std::string image;
    MachineOptions machine;
    std::vector<Injection> injections;
    bool traceI2c = false;
    bool traceRegs = false;
    std::vector<std::string> traceCalls;
    std::optional<uint16_t> gdbPort;
    std::string vcdPath;
    bool quiet = false;
    bool help = false;
};

// Throws UsageError with one line for stderr.
Options parseOptions(const std::vector<std::string>& args);

struct UsageError {
    std::string message;
};

extern const char* const kUsage;

} // namespace board::cli
