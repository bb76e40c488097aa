// corvale-board: runs a firmware image on the virtual board.
#include "base/text.hpp"
#include "campaign/campaign.hpp"
#include "cli/console_input.hpp"
#include "cli/options.hpp"
#include "cli/summary.hpp"
#include "core/elf.hpp"
#include "core/semihosting.hpp"
#include "debug/gdb_server.hpp"
#include "machine/machine.hpp"
#include "trace/console_check.hpp"
#include "trace/coverage.hpp"
#include "trace/flame.hpp"
#include "trace/junit.hpp"
#include "trace/line_receiver.hpp"
#include "trace/line_sender.hpp"
#include "trace/profile.hpp"
#include "trace/trace.hpp"
#include "trace/vcd.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace board;

namespace {

constexpr int kKilledByDebugger = 4;
constexpr int kConsoleDiffers = 5;
constexpr int kStrictDiagnostic = 6;

// A refusal, a trace or a debugger's line: one line on the terminal whatever
// names, paths and values it carries.
void printLine(std::string_view raw) {
    std::string line = printable(raw);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// Every output written: the process ends here instead of tearing the engine down,
// which takes longer than a short run. The sanitizer build returns, so that its
// leak check sees the board's memory.
int finish(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
#if !defined(__SANITIZE_ADDRESS__)
    std::_Exit(status);
#endif
    return status;
}

// done/total and runs/s on one line, redrawn in place while the runs go on.
class Progress {
  public:
    Progress(size_t total, std::atomic<size_t>& done) : total_(total), done_(done) {
        if (::isatty(STDERR_FILENO)) thread_ = std::thread([this] { draw(); });
    }
    ~Progress() {
        finished_ = true;
        if (thread_.joinable()) {
            thread_.join();
            std::fputs("\r\033[K", stderr);
        }
    }

  private:
    void draw() {
        auto start = std::chrono::steady_clock::now();
        // drawn once at least, however soon the runs end
        for (bool last = false; !last;) {
            last = finished_;
            double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            size_t done = done_;
            std::fprintf(stderr, "\rcampaign: %zu/%zu runs, %.0f runs/s", done, total_,
                         s > 0 ? static_cast<double>(done) / s : 0.0);
            std::fflush(stderr);
            if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    size_t total_;
    std::atomic<size_t>& done_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

// --campaign: the plan read and its syntax checked, the outputs opened, then the
// reference run, the plan placed against it, every faulty run and the results.
int runCampaign(const cli::Options& o) {
    using namespace campaign;
    bool byDefault = o.campaignPlan == "default";
    std::optional<PlanText> text;
    if (!byDefault) {
        try {
            text = readPlan(o.campaignPlan);
        } catch (const PlanError& e) {
            throw cli::UsageError{"corvale-board: " + e.message};
        }
    }
    ElfImage image = loadImage(o.image);
    Reference ref = observeReference(image, o.machine.maxTime);
    if (ref.warm.status != 0 || ref.run.status != 0)
        throw cli::UsageError{"corvale-board: " + o.image +
                              ": --campaign: the fault-free run does not end in the run-time's "
                              "final loop (status " +
                              std::to_string(ref.warm.status) + "): nothing to set faults against"};
    if (!o.maxTimeGiven) {
        // ten times the fault-free run, to the next whole millisecond: room for every wait
        // that gives up and for a slower clock
        Picos end = std::max(ref.warm.result.parkedAt, ref.warm.result.drainedAt);
        ref.limit = (10 * end + 999'999'999) / 1'000'000'000 * 1'000'000'000;
    }
    std::vector<PlannedRun> plan;
    try {
        plan = byDefault ? defaultPlan(ref) : placePlan(*text, ref);
    } catch (const PlanError& e) {
        throw cli::UsageError{"corvale-board: " + e.message};
    }
    // opened once the plan is placed, so that a refused plan leaves no file behind
    std::optional<cli::OutputFile> json, picture;
    if (!o.campaignJsonPath.empty())
        json.emplace(o.campaignJsonPath, o.image, "--campaign-json", "the campaign");
    if (!o.campaignSvgPath.empty())
        picture.emplace(o.campaignSvgPath, o.image, "--campaign-svg", "the picture");
    cli::checkDistinctOutputs(
        {{"--campaign-json", o.campaignJsonPath}, {"--campaign-svg", o.campaignSvgPath}});
    unsigned jobs = o.jobs.value_or(std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<size_t> done{0};
    std::vector<RunRecord> records;
    {
        Progress progress(plan.size(), done);
        records = runAll(image, ref, plan, jobs, &done);
    }
    About about{o.image, byDefault ? "default" : o.campaignPlan, ref.limit};
    if (!o.quiet) std::fputs(table(about, records).c_str(), stdout);
    std::fflush(stdout);
    std::vector<std::string> failed;
    auto keep = [&failed](std::string why) {
        if (!why.empty()) failed.push_back(std::move(why));
    };
    if (json) keep(json->write(campaign::json(about, ref, records)));
    if (picture) keep(picture->write(svg(about, ref, records)));
    for (const std::string& why : failed) printLine(why);
    return finish(failed.empty() ? 0 : 2);
}

int run(const cli::Options& o) {
    if (!o.campaignPlan.empty()) return runCampaign(o);
    ElfImage image = loadImage(o.image);
    if (image.raw && !o.traceCalls.empty())
        throw ElfError("corvale-board: " + o.image +
                       ": --trace calls: a raw image has no symbols to name a function by "
                       "(give the ELF)");
    if (image.raw && !o.coveragePath.empty())
        throw ElfError("corvale-board: " + o.image +
                       ": --coverage: a raw image has no line information (give the ELF)");
    cli::checkTracedCalls(o, image);
    std::optional<Coverage> coverage; // an image without line information is refused here
    if (!o.coveragePath.empty()) coverage.emplace(readLineTable(o.image, image));
    bool drawing = !o.vcdPath.empty();
    // read, and the output files told apart, before any output file is written
    std::optional<std::string> expected;
    if (!o.expectConsolePath.empty()) expected = cli::readExpectedConsole(o.expectConsolePath);
    cli::checkDistinctFiles(o);
    // opened before the machine, so a bad path costs nothing
    std::optional<cli::OutputFile> vcd, coverageFile, profileFile, flameFile, json, junit;
    if (drawing) vcd.emplace(o.vcdPath, o.image);
    if (coverage) coverageFile.emplace(o.coveragePath, o.image, "--coverage", "the coverage");
    if (!o.profilePath.empty())
        profileFile.emplace(o.profilePath, o.image, "--profile", "the profile");
    if (!o.profileSvgPath.empty())
        flameFile.emplace(o.profileSvgPath, o.image, "--profile-svg", "the flame graph");
    if (!o.summaryJsonPath.empty())
        json.emplace(o.summaryJsonPath, o.image, "--summary-json", "the summary");
    if (!o.junitPath.empty()) junit.emplace(o.junitPath, o.image, "--junit", "the report");
    // once they exist, so that two names of one file are told
    cli::checkDistinctOutputs({{"--vcd", o.vcdPath},
                               {"--coverage", o.coveragePath},
                               {"--profile", o.profilePath},
                               {"--profile-svg", o.profileSvgPath},
                               {"--summary-json", o.summaryJsonPath},
                               {"--junit", o.junitPath},
                               {"--expect-console", o.expectConsolePath}});
    // the terminal's input, found readable (or its port free) before anything runs
    std::optional<cli::FileInput> fileInput;
    std::optional<cli::TcpInput> tcpInput;
    if (!o.consoleInPath.empty()) fileInput.emplace(o.consoleInPath);
    if (o.consolePort) tcpInput.emplace(*o.consolePort);
    // stdout holds that document alone
    std::optional<std::string> document = cli::documentOnStdout(o);
    bool consoleOut = !document;
    if (document && !o.quiet)
        printLine("corvale-board: " + *document +
                  " -: the report goes to stdout, the console nowhere (the report holds it)");

    Machine machine(o.machine);
    Chip& chip = machine.chip();
    Cpu& cpu = machine.cpu();

    Waveforms waves;
    if (drawing) waves.attach(chip.i2c0);
    // the console: what the terminal on UART0's line receives (or the bytes the UART sent),
    // each at once where a person watches or a trace or debugger interleaves with it; else
    // buffered
    bool eachByte = ::isatty(STDOUT_FILENO) || o.traceI2c || o.traceRegs || !o.traceCalls.empty() ||
                    o.gdbPort || o.consolePort;
    // all the console printed, across system resets, for --expect-console, --junit and
    // --until-console
    std::string console;
    bool keepConsole = expected || junit || !o.untilConsole.empty();
    std::optional<Picos> untilSeen; // when the console had printed --until-console's text
    auto show = [&, eachByte](uint8_t byte) {
        if (consoleOut) std::fputc(byte, stdout);
        if (eachByte && consoleOut) std::fflush(stdout);
        if (keepConsole) console.push_back(static_cast<char>(byte));
        if (!o.untilConsole.empty() && !untilSeen && console.ends_with(o.untilConsole)) {
            untilSeen = chip.clock.now();
            cpu.requestStop();
        }
    };
    std::optional<LineReceiver> terminal;
    if (o.consoleFormat) terminal.emplace(*o.consoleFormat, show);
    chip.uart0.setTxSink([&](uint8_t byte) {
        if (terminal)
            terminal->carry(chip.uart0.character(), chip.uart0.line());
        else
            show(byte);
        if (drawing) waves.uartCharacter(chip.uart0.character());
    });
    // the image's own words through the debug channel, never the UART's capture
    std::optional<Semihosting> semihosting;
    if (o.semihosting)
        semihosting.emplace(cpu, chip.clock, chip.diagnostics,
                            [consoleOut](Semihosting::Stream stream, std::string_view text) {
                                bool out = stream == Semihosting::Stream::Out;
                                if (out && !consoleOut) return;
                                std::fwrite(text.data(), 1, text.size(), out ? stdout : stderr);
                                std::fflush(out ? stdout : stderr);
                            });
    if (o.traceI2c) chip.i2c0.setListener(printLine);
    if (o.traceRegs) {
        chip.bus.setPcSource([&cpu] { return cpu.reg(Reg::Pc); });
        traceRegisters(chip.bus, chip.clock, printLine);
    }
    traceCalls(cpu, image, chip.clock, o.traceCalls, printLine);

    // the terminal's sender on UART0's RX line, from the run's first instant
    ByteSource* input = fileInput  ? static_cast<ByteSource*>(&*fileInput)
                        : tcpInput ? static_cast<ByteSource*>(&*tcpInput)
                                   : nullptr;
    std::optional<LineSender> sender;
    if (input) {
        sender.emplace(chip.clock, chip.uart0, o.consoleFormat, *input);
        if (drawing) {
            waves.drawUartRx();
            sender->setObserver([&waves](const Uart::Character& c) { waves.uartRxCharacter(c); });
        }
    }
    if (tcpInput) {
        std::fprintf(stderr,
                     "corvale-board: waiting for the console on 127.0.0.1:%u (its bytes go to "
                     "UART0's RX line)\n",
                     tcpInput->port());
        tcpInput->accept();
    }

    machine.boot(image);
    if (sender) sender->start();
    if (coverage) coverage->attach(cpu);
    std::optional<Profile> profile;
    if (profileFile || flameFile) {
        profile.emplace(image, cpu.readWord(4), [&cpu](uint32_t entry) {
            std::optional<std::string> routine = cli::romRoutineAt(cpu, entry);
            return routine ? "rom:" + *routine : std::string();
        });
        profile->attach(cpu);
    }

    auto start = std::chrono::steady_clock::now();
    RunResult result;
    cli::Ending ending; // the debugger's verdict says nothing of how the image would end
    bool killed = false;
    if (o.gdbPort) {
        GdbServer gdb(machine, printLine);
        uint16_t port = gdb.listen(*o.gdbPort);
        std::fprintf(stderr, "corvale-board: waiting for GDB on 127.0.0.1:%u (target remote :%u)\n",
                     port, port);
        GdbServer::Outcome session = gdb.serve();
        result = session.run;
        killed = session.end == GdbServer::End::Killed;
        if (killed)
            ending = {"corvale-board: the debugger killed the run at " +
                          formatMs(chip.clock.now()) + "; the core was in " +
                          cli::whereParked(cpu, image, result),
                      "killed by the debugger",
                      {}};
    } else {
        result = machine.run();
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (terminal) terminal->finish(); // a character the terminal is still receiving
    std::fflush(stdout);
    // each file written whatever became of the others; every failure is said
    std::vector<std::string> failed;
    auto keep = [&failed](std::string why) {
        if (!why.empty()) failed.push_back(std::move(why));
    };
    if (fileInput) keep(fileInput->failure());
    if (drawing) keep(vcd->write(waves.text()));
    if (coverage) {
        coverage->finish(result.cycles);
        keep(coverageFile->write(coverage->tracefile()));
    }
    if (profile) {
        profile->finish(result.cycles);
        if (profileFile) keep(profileFile->write(profile->folded()));
        if (flameFile)
            keep(flameFile->write(
                flameSvg(profile->folded(), "corvale-board: cycles per call stack of " + o.image)));
    }
    int status = killed ? kKilledByDebugger : cli::exitStatus(result);
    std::optional<Semihosting::Exit> exited;
    if (semihosting) exited = semihosting->exited();
    if (exited) {
        status = exited->status;
        ending = {"corvale-board: the image exited through semihosting (" + exited->words +
                      ") at " + formatMs(exited->at) + " with status " +
                      std::to_string(exited->status) + "; the core was in " +
                      cli::whereParked(cpu, image, result),
                  "semihosting exit",
                  {}};
    }
    if (untilSeen && !killed) {
        status = 0;
        ending = {"corvale-board: the console printed '" + o.untilConsole + "' at " +
                      formatMs(*untilSeen) + "; the core was in " +
                      cli::whereParked(cpu, image, result),
                  "console text",
                  {}};
    } else if (!o.untilConsole.empty() && !killed && (status == 0 || status == 3)) {
        // a core that parked first prints no more: the limit would come first
        status = 3;
        ending.verdicts.push_back("until       the console never printed '" + o.untilConsole + "'");
    }
    std::optional<std::string> differs;
    if (expected) differs = consoleDifference(*expected, console);
    if (differs && status != kKilledByDebugger) status = kConsoleDiffers;
    const auto& diagnostics = chip.diagnostics.entries();
    if (o.strict && !diagnostics.empty()) {
        auto first = std::ranges::min_element(
            diagnostics, [](const Diagnostic& a, const Diagnostic& b) { return a.at < b.at; });
        ending.verdicts.push_back("strict      " + std::to_string(diagnostics.size()) +
                                  (diagnostics.size() == 1 ? " diagnostic" : " diagnostics") +
                                  ", the first: " + formatDiagnostic(*first));
        if (status == 0) status = kStrictDiagnostic;
    }
    const LineReceiver* receiver = terminal ? &*terminal : nullptr;
    std::string summary = cli::summary(chip, cpu, image, result, wall, ending, receiver);
    if (image.raw) // once, under the headline: places are addresses only
        summary.insert(summary.find('\n') + 1,
                       "  image       no symbols: " + printable(o.image) + " is a raw image\n");
    if (!o.quiet) std::fputs(summary.c_str(), stderr);
    if (!failed.empty()) status = 2;
    std::string difference;
    if (differs)
        difference = "corvale-board: " + o.expectConsolePath + ": --expect-console: " + *differs;
    if (json)
        keep(json->write(
            cli::summaryJson(chip, cpu, image, result, wall, status, ending, receiver)));
    if (junit) {
        JunitCase c;
        c.suite = "corvale-board";
        c.name = std::filesystem::path(o.image).filename().string();
        c.passed = status == 0;
        std::string head = summary.substr(0, summary.find('\n'));
        c.message = head + (differs ? "; " + *differs : "");
        c.type = "exit status " + std::to_string(status);
        c.details = head + "\n";
        for (const std::string& v : ending.verdicts) c.details += v + "\n";
        if (differs) c.details += difference + "\n";
        for (const std::string& why : failed) c.details += why + "\n";
        c.systemOut = console;
        c.systemErr = summary;
        c.seconds = wall;
        keep(junit->write(junitXml(c)));
    }
    if (differs) printLine(difference);
    // last, where it is seen; a lost file is a failed run whatever the image did
    for (const std::string& why : failed) printLine(why);
    return finish(failed.empty() ? status : 2);
}

} // namespace

int main(int argc, char** argv) {
    // The board's memories are mostly never touched (flash's megabyte, SRAM's
    // quarter): a huge page under them is dearer to clear than the few small
    // pages a run uses.
    ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    std::string image; // what a refusal names when nothing more precise does
    try {
        cli::Options o = cli::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        image = o.image;
        if (o.help) {
            std::fputs(cli::kUsage, stdout);
            return 0;
        }
        return run(o);
    } catch (const cli::UsageError& e) {
        printLine(e.message);
        return 2;
    } catch (const ElfError& e) {
        printLine(e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        // the library's own words ("std::bad_alloc") tell a user nothing
        printLine("corvale-board: " + (image.empty() ? "" : image + ": ") + "out of memory");
        return 2;
    } catch (const std::exception& e) {
        printLine(std::string("corvale-board: ") + e.what());
        return 2;
    }
}
