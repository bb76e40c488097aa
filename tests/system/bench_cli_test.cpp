// The bench's command line: --help, and a bad argument or image refused in one
// line with status 2, as the board refuses them; and a QEMU that never exits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// `env`: assignments before the command, as the shell takes them.
Outcome bench(const std::string& args, const std::string& env = "") {
    auto dir = std::filesystem::temp_directory_path();
    std::string out = (dir / ("corvale-bench-" + std::to_string(::getpid()) + ".out")).string();
    std::string err = out + ".err";
    // a CPU-time bound ends a bench that would start measuring instead of answering
    std::string cmd = "ulimit -t 15; " + env + " exec " + std::string(CORVALE_BENCH) + " " + args +
                      " >" + out + " 2>" + err + " </dev/null";
    int raw = std::system(cmd.c_str());
    Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return o;
}

TEST(BenchCli, HelpPrintsTheUsageAndExitsZero) {
    for (const char* arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        Outcome o = bench(arg);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out.rfind("usage: corvale_bench [options] [IMAGE.elf]\n", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("--runs N"), std::string::npos);
        EXPECT_EQ(o.err, "");
    }
}

struct Refusal {
    const char* name;
    std::string args;
    std::string line; // the whole of stderr
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class BenchRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(BenchRefuses, WithOneLineAndStatusTwo) {
    const Refusal& c = GetParam();
    Outcome o = bench(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.line + "\n");
}

const std::string kBoard = CORVALE_BOARD;

INSTANTIATE_TEST_SUITE_P(
    Cli, BenchRefuses,
    ::testing::Values(
        Refusal{"UnknownOption", "--fast", "corvale_bench: unknown option '--fast' (see --help)"},
        Refusal{"TooFewRuns", "--runs 3",
                "corvale_bench: --runs: expected a whole number from 20 to 1000, got '3'"},
        Refusal{"RunsNotANumber", "--runs=many",
                "corvale_bench: --runs: expected a whole number from 20 to 1000, got 'many'"},
        Refusal{"RunsWithoutValue", "--runs", "corvale_bench: --runs: missing value"},
        Refusal{"TwoImages", "a.elf b.elf",
                "corvale_bench: more than one image: 'a.elf' and 'b.elf'"},
        Refusal{"MissingImage", "/nonexistent/corvale.elf",
                "corvale_bench: /nonexistent/corvale.elf: cannot open (No such file or "
                "directory)"},
        Refusal{"HostProgram", kBoard,
                "corvale_bench: " + kBoard + ": not an ARM ELF executable (e_machine 62)"}),
    [](const auto& p) { return std::string(p.param.name); });

// QEMU that never exits (here a stand-in that sleeps, with its output open or
// closed) is stopped at the bound and the table says so, instead of a bench that
// never ends. The image is a small one that parks at once, so that the rest of
// the bench takes little time.
TEST(BenchRuns, AHungQemuIsStoppedAndSaidInTheTable) {
    for (const char* hang : {"exec sleep 30", "exec >&-; exec sleep 30"}) {
        SCOPED_TRACE(hang);
        auto dir = std::filesystem::temp_directory_path() /
                   ("corvale-bench-qemu-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string qemu = (dir / "qemu-system-arm").string();
        std::ofstream(qemu) << "#!/bin/sh\n" << hang << "\n";
        std::filesystem::permissions(qemu, std::filesystem::perms::owner_all);
        Outcome o = bench(std::string(CORVALE_IMAGES_DIR) + "/core.elf",
                          "PATH=" + dir.string() + ":$PATH CORVALE_QEMU_MACHINE=stand-in");
        std::filesystem::remove_all(dir);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("QEMU process, console image        a run did not finish within 5 s: "
                             "stopped"),
                  std::string::npos)
            << o.out;
        EXPECT_EQ(o.out.find("QEMU / board"), std::string::npos)
            << "no ratio without QEMU's figures";
    }
}

// An image without a section table (stripped of it, as some tools leave one)
// runs, but its size is not counted: the table says so instead of 0 bytes met.
TEST(BenchRuns, AnImageWithoutSectionsIsNotCountedAsSmall) {
    std::ifstream in(std::string(CORVALE_IMAGES_DIR) + "/core.elf", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(bytes.size(), 52u);
    bytes.replace(32, 4, 4, '\0'); // e_shoff
    bytes.replace(48, 4, 4, '\0'); // e_shnum, e_shstrndx
    std::string path = (std::filesystem::temp_directory_path() /
                        ("corvale-bench-nosections-" + std::to_string(::getpid()) + ".elf"))
                           .string();
    std::ofstream(path, std::ios::binary) << bytes;
    Outcome o = bench(path, "CORVALE_QEMU_MACHINE=");
    std::filesystem::remove(path);
    EXPECT_EQ(o.status, 0) << o.err;
    auto at = o.out.find("\nflash ");
    ASSERT_NE(at, std::string::npos) << o.out;
    std::string line = o.out.substr(at + 1, o.out.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find("not counted: the image has no section table"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 7), "not met") << line;
}

} // namespace
