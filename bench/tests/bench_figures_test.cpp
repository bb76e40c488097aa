// The bench's figures of the interpreter: the loop image the core alone is timed
// on, the rows the table gives them in, and the profiler's command line the table
// offers where the host has no instruction counter.
#include "core/elf.hpp"
#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace board;

struct Outcome {
    int status;
    std::string out;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A command line through the shell, stdout kept; a CPU-time bound ends one that
// would run on (the shell's children each get the same bound).
Outcome shell(const std::string& command) {
    std::string out = (std::filesystem::temp_directory_path() /
                       ("corvale-bench-figures-" + std::to_string(::getpid()) + ".out"))
                          .string();
    std::string cmd = "ulimit -t 15; " + command + " >" + out + " 2>&1 </dev/null";
    int raw = std::system(cmd.c_str());
    Outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out)};
    std::filesystem::remove(out);
    return o;
}

// ---- the loop image ----

// The image with `rounds` in its word of that name, as the bench sets it.
ElfImage loopWith(uint32_t rounds) {
    ElfImage image = loadElf(CORVALE_LOOP_ELF);
    std::optional<uint32_t> at = image.symbol("rounds");
    EXPECT_TRUE(at.has_value()) << "the loop image names no word `rounds`";
    for (Segment& s : image.segments)
        if (at && *at >= s.paddr && *at - s.paddr + 4 <= s.bytes.size())
            for (unsigned i = 0; i < 4; i++)
                s.bytes[*at - s.paddr + i] = static_cast<uint8_t>(rounds >> (8 * i));
    return image;
}

RunResult runLoop(uint32_t rounds) {
    MachineOptions options;
    options.pollFastForward = false;
    Machine machine(options);
    machine.boot(loopWith(rounds));
    return machine.run();
}

// The bench counts the guest's instructions as the run's cycles: each round is
// the same straight-line instructions, so the cycles grow by the same step a
// round, and the run parks in thread mode however many rounds it is given.
TEST(BenchLoop, ParksAndCountsTheSameInstructionsEachRound) {
    constexpr uint64_t kRound = 62; // 60 data-processing instructions, the count, the branch
    RunResult one = runLoop(1);
    ASSERT_EQ(one.stop, RunResult::Stop::ParkedThread) << one.reason;
    for (uint32_t rounds : {2u, 7u, 500u}) {
        SCOPED_TRACE(rounds);
        RunResult r = runLoop(rounds);
        EXPECT_EQ(r.stop, RunResult::Stop::ParkedThread) << r.reason;
        EXPECT_EQ(r.cycles - one.cycles, (rounds - 1) * kRound);
    }
}

// ---- the table ----

std::string rowOf(const std::string& table, const std::string& figure) {
    auto at = table.find("\n" + figure + " ");
    if (at == std::string::npos) return "";
    return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

std::string rowAfter(const std::string& table, const std::string& figure) {
    auto at = table.find("\n" + figure + " ");
    if (at == std::string::npos) return "";
    at = table.find('\n', at + 1);
    return at == std::string::npos ? "" : table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

struct Figure {
    std::string row;
    std::string shape; // the whole row, as a regular expression
};

void PrintTo(const Figure& f, std::ostream* os) {
    *os << f.row;
}

// One bench of a small image, without QEMU, shared by the rows' cases.
const std::string& table() {
    static const std::string out = [] {
        Outcome o = shell("CORVALE_QEMU_MACHINE= " + std::string(CORVALE_BENCH) + " " +
                          std::string(CORVALE_IMAGES_DIR) + "/core.elf");
        EXPECT_EQ(o.status, 0) << o.out;
        return o.out;
    }();
    return out;
}

class BenchTable : public ::testing::TestWithParam<Figure> {};

TEST_P(BenchTable, GivesTheFigureWithItsGoal) {
    const Figure& f = GetParam();
    std::string line = rowOf(table(), f.row);
    EXPECT_TRUE(std::regex_match(line, std::regex(f.shape))) << line << "\n" << table();
}

const std::string kMs = R"([0-9]+\.[0-9]{3} ms \(min [0-9]+\.[0-9]{3}, max [0-9]+\.[0-9]{3}\))";
const std::string kTimes = R"([0-9]+\.[0-9]+x \(min [0-9]+\.[0-9]+, max [0-9]+\.[0-9]+\))";
const std::string kVerdict = R"( +(met|not met))";

INSTANTIATE_TEST_SUITE_P(
    Rows, BenchTable,
    ::testing::Values(
        Figure{"empty static C++ process", "empty static C\\+\\+ process +" + kMs + " *"},
        Figure{"board / empty process, run by run",
               "board / empty process, run by run +" + kTimes + " +<= 1\\.6x" + kVerdict},
        Figure{"warm re-run / board process",
               "warm re-run / board process +" + kTimes + ", run by run *"},
        // a count where the host lets the bench count, else why not
        Figure{
            "warm re-run, host instructions",
            R"(warm re-run, host instructions +([0-9]+\.[0-9]{3}M \(min [0-9.]+, max [0-9.]+\), user space|skipped: .+) +<= 2\.0M( +(met|not met))? *)"},
        Figure{
            "core alone, straight-line loop",
            R"(core alone, straight-line loop +[0-9]+\.[0-9]{2} ns/instruction \(min [0-9.]+, max [0-9.]+\) *)"},
        Figure{
            "  guest instructions per second",
            R"(  guest instructions per second +[0-9]+ M/s \(min [0-9]+, max [0-9]+; [0-9]+ a run\) +>= 250 M/s)" +
                kVerdict}),
    [](const auto& p) {
        std::string name;
        for (char c : p.param.row)
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

// Where the bench cannot count host instructions, the command line it offers
// instead counts one warm re-run: collected inside warmRerun alone, fewer than
// the whole program's (boot, first run and all).
TEST(BenchTable, TheProfilersCommandCountsOneWarmRerun) {
    if (rowOf(table(), "warm re-run, host instructions").find("skipped: ") == std::string::npos)
        GTEST_SKIP() << "the bench counted them itself";
    if (CORVALE_SANITIZED) GTEST_SKIP() << "valgrind does not run the sanitizers' build";
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "valgrind is not installed";
    std::string hint = rowAfter(table(), "warm re-run, host instructions");
    const std::string lead = "count them with: ";
    auto at = hint.find(lead);
    ASSERT_NE(at, std::string::npos) << hint;
    std::string command = hint.substr(at + lead.size());
    command.erase(command.find_last_not_of(' ') + 1);
    auto collected = [](const std::string& out) -> long long {
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(R"(Collected : ([0-9]+))"))) return -1;
        return std::stoll(m[1]);
    };
    std::string quiet = " --callgrind-out-file=/dev/null";
    Outcome toggled =
        shell(std::regex_replace(command, std::regex("^valgrind "), "valgrind" + quiet + " "));
    ASSERT_EQ(toggled.status, 0) << toggled.out;
    std::string whole = std::regex_replace(
        command, std::regex(" --collect-atstart=no --toggle-collect='[^']*'"), "");
    Outcome all =
        shell(std::regex_replace(whole, std::regex("^valgrind "), "valgrind" + quiet + " "));
    ASSERT_EQ(all.status, 0) << all.out;
    long long one = collected(toggled.out), total = collected(all.out);
    EXPECT_GT(one, 0) << toggled.out;
    EXPECT_LT(one * 2, total) << all.out; // the boot and the first run at least as much
}

} // namespace
