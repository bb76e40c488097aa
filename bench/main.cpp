// Figures of a firmware image on the virtual board, each beside its goal: the
// image's size, its stack, simulated against line time, the board as a whole
// process beside QEMU on the same console text and beside an empty static
// program, a warm machine (its time and host instructions), and the core alone on
// a loop of straight-line code. The timed figures are taken in turn, run by run,
// so that all see the same machine. Prints; asserts nothing, so a slow machine
// shows as "not met", never as a failure.
#include "campaign/campaign.hpp"
#include "core/elf.hpp"
#include "machine/machine.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/perf_event.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// runProcess passes this to posix_spawnp, so a child runs with the bench's own environment.
extern char** environ;

using namespace board;

namespace {

constexpr const char* kUsage =
    "usage: corvale_bench [options] [IMAGE.elf]\n"
    "Prints one table of figures of a corvale firmware image (default: the built\n"
    "corvale.elf), each beside its goal: flash and RAM, stack, simulated against\n"
    "console line time, the corvale-board program as a whole process beside an empty\n"
    "static C++ program and beside QEMU on the same console text (when\n"
    "qemu-system-arm is there), a warm machine in one process (its time, and its host\n"
    "instructions where the machine lets a process count them), and the core alone\n"
    "on a loop of straight-line instructions.\n"
    "\n"
    "  --runs N   timed runs of each figure (20 to 1000, default 21)\n"
    "  --help     this text\n";

// Not derived from std::exception, so main needs a handler of its own for it; that handler prints
// the message to stderr and returns 2.
struct UsageError {
    std::string message;
};

struct Args {
    std::string image = CORVALE_ELF;
    int runs = 21;
    bool help = false;
};

[[noreturn]] void usage(const std::string& text) {
    throw UsageError{"corvale_bench: " + text};
}

// Reads every argument before main acts on any: --help only sets a flag, so a bad argument after
// it still throws. A lone "-" is not an option here but an image path.
Args parseArgs(int argc, char** argv) {
    Args a;
    bool imageGiven = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg.empty()) usage("empty argument (argument " + std::to_string(i) + ")");
        if (arg == "--help" || arg == "-h") {
            a.help = true;
        } else if (arg == "--runs" || arg.rfind("--runs=", 0) == 0) {
            std::string v;
            if (arg == "--runs") {
                if (i + 1 >= argc) usage("--runs: missing value");
                v = argv[++i];
            } else {
                v = arg.substr(7);
            }
            // stoi stops at the first character that is no digit and reports how many it used, so
            // "25x" gives 25 with used 2 of 3 and is refused. Text without a number and a number
            // too big for int both throw, and used = 0 sends them to the same message. The lower
            // bound also ensures that the timed loops in bench run.
            size_t used = 0;
            int n = 0;
            try {
                n = std::stoi(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != v.size() || n < 20 || n > 1000)
                usage("--runs: expected a whole number from 20 to 1000, got '" + v + "'");
            a.runs = n;
        } else if (arg[0] == '-' && arg.size() > 1) {
            usage("unknown option '" + arg + "' (see --help)");
        } else if (imageGiven) {
            usage("more than one image: '" + a.image + "' and '" + arg + "'");
        } else {
            a.image = arg;
            imageGiven = true;
        }
    }
    return a;
}

// ---- the image's size, section by section as tools/size counts it ----

struct Size {
    bool counted = false; // false: the image has no section table to count
    uint64_t flash = 0, ram = 0;
};

// Puts the value together byte by byte, so neither the host's byte order nor the alignment of `at`
// matters. A field past the end reads as 0, which lets imageSize read a short file's header
// without checks of its own.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
    if (at + 2 > b.size()) return 0;
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// loadElf has already refused what is not an ARM executable.
Size imageSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t shoff = le32(b, 32);
    uint16_t shentsize = le16(b, 46), shnum = le16(b, 48), shstrndx = le16(b, 50);
    // Widened to size_t before multiplying, so that a large offset or entry size does not wrap in
    // 32 bits and slip under the file's size.
    auto header = [&](unsigned i) { return size_t{shoff} + size_t{i} * shentsize; };
    // The whole table must lie inside the file and hold the header of the name section. Otherwise
    // the default Size goes back with counted false, and the table says so instead of showing
    // zeros.
    if (shnum == 0 || shstrndx >= shnum || header(shnum) > b.size()) return {};
    uint32_t names = le32(b, header(shstrndx) + 16);
    Size s;
    s.counted = true;
    for (unsigned i = 0; i < shnum; i++) {
        size_t nameAt = size_t{names} + le32(b, header(i));
        if (nameAt >= b.size()) continue;
        const char* begin = reinterpret_cast<const char*>(b.data() + nameAt);
        // The length is bounded by what is left of the file, since a name at its very end may have
        // no terminating zero.
        std::string name(begin, strnlen(begin, b.size() - nameAt));
        uint32_t size = le32(b, header(i) + 20);
        // .data counts on both sides: .text of 2000 bytes, .data of 100 and .stack of 256 add up
        // to 2100 bytes of flash and 356 of RAM.
        if (name == ".data") {
            s.flash += size;
            s.ram += size;
        } else if (name == ".stack") {
            s.ram += size;
        } else if (name == ".intvecs" || name == ".text" || name == ".const" || name == ".cinit") {
            s.flash += size;
        }
    }
    return s;
}

// ---- runs in this process ----

struct InProcess {
    Picos parkedAt = 0;
    RunResult::Stop stop = RunResult::Stop::ParkedThread;
    std::string reason; // the last exception's cause, when it did not park in thread mode
    std::string console;
    uint32_t stackBytes = 0;
};

InProcess firstRun(const ElfImage& image) {
    Machine machine;
    InProcess r;
    machine.chip().uart0.setTxSink([&r](uint8_t b) { r.console.push_back(static_cast<char>(b)); });
    machine.boot(image);
    uint32_t initialSp = machine.reg(Reg::Sp);
    RunResult result = machine.run();
    r.parkedAt = result.parkedAt;
    r.stop = result.stop;
    r.reason = result.reason;
    r.stackBytes = initialSp - machine.stackHighWater(initialSp);
    return r;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A fresh machine each time: set-up, loading and the run.
double coldRun(const ElfImage& image, const MachineOptions& options) {
    auto start = std::chrono::steady_clock::now();
    Machine machine(options);
    // Console bytes are dropped, so the time holds no growing string.
    machine.chip().uart0.setTxSink([](uint8_t) {});
    machine.boot(image);
    machine.run();
    // The return value is computed before the machine is destroyed, so tearing it down is not
    // timed.
    return secondsSince(start);
}

// One power-on reset and run of a machine that has run before.
double warmRun(Machine& machine) {
    auto start = std::chrono::steady_clock::now();
    machine.reset();
    machine.run();
    return secondsSince(start);
}

// ---- the core alone ----

// The loop image's runs: long enough to time well, short enough that a slow build
// (the sanitizers') adds a second, not minutes.
constexpr double kLoopRunSeconds = 4e-3;
constexpr uint32_t kMostLoopScale = 256;

// The loop image on a warm machine with the fast-forward off, so that every
// instruction is interpreted and counted as one cycle; its rounds set so that a
// run takes about kLoopRunSeconds here. `why` says why there is none.
class CoreLoop {
  public:
    explicit CoreLoop(const std::string& path) {
        std::optional<ElfImage> image;
        try {
            image = loadElf(path);
        } catch (const std::exception& e) {
            // the loader speaks as the board
            std::string text = e.what();
            const std::string board = "corvale-board: ";
            why_ = "skipped: " + (text.rfind(board, 0) == 0 ? text.substr(board.size()) : text);
            return;
        }
        std::optional<uint32_t> at = image->symbol("rounds");
        uint8_t* rounds = at ? word(*image, *at) : nullptr;
        if (!rounds) {
            why_ = "skipped: " + path + " has no word `rounds` to set";
            return;
        }
        // one timed run of the image's own rounds gives the scale
        if (!start(*image)) return;
        double once = run();
        if (!ok_) return;
        double scale = std::clamp(kLoopRunSeconds / once, 1.0, double{kMostLoopScale});
        uint32_t own = 0;
        for (int i = 3; i >= 0; i--) own = own << 8 | rounds[i];
        uint32_t scaled = static_cast<uint32_t>(own * scale);
        for (int i = 0; i < 4; i++) rounds[i] = static_cast<uint8_t>(scaled >> (8 * i));
        start(*image);
    }

    bool ready() const { return ok_; }
    const std::string& why() const { return why_; }
    uint64_t instructions() const { return instructions_; }

    // One power-on reset and run, timed; a run that did not park after the same
    // count as the first makes the loop not ready.
    double run() {
        auto start = std::chrono::steady_clock::now();
        machine_->reset();
        RunResult r = machine_->run();
        double seconds = secondsSince(start);
        if (r.stop != RunResult::Stop::ParkedThread || r.cycles != instructions_) {
            ok_ = false;
            why_ = "the loop image did not park in thread mode after the same count";
        }
        return seconds;
    }

  private:
    // The image's word at `address` (little-endian), as the loader will place it;
    // null without one.
    static uint8_t* word(ElfImage& image, uint32_t address) {
        for (Segment& s : image.segments)
            if (address >= s.paddr && uint64_t{address} - s.paddr + 4 <= s.bytes.size())
                return s.bytes.data() + (address - s.paddr);
        return nullptr;
    }

    // A new machine for `image`: booted and run once, so that its code is decoded.
    bool start(const ElfImage& image) {
        MachineOptions options;
        options.pollFastForward = false;
        machine_.emplace(options);
        machine_->boot(image);
        RunResult r = machine_->run();
        instructions_ = r.cycles;
        ok_ = r.stop == RunResult::Stop::ParkedThread && r.cycles > 0;
        if (!ok_) why_ = "the loop image did not park in thread mode";
        return ok_;
    }

    std::optional<Machine> machine_;
    uint64_t instructions_ = 0; // one a cycle, the fast-forward off
    bool ok_ = false;
    std::string why_;
};

// ---- host instructions, where the machine lets a process count its own ----

// This thread's instructions in user space, from the CPU's own counter. Containers
// and virtual machines often have none or forbid it: then `why` says which.
class InstructionCounter {
  public:
    InstructionCounter() {
        perf_event_attr a{};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.disabled = 1;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
        fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
        if (fd_ >= 0) return;
        int error = errno;
        why_ = "perf_event_open: " + std::string(std::strerror(error));
        if (error == EACCES || error == EPERM) {
            std::ifstream paranoid("/proc/sys/kernel/perf_event_paranoid");
            std::string level;
            if (paranoid >> level) why_ += " (kernel.perf_event_paranoid " + level + ")";
        } else if (error == ENOENT || error == EOPNOTSUPP || error == ENODEV) {
            why_ += " (no hardware instruction counter here)";
        }
    }
    ~InstructionCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;

    bool there() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }

    void start() {
        ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    // The count since start(); none when the counter could not be read or never ran
    // (another user of the hardware counters had them all).
    std::optional<uint64_t> stop() {
        ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        uint64_t values[3] = {}; // the count, time enabled, time running
        if (::read(fd_, values, sizeof values) != static_cast<ssize_t>(sizeof values)) {
            why_ = "the counter could not be read (" + std::string(std::strerror(errno)) + ")";
            return std::nullopt;
        }
        if (values[2] == 0) {
            why_ = "the counter never ran (no hardware counter free)";
            return std::nullopt;
        }
        return values[0];
    }

  private:
    int fd_ = -1;
    std::string why_;
};

// ---- whole processes ----

struct Process {
    double seconds = 0;
    int status = -1;   // the exit status; -1 when it did not start or was killed
    bool hung = false; // killed at kRunBound
    std::string out;
};

// A run that takes this long is stopped: QEMU that never exits, say, gets a line
// in the table instead of a bench that never ends.
constexpr auto kRunBound = std::chrono::seconds(5);

// Runs a program to its end with stdout captured and stdin and stderr on /dev/null. One deadline,
// set from just before the spawn, covers both reading the output and waiting for the exit. A pipe
// or spawn that fails throws nothing: the result keeps status -1 and no output.
Process runProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // These pointers lead into the caller's strings, which therefore have to outlive the spawn.
    // The cast is needed because posix_spawnp takes char* const[]; the null pointer after them
    // ends the list.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Process p;
    int pipeFd[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on stdout does
    // not carry the flag. A stray write end in the child would hold back end-of-file even after it
    // closed its stdout.
    if (::pipe2(pipeFd, O_CLOEXEC) != 0) return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's own write end is closed right after this, whether or not the spawn worked:
    // while it stays open, read never reports end-of-file and the loop below would run to the
    // deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFd[1]);
    if (spawned == 0) {
        char buffer[4096];
        auto deadline = start + kRunBound;
        auto msLeft = [deadline] {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Never negative, because poll takes a negative timeout as "wait for ever".
            return static_cast<int>(std::max<int64_t>(left.count(), 0));
        };
        for (;;) {
            pollfd ready{pipeFd[0], POLLIN, 0};
            int left = msLeft();
            // Once the time is up poll is not even asked, and the run counts as timed out. A child
            // that writes without pause would otherwise always have data ready and never be
            // stopped.
            int polled = left > 0 ? ::poll(&ready, 1, left) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled == 0) {
                ::kill(pid, SIGKILL);
                p.hung = true;
                break;
            }
            ssize_t n = ::read(pipeFd[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Zero means that the last write end is closed, normally because the child has exited.
            if (n <= 0) break;
            p.out.append(buffer, static_cast<size_t>(n));
        }
        // one that closed its output but runs on is stopped at the same bound
        if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
            pidfd >= 0 && !p.hung) {
            // A pidfd turns readable when its process exits, so poll can wait for that with a
            // timeout, which waitpid does not offer.
            pollfd exited{pidfd, POLLIN, 0};
            int polled;
            while ((polled = ::poll(&exited, 1, msLeft())) < 0 && errno == EINTR) {
            }
            if (polled == 0) {
                ::kill(pid, SIGKILL);
                p.hung = true;
            }
            ::close(pidfd);
        }
        // A killed child is collected here too, so that none stays behind as a zombie over
        // hundreds of runs.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        p.seconds = secondsSince(start);
        // A child ended by a signal leaves status at -1, so a hung run also fails the status check
        // in bench.
        if (WIFEXITED(status)) p.status = WEXITSTATUS(status);
    }
    ::close(pipeFd[0]);
    return p;
}

// QEMU's machine for the console image: named by CORVALE_QEMU_MACHINE, or else
// the one QEMU describes as the FPGA prototype of a Cortex-M4, whose APB UART
// the image writes to. Empty when QEMU offers none.
std::string qemuMachine() {
    // A variable that is set but empty also ends the search, and bench then skips QEMU.
    if (const char* given = std::getenv("CORVALE_QEMU_MACHINE")) return given;
    Process list = runProcess({"qemu-system-arm", "-M", "help"});
    std::istringstream lines(list.out);
    // The machine's name is the first word of its line: "mps2-an386 ARM MPS2 with AN386 FPGA image
    // for Cortex-M4" gives "mps2-an386".
    for (std::string line; std::getline(lines, line);)
        if (line.find("FPGA image for Cortex-M4") != std::string::npos)
            return line.substr(0, line.find(' '));
    return {};
}

// Looked up separately from qemuMachine, so that the table can tell a missing QEMU from one
// without a fitting machine.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t colon = dirs.find(':', from);
        // For "/bin:/usr/bin" the first pass takes 4 characters from 0, the second starts at 5 and
        // finds no colon; npos less 5 is still far more than what is left, so substr takes the
        // rest.
        std::string dir = dirs.substr(from, colon - from);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return false;
}

// QEMU's console image, assembled now from what the image printed on the board:
// the build never runs the firmware, so a faulty image breaks no build, and each
// image benched gets its own console. `why` says what went wrong when `path` is empty.
struct ConsoleImage {
    std::string path, why;
    std::string dir; // removed with the image
    ConsoleImage() = default;
    ConsoleImage(const ConsoleImage&) = delete;
    ConsoleImage& operator=(const ConsoleImage&) = delete;
    ~ConsoleImage() {
        if (dir.empty()) return;
        for (const char* name : {"/console.txt", "/qemu-console.elf"})
            ::unlink((dir + name).c_str());
        ::rmdir(dir.c_str());
    }
};

void makeConsoleImage(const std::string& console, ConsoleImage& out) {
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        out.why = "no temporary directory (" + error.message() + ")";
        return;
    }
    std::string dir = (temp / "corvale-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        out.why = "no temporary directory (" + std::string(std::strerror(errno)) + ")";
        return;
    }
    out.dir = dir;
    std::string text = dir + "/console.txt", image = dir + "/qemu-console.elf";
    std::ofstream(text, std::ios::binary) << console;
    const std::string sources = CORVALE_QEMU_SOURCES;
    Process gcc =
        runProcess({CORVALE_ARM_GCC, "-mcpu=cortex-m4", "-mthumb", "-nostdlib", "-nostartfiles",
                    "-T", sources + "/console.ld", "-DCONSOLE_TEXT=\"" + text + "\"",
                    sources + "/console.S", "-o", image});
    if (gcc.hung)
        out.why = std::string(CORVALE_ARM_GCC) + " did not finish";
    else if (gcc.status != 0)
        out.why = std::string(CORVALE_ARM_GCC) +
                  (gcc.status < 0 ? " did not start"
                                  : " exited with status " + std::to_string(gcc.status));
    else
        out.path = image;
}

// ---- figures ----

struct Spread {
    double median = 0, min = 0, max = 0;
};

// Needs at least one value. It sorts its own copy, so the caller's order stays. With 21 runs the
// median is index 10, the middle one; with 20 it is also index 10, the upper of the two in the
// middle.
Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

std::string ms(double seconds) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f ms", seconds * 1e3);
    return b;
}

// Cuts the 3 characters of " ms" off the bounds, so the unit stands once: "1.234 ms (min 1.100,
// max 2.000)".
std::string spreadText(const Spread& s) {
    return ms(s.median) + " (min " + ms(s.min).substr(0, ms(s.min).size() - 3) + ", max " +
           ms(s.max).substr(0, ms(s.max).size() - 3) + ")";
}

std::string fixed(double v, int digits, const char* unit = "") {
    char b[48];
    std::snprintf(b, sizeof b, "%.*f%s", digits, v, unit);
    return b;
}

// "16.1x (min 13.6, max 22.6)": a figure per run, its median and spread
std::string spreadOf(const Spread& s, int digits, const char* unit) {
    return fixed(s.median, digits, unit) + " (min " + fixed(s.min, digits) + ", max " +
           fixed(s.max, digits) + ")";
}

// Without `met` the last column stays blank, for figures that have no goal. An empty figure with
// `met` false makes a note under the row before it.
void row(const std::string& figure, const std::string& measured, const std::string& goal = "",
         std::optional<bool> met = std::nullopt) {
    std::printf("%-34s %-36s %-14s %s\n", figure.c_str(), measured.c_str(), goal.c_str(),
                met ? (*met ? "met" : "not met") : "");
}

int bench(const Args& args) {
    ElfImage image = loadElf(args.image);
    const int runs = args.runs;
    Size size = imageSize(args.image);
    InProcess first = firstRun(image);

    // 10 bit times a character at 115200 baud
    double lineSeconds = static_cast<double>(first.console.size()) * 10.0 / 115200.0;
    double simSeconds = static_cast<double>(first.parkedAt) / 1e12;

    // the warm machine: run once, then power-on reset and run, again and again
    Machine warmMachine;
    warmMachine.chip().uart0.setTxSink([](uint8_t) {});
    warmMachine.boot(image);
    warmMachine.run();
    std::vector<double> warm;
    for (int i = 0; i < runs; i++) warm.push_back(warmRun(warmMachine));
    // the same, its host instructions, counted apart so that the counting costs the
    // timed runs nothing
    InstructionCounter counter;
    std::vector<double> warmInstructions;
    for (int i = 0; i < runs && counter.there(); i++) {
        counter.start();
        warmMachine.reset();
        warmMachine.run();
        std::optional<uint64_t> n = counter.stop();
        if (!n) {
            warmInstructions.clear();
            break;
        }
        warmInstructions.push_back(static_cast<double>(*n));
    }
    std::vector<double> cold, coldNoForward;
    MachineOptions noForward;
    noForward.pollFastForward = false;
    for (int i = 0; i < runs; i++) {
        cold.push_back(coldRun(image, {}));
        coldNoForward.push_back(coldRun(image, noForward));
    }

    // the core alone, a run in each round below
    CoreLoop loop(CORVALE_LOOP_ELF);
    std::vector<double> loopRates;

    // the board, QEMU, the empty program, the warm machine and the core alone, in
    // turn, so that all see the same machine
    // the UART's own bytes, as the in-process run has them, whatever rate the image sets
    const std::vector<std::string> boardArgs = {CORVALE_BOARD, "--quiet", "--console-format",
                                                "uart", args.image};
    const std::vector<std::string> emptyArgs = {CORVALE_EMPTY};
    bool qemuThere = onPath("qemu-system-arm");
    std::string machine = qemuThere ? qemuMachine() : std::string();
    ConsoleImage consoleImage;
    if (!machine.empty()) makeConsoleImage(first.console, consoleImage);
    const std::vector<std::string> qemuArgs = {"qemu-system-arm", "-M",       machine, "-nographic",
                                               "-semihosting",    "-monitor", "none",  "-kernel",
                                               consoleImage.path};
    bool qemu = !consoleImage.path.empty();
    std::vector<double> board, emulator, ratios, empty, overEmpty, warmBeside, warmOverBoard;
    bool boardOk = true, qemuOk = true, boardHung = false, qemuHung = false;
    bool emptyOk = true, emptyHung = false;
    // warm-up: the page cache and the loader
    runProcess(boardArgs);
    if (qemu) qemuHung = runProcess(qemuArgs).hung;
    emptyHung = runProcess(emptyArgs).hung;
    for (int i = 0; i < runs && !boardHung; i++) {
        Process b = runProcess(boardArgs);
        boardHung = b.hung;
        boardOk = boardOk && b.status == 0 && b.out == first.console;
        board.push_back(b.seconds);
        if (qemu && !qemuHung) {
            Process q = runProcess(qemuArgs);
            qemuHung = q.hung;
            qemuOk = qemuOk && q.status == 0 && q.out == first.console;
            emulator.push_back(q.seconds);
            ratios.push_back(q.seconds / b.seconds);
        }
        if (!emptyHung) {
            Process e = runProcess(emptyArgs);
            emptyHung = e.hung;
            emptyOk = emptyOk && e.status == 0;
            empty.push_back(e.seconds);
            overEmpty.push_back(b.seconds / e.seconds);
        }
        double w = warmRun(warmMachine);
        warmBeside.push_back(w);
        warmOverBoard.push_back(w / b.seconds);
        if (loop.ready()) {
            double seconds = loop.run();
            loopRates.push_back(static_cast<double>(loop.instructions()) / seconds);
        }
    }
    const std::string hung =
        "a run did not finish within " + std::to_string(kRunBound.count()) + " s: stopped";

    // the default fault campaign: in this process on one job (runs a second), and as
    // the board program on all cores (its wall time); a few times each, whatever --runs
    constexpr int kCampaigns = 3;
    std::vector<double> campaignRates, campaignWalls;
    std::vector<campaign::PlannedRun> plan;
    std::string noCampaign; // why an image has no campaign figures
    std::optional<campaign::Reference> ref;
    try {
        ref = campaign::observeReference(image, 400'000'000'000);
        plan = campaign::defaultPlan(*ref);
    } catch (const std::exception& e) {
        noCampaign = std::string("skipped: ") + e.what();
    }
    for (int i = 0; i < kCampaigns && ref; i++) {
        auto start = std::chrono::steady_clock::now();
        campaign::runAll(image, *ref, plan, 1);
        campaignRates.push_back(static_cast<double>(plan.size()) / secondsSince(start));
    }
    const std::vector<std::string> campaignArgs = {CORVALE_BOARD, "--quiet", "--campaign",
                                                   "default", args.image};
    bool campaignOk = true, campaignHung = false;
    for (int i = 0; i < kCampaigns && ref && !campaignHung; i++) {
        Process c = runProcess(campaignArgs);
        campaignHung = c.hung;
        campaignOk = campaignOk && c.status == 0;
        campaignWalls.push_back(c.seconds);
    }

    Spread boardSpread = spread(board), warmSpread = spread(warm), coldSpread = spread(cold),
           noForwardSpread = spread(coldNoForward);
    std::printf("corvale_bench: %s, %d runs of each timed figure\n", args.image.c_str(), runs);
    row("figure", "measured", "goal", std::nullopt);
    const std::string uncounted = "not counted: the image has no section table";
    row("flash", size.counted ? std::to_string(size.flash) + " bytes (reference 4788)" : uncounted,
        "<= 2400", size.counted && size.flash <= 2400);
    row("RAM, stack included",
        size.counted ? std::to_string(size.ram) + " bytes (reference 544)" : uncounted, "<= 544",
        size.counted && size.ram <= 544);
    row("stack high-water", std::to_string(first.stackBytes) + " bytes", "<= 160",
        first.stackBytes <= 160);
    if (first.stop == RunResult::Stop::ParkedThread)
        row("simulated reset to final loop", ms(simSeconds));
    else // the figures below are of a run that went wrong: say so before them
        row("image's own run",
            "did not park in thread mode" + (first.reason.empty() ? "" : ": " + first.reason),
            "final loop", false);
    row("console line time",
        ms(lineSeconds) + " (" + std::to_string(first.console.size()) + " bytes, 115200 8-N-1)");
    row("simulated / line time", fixed(simSeconds / lineSeconds, 3), "<= 1.05",
        simSeconds / lineSeconds <= 1.05);
    row("board process", spreadText(boardSpread), "<= 5 ms", boardOk && boardSpread.median <= 5e-3);
    if (boardHung)
        row("", hung, "", false);
    else if (!boardOk)
        row("", "console or exit status wrong in a run", "", false);
    if (emptyHung) {
        row("empty static C++ process", hung, "", false);
    } else {
        row("empty static C++ process", spreadText(spread(empty)));
        if (!emptyOk) row("", "exit status wrong in a run", "", false);
        row("board / empty process, run by run", spreadOf(spread(overEmpty), 2, "x"), "<= 1.6x",
            emptyOk && boardOk && spread(overEmpty).median <= 1.6);
    }
    row("machine in process, cold", spreadText(coldSpread));
    row("  same, fast-forward off", spreadText(noForwardSpread));
    if (qemu && qemuHung) {
        row("QEMU process, console image", hung, "", false);
    } else if (qemu) {
        Spread q = spread(emulator), r = spread(ratios);
        row("QEMU process, console image", spreadText(q));
        if (!qemuOk) row("", "console or exit status wrong in a run", "", false);
        row("QEMU / board, run by run", spreadOf(r, 1, "x"), ">= 20x",
            qemuOk && boardOk && r.median >= 20);
    } else if (!machine.empty()) {
        row("QEMU", "skipped: the console image could not be made: " + consoleImage.why);
    } else {
        row("QEMU", qemuThere ? "skipped: no Cortex-M4 FPGA machine in qemu-system-arm -M help "
                                "(set CORVALE_QEMU_MACHINE)"
                              : "skipped: qemu-system-arm is not installed");
    }
    row("warm re-run in one process", spreadText(warmSpread), "<= 0.7 ms",
        warmSpread.median <= 0.7e-3);
    row("  beside the processes", spreadText(spread(warmBeside)));
    row("warm re-run / board process", spreadOf(spread(warmOverBoard), 3, "x") + ", run by run");
    if (!warmInstructions.empty()) {
        Spread n = spread(warmInstructions);
        row("warm re-run, host instructions",
            fixed(n.median / 1e6, 3, "M") + " (min " + fixed(n.min / 1e6, 3) + ", max " +
                fixed(n.max / 1e6, 3) + "), user space",
            "<= 2.0M", n.median <= 2.0e6);
    } else {
        row("warm re-run, host instructions", "skipped: " + counter.why(), "<= 2.0M");
        row("", std::string("count them with: valgrind --tool=callgrind --collect-atstart=no "
                            "--toggle-collect='warmRerun*' ") +
                    CORVALE_BENCH_WARM + " " + args.image);
    }
    double warmFactor = simSeconds / warmSpread.median;
    row("real-time factor, warm", fixed(warmFactor, 1, "x"), ">= 50x", warmFactor >= 50);
    row("real-time factor, process", fixed(simSeconds / boardSpread.median, 1, "x"));
    row("real-time factor, cold in process", fixed(simSeconds / coldSpread.median, 1, "x"));
    if (!loop.ready() && loop.why().rfind("skipped: ", 0) == 0) {
        row("core alone, straight-line loop", loop.why());
    } else if (!loop.ready() || loopRates.empty()) {
        row("core alone, straight-line loop", loop.why(), "", false);
    } else {
        Spread rate = spread(loopRates);
        // per instruction from the same runs: the slowest run has the most nanoseconds
        row("core alone, straight-line loop", fixed(1e9 / rate.median, 2, " ns/instruction") +
                                                  " (min " + fixed(1e9 / rate.max, 2) + ", max " +
                                                  fixed(1e9 / rate.min, 2) + ")");
        row("  guest instructions per second",
            fixed(rate.median / 1e6, 0, " M/s") + " (min " + fixed(rate.min / 1e6, 0) + ", max " +
                fixed(rate.max / 1e6, 0) + "; " + std::to_string(loop.instructions()) + " a run)",
            ">= 250 M/s", rate.median >= 250e6);
    }
    if (!ref) {
        row("campaign runs/s, one job", noCampaign);
    } else {
        Spread rate = spread(campaignRates);
        row("campaign runs/s, one job", fixed(rate.median, 0) + " (" + std::to_string(plan.size()) +
                                            " runs of the default plan)");
    }
    if (!ref) {
        row("default plan, wall time, all cores", noCampaign);
    } else if (campaignHung) {
        row("default plan, wall time, all cores", hung, "<= 10 s", false);
    } else {
        Spread wall = spread(campaignWalls);
        row("default plan, wall time, all cores", spreadText(wall), "<= 10 s",
            campaignOk && wall.median <= 10);
        if (!campaignOk) row("", "exit status wrong in a run", "", false);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Args args = parseArgs(argc, argv);
        if (args.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return bench(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return 2;
    } catch (const ElfError& e) {
        // the loader speaks as the board; here the bench refuses the image
        std::string text = e.what();
        // Only the prefix is exchanged: "corvale-board: x" becomes "corvale_bench: x", and a text
        // without it is printed as it is.
        const std::string board = "corvale-board: ";
        if (text.rfind(board, 0) == 0) text = "corvale_bench: " + text.substr(board.size());
        std::fprintf(stderr, "%s\n", text.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvale_bench: %s\n", e.what());
        return 2;
    }
}
