// An observer observes: with --coverage, --profile, --vcd or --summary-json the
// console, the bus log, every time and the exit status are what they are
// without it.
#include "board_process.hpp"
#include "observer_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace {

using systest::board;
using systest::Result;
using systest::ScratchPath;
using systest::withoutWallTime;

// The parameters are an observer option, which takes a file path, and the scenario options that
// shape the run, possibly none.
class Observed : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

// Runs the board twice with the same scenario, the second time with the observer added, and
// compares exit status and both output streams. Scenarios that end in a fault or a hang count too:
// their status need not be 0, only equal.
TEST_P(Observed, RunIsTheSameAsWithout) {
    auto [observer, scenario] = GetParam();
    ScratchPath file("observed");
    std::string options = std::string(scenario) + " --trace i2c ";
    Result plain = board(options + CORVALE_ELF);
    Result seen = board(options + observer + " " + file.path + " " + CORVALE_ELF);
    // Status 2 is how the board reports a refused command line or a failed write. Without this
    // check, two runs refused alike would compare equal and the test would pass without running
    // the image.
    ASSERT_NE(plain.status, 2) << plain.err;
    EXPECT_EQ(seen.status, plain.status);
    EXPECT_EQ(seen.out, plain.out);
    // The host's wall time varies between any two runs, so it is cut from both sides; the
    // simulated times stay in the comparison.
    EXPECT_EQ(withoutWallTime(seen.err), withoutWallTime(plain.err));
    // file_size throws if the observer left no file, so a missing file fails the test as an empty
    // one does.
    EXPECT_GT(std::filesystem::file_size(file.path), 0u);
}

// Four observers by six scenarios make 24 runs.
INSTANTIATE_TEST_SUITE_P(
    Runs, Observed,
    ::testing::Combine(::testing::Values("--coverage", "--profile", "--vcd", "--summary-json"),
                       ::testing::Values("", "--slave-nack", "--slave-hang", "--inject nmi@20",
                                         "--inject hardfault@20", "--mosc-never-ready")),
    [](const auto& param_info) {
        std::string name;
        // Test names may not hold dashes, spaces or "@", so only letters and digits are kept:
        // "--vcd" with "--inject nmi@20" becomes "vcdinjectnmi20". Two scenarios that differ only
        // in punctuation would collide.
        for (const char* word : {std::get<0>(param_info.param), std::get<1>(param_info.param)})
            for (char c : std::string(word))
                if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

// Like --vcd, a file that cannot be written costs no run: refused before it, in one line.
struct Refusal {
    // Becomes the test's name as it stands, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    const char* option;
    std::string path;
    std::string says;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Refusal. It makes a failure show the option and path.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.option << " " << r.path;
}

// The parameterised tests are registered under "Paths/ObserverFile"; the plain TESTs further down
// use the bare name for a suite of their own and do not use this fixture.
class ObserverFile : public ::testing::TestWithParam<Refusal> {};

TEST_P(ObserverFile, IsRefusedBeforeTheRun) {
    const Refusal& c = GetParam();
    Result r = board(std::string(c.option) + " " + c.path + " " + CORVALE_ELF);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the image ran";
    // Compares the whole of stderr, so a second message or a summary after the refusal fails as
    // well.
    EXPECT_EQ(r.err, "corvale-board: " + c.path + ": " + c.option + ": " + c.says + "\n");
}

// The cases rely on the host: /nonexistent must be absent, /tmp a directory and /dev/full a
// character device. Where the output path is CORVALE_ELF, the command line names the image twice,
// once as output and once as input.
INSTANTIATE_TEST_SUITE_P(
    Paths, ObserverFile,
    ::testing::Values(Refusal{"CoverageIntoMissingDirectory", "--coverage", "/nonexistent/c.info",
                              "cannot write (No such file or directory)"},
                      Refusal{"ProfileIntoMissingDirectory", "--profile", "/nonexistent/p.folded",
                              "cannot write (No such file or directory)"},
                      Refusal{"CoverageOverTheImage", "--coverage", CORVALE_ELF,
                              "is the image itself; refusing to overwrite it"},
                      Refusal{"ProfileOverTheImage", "--profile", CORVALE_ELF,
                              "is the image itself; refusing to overwrite it"},
                      Refusal{"CoverageIntoADirectory", "--coverage", "/tmp",
                              "needs a regular file, this is a directory"},
                      Refusal{"ProfileIntoADevice", "--profile", "/dev/full",
                              "needs a regular file, this is a character device"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The clash is reported against --profile, the later of the two options on this command line.
TEST(ObserverFile, OneFileForTwoOptionsIsRefused) {
    ScratchPath file("shared");
    Result r = board("--coverage " + file.path + " --profile " + file.path + " " + CORVALE_ELF);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "the image ran";
    EXPECT_EQ(r.err, "corvale-board: " + file.path +
                         ": --profile: is the --coverage file too; each needs a file of its own\n");
}

TEST(ObserverFile, FailedWriteIsAFailedRun) {
    ScratchPath file("full.folded");
    // The file can be opened but not filled: the limit of 1024 bytes stops the write partway. With
    // --quiet the error is all that stderr should hold, so it can be compared whole.
    Result r = board("--quiet --profile " + file.path + " " + CORVALE_ELF,
                     {0, 1024}); // the profile is larger
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "corvale-board: " + file.path +
                         ": --profile: writing the profile failed (File too large)\n");
}

} // namespace

namespace {

// A run refused after its output files were opened loses no byte of them, and
// a file that could not be written keeps none of the others from being written.
TEST(ObserverFile, ARefusedRunLeavesTheFilesAsTheyWere) {
    ScratchPath kept("kept.vcd"), expected("expected.txt");
    // Each temporary stream is closed at the end of its statement, so the text is on disk before
    // the board starts.
    std::ofstream(kept.path) << "yesterday's capture\n";
    std::ofstream(expected.path) << "the reference console\n";
    // In both cases --vcd is acceptable and a later option causes the refusal: first a profile
    // path that cannot be opened, then a profile that would overwrite the console reference.
    // Truncating the VCD file before all options are checked would lose its old contents.
    for (const std::string& args : {"--vcd " + kept.path + " --profile /nonexistent/dir/p.folded",
                                    "--vcd " + kept.path + " --profile " + expected.path +
                                        " --expect-console " + expected.path}) {
        Result r = board(args + " " + CORVALE_ELF);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << "the image ran: " << args;
        EXPECT_EQ(systest::slurp(kept.path), "yesterday's capture\n") << args;
        EXPECT_EQ(systest::slurp(expected.path), "the reference console\n") << args;
    }
}

TEST(ObserverFile, EveryFileIsWrittenWhenOneFails) {
    ScratchPath profile("after-failed.folded");
    // The 16384-byte limit lies between the two sizes, so exactly one of the two writes fails. If
    // the VCD shrank below it or the profile outgrew it, this test would no longer exercise that
    // mix.
    Result r = board("--quiet --vcd " + profile.path + ".vcd --profile " + profile.path + " " +
                         CORVALE_ELF,
                     {0, 16 * 1024}); // the VCD (35 kB) is larger, the profile (2 kB) smaller
    // This name is built here by adding ".vcd" to the scratch path, so it is removed by hand,
    // ahead of the checks. Removing a file that does not exist is no error.
    std::filesystem::remove(profile.path + ".vcd");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--vcd: writing the waveforms failed"), std::string::npos) << r.err;
    // Looks for a real stack, main called from the runtime entry, since a profile file that exists
    // could still be empty.
    EXPECT_NE(systest::slurp(profile.path).find("_c_int00;main"), std::string::npos);
}

} // namespace
