// A faulty image, one that bus-faults on I2C0 with its clock gated (as the self-test
// does without I2C0's clock enable), breaks nothing the build makes: the bench still
// prints its whole table, says in a row that the image's run went wrong, and builds
// QEMU's console image from what that run printed, or says why it could not.
#include "board_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// `env`: assignments the bench runs with, as the shell takes them.
systest::Result bench(const std::string& args, const std::string& env) {
    return systest::shell(std::string(CORVALE_BENCH) + " " + args, {}, env + " ");
}

std::string rowOf(const std::string& table, const std::string& figure) {
    auto at = table.find("\n" + figure + " ");
    if (at == std::string::npos) return "";
    return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
}

const std::string kFaulty = std::string(CORVALE_IMAGES_DIR) + "/unclocked_i2c.elf";

// QEMU stands in as a script that prints nothing (what the faulty image printed)
// and exits 0 only when the console image it is given is an ARM ELF file.
class StandInQemu {
  public:
    StandInQemu() {
        std::filesystem::create_directories(dir_);
        std::string qemu = (dir_ / "qemu-system-arm").string();
        std::ofstream(qemu) << "#!/bin/sh\n"
                               "for a; do kernel=$a; done\n"
                               "head -c 4 \"$kernel\" | grep -q ELF\n";
        std::filesystem::permissions(qemu, std::filesystem::perms::owner_all);
    }
    ~StandInQemu() { std::filesystem::remove_all(dir_); }
    std::string env() const {
        return "PATH=" + dir_.string() + ":$PATH CORVALE_QEMU_MACHINE=stand-in";
    }

  private:
    std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                 ("corvale-bench-standin-" + std::to_string(::getpid()));
};

TEST(BenchFaultyImage, PrintsItsTableWithARowSayingWhy) {
    StandInQemu qemu;
    systest::Result o = bench(kFaulty, qemu.env());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(rowOf(o.out, "image's own run"),
              "image's own run                    did not park in thread mode: precise bus fault "
              "at 0x40020020 (I2C0 clock off) final loop     not met")
        << o.out;
    // the console image was assembled from the faulty run's console and QEMU ran it
    EXPECT_NE(rowOf(o.out, "QEMU / board, run by run"), "") << o.out;
    auto qemuRow = o.out.find("\nQEMU process, console image ");
    ASSERT_NE(qemuRow, std::string::npos) << o.out;
    auto next = o.out.find('\n', qemuRow + 1) + 1;
    EXPECT_EQ(o.out.compare(next, 5, "QEMU "), 0) << "QEMU's runs were wrong: " << o.out;
    EXPECT_NE(rowOf(o.out, "default plan, wall time, all cores"), "") << o.out;
}

TEST(BenchFaultyImage, SaysWhenQemusConsoleImageCannotBeMade) {
    StandInQemu qemu;
    systest::Result o = bench(kFaulty, qemu.env() + " TMPDIR=/nonexistent/corvale");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(rowOf(o.out, "QEMU")
                  .rfind("QEMU                               skipped: the console "
                         "image could not be made: no temporary directory (",
                         0),
              0u)
        << o.out;
    EXPECT_EQ(rowOf(o.out, "QEMU / board, run by run"), "") << o.out;
}

} // namespace
