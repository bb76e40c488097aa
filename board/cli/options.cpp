/*
 * Turns the command line into an Options value and guards the files named on it. parseOptions
 * takes the words in order and hands each option to a handler from one of two tables, one for
 * options without a value and one for those with; after the loop it checks how the options
 * combine. Bad input leaves as a UsageError. OutputFile opens its destination without truncating
 * it, replaces the content in write, and removes a file it created if nothing was written. The
 * other functions need more than the words: the loaded image, or the files on disk.
 */
#include "cli/options.hpp"
#include "base/text.hpp"
#include "core/elf.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace board::cli {

// The text repeats by hand what the handlers below enforce, such as uart0 to uart2 for --absent or
// two outputs that take '-', so a changed check needs its line here changed as well.
const char* const kUsage =
    "usage: corvale-board [options] IMAGE\n"
    "Runs a corvale firmware image (ELF, or a raw .bin or .hex) on a virtual\n"
    "TM4C129-class board. The console (UART0, as a terminal on its line receives it) goes\n"
    "to stdout; the board's summary goes to stderr.\n"
    "\n"
    "  --max-time SECONDS      simulated-time limit (default 10)\n"
    "  --ram-seed N            fill SRAM with pseudo-random bytes from seed N before reset\n"
    "  --start-at-entry        start at the ELF entry point with a garbage stack pointer\n"
    "                          instead of a reset\n"
    "  --inject nmi@MS         raise an NMI at MS milliseconds of simulated time\n"
    "  --inject hardfault@MS   raise a HardFault at MS milliseconds\n"
    "  --mosc-never-ready      the main oscillator never reports power-up\n"
    "  --fault FAULT           a fault placed in time and space, such as\n"
    "                          'sda-flip t=3 phase=d5' or reg-stuck,reg=MCS,bit=0,value=1\n"
    "                          (the families and fields are in the README; repeatable)\n"
    "  --absent uartN          UART N (0-2) is not on the chip: its presence bit reads 0 and\n"
    "                          its registers read 0 (repeatable)\n"
    "  --slave-nack            the I2C0 slave never acknowledges its own address\n"
    "  --slave-hang            the I2C0 slave acknowledges its address, then holds SCL low\n"
    "  --rx-damage slave:MASK  the slave's received byte (SDR) reads XOR MASK\n"
    "  --rx-damage master:MASK the master's received byte (MDR) reads XOR MASK\n"
    "  --trace i2c             print each I2C bus event\n"
    "  --trace regs            print each register access with its name, value and PC\n"
    "  --trace calls=NAME[,NAME]  print each call of the named functions with r0-r3\n"
    "  --vcd FILE              write I2C0's SCL/SDA and UART0's TX as waveforms (VCD,\n"
    "                          1 ns ticks)\n"
    "  --coverage FILE         write the image's source lines that ran as an lcov tracefile\n"
    "                          (needs DWARF line information: an image built with -g)\n"
    "  --profile FILE          write the cycles spent per call stack, folded for flame graphs\n"
    "  --profile-svg FILE      draw the cycles spent per call stack as a flame graph (SVG)\n"
    "  --summary-json FILE     also write the summary as JSON to FILE (written even with\n"
    "                          --quiet); '-' is stdout, and the console then goes nowhere\n"
    "  --junit FILE            write the run as a JUnit XML report ('-': as above)\n"
    "  --expect-console FILE   compare the console with FILE's bytes after the run; on a\n"
    "                          difference print where on stderr and exit with status 5\n"
    "  --until-console TEXT    end the run with status 0 once the console has printed\n"
    "                          TEXT (3 if it never does)\n"
    "  --strict                guest errors and what the board does not model fail the run\n"
    "                          (status 6)\n"
    "  --semihosting           serve the image's semihosting calls (BKPT 0xAB): console\n"
    "                          output to stdout and stderr, the exit code as the status\n"
    "  --console-format BAUD,FORMAT  the terminal on UART0's TX line (default 115200,8N1;\n"
    "                          FORMAT: data bits 5-8, parity N/E/O, stop bits 1 or 2): the\n"
    "                          console is what it receives; 'uart': the bytes UART0 sent\n"
    "  --console-in FILE       the terminal sends FILE's bytes ('-': stdin's) to UART0's RX\n"
    "                          line from the run's start, back to back in that format\n"
    "  --console-port PORT     wait for one TCP client on 127.0.0.1:PORT (0 picks a free\n"
    "                          port and prints it) and send what it sends to UART0's RX line\n"
    "  --gdb PORT              wait for GDB on 127.0.0.1:PORT before the first instruction\n"
    "  --campaign PLAN         a fault campaign instead of one run: PLAN is 'default'\n"
    "                          (every fault family at every point) or a plan file; the\n"
    "                          table goes to stdout\n"
    "  --jobs N                a campaign's runs N at a time (default: the cores)\n"
    "  --campaign-json FILE    every run of the campaign as JSON\n"
    "  --campaign-svg FILE     the bus faults' picture, transaction x phase, as SVG\n"
    "  --quiet                 no summary\n"
    "  --help                  this text\n"
    "\n"
    "Exit status: 0 parked in thread mode, 1 parked in a handler or the ROM, locked up or\n"
    "stuck in an unimplemented ROM routine, 2 bad usage, bad image or a failed write of an\n"
    "output file (--vcd, --coverage, --profile, --profile-svg, --summary-json, --junit,\n"
    "--campaign-json, --campaign-svg), 3 the time limit ran out,\n"
    "4 the debugger killed the run before its end, 5 the console differs from the\n"
    "--expect-console file (2 and 4 come first), 6 --strict and a diagnostic in a run that\n"
    "would pass, 7 asleep with nothing to wake it; with --semihosting an exit call's code is\n"
    "the status.\n";

namespace {

// The pseudo file systems whose files only the kernel interprets, by statfs's magic.
std::optional<std::string_view> kernelFileSystem(decltype(statfs::f_type) type) {
    // The integer type of f_type differs between Linux architectures, so the table holds long and
    // the argument is cast to long before the comparison.
    static constexpr std::pair<long, std::string_view> kKinds[] = {
        {0x9fa0, "proc file system"},     {0x62656572, "sysfs"},
        {0x64626720, "debugfs"},          {0x74726163, "tracefs"},
        {0x27e0eb, "cgroup file system"}, {0x63677270, "cgroup2 file system"},
        {0x73636673, "securityfs"},       {0xcafe4a11, "bpf file system"},
        {0x62656570, "configfs"},         {0x6e736673, "nsfs"}};
    for (const auto& [magic, name] : kKinds)
        if (static_cast<long>(type) == magic) return name;
    // No match means that the table does not object to the file system; the caller then goes on
    // with the file.
    return std::nullopt;
}

// Being noreturn, it lets callers use a value right after its check without an else or a return.
// The lambdas also called fail in OutputFile's constructor and readExpectedConsole hide this one,
// because their messages start with a path.
[[noreturn]] void fail(const std::string& text) {
    throw UsageError{"corvale-board: " + text};
}

// A finite, non-negative decimal number, the whole text.
double number(const std::string& option, const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars skips no spaces and takes no leading '+', but it does accept exponents ("1e3" is
    // 1000) and the words inf and nan, which isfinite turns away. Comparing ptr with the end
    // refuses trailing text such as "5ms".
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0)
        fail(option + ": not a non-negative number: '" + text + "'");
    return value;
}

// unitPicos is the number of picoseconds in one unit of the option: 1e12 for seconds, 1e9 for
// milliseconds. "2.5" with 1e9 gives 2500000000. The cast drops fractions, so a positive value
// below one picosecond becomes 0.
Picos picosFrom(const std::string& option, const std::string& text, double unitPicos) {
    double picos = number(option, text) * unitPicos;
    // Must come before the cast, since converting a double that the integer type cannot hold is
    // undefined. 1e18 ps is a million seconds; a product that overflowed to infinity is caught
    // here too.
    if (picos > 1e18) fail(option + ": too large: '" + text + "'");
    return static_cast<Picos>(picos);
}

void parseInject(Options& o, const std::string& value) {
    auto at = value.find('@');
    std::string kind = value.substr(0, at);
    // Has to precede the parsing of the time: with no '@' found, at + 1 would wrap to 0 and the
    // whole text would be read as a number.
    if (at == std::string::npos)
        fail("--inject: expected nmi@MS or hardfault@MS, got '" + value + "'");
    Picos when = picosFrom("--inject", value.substr(at + 1), 1e9);
    if (kind == "nmi") {
        o.injections.push_back({Injection::Kind::Nmi, when, value});
    } else if (kind == "hardfault") {
        o.injections.push_back({Injection::Kind::HardFault, when, value});
    } else {
        fail("--inject: unknown exception '" + kind + "' (nmi or hardfault)");
    }
}

// A campaign makes its own runs: options of one run have nothing to act on, and
// its own options need it.
void checkCampaign(const Options& o) {
    // An empty plan stands for "no campaign", which is why the --campaign handler refuses an empty
    // value. In that case the campaign's own options are the ones to refuse.
    if (o.campaignPlan.empty()) {
        for (const auto& [given, name] : {std::pair{!o.campaignJsonPath.empty(), "--campaign-json"},
                                          std::pair{!o.campaignSvgPath.empty(), "--campaign-svg"},
                                          std::pair{o.jobs.has_value(), "--jobs"}})
            if (given) fail(std::string(name) + ": only with --campaign");
        return;
    }
    // A default-built set of machine options serves as the reference for absentUart: a difference
    // from it means that --absent was given.
    MachineOptions plain;
    plain.maxTime = o.machine.maxTime;
    // Injections are looked up in o.injections because parseOptions copies them into
    // machine.faults after this check. A damage mask that is set tells that --rx-damage was given,
    // since parseRxDamage refuses a mask of 0.
    bool faults = !o.machine.faults.empty() || o.machine.slaveNack || o.machine.slaveHang ||
                  o.machine.rxDamageSlave || o.machine.rxDamageMaster ||
                  o.machine.moscNeverPowersUp || o.machine.absentUart != plain.absentUart ||
                  !o.injections.empty();
    // The first entry that was given is the one reported. --max-time and --quiet are not in the
    // table, so they stay usable with a campaign; a new option for single runs needs an entry here
    // to be refused.
    for (const auto& [given, name] :
         {std::pair{faults, "a fault option (the plan places the faults)"},
          std::pair{o.traceI2c || o.traceRegs || !o.traceCalls.empty(), "--trace"},
          std::pair{!o.vcdPath.empty(), "--vcd"}, std::pair{!o.coveragePath.empty(), "--coverage"},
          std::pair{!o.profilePath.empty(), "--profile"},
          std::pair{!o.profileSvgPath.empty(), "--profile-svg"},
          std::pair{!o.summaryJsonPath.empty(), "--summary-json"},
          std::pair{!o.expectConsolePath.empty(), "--expect-console"},
          std::pair{!o.junitPath.empty(), "--junit"},
          std::pair{!o.untilConsole.empty(), "--until-console"}, std::pair{o.strict, "--strict"},
          std::pair{o.semihosting, "--semihosting"},
          std::pair{o.consoleFormatGiven, "--console-format"},
          std::pair{!o.consoleInPath.empty(), "--console-in"},
          std::pair{o.consolePort.has_value(), "--console-port"},
          std::pair{o.gdbPort.has_value(), "--gdb"},
          std::pair{o.machine.startAtEntry, "--start-at-entry"},
          std::pair{o.machine.ramSeed.has_value(), "--ram-seed"}})
        if (given) fail(std::string("--campaign: ") + name + " is for a single run");
}

// What one run's verdict options need of the others.
void checkOneRun(const Options& o) {
    // parseOptions calls this for campaigns too, which is why the campaign's output paths appear
    // in the last loop.
    if (!o.consoleInPath.empty() && o.consolePort)
        fail("--console-in and --console-port: UART0's RX line takes one of them, not both");
    // Equal ports collide unless both are 0, which asks the system for a free port and so yields
    // one per listener.
    if (o.consolePort && o.gdbPort && *o.consolePort == *o.gdbPort && *o.consolePort != 0)
        fail("--console-port " + std::to_string(*o.consolePort) + ": is the --gdb port too");
    // the server goes on after a stop the board makes, and has no word for an exit
    if (o.gdbPort && o.semihosting)
        fail("--semihosting: not with --gdb (the server cannot tell GDB of the image's exit)");
    if (o.gdbPort && !o.untilConsole.empty())
        fail("--until-console: not with --gdb (the debugger says where the run ends)");
    // Two documents in one stream would leave a reader neither valid JSON nor valid XML.
    if (o.summaryJsonPath == kStdout && o.junitPath == kStdout)
        fail("--summary-json - and --junit -: only one of them can be stdout");
    // These options store '-' like any other name through fileInto, so it is refused here.
    // --console-in is not in the list, because '-' means stdin there.
    for (const auto& [path, option] :
         {std::pair{o.vcdPath, "--vcd"}, std::pair{o.coveragePath, "--coverage"},
          std::pair{o.profilePath, "--profile"}, std::pair{o.profileSvgPath, "--profile-svg"},
          std::pair{o.expectConsolePath, "--expect-console"},
          std::pair{o.campaignJsonPath, "--campaign-json"},
          std::pair{o.campaignSvgPath, "--campaign-svg"}})
        if (path == kStdout)
            fail(std::string(option) +
                 ": '-' is not stdout here; name a file (./- for one so named)");
}

void parseFaultOption(Options& o, const std::string& value) {
    FaultSyntaxError error;
    std::optional<PlantedFault> f = parseFault(value, error);
    if (!f) fail("--fault '" + value + "': " + error.field + ": " + error.message);
    // NMI and HardFault need an absolute time in a single run. Other kinds may come without one
    // and pass.
    if ((f->kind == FaultKind::Nmi || f->kind == FaultKind::HardFault) && !f->at)
        fail("--fault '" + value +
             "': t: a transaction's START is known only to a campaign's "
             "reference run; give at=");
    addFault(o.machine, *f);
    // Keeps the time together with the option's text for the check against --max-time, which has
    // to wait until all words are read.
    if (f->at) o.faultTimes.push_back({*f->at, "--fault '" + value + "'"});
}

void parseAbsent(Options& o, const std::string& value) {
    // The length is tested first, so that value[4] exists when it is read. "uart2" passes and sets
    // index 2; "uart3" and "uart10" are refused.
    if (value.size() != 5 || value.rfind("uart", 0) != 0 || value[4] < '0' || value[4] > '2')
        fail("--absent: expected uart0, uart1 or uart2, got '" + value + "'");
    o.machine.absentUart[static_cast<size_t>(value[4] - '0')] = true;
}

// slave:MASK or master:MASK, the mask a byte from 0x01 to 0xFF, decimal or 0x-hex.
void parseRxDamage(Options& o, const std::string& value) {
    // Without a colon, side becomes the whole value and text stays empty. Nothing is reported yet;
    // the test for the side below names that mistake before the mask is judged.
    auto colon = value.find(':');
    std::string side = value.substr(0, colon);
    std::string text = colon == std::string::npos ? "" : value.substr(colon + 1);
    // from_chars does not accept a 0x prefix even in base 16, so it is cut off here and remembered
    // as the base. "slave:0x80" leaves the digits "80", read in base 16 as 128.
    bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    std::string digits = hex ? text.substr(2) : text;
    unsigned mask = 0;
    auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), mask, hex ? 16 : 10);
    if (colon == std::string::npos || (side != "slave" && side != "master"))
        fail("--rx-damage: expected slave:MASK or master:MASK, got '" + value + "'");
    // "0x" alone leaves no digits, "256" exceeds a byte, and a mask of 0 would change nothing in
    // an XOR; all three are refused. Past this point the cast to uint8_t loses no bits.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || mask == 0 ||
        mask > 0xFF)
        fail("--rx-damage: the mask must be a byte from 0x01 to 0xFF, got '" + text + "'");
    (side == "slave" ? o.machine.rxDamageSlave : o.machine.rxDamageMaster) =
        static_cast<uint8_t>(mask);
}

// Repeated --trace options add up: the two flags stay set, and function names are appended to
// those already listed.
void parseTrace(Options& o, const std::string& value) {
    if (value == "i2c") {
        o.traceI2c = true;
    } else if (value == "regs") {
        o.traceRegs = true;
    } else if (value.rfind("calls=", 0) == 0) {
        std::string list = value.substr(6);
        size_t from = 0;
        // The comparison is <= so that a trailing comma is noticed: for "main," the second round
        // starts at from == size, where substr yields an empty name and fails. An empty list fails
        // in the first round the same way.
        while (from <= list.size()) {
            size_t comma = list.find(',', from);
            // For the last name comma is npos, and comma - from is then still larger than what
            // remains, so substr takes the rest. "main,isr" gives "main" from 0 to 4, then "isr"
            // from 5 on.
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

// The keys include their dashes and are matched exactly, so abbreviations are not recognised. The
// table is built at the first call and shared by later ones.
const std::map<std::string, Flag>& flags() {
    static const std::map<std::string, Flag> table = {
        {"--start-at-entry", [](Options& o) { o.machine.startAtEntry = true; }},
        {"--mosc-never-ready", [](Options& o) { o.machine.moscNeverPowersUp = true; }},
        {"--slave-nack", [](Options& o) { o.machine.slaveNack = true; }},
        {"--slave-hang", [](Options& o) { o.machine.slaveHang = true; }},
        {"--quiet", [](Options& o) { o.quiet = true; }},
        {"--strict", [](Options& o) { o.strict = true; }},
        {"--semihosting", [](Options& o) { o.semihosting = true; }},
        {"--help", [](Options& o) { o.help = true; }},
        {"-h", [](Options& o) { o.help = true; }},
    };
    return table;
}

// A TCP port on 127.0.0.1, the whole text.
uint16_t tcpPort(const std::string& option, const std::string& v) {
    // The 16-bit type does the range check: from_chars reports 65536 as out of range. 0 is
    // accepted, so a caller must be ready for it.
    uint16_t port = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
        fail(option + ": not a TCP port: '" + v + "'");
    return port;
}

// An option that names a file: the name kept as given, an empty one refused.
Valued fileInto(std::string Options::*member, const char* option) {
    // The closure keeps the member pointer and the raw option pointer, so option must outlive the
    // table; the callers pass string literals. When an option is repeated, the last name wins.
    return [member, option](Options& o, const std::string& v) {
        if (v.empty()) fail(std::string(option) + ": missing file name");
        o.*member = v;
    };
}

// Handlers receive the value whether it came after '=' or as the next word, and they have to judge
// an empty one themselves, since "--vcd=" reaches them with an empty string.
const std::map<std::string, Valued>& valued() {
    static const std::map<std::string, Valued> table = {
        {"--max-time",
         [](Options& o, const std::string& v) {
             o.machine.maxTime = picosFrom("--max-time", v, 1e12);
             o.maxTimeGiven = true;
             // Tested after the conversion, so it also refuses a positive time that was cut to 0,
             // such as 1e-13 seconds.
             if (o.machine.maxTime == 0) fail("--max-time: must be above 0");
         }},
        {"--ram-seed",
         [](Options& o, const std::string& v) {
             // Decimal and up to 64 bits; a sign, a 0x prefix or a larger number is refused by
             // from_chars or by the test for leftover text.
             uint64_t seed = 0;
             auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), seed);
             if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
                 fail("--ram-seed: not an unsigned integer: '" + v + "'");
             o.machine.ramSeed = seed;
         }},
        {"--inject", parseInject},
        {"--vcd", fileInto(&Options::vcdPath, "--vcd")},
        {"--coverage", fileInto(&Options::coveragePath, "--coverage")},
        {"--profile", fileInto(&Options::profilePath, "--profile")},
        {"--profile-svg", fileInto(&Options::profileSvgPath, "--profile-svg")},
        {"--summary-json", fileInto(&Options::summaryJsonPath, "--summary-json")},
        {"--expect-console", fileInto(&Options::expectConsolePath, "--expect-console")},
        {"--junit", fileInto(&Options::junitPath, "--junit")},
        {"--until-console",
         [](Options& o, const std::string& v) {
             // An empty untilConsole means "not given" to checkCampaign and checkOneRun, so an
             // empty text cannot be stored.
             if (v.empty()) fail("--until-console: missing text");
             o.untilConsole = v;
         }},
        {"--console-format",
         [](Options& o, const std::string& v) {
             // Recorded separately because the format's value alone does not tell whether the
             // option was given: checkCampaign has to know it, also for 'uart', which leaves no
             // format at all.
             o.consoleFormatGiven = true;
             if (v == "uart") {
                 // No format stands for the bytes as UART0 sent them, without a terminal decoding
                 // the line.
                 o.consoleFormat.reset();
                 return;
             }
             std::string why;
             o.consoleFormat = parseSerialFormat(v, why);
             if (!o.consoleFormat) fail("--console-format: " + why);
         }},
        {"--gdb", [](Options& o, const std::string& v) { o.gdbPort = tcpPort("--gdb", v); }},
        {"--console-in", fileInto(&Options::consoleInPath, "--console-in")},
        {"--console-port",
         [](Options& o, const std::string& v) { o.consolePort = tcpPort("--console-port", v); }},
        {"--trace", parseTrace},
        {"--campaign",
         [](Options& o, const std::string& v) {
             if (v.empty()) fail("--campaign: missing plan ('default' or a plan file)");
             o.campaignPlan = v;
         }},
        {"--campaign-json", fileInto(&Options::campaignJsonPath, "--campaign-json")},
        {"--campaign-svg", fileInto(&Options::campaignSvgPath, "--campaign-svg")},
        {"--jobs",
         [](Options& o, const std::string& v) {
             // from_chars into an unsigned refuses "-1", so no negative count can wrap to a huge
             // one. 1 and 1024 are both accepted.
             unsigned jobs = 0;
             auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), jobs);
             if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || jobs == 0 ||
                 jobs > 1024)
                 fail("--jobs: a number of jobs from 1 to 1024, got '" + v + "'");
             o.jobs = jobs;
         }},
        {"--absent", parseAbsent},
        {"--fault", parseFaultOption},
        {"--rx-damage", parseRxDamage},
    };
    return table;
}

} // namespace

// Handlers run in the order of the words, so for a value that is overwritten the later one holds.
// Checks that involve two options wait until the loop has ended. --help lifts the need for an
// image but none of the other checks: "--help --jobs 2" still throws.
Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); i++) {
        // A copy, because the part after '=' is cut off below while the messages still quote the
        // full word from args.
        std::string arg = args[i];
        // an empty word is a slip of the shell (an unset variable), not nothing
        if (arg.empty()) fail("empty argument (argument " + std::to_string(i + 1) + ")");
        std::string value;
        bool inlineValue = false;
        if (arg.rfind("--", 0) == 0) {
            // Splits at the first '=' only, so a value may contain more of them:
            // "--fault=reg-stuck,reg=MCS" gives "--fault" and "reg-stuck,reg=MCS".
            if (auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                // A flag rather than a test for an empty value: "--vcd=" has a value, the empty
                // one, and must not swallow the next word.
                inlineValue = true;
            }
        }
        if (auto f = flags().find(arg); f != flags().end()) {
            if (inlineValue) fail(arg + ": takes no value");
            f->second(o);
        } else if (auto v = valued().find(arg); v != valued().end()) {
            if (!inlineValue) {
                if (i + 1 >= args.size()) fail(arg + ": missing value");
                // Takes the next word whatever it looks like, so "--vcd --quiet" writes to a file
                // called "--quiet". Advancing i keeps the loop from reading that word again.
                value = args[++i];
            }
            // The handler may throw; no partly filled Options reaches the caller then, since o is
            // local.
            v->second(o, value);
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1, passes this test and is taken as the image name.
            fail("unknown option '" + args[i] + "' (see --help)");
        } else if (o.image.empty()) {
            o.image = arg;
        } else {
            fail("more than one image: '" + o.image + "' and '" + arg + "'");
        }
    }
    if (!o.help && o.image.empty()) fail("no image given (see --help)");
    // Has to run before the injections are turned into faults at the end, because it looks at both
    // lists as the words left them.
    checkCampaign(o);
    checkOneRun(o);
    // after the loop, so that the order of --inject and --max-time does not matter; an
    // exception due at the limit would never be taken
    for (const Injection& i : o.injections)
        if (i.at >= o.machine.maxTime)
            fail("--inject " + i.text + ": at " + formatMs(i.at) +
                 ", not before the time limit of " + formatMs(o.machine.maxTime) + " (--max-time)");
    // Faults without an absolute time are not in faultTimes, so there is nothing to compare for
    // them.
    for (const auto& [at, text] : o.faultTimes)
        if (at >= o.machine.maxTime)
            fail(text + ": at " + formatMs(at) + ", not before the time limit of " +
                 formatMs(o.machine.maxTime) + " (--max-time)");
    // an injection is a fault too: the machine raises it, the summary names it
    for (const Injection& i : o.injections) {
        // The fields not set here keep their defaults. o.injections stays filled, so from here on
        // an injection is found in both lists.
        PlantedFault f;
        f.kind = i.kind == Injection::Kind::Nmi ? FaultKind::Nmi : FaultKind::HardFault;
        f.at = i.at;
        o.machine.faults.push_back(f);
    }
    return o;
}

// Separate from parseOptions because it needs the loaded image's symbols. The first name that
// cannot be traced ends it with a UsageError.
void checkTracedCalls(const Options& o, const ElfImage& image) {
    for (const std::string& name : o.traceCalls) {
        const Symbol* s = image.find(name);
        std::string head = "corvale-board: " + o.image + ": --trace calls: ";
        if (!s) throw UsageError{head + "no function '" + name + "' in the image"};
        // Comes before the test for a function, since a data object would fail that one too and be
        // called a label without a type.
        if (s->object) throw UsageError{head + "'" + name + "' is a data object, not a function"};
        if (!s->function)
            throw UsageError{head + "'" + name + "' is a label without a type, not a function"};
    }
}

// Returns the option's name, not a path. The order of the two tests does not matter for options
// from parseOptions, because checkOneRun refuses '-' for both at once.
std::optional<std::string> documentOnStdout(const Options& o) {
    if (o.summaryJsonPath == kStdout) return "--summary-json";
    if (o.junitPath == kStdout) return "--junit";
    return std::nullopt;
}

// Takes pairs of option name and path. Each entry is compared with those before it, so three
// outputs give the pairs 1-0, 2-0 and 2-1.
void checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const auto& [first, firstPath] = outputs[j];
            const auto& [second, path] = outputs[i];
            std::error_code error;
            // equivalent compares the files themselves, so links and different spellings of one
            // path are found. It needs files that exist: on an error it returns false and the pair
            // counts as distinct, so call this once the outputs have been opened.
            if (firstPath.empty() || path.empty() || firstPath == kStdout || path == kStdout ||
                !std::filesystem::equivalent(firstPath, path, error))
                continue;
            throw UsageError{"corvale-board: " + path + ": " + second + ": is the " + first +
                             " file too; each needs a file of its own"};
        }
    }
}

// Runs every check that can be made before there is text to write, and throws UsageError on the
// first that fails. On success the descriptor stays open for write.
OutputFile::OutputFile(const std::string& path, const std::string& imagePath,
                       const std::string& option, const std::string& what)
    : path_(path), option_(option), what_(what) {
    if (path == kStdout) { // the options that take it were checked by parseOptions
        stdout_ = true;
        return;
    }
    // discard is called by hand because the destructor does not run for an object whose
    // constructor throws; without it the descriptor would leak and a newly created file would stay
    // behind.
    auto fail = [&](const std::string& why) {
        discard();
        throw UsageError{"corvale-board: " + path + ": " + option + ": " + why};
    };
    // The message is built from errno before fail runs, so the close inside discard cannot change
    // the reason that is reported.
    auto cannot = [&] { fail("cannot write (" + std::string(std::strerror(errno)) + ")"); };
    struct stat image {};
    bool haveImage = ::stat(imagePath.c_str(), &image) == 0;
    // not truncated until written: a run refused after this open loses no byte of
    // it; a file this open creates is one a refused run removes again
    constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
    // O_EXCL makes the open succeed only if this call creates the file, which is how created_
    // knows whose file it is. O_NONBLOCK keeps the open of a FIFO without a reader from waiting.
    fd_ = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    created_ = fd_ >= 0;
    // Without O_CREAT, so this file counts as found and not created. A symbolic link that leads
    // nowhere gets EEXIST above and fails here with ENOENT.
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), kFlags);
    struct stat st {};
    if (fd_ < 0) {
        // a FIFO without a reader refuses a non-blocking open; name it for what it is
        int error = errno;
        // This stat may overwrite errno, hence the copy taken before it and put back for cannot. A
        // directory is also named here, as it cannot be opened for writing.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            fail("needs a regular file, this is " + fileKind(st.st_mode));
        errno = error;
        cannot();
    }
    if (::fstat(fd_, &st) != 0) cannot();
    // Stored before the checks that follow, because fail calls discard, which recognises the
    // created file by these two numbers.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Devices such as /dev/null open without an error and are refused at this point.
    if (!S_ISREG(st.st_mode)) fail("needs a regular file, this is " + fileKind(st.st_mode));
    // Compared by device and inode, so a hard or symbolic link to the image is recognised too. If
    // the image could not be examined, the test is skipped.
    if (haveImage && st.st_dev == image.st_dev && st.st_ino == image.st_ino)
        fail("is the image itself; refusing to overwrite it");
    // the kernel's own files look regular but take no text (/proc/self/mem would
    // fail only after the whole run)
    struct statfs fs {};
    if (::fstatfs(fd_, &fs) != 0) cannot();
    if (std::optional<std::string_view> kind = kernelFileSystem(fs.f_type))
        fail("needs a regular file, this is a file of the kernel's " + std::string(*kind));
}

OutputFile::~OutputFile() {
    // After a completed write the descriptor is already -1 and this does nothing. After a write
    // that failed midway it closes the file but leaves it in place, since created_ is false by
    // then.
    discard();
}

void OutputFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    // Marks the file as closed, so a second call, such as the destructor's after an explicit
    // discard, returns at once.
    fd_ = -1;
    // only the file this open made, and only while the name still leads to it
    struct stat st {};
    // If another file has taken the name in the meantime, its device and inode differ and it is
    // left alone.
    if (created_ && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
}

// Returns an empty string on success and the message on failure; it does not throw for a failed
// write. For a file it works once: the descriptor is closed at the end, and a later call would
// fail at ftruncate.
std::string OutputFile::write(std::string_view text) {
    auto failed = [&](int error) {
        return "corvale-board: " + path_ + ": " + option_ + ": writing " + what_ + " failed (" +
               std::strerror(error) + ")";
    };
    if (stdout_) {
        std::fflush(stdout);
        // The flush after fwrite belongs to the test, because a full disk or a closed pipe may
        // show up only when the buffer is emptied.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            return failed(errno);
        return {};
    }
    created_ = false; // written or not, it is the run's output now
    // The old content is given up here and not at the open. Nothing has been written through this
    // descriptor before, so writing starts at offset 0.
    if (::ftruncate(fd_, 0) != 0) return failed(errno);
    while (!text.empty()) {
        // write may take less than it is given: of 10 bytes it may accept 4, and the next round
        // offers the remaining 6.
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so ENOSPC stands in as the reason. Treating it as a failure
        // also keeps the loop from spinning without progress.
        if (n <= 0) return failed(n < 0 ? errno : ENOSPC);
        text.remove_prefix(static_cast<size_t>(n));
    }
    // close reports what a file system only finds out late
    int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same number again if
    // close fails; Linux has released it even then, and another file may already be using it.
    fd_ = -1;
    if (::close(fd) != 0) return failed(errno);
    return {};
}

} // namespace board::cli

namespace board::cli {

namespace {

// equivalent settles the case where both files exist. Otherwise the cleaned-up paths are compared:
// for a file not yet created, "/tmp/a.json" and "/tmp/./a.json" come out equal.
bool sameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) return true;
    auto canonical = [](const std::string& p) {
        std::error_code e;
        return std::filesystem::weakly_canonical(p, e);
    };
    return canonical(a) == canonical(b);
}

} // namespace

// Compares the two report files with the waveform file and the expected console, and throws on a
// match. Since sameFile falls back on paths, it can find a clash before the files exist, which
// checkDistinctOutputs cannot.
void checkDistinctFiles(const Options& o) {
    for (const auto& [document, documentOption] :
         {std::pair{o.summaryJsonPath, "--summary-json"}, std::pair{o.junitPath, "--junit"}}) {
        if (document.empty() || document == kStdout) continue;
        for (const auto& [path, option] :
             {std::pair{o.vcdPath, "--vcd"}, std::pair{o.expectConsolePath, "--expect-console"}})
            if (!path.empty() && sameFile(document, path))
                throw UsageError{"corvale-board: " + document + ": " + documentOption +
                                 ": is also the " + option + " file"};
    }
}

// Returns the bytes unchanged, with no treatment of line ends; an empty file gives an empty
// string. Failures to read are thrown as UsageError.
std::string readExpectedConsole(const std::string& path) {
    auto fail = [&](const std::string& why) {
        throw UsageError{"corvale-board: " + path + ": --expect-console: " + why};
    };
    constexpr off_t kLargest = 64 << 20; // far beyond any console the board can produce
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        fail("cannot read (" + std::string(std::strerror(errno)) + ")");
    // a FIFO or a device could block the board or never end
    if (!S_ISREG(st.st_mode)) fail("needs a regular file, this is " + fileKind(st.st_mode));
    // Turns a large file away before any of it is read. A size of exactly 64 MiB, 67108864 bytes,
    // still passes.
    if (st.st_size > kLargest) fail("larger than 64 MiB");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read (" + std::string(std::strerror(errno)) + ")");
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may change errno before the message is built.
            int error = errno;
            ::close(fd);
            fail("cannot read (" + std::string(std::strerror(error)) + ")");
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // The size is checked again while reading, since the file may have grown after the stat.
        // At most one buffer of 65536 bytes is held beyond the limit before this stops.
        if (bytes.size() > static_cast<size_t>(kLargest)) {
            ::close(fd);
            fail("larger than 64 MiB");
        }
    }
    ::close(fd);
    return bytes;
}

} // namespace board::cli
