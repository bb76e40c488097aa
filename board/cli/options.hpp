// The command line of corvale-board.
#pragma once

#include "base/clock.hpp"
#include "base/options.hpp"
#include "trace/line_receiver.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace board {
struct ElfImage;
}

namespace board::cli {

struct Injection {
    enum class Kind { Nmi, HardFault } kind;
    Picos at;
    std::string text; // as given, for messages
};

struct Options {
    std::string image;
    MachineOptions machine;
    std::vector<Injection> injections;
    std::vector<std::pair<Picos, std::string>>
        faultTimes; // each --fault's at=, for the limit check
    bool traceI2c = false;
    bool traceRegs = false;
    std::vector<std::string> traceCalls;
    std::optional<uint16_t> gdbPort;
    std::string vcdPath;
    std::string coveragePath; // --coverage: an lcov tracefile of the image's lines that ran
    std::string profilePath;  // --profile: cycles per call stack, folded
    // --profile-svg: the same drawn as a flame graph
    std::string profileSvgPath;
    std::string summaryJsonPath;
    std::string expectConsolePath;
    std::string junitPath;    // --junit: the run as a JUnit XML report
    std::string untilConsole; // --until-console: the run ends once the console printed it
    bool strict = false;      // --strict: a diagnostic fails the run
    bool semihosting = false; // --semihosting: BKPT 0xAB is served, not a debug event
    // --console-format: the terminal on UART0's line; none for the bytes the UART sent
    std::optional<SerialFormat> consoleFormat = SerialFormat{};
    bool consoleFormatGiven = false;
    // --console-in FILE ('-': stdin) or --console-port PORT: what the terminal sends to
    // UART0's RX line, in the same format
    std::string consoleInPath;
    std::optional<uint16_t> consolePort;
    bool quiet = false;
    bool maxTimeGiven = false;
    // --campaign PLAN: "default" or a plan file; the runs' outputs and parallelism
    std::string campaignPlan;
    std::string campaignJsonPath, campaignSvgPath;
    std::optional<unsigned> jobs;
    bool help = false;
};

struct UsageError {
    std::string message;
};

// Throws UsageError with one line for stderr.
Options parseOptions(const std::vector<std::string>& args);

// Where the options meet the image: each traced name must be a function of it,
// or its call would never be seen. Throws UsageError.
void checkTracedCalls(const Options& o, const ElfImage& image);

// A file the run writes (--vcd, --coverage, --profile, --summary-json, --junit, ...),
// opened before the run so that a bad path costs no run. It must be a regular file
// (a FIFO would block the board), not one of the kernel's (/proc/self/mem takes no
// text) and not the image itself; "-" is stdout where the option allows it.
class OutputFile {
  public:
    // `option` names the file in messages; `what` is what it holds ("the waveforms").
    // Throws UsageError.
    OutputFile(const std::string& path, const std::string& imagePath,
               const std::string& option = "--vcd", const std::string& what = "the waveforms");
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The whole text; empty on success, else the one line that says why not.
    std::string write(std::string_view text);

  private:
    // Closes a file never written; one this object created is removed, so that a
    // refused run leaves nothing behind.
    void discard();

    std::string path_, option_, what_;
    int fd_ = -1;
    bool stdout_ = false;
    bool created_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Two options that would write one file: the second's text would overwrite the
// first's. Each pair is (option, path), an empty path unused; the files exist
// (opened). Throws UsageError.
void checkDistinctOutputs(const std::vector<std::pair<std::string, std::string>>& outputs);

// --summary-json and --junit may not name the --vcd or the --expect-console file: the
// open would garble the one and empty the other.
// Throws UsageError.
void checkDistinctFiles(const Options& o);

// The bytes of the --expect-console file, read before the run: a regular file the board
// can read, or a UsageError.
std::string readExpectedConsole(const std::string& path);

// "-" for --summary-json or --junit: that file is stdout.
constexpr const char* kStdout = "-";
// The option whose document goes to stdout, or nothing: the console then goes nowhere.
std::optional<std::string> documentOnStdout(const Options& o);

extern const char* const kUsage;

} // namespace board::cli
