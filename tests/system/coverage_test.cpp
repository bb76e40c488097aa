// --coverage on the real image: which of main's lines a run reaches, a file
// lcov reads, a run that stays the same, and images it cannot describe.
#include "board_process.hpp"
#include "board_run.hpp"
#include "observer_files.hpp"
#include "rom/rom_image.hpp"
#include "trace/coverage.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <fstream>
#include <regex>
#include <vector>

namespace {

using systest::board;
using systest::readTracefile;
using systest::Result;
using systest::ScratchPath;
using systest::slurp;
using systest::SourceFile;

struct Covered {
    Result run;
    std::map<std::string, SourceFile> files;
};

Covered covered(const std::string& options, const std::string& image) {
    ScratchPath info("coverage.info");
    Covered c{board(options + " --coverage " + info.path + " " + image), {}};
    c.files = readTracefile(slurp(info.path));
    return c;
}

// main's lines of the self-test's source: its DA records from main's FN line on
// (main is the file's last function), with the source text of each.
struct MainLine {
    unsigned line;
    uint64_t count;
    std::string text;
};

std::vector<MainLine> mainLines(const std::map<std::string, SourceFile>& files) {
    for (const auto& [path, file] : files) {
        if (!path.ends_with("/app/corvale_main.cpp")) continue;
        std::vector<std::string> source;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);) source.push_back(l);
        // the bus waits' helper comes before main: its timeout branch is main's too
        unsigned first =
            std::min(file.functions.at("main").first, file.functions.at("BusWait").first);
        std::vector<MainLine> lines;
        for (auto [line, count] : file.lines)
            if (line >= first && line <= source.size())
                lines.push_back({line, count, source[line - 1]});
        return lines;
    }
    return {};
}

// A line of a wait's timeout branch: its report, or the continue after it.
bool timeoutBranch(const std::string& text) {
    return text.find("UARTprintf(g_pcTimedOut") != std::string::npos ||
           std::regex_match(text, std::regex(R"(\s*(continue|return false);\s*)"));
}

class MainCoverage : public ::testing::TestWithParam<const char*> {};

TEST_P(MainCoverage, NormalRunReachesEveryLineButTheTimeoutBranches) {
    Covered c = covered("--quiet", GetParam());
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    std::vector<MainLine> lines = mainLines(c.files);
    ASSERT_GT(lines.size(), 30u) << "main's lines not found in the tracefile";
    unsigned missed = 0;
    for (const MainLine& l : lines) {
        if (l.count > 0) continue;
        ++missed;
        EXPECT_TRUE(timeoutBranch(l.text)) << "line " << l.line << " not reached: " << l.text;
    }
    EXPECT_GT(missed, 0u) << "a timeout branch ran in a run without faults";
}

TEST_P(MainCoverage, SlaveNackReachesTheSlaveWaitsTimeouts) {
    Covered c = covered("--quiet --slave-nack", GetParam());
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    unsigned seen = 0;
    for (const MainLine& l : mainLines(c.files)) {
        if (!timeoutBranch(l.text)) continue;
        ++seen;
        // the three sends and the opening read and three receives time out
        EXPECT_GE(l.count, 7u) << "line " << l.line << " not reached as often: " << l.text;
    }
    EXPECT_GE(seen, 2u);
}

// The release image is what users run; the debugging image has the finer line table.
INSTANTIATE_TEST_SUITE_P(Images, MainCoverage, ::testing::Values(CORVALE_ELF, CORVALE_DEBUG_ELF),
                         [](const auto& param_info) {
                             return std::string(param_info.index == 0 ? "Release" : "Debug");
                         });

// lcov reads every file the board writes, and counts in it what the board counted.
class LcovReads : public ::testing::TestWithParam<const char*> {};

TEST_P(LcovReads, TheTracefileOfTheRun) {
    ScratchPath info("lcov.info");
    Result run = board(std::string("--quiet ") + GetParam() + " --coverage " + info.path + " " +
                       CORVALE_ELF);
    ASSERT_NE(run.status, 2) << run.err;
    auto files = readTracefile(slurp(info.path));
    unsigned lf = 0, lh = 0, fnf = 0, fnh = 0;
    for (const auto& [path, f] : files) {
        EXPECT_TRUE(f.ended) << path;
        EXPECT_EQ(f.lf, f.lines.size()) << path;
        lf += f.lf;
        lh += f.lh;
        fnf += f.fnf;
        fnh += f.fnh;
    }
    Result lcov = systest::shell("lcov --summary " + info.path);
    ASSERT_EQ(lcov.status, 0) << lcov.out << lcov.err;
    std::string said = lcov.out + lcov.err;
    EXPECT_NE(said.find("(" + std::to_string(lh) + " of " + std::to_string(lf) + " lines)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("(" + std::to_string(fnh) + " of " + std::to_string(fnf) + " functions)"),
              std::string::npos)
        << said;
}

INSTANTIATE_TEST_SUITE_P(Runs, LcovReads,
                         ::testing::Values("", "--slave-nack", "--slave-hang", "--inject nmi@20",
                                           "--inject hardfault@20", "--absent uart0",
                                           "--mosc-never-ready", "--rx-damage slave:0x01",
                                           "--start-at-entry"),
                         [](const auto& param_info) {
                             std::string name = "Run";
                             for (char c : std::string(param_info.param))
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

// The ROM's character output waits on the UART's FIFO in a loop the core
// fast-forwards; the ROM image has line information of its own. With every round
// executed the counts are the same.
TEST(Coverage, CountsTheRoundsAFastForwardSkips) {
    board::ElfImage rom;
    rom.segments.push_back({board::kRomBaseAddress,
                            board::kRomBaseAddress,
                            {},
                            static_cast<uint32_t>(board::romImage().size())});
    std::string files[2], romFiles[2];
    for (bool fastForward : {true, false}) {
        board::ElfImage image = board::loadElf(CORVALE_ELF);
        board::Coverage coverage(board::readLineTable(CORVALE_ELF, image));
        board::Coverage romCoverage(board::readLineTable(CORVALE_ROM_ELF, rom));
        board::MachineOptions options;
        options.pollFastForward = fastForward;
        auto run = systest::runImage(CORVALE_ELF, options, [&](systest::BoardRun& r) {
            coverage.attach(*r.cpu);
            romCoverage.attach(*r.cpu);
        });
        coverage.finish(run->result.cycles);
        romCoverage.finish(run->result.cycles);
        files[fastForward] = coverage.tracefile();
        romFiles[fastForward] = romCoverage.tracefile();
    }
    EXPECT_NE(files[false].find("FNDA:1,main\n"), std::string::npos) << files[false];
    EXPECT_NE(romFiles[false].find("FNDA:408,RomUARTCharPut\n"), std::string::npos)
        << romFiles[false];
    EXPECT_EQ(files[true], files[false]);
    EXPECT_EQ(romFiles[true], romFiles[false]);
}

TEST(Coverage, ImageWithoutLineInformationIsRefusedBeforeTheRun) {
    ScratchPath info("none.info");
    std::string image = std::string(CORVALE_IMAGES_DIR) + "/core.elf";
    Result r = board("--coverage " + info.path + " " + image);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "corvale-board: " + image +
                         ": --coverage: no DWARF line information (built without -g?)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(info.path)) << "a file written for a refused image";
}

} // namespace
