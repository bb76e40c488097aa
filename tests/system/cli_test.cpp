// corvale-board as a user runs it: the console on stdout, the summary on
// stderr, the exit status, and one clear line for bad input.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using systest::board;
using systest::kAddressSpace;
using systest::kSanitized;
using systest::Result;
using systest::slurp;

// A file of this test process's own, removed when it goes out of scope.
struct TempFile {
    // The name holds the process id, which keeps test processes running side by side apart. Within
    // one process the name is fixed, so two of these must not be alive at once: the second would
    // overwrite the first one's file.
    explicit TempFile(const std::string& bytes)
        : path((std::filesystem::temp_directory_path() /
                ("corvale-cli-" + std::to_string(::getpid()) + ".elf"))
                   .string()) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { std::filesystem::remove(path); }
    std::string path;
};

// Counts newline characters, so a last line without one does not count. A result of 1 therefore
// also says that the message was terminated.
size_t lines(const std::string& s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(Cli, NormalRunPrintsTheReportAndASummaryAndExitsZero) {
    Result r = board(CORVALE_ELF);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(golden::isReport(r.out));
    EXPECT_NE(r.err.find("thread mode"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("abort"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("25.000 MHz"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("7 transactions"), std::string::npos) << r.err;
}

// One run that has to end in an exception handler: the symbol the core is parked in and a text
// that identifies the exception.
struct Trap {
    const char* name;
    std::string args;
    const char* handler;
    const char* exception;
};

void PrintTo(const Trap& c, std::ostream* os) {
    *os << c.name;
}

class CliTrap : public ::testing::TestWithParam<Trap> {};

// Both texts are looked for anywhere in stderr, so the layout of the summary may change without
// breaking this test, while the handler and exception names may not.
TEST_P(CliTrap, SummaryNamesTheHandlerAndTheExceptionAndExitsOne) {
    const Trap& c = GetParam();
    Result r = board(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("parked in ") + c.handler), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.exception), std::string::npos) << r.err;
}

// CORVALE_ELF is a string literal, so it joins the literal before it without an operator. Two rows
// inject their exception 10 ms into the run. The third needs no injection: the image touches a
// peripheral without a clock, and BFAR, the bus fault address register, names the address it used.
// The lambda supplies the test names, which GoogleTest wants unique within the suite and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Events, CliTrap,
    ::testing::Values(Trap{"Nmi", "--inject nmi@10 " CORVALE_ELF, "NmiSR", "exception 2 NMI"},
                      Trap{"HardFault", "--inject hardfault@10 " CORVALE_ELF, "FaultISR",
                           "exception 3 HardFault"},
                      Trap{"UnclockedPeripheral", CORVALE_IMAGES_DIR "/unclocked_i2c.elf",
                           "FaultISR", "BFAR 0x40020020"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Cli, UnimplementedRomRoutineIsNamedByItsTableEntryAndExitsOne) {
    // Two images for two different tables, so that both the table's name and the entry number in
    // the message are checked; entry 0 is the lowest index there can be.
    const std::pair<const char*, const char*> cases[] = {
        {"rom_unimplemented.elf", "unimplemented ROM routine: UART table entry 3"},
        {"rom_unimplemented_ssi.elf", "unimplemented ROM routine: SSI table entry 0"}};
    for (auto [image, says] : cases) {
        Result r = board(std::string(CORVALE_IMAGES_DIR) + "/" + image);
        EXPECT_EQ(r.status, 1) << image;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
}

// One command line with the exit status it must give and a text that explains that status on
// stderr.
struct Verdict {
    const char* name;
    std::string args;
    int status;
    const char* says;
};

void PrintTo(const Verdict& c, std::ostream* os) {
    *os << c.name;
}

class CliExit : public ::testing::TestWithParam<Verdict> {};

TEST_P(CliExit, StatusTellsHowTheRunEnded) {
    const Verdict& c = GetParam();
    Result r = board(c.args);
    // Failure output is cut to 600 characters to keep a long stderr from burying the result.
    EXPECT_EQ(r.status, c.status) << r.err.substr(0, 600);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 600);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CliExit,
    ::testing::Values(
        Verdict{"ParkedInThreadMode", CORVALE_ELF, 0, "(thread mode) after 35.658318 ms"},
        Verdict{"ParkedInAHandler", "--inject nmi@10 " CORVALE_ELF, 1, "parked in NmiSR"},
        Verdict{"LockedUpBySecondHardFault",
                "--inject hardfault@10 --inject hardfault@20 " CORVALE_ELF, 1,
                "locked up at 20.000038 ms: lock-up: injected HardFault in HardFault"},
        Verdict{"StuckInUnimplementedRomRoutine", CORVALE_IMAGES_DIR "/rom_unimplemented.elf", 1,
                "unimplemented ROM routine"},
        // thread mode, but the image's own final loop is not in the ROM: it did not finish
        Verdict{"ParkedInTheRom", "--max-time 0.01 " CORVALE_IMAGES_DIR "/rom_loop.elf", 1,
                "parked in the ROM at 0x"},
        Verdict{"BadUsage", "--max-time " CORVALE_ELF, 2, "--max-time"},
        Verdict{"BadImage", "/bin/true", 2, "not an ARM"},
        Verdict{"TimeLimit", "--max-time 0.001 " CORVALE_ELF, 3, "time limit reached at 1.0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Options that may change stderr but must leave both stdout and status 0 alone.
struct SameReport {
    const char* name;
    std::string options;
    const char* stderrSays; // nullptr: stderr stays empty
};

void PrintTo(const SameReport& c, std::ostream* os) {
    *os << c.name;
}

class CliOptions : public ::testing::TestWithParam<SameReport> {};

TEST_P(CliOptions, LeaveTheConsoleAsItIs) {
    const SameReport& c = GetParam();
    Result r = board(c.options + " " CORVALE_ELF);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(golden::isReport(r.out));
    // The unbraced if and else around these macros are sound because GoogleTest's assertions guard
    // against a dangling else. A row with nullptr wants stderr to be completely empty.
    if (c.stderrSays)
        EXPECT_NE(r.err.find(c.stderrSays), std::string::npos) << r.err.substr(0, 600);
    else
        EXPECT_EQ(r.err, "");
}

// The trace rows add --quiet, so the text they look for comes from the trace and not from the
// summary. With the main oscillator never ready the clock is 16 MHz instead of the usual 25 MHz,
// and the console still has to match byte for byte.
INSTANTIATE_TEST_SUITE_P(
    Runs, CliOptions,
    ::testing::Values(SameReport{"RamSeed", "--ram-seed 12345", "thread mode"},
                      SameReport{"StartAtEntry", "--start-at-entry", "thread mode"},
                      SameReport{"Quiet", "--quiet", nullptr},
                      SameReport{"TraceRegistersNamesRegisterValueAndPc", "--quiet --trace regs",
                                 "  W SCB.CPACR        0x00F00000"},
                      SameReport{"TraceI2c", "--quiet --trace i2c", "I2C0 START 0x78"},
                      SameReport{"MainOscillatorNeverReady", "--mosc-never-ready",
                                 "16.000 MHz from the internal oscillator"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The formatter writes each run of plain text and each field with a call of its
// own: "  Sending: '%c'  . . .  " is 12, 1 and 10 bytes, "Received: '%c'\n" 11, 1 and 2.
TEST(Cli, CallTraceShowsUartWriteLengths) {
    // --quiet keeps the summary off stderr, so the loop below can insist that every line is a
    // traced call.
    Result r = board("--quiet --trace calls=UARTwrite " CORVALE_ELF);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(golden::isReport(r.out));
    std::vector<unsigned long> lengths;
    std::istringstream trace(r.err);
    for (std::string line; std::getline(trace, line);) {
        size_t at = line.find("call UARTwrite(0x");
        ASSERT_NE(at, std::string::npos) << line;
        // The search starts at the call, so a comma earlier in the line cannot be taken for the
        // one between the arguments.
        size_t comma = line.find(", 0x", at);
        ASSERT_NE(comma, std::string::npos) << line;
        // Skips the four characters ", 0x" and reads up to eight hex digits: ", 0x0000000C" gives
        // 12.
        lengths.push_back(std::stoul(line.substr(comma + 4, 8), nullptr, 16));
    }
    // every byte but the CRs that UARTwrite adds went through one of the calls
    unsigned long sum = 0;
    for (unsigned long n : lengths) sum += n;
    // The console ends each line with CR LF, and the CR is added inside UARTwrite. The lengths
    // must therefore add up to the size of the report minus one byte per line.
    EXPECT_EQ(sum, golden::report().size() - golden::reportLines().size());
    // the banner is five calls, then the first transfer line
    ASSERT_GE(lengths.size(), 11u);
    // Calls 5 to 10, counted from 0, make up the first transfer line: 12 + 1 + 10 + 11 + 1 + 2 =
    // 37 bytes, which become 38 on the wire with the added CR.
    EXPECT_EQ(std::vector<unsigned long>(lengths.begin() + 5, lengths.begin() + 11),
              (std::vector<unsigned long>{12, 1, 10, 11, 1, 2}));
}

// One command line that must be refused before anything runs.
struct BadInput {
    const char* name;
    std::string args; // "FILE" stands for a file holding `file`, made for the test
    const char* says;
    // A plain function pointer: lambdas without captures convert to it, and the file's bytes are
    // made when the test runs, not when the table is built. Rows without a file leave it null.
    std::string (*file)() = nullptr;
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class CliRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(CliRefuses, WithOneLineAndStatusTwo) {
    const BadInput& c = GetParam();
    std::string args = c.args;
    // Declared outside the if so that the file lives until the test returns; inside it, the file
    // would be gone before the board opened it.
    std::optional<TempFile> file;
    if (c.file) {
        file.emplace(c.file());
        // A row that sets `file` must have "FILE" in its arguments, since replace throws
        // out_of_range when find returns npos.
        args.replace(args.find("FILE"), 4, file->path);
    }
    Result r = board(args);
    EXPECT_EQ(r.status, 2);
    // One newline in total plus the prefix check below means that stderr is a single message from
    // the board, with no usage text after it.
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("corvale-board: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
}

std::string elfBytes() {
    return slurp(CORVALE_ELF);
}

// The image with its first program header's physical address moved to 0x30000000.
std::string segmentOutsideFlash() {
    // In a 32-bit ELF file the offset of the program headers is stored at byte 28, and a segment's
    // physical address 12 bytes into its header. memcpy avoids unaligned access, but it keeps the
    // host's byte order, so the patch fits a little-endian host.
    std::string elf = elfBytes();
    uint32_t phoff;
    std::memcpy(&phoff, &elf[28], 4);
    uint32_t paddr = 0x30000000;
    std::memcpy(&elf[phoff + 12], &paddr, 4);
    return elf;
}

// The truncated file keeps 100 bytes, more than the 52 of an ELF header, so its magic and machine
// type are still right and the refusal has to come from what is cut off. "NoImage" gives an option
// but no path, and "UnknownTracedFunction" can be judged only against the image's symbols.
INSTANTIATE_TEST_SUITE_P(
    BadImagesAndOptions, CliRefuses,
    ::testing::Values(
        BadInput{"MissingFile", "/nonexistent/corvale.elf", "/nonexistent/corvale.elf"},
        BadInput{"EmptyFile", "FILE", "empty", [] { return std::string(); }},
        BadInput{"Directory", "/tmp", "directory"},
        BadInput{"TruncatedElf", "FILE", "truncated", [] { return elfBytes().substr(0, 100); }},
        BadInput{"X86Elf", "/bin/true", "not an ARM"},
        BadInput{"SegmentOutsideFlash", "FILE", "outside", segmentOutsideFlash},
        BadInput{"UnknownOption", "--frobnicate " CORVALE_ELF, "unknown option"},
        BadInput{"BadMaxTime", "--max-time soon " CORVALE_ELF, "--max-time"},
        BadInput{"BadInjection", "--inject reset@5 " CORVALE_ELF, "--inject"},
        BadInput{"BadTrace", "--trace everything " CORVALE_ELF, "--trace"},
        BadInput{"NoImage", "--quiet", "no image"},
        BadInput{"UnwritableWaveforms", "--vcd /nonexistent/w.vcd " CORVALE_ELF, "--vcd"},
        BadInput{"UnknownTracedFunction", "--trace calls=NoSuchFunction " CORVALE_ELF,
                 "NoSuchFunction"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Counted in KB like `peakKb`, so this is 256 MiB.
constexpr long kPeakKbBound = 256 * 1024; // a normal run peaks near 15 MB
// 32 bits wide: 64 * kMiB is 67108864 and fits, while a product from 4096 * kMiB on wraps. Bigger
// sizes should be widened first, as the row with two gigabytes does with off_t.
constexpr uint32_t kMiB = 1024 * 1024;

// An ARM executable whose program headers place each (address, size); with `shared`
// every segment names the same file bytes.
std::string elfPlacing(const std::vector<std::pair<uint32_t, uint32_t>>& placed, bool shared) {
    // The file is laid out as a 52-byte header, 32 bytes for each program header, then the data.
    // With three segments the data starts at 52 + 96 = 148.
    const uint64_t phoff = 52, data = phoff + 32 * placed.size();
    uint64_t bytes = 0;
    // Shared segments need room for the largest one, separate ones for the sum of all. That is how
    // a small file can claim a huge load.
    for (auto [address, size] : placed)
        bytes = shared ? std::max<uint64_t>(bytes, size) : bytes + size;
    std::string b(data + bytes, '\0');
    // Stores the low `n` bytes of `v`, lowest first, as the ident's little-endian mark requires,
    // whatever the host's byte order. The offset is not checked, so it has to lie inside the
    // string sized above.
    auto put = [&b](uint64_t at, uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    const char ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1}; // 32-bit, little-endian
    // The same number of bytes goes out as comes in, so the offsets hold. Header fields that are
    // not written below, such as those for section headers, stay zero.
    b.replace(0, sizeof ident, ident, sizeof ident);
    put(16, 2, 2);  // ET_EXEC
    put(18, 40, 2); // EM_ARM
    put(20, 1, 4);
    // Here and in the next lines: where the program headers start, the size of this header (52),
    // the size of one program header (32) and their number.
    put(28, phoff, 4);
    put(40, 52, 2);
    put(42, 32, 2);
    // The count is two bytes wide, so `placed` may hold at most 65535 entries; a larger number
    // would lose its upper bits.
    put(44, placed.size(), 2);
    uint64_t offset = data;
    for (size_t i = 0; i < placed.size(); ++i) {
        uint64_t ph = phoff + 32 * i;
        auto [address, size] = placed[i];
        put(ph, 1, 4); // PT_LOAD
        put(ph + 4, offset, 4);
        // Virtual and physical address are the same, and so are the sizes in the file and in
        // memory, so no segment asks for zero fill.
        put(ph + 8, address, 4);
        put(ph + 12, address, 4);
        put(ph + 16, size, 4);
        put(ph + 20, size, 4);
        // With `shared` the offset stays where it is, and every program header points at the same
        // bytes.
        if (!shared) offset += size;
    }
    return b;
}

// Binary mode matters for the ELF images written here, and the temporary stream has closed the
// file by the time the function returns.
void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that costs no disk.
void sparse(const std::string& path, off_t size) {
    // O_TRUNC empties a leftover of an earlier run, so the file consists of nothing but the hole
    // that ftruncate makes, which reads as zeros.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // ASSERT macros return from the current function and need it to be void. The caller carries on
    // after a failure here, which GoogleTest still records.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// One refusal. `make` builds what "FILE" names before the board starts and may create a directory
// or a FIFO as well as a file; null leaves the path absent.
struct Bounded {
    const char* name;
    std::string args; // "FILE" stands for a path in this process's temp dir that `make` fills
    const char* says;
    void (*make)(const std::string& path) = nullptr;
    // Set for rows whose failure comes late: the console is complete on stdout, yet the status is
    // still 2 because an output file could not be written.
    bool runs = false;                // the image runs and its report comes out
    rlim_t fileBytes = RLIM_INFINITY; // the largest file the board may write
};

void PrintTo(const Bounded& c, std::ostream* os) {
    *os << c.name;
}

// One line and status 2, promptly and in bounded memory; the files the board was given
// stay as they were.
void expectRefusal(const Bounded& c, bool boundAddressSpace) {
    // The expected messages name the file from "-made" on, since the part before it changes with
    // the process id and the temp directory.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("corvale-cli-" + std::to_string(::getpid()) + "-made"))
                           .string();
    // A local object, so the removal also happens when an ASSERT below returns early. remove_all
    // copes with a directory, and removing an alias that was never made is no error.
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            std::filesystem::remove_all(path);
            std::filesystem::remove(path + "-alias");
        }
    } cleanup{path};
    if (c.make) c.make(path);
    // Taken after `make`, so it describes the file just as the board receives it. A FIFO, a
    // directory or a missing path leaves `regular` false, and the comparison at the end is
    // skipped.
    struct stat before {};
    bool regular = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    std::string args = c.args;
    // Replaces every "FILE", since some rows name it twice: "--vcd FILE-alias FILE" becomes the
    // alias and the image. The path itself must not contain "FILE", or the loop would find it
    // again for ever.
    for (size_t at; (at = args.find("FILE")) != std::string::npos;) args.replace(at, 4, path);

    // The option rows run without the address space bound because those with `runs` set start the
    // core, which does not fit into it. `fileBytes` is passed on in both cases.
    Result r = board(args, {boundAddressSpace ? kAddressSpace : 0, c.fileBytes});
    EXPECT_EQ(r.status, 2);
    // Rows that run the image need --quiet, as its summary would add more lines to stderr.
    EXPECT_EQ(lines(r.err), 1u) << r.err.substr(0, 600);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 600);
    EXPECT_EQ(r.err.rfind("corvale-board: ", 0), 0u) << r.err.substr(0, 600);
    // Measured on the run itself, so it also holds for the option rows, which have no address
    // space bound.
    EXPECT_LT(r.peakKb, kPeakKbBound);
    if (c.runs)
        EXPECT_TRUE(golden::isReport(r.out));
    else
        EXPECT_TRUE(r.out.empty());
    struct stat after {};
    // The size alone would miss a file rewritten with equal length, so the modification time is
    // compared down to the nanosecond.
    if (regular) {
        // The file must still exist; otherwise `after` would hold zeros and the comparisons would
        // mislead.
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

// Input without end, huge input and files that are not files: refused before they are
// read, in an address space of a few hundred MB (too small for the core, which they never
// get to start).
class CliRefusesInput : public ::testing::TestWithParam<Bounded> {};

TEST_P(CliRefusesInput, WithOneLineAndStatusTwoPromptlyInBoundedMemory) {
    expectRefusal(GetParam(), true);
}

// Options that cannot do what they say.
class CliRefusesOption : public ::testing::TestWithParam<Bounded> {};

TEST_P(CliRefusesOption, WithOneLineAndStatusTwo) {
    expectRefusal(GetParam(), false);
}

// The limits are hit exactly. Flash and SRAM hold 1048576 + 262144 = 1310720 bytes, and one row
// asks for 1310721. The size limit is 64 MiB = 67108864 bytes: one more is refused for its size,
// while a file right at the limit is read and found to be no ELF file. /dev/zero and /dev/urandom
// never end, so their type has to be checked before reading. /proc/self/mem passes for a regular
// file and fails at the first read.
INSTANTIATE_TEST_SUITE_P(
    Loader, CliRefusesInput,
    ::testing::Values(
        Bounded{"SegmentsSharingOneMegabyte65535Times", "FILE",
                "loadable segments total 68718428160 bytes, more than the chip's flash and SRAM "
                "hold (1310720 bytes)",
                [](const std::string& p) {
                    // 65535 segments of 1 MiB, all at address 0, claim 65535 * 1048576 =
                    // 68718428160 bytes. The file itself is 52 + 32 * 65535 + 1048576 = 3145748
                    // bytes, far below the size limit, so the sum of the segments has to be what
                    // is refused.
                    write(p,
                          elfPlacing(std::vector<std::pair<uint32_t, uint32_t>>(65535, {0, kMiB}),
                                     true));
                }},
        Bounded{"SegmentsOverFlashAndSram", "FILE",
                "loadable segments total 1310721 bytes, more than the chip's flash and SRAM hold",
                [](const std::string& p) {
                    // The first two segments fill flash and SRAM to the last byte; the third, one
                    // byte long, tips the total over.
                    write(p, elfPlacing({{0, kMiB}, {0x20000000, 256 * 1024}, {0, 1}}, false));
                }},
        Bounded{"DevZero", "/dev/zero", "/dev/zero: is a character device, not a regular file"},
        Bounded{"DevUrandom", "/dev/urandom",
                "/dev/urandom: is a character device, not a regular file"},
        Bounded{"Fifo", "FILE", "-made: is a FIFO, not a regular file",
                [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        Bounded{"Directory", "FILE", "-made: is a directory, not a regular file",
                [](const std::string& p) { std::filesystem::create_directory(p); }},
        Bounded{"SparseFileOneByteOverTheLimit", "FILE",
                "-made: too large for an image of this chip (67108865 bytes, the limit is 64 MiB)",
                [](const std::string& p) { sparse(p, 64 * kMiB + 1); }},
        Bounded{"SparseFileOfTwoGigabytes", "FILE",
                "-made: too large for an image of this chip (2147483648 bytes",
                [](const std::string& p) { sparse(p, off_t{2048} * kMiB); }},
        // at the limit the file is read, and judged by its bytes
        Bounded{"SparseFileAtTheLimit", "FILE", "-made: not an ELF file",
                [](const std::string& p) { sparse(p, 64 * kMiB); }},
        Bounded{"ProcSelfMem", "/proc/self/mem",
                "/proc/self/mem: cannot read (Input/output error)"},
        Bounded{"SectionHeadersPastTheEnd", "FILE",
                "-made: section headers beyond the end of the file",
                [](const std::string& p) {
                    std::string elf = slurp(CORVALE_ELF);
                    // Byte 32 of the header holds the offset of the section headers. Set to the
                    // file's size, it makes the table start just past the last byte while the rest
                    // of the image stays intact.
                    uint32_t shoff = static_cast<uint32_t>(elf.size());
                    std::memcpy(&elf[32], &shoff, 4);
                    write(p, elf);
                }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Cli, HelpNamesEveryOptionAndExitStatus) {
    Result r = board("--help");
    EXPECT_EQ(r.status, 0);
    // Help that was asked for belongs on stdout with status 0, unlike the messages about bad
    // usage, which go to stderr with status 2.
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(r.out.rfind("usage: corvale-board [options] IMAGE\n", 0), 0u);
    // Each option is searched with a newline and two spaces before it and a space after it. It
    // needs an entry of its own in the list; a mention within another option's description does
    // not count.
    for (const char* option : {"--max-time SECONDS",
                               "--ram-seed N",
                               "--start-at-entry",
                               "--inject nmi@MS",
                               "--inject hardfault@MS",
                               "--mosc-never-ready",
                               "--absent uartN",
                               "--slave-nack",
                               "--slave-hang",
                               "--rx-damage slave:MASK",
                               "--rx-damage master:MASK",
                               "--trace i2c",
                               "--trace regs",
                               "--trace calls=NAME[,NAME]",
                               "--vcd FILE",
                               "--coverage FILE",
                               "--profile FILE",
                               "--summary-json FILE",
                               "--expect-console FILE",
                               "--gdb PORT",
                               "--console-in FILE",
                               "--console-port PORT",
                               "--quiet",
                               "--help"})
        EXPECT_NE(r.out.find("\n  " + std::string(option) + " "), std::string::npos) << option;
    for (const char* status : {"0 parked in thread mode", "3 the time limit ran out",
                               "4 the debugger killed", "5 the console differs"})
        EXPECT_NE(r.out.find(status), std::string::npos) << status;
}

// A bound the sanitizer's own bookkeeping could not live in: the build without it shows
// that running out of memory is said in words, not in the library's.
TEST(Cli, RunningOutOfMemoryIsSaidInWords) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer needs more address space than the bound";
    std::string path = (std::filesystem::temp_directory_path() /
                        ("corvale-cli-" + std::to_string(::getpid()) + "-limit.elf"))
                           .string();
    // The file is exactly at the size limit, so it is not refused as too large and the board
    // really tries to read it.
    sparse(path, 64 * kMiB); // one read of it needs more than the whole bound
    // 32 << 20 is 33554432 bytes, half of what the file's content would need.
    Result r = board(path, {32ull << 20});
    // Removed before the checks, so the file does not stay behind when one of them fails.
    std::filesystem::remove(path);
    EXPECT_EQ(r.status, 2);
    // The whole of stderr is compared, so a library's own message before or after the line would
    // fail the test.
    EXPECT_EQ(r.err, "corvale-board: " + path + ": out of memory\n");
}

// --max-time 0.01 is 10 ms, so an injection at 20 ms can never happen; one at exactly 10 ms is
// refused too, and the order of the two options makes no difference. Without --max-time the limit
// is 10000 ms, which nmi@10001 just misses. Empty arguments are counted from 1 on the command
// line, with the image included: after the image it is argument 2. The two rows with a 4096 byte
// file limit let the image run and make the write fail with "File too large".
INSTANTIATE_TEST_SUITE_P(
    Options, CliRefusesOption,
    ::testing::Values(
        Bounded{"InjectionAfterTheTimeLimit", "--inject nmi@20 --max-time 0.01 " CORVALE_ELF,
                "--inject nmi@20: at 20.000000 ms, not before the time limit of 10.000000 ms"},
        Bounded{"TimeLimitBeforeTheInjection", "--max-time 0.01 --inject nmi@20 " CORVALE_ELF,
                "--inject nmi@20: at 20.000000 ms, not before the time limit of 10.000000 ms"},
        Bounded{"InjectionAtTheTimeLimit", "--max-time 0.01 --inject hardfault@10 " CORVALE_ELF,
                "--inject hardfault@10: at 10.000000 ms, not before the time limit"},
        Bounded{"InjectionAfterTheDefaultLimit", "--inject nmi@10001 " CORVALE_ELF,
                "not before the time limit of 10000.000000 ms (--max-time)"},
        Bounded{"TracedDataObject", "--trace calls=UARTwrite,g_sExitHooks " CORVALE_ELF,
                "--trace calls: 'g_sExitHooks' is a data object, not a function"},
        Bounded{"TracedLabelWithoutAType", "--trace calls=__STACK_TOP " CORVALE_ELF,
                "--trace calls: '__STACK_TOP' is a label without a type, not a function"},
        Bounded{"EmptyArgumentBeforeTheImage", "'' " CORVALE_ELF, "empty argument (argument 1)"},
        Bounded{"EmptyArgumentAfterTheImage", CORVALE_ELF " ''", "empty argument (argument 2)"},
        Bounded{"EmptyArgumentAmongOptions", "--quiet '' --max-time 1 " CORVALE_ELF,
                "empty argument (argument 2)"},
        Bounded{"WaveformsOverTheImage", "--vcd FILE FILE",
                "-made: --vcd: is the image itself; refusing to overwrite it",
                [](const std::string& p) { std::filesystem::copy_file(CORVALE_ELF, p); }},
        Bounded{"WaveformsOverALinkOfTheImage", "--vcd FILE-alias FILE",
                "-made-alias: --vcd: is the image itself; refusing to overwrite it",
                [](const std::string& p) {
                    std::filesystem::copy_file(CORVALE_ELF, p);
                    // A hard link has another name but is the same file, so comparing paths would
                    // not reveal that the waveforms are about to overwrite the image.
                    std::filesystem::create_hard_link(p, p + "-alias");
                }},
        Bounded{"WaveformsIntoAFifo", "--vcd FILE " CORVALE_ELF,
                "-made: --vcd: needs a regular file, this is a FIFO",
                [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        Bounded{"WaveformsIntoAFullDevice", "--vcd /dev/full " CORVALE_ELF,
                "/dev/full: --vcd: needs a regular file, this is a character device"},
        Bounded{"WaveformsWriteFails", "--quiet --vcd FILE " CORVALE_ELF,
                "-made: --vcd: writing the waveforms failed (File too large)", nullptr, true, 4096},
        Bounded{"SummaryOverTheImage", "--summary-json FILE FILE",
                "-made: --summary-json: is the image itself; refusing to overwrite it",
                [](const std::string& p) { std::filesystem::copy_file(CORVALE_ELF, p); }},
        Bounded{"SummaryIntoAFifo", "--summary-json FILE " CORVALE_ELF,
                "-made: --summary-json: needs a regular file, this is a FIFO",
                [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        Bounded{"SummaryWriteFails", "--quiet --summary-json FILE " CORVALE_ELF,
                "-made: --summary-json: writing the summary failed (File too large)", nullptr, true,
                4096},
        Bounded{"SummaryOverTheWaveforms", "--vcd FILE --summary-json FILE " CORVALE_ELF,
                "-made: --summary-json: is also the --vcd file",
                [](const std::string& p) { write(p, "waves"); }},
        Bounded{"SummaryOverTheExpectedConsole",
                "--expect-console FILE --summary-json FILE " CORVALE_ELF,
                "-made: --summary-json: is also the --expect-console file",
                [](const std::string& p) { write(p, golden::report()); }},
        Bounded{"ExpectedConsoleIsADirectory", "--expect-console FILE " CORVALE_ELF,
                "-made: --expect-console: needs a regular file, this is a directory",
                [](const std::string& p) { std::filesystem::create_directory(p); }},
        Bounded{"ExpectedConsoleIsAFifo", "--expect-console FILE " CORVALE_ELF,
                "-made: --expect-console: needs a regular file, this is a FIFO",
                [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
