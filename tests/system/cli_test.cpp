// corvale-board as a user runs it: the console on stdout, the summary on
// stderr, the exit status, and one clear line for bad input.
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

Result board(const std::string& args) {
    auto dir = std::filesystem::temp_directory_path();
    std::string out = (dir / ("corvale-cli-" + std::to_string(::getpid()) + ".out")).string();
    std::string err = out + ".err";
    std::string cmd =
        std::string(CORVALE_BOARD) + " " + args + " >" + out + " 2>" + err + " </dev/null";
    int raw = std::system(cmd.c_str());
    Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// A file of this test process's own, removed when it goes out of scope.
struct TempFile {
    explicit TempFile(const std::string& bytes)
        : path((std::filesystem::temp_directory_path() /
                ("corvale-cli-" + std::to_string(::getpid()) + ".elf"))
                   .string()) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~TempFile() { std::filesystem::remove(path); }
    std::string path;
};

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

TEST_P(CliTrap, SummaryNamesTheHandlerAndTheExceptionAndExitsOne) {
    const Trap& c = GetParam();
    Result r = board(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(std::string("parked in ") + c.handler), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.exception), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Events, CliTrap,
    ::testing::Values(Trap{"Nmi", "--inject nmi@10 " CORVALE_ELF, "NmiSR", "exception 2 NMI"},
                      Trap{"HardFault", "--inject hardfault@10 " CORVALE_ELF, "FaultISR",
                           "exception 3 HardFault"},
                      Trap{"UnclockedPeripheral", CORVALE_IMAGES_DIR "/unclocked_i2c.elf",
                           "FaultISR", "BFAR 0x40020020"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Cli, UnimplementedRomRoutineIsNamedByItsTableEntryAndExitsOne) {
    const std::pair<const char*, const char*> cases[] = {
        {"rom_unimplemented.elf", "unimplemented ROM routine: UART table entry 3"},
        {"rom_unimplemented_ssi.elf", "unimplemented ROM routine: SSI table entry 0"}};
    for (auto [image, says] : cases) {
        Result r = board(std::string(CORVALE_IMAGES_DIR) + "/" + image);
        EXPECT_EQ(r.status, 1) << image;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
}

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
    EXPECT_EQ(r.status, c.status) << r.err.substr(0, 600);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err.substr(0, 600);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CliExit,
    ::testing::Values(
        Verdict{"ParkedInThreadMode", CORVALE_ELF, 0, "(thread mode) after 35.671005 ms"},
        Verdict{"ParkedInAHandler", "--inject nmi@10 " CORVALE_ELF, 1, "parked in NmiSR"},
        Verdict{"LockedUpBySecondHardFault",
                "--inject hardfault@10 --inject hardfault@20 " CORVALE_ELF, 1,
                "locked up at 20.000005 ms: lock-up: injected HardFault in HardFault"},
        Verdict{"StuckInUnimplementedRomRoutine", CORVALE_IMAGES_DIR "/rom_unimplemented.elf", 1,
                "unimplemented ROM routine"},
        Verdict{"BadUsage", "--max-time " CORVALE_ELF, 2, "--max-time"},
        Verdict{"BadImage", "/bin/true", 2, "not an ARM"},
        Verdict{"TimeLimit", "--max-time 0.001 " CORVALE_ELF, 3, "time limit reached at 1.0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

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
    if (c.stderrSays)
        EXPECT_NE(r.err.find(c.stderrSays), std::string::npos) << r.err.substr(0, 600);
    else
        EXPECT_EQ(r.err, "");
}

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
    Result r = board("--quiet --trace calls=UARTwrite " CORVALE_ELF);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(golden::isReport(r.out));
    std::vector<unsigned long> lengths;
    std::istringstream trace(r.err);
    for (std::string line; std::getline(trace, line);) {
        size_t at = line.find("call UARTwrite(0x");
        ASSERT_NE(at, std::string::npos) << line;
        size_t comma = line.find(", 0x", at);
        ASSERT_NE(comma, std::string::npos) << line;
        lengths.push_back(std::stoul(line.substr(comma + 4, 8), nullptr, 16));
    }
    // every byte but the CRs that UARTwrite adds went through one of the calls
    unsigned long sum = 0;
    for (unsigned long n : lengths) sum += n;
    EXPECT_EQ(sum, golden::report().size() - golden::reportLines().size());
    // the banner is five calls, then the first transfer line
    ASSERT_GE(lengths.size(), 11u);
    EXPECT_EQ(std::vector<unsigned long>(lengths.begin() + 5, lengths.begin() + 11),
              (std::vector<unsigned long>{12, 1, 10, 11, 1, 2}));
}

struct BadInput {
    const char* name;
    std::string args; // "FILE" stands for a file holding `file`, made for the test
    const char* says;
    std::string (*file)() = nullptr;
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

class CliRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(CliRefuses, WithOneLineAndStatusTwo) {
    const BadInput& c = GetParam();
    std::string args = c.args;
    std::optional<TempFile> file;
    if (c.file) {
        file.emplace(c.file());
        args.replace(args.find("FILE"), 4, file->path);
    }
    Result r = board(args);
    EXPECT_EQ(r.status, 2);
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
    std::string elf = elfBytes();
    uint32_t phoff;
    std::memcpy(&phoff, &elf[28], 4);
    uint32_t paddr = 0x30000000;
    std::memcpy(&elf[phoff + 12], &paddr, 4);
    return elf;
}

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

} // namespace
