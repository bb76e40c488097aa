#include "cli/options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace board::cli {

const char* const kUsage =
    "usage: corvale-board [options] IMAGE.elf\n"
    "Runs a corvale firmware image on a virtual TM4C129-class board. The console\n"
    "(UART0) goes to stdout as it left the line; the board's summary goes to stderr.\n"
    "\n"
    "  --max-time SECONDS      simulated-time limit (default 10)\n"
    "  --ram-seed N            fill SRAM with pseudo-random bytes from seed N before reset\n"
    "  --start-at-entry        start at the ELF entry point with a garbage stack pointer\n"
    "                          instead of a reset\n"
    "  --inject nmi@MS         raise an NMI at MS milliseconds of simulated time\n"
    "  --inject hardfault@MS   raise a HardFault at MS milliseconds\n"
    "  --mosc-never-ready      the main oscillator never reports power-up\n"
    "  --trace i2c             print each I2C bus event\n"
    "  --trace regs            print each register access with its name, value and PC\n"
    "  --trace calls=NAME[,NAME]  print each call of the named functions with r0-r3\n"
    "  --vcd FILE              write I2C0's SCL/SDA and UART0's TX as waveforms (VCD)\n"
    "  --gdb PORT              wait for GDB on 127.0.0.1:PORT before the first instruction\n"
    "  --quiet                 no summary\n"
    "  --help                  this text\n"
    "\n"
    "Exit status: 0 parked in thread mode, 1 parked in an exception handler, locked up or\n"
    "stuck in an unimplemented ROM routine, 2 bad usage or bad image, 3 the time limit ran out.\n";

namespace {

[[noreturn]] void fail(const std::string& text) {
    throw UsageError{"corvale-board: " + text};
}

// A finite, non-negative decimal number, the whole text.
double number(const std::string& option, const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0)
        fail(option + ": not a non-negative number: '" + text + "'");
    return value;
}

Picos picosFrom(const std::string& option, const std::string& text, double unitPicos) {
    double picos = number(option, text) * unitPicos;
    if (picos > 1e18) fail(option + ": too large: '" + text + "'");
    return static_cast<Picos>(picos);
}

void parseInject(Options& o, const std::string& value) {
    auto at = value.find('@');
    std::string kind = value.substr(0, at);
    if (at == std::string::npos)
        fail("--inject: expected nmi@MS or hardfault@MS, got '" + value + "'");
    Picos when = picosFrom("--inject", value.substr(at + 1), 1e9);
    if (kind == "nmi") {
        o.injections.push_back({Injection::Kind::Nmi, when});
    } else if (kind == "hardfault") {
        o.injections.push_back({Injection::Kind::HardFault, when});
    } else {
        fail("--inject: unknown exception '" + kind + "' (nmi or hardfault)");
    }
}

void parseTrace(Options& o, const std::string& value) {
    if (value == "i2c") {
        o.traceI2c = true;
    } else if (value == "regs") {
        o.traceRegs = true;
    } else if (value.rfind("calls=", 0) == 0) {
        std::string list = value.substr(6);
        size_t from = 0;
        while (from <= list.size()) {
            size_t comma = list.find(',', from);
            std::string name = list.substr(from, comma - from);
            if (name.empty()) fail("--trace calls=: empty function name in '" + list + "'");
            o.traceCalls.push_back(name);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    } else {
        fail("--trace: unknown trace '" + value + "' (i2c, regs or calls=NAME[,NAME])");
    }
}

using Flag = std::function<void(Options&)>;
using Valued = std::function<void(Options&, const std::string&)>;

const std::map<std::string, Flag>& flags() {
    static const std::map<std::string, Flag> table = {
        {"--start-at-entry", [](Options& o) { o.machine.startAtEntry = true; }},
        {"--mosc-never-ready", [](Options& o) { o.machine.moscNeverPowersUp = true; }},
        {"--quiet", [](Options& o) { o.quiet = true; }},
        {"--help", [](Options& o) { o.help = true; }},
        {"-h", [](Options& o) { o.help = true; }},
    };
    return table;
}

const std::map<std::string, Valued>& valued() {
    static const std::map<std::string, Valued> table = {
        {"--max-time",
         [](Options& o, const std::string& v) {
             o.machine.maxTime = picosFrom("--max-time", v, 1e12);
             if (o.machine.maxTime == 0) fail("--max-time: must be above 0");
         }},
        {"--ram-seed",
         [](Options& o, const std::string& v) {
             uint64_t seed = 0;
             auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
             if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
                 fail("--ram-seed: not an unsigned integer: '" + v + "'");
             o.machine.ramSeed = seed;
         }},
        {"--inject", parseInject},
        {"--vcd",
         [](Options& o, const std::string& v) {
             if (v.empty()) fail("--vcd: missing file name");
             o.vcdPath = v;
         }},
        {"--gdb",
         [](Options& o, const std::string& v) {
             uint16_t port = 0;
             auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
             if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
                 fail("--gdb: not a TCP port: '" + v + "'");
             o.gdbPort = port;
         }},
        {"--trace", parseTrace},
    };
    return table;
}

} // namespace

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); i++) {
        std::string arg = args[i];
        std::string value;
        bool inlineValue = false;
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inlineValue = true;
            }
        }
        if (auto f = flags().find(arg); f != flags().end()) {
            if (inlineValue) fail(arg + ": takes no value");
            f->second(o);
        } else if (auto v = valued().find(arg); v != valued().end()) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) fail(arg + ": missing value");
                value = args[++i];
            }
            v->second(o, value);
        } else if (arg.size() > 1 && arg[0] == '-') {
            fail("unknown option '" + args[i] + "' (see --help)");
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            fail("more than one image: '" + o.image + "' and '" + arg + "'");
        }
    }
    if (!o.help && o.image.empty()) fail("no image given (see --help)");
    return o;
}

} // namespace board::cli
