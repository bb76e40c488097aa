// The board's waveforms, decoded by an independent logic-analyser decoder
// (sigrok): the lines must say what the bus log and the console say.
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

namespace {

// Runs the command through the shell and returns its standard output. If the pipe cannot be opened
// the result is empty and the caller's comparison fails; a non-zero exit is recorded as a failure,
// but the output is still returned.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << command;
    return out;
}

// The annotation after "decoder-1: " on each line.
std::vector<std::string> annotations(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Cuts at the first separator only, so "decoder-1: Address write: 3C" keeps "Address
        // write: 3C". Lines without one are dropped.
        auto colon = line.find(": ");
        if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
    }
    return out;
}

// Each image's VCD, written once and shared by its tests: the product's polling
// image and the interrupt-driven test image, which must draw the same bytes.
class Waveforms : public ::testing::TestWithParam<const char*> {
  protected:
    // Runs once after the last test of the suite, since the files are shared between tests.
    static void TearDownTestSuite() {
        for (const auto& [image, vcd] : vcds_) std::filesystem::remove(vcd);
        vcds_.clear();
    }
    // Standard error is merged in, so a decoder's complaint can show up in the output that the
    // test compares.
    static std::string decode(const std::string& decoder) {
        return capture("sigrok-cli -I vcd -i " + vcdOf(GetParam()) + " " + decoder + " 2>&1");
    }
    // Simulates an image on its first request and returns the same path afterwards. The process id
    // keeps parallel test processes apart, and the map's size keeps the images apart: 0 for the
    // first, 1 for the second.
    static std::string vcdOf(const std::string& image) {
        auto it = vcds_.find(image);
        if (it != vcds_.end()) return it->second;
        std::string vcd = (std::filesystem::temp_directory_path() /
                           ("corvale-waves-" + std::to_string(::getpid()) + "-" +
                            std::to_string(vcds_.size()) + ".vcd"))
                              .string();
        // Entered before the run, so a failed run is not repeated and its file is still removed at
        // the end. The name has to be made earlier, because this insertion changes the size it
        // uses.
        vcds_[image] = vcd;
        EXPECT_EQ(std::system((std::string(CORVALE_BOARD) + " --quiet --max-time 0.5 --vcd " + vcd +
                               " " + image + " >/dev/null")
                                  .c_str()),
                  0);
        return vcd;
    }
    static std::map<std::string, std::string> vcds_;
};

std::map<std::string, std::string> Waveforms::vcds_;

TEST_P(Waveforms, I2cLinesDecodeToTheSevenTransactions) {
    auto got = annotations(decode("-P i2c:scl=i2c0_scl:sda=i2c0_sda "
                                  "-A i2c=start:repeat-start:stop:ack:nack:address-read:"
                                  "address-write:data-read:data-write"));
    std::vector<std::string> want;
    // Each one-byte write gives seven annotations, with the target acknowledging both the address
    // and the data.
    for (const char* byte : {"49", "32", "43"}) {
        for (const char* a : {"Start", "Write", "Address write: 3C", "ACK"}) want.push_back(a);
        want.push_back(std::string("Data write: ") + byte);
        want.push_back("ACK");
        want.push_back("Stop");
    }
    for (const char* byte : {"49", "32", "43"}) {
        // In a read the controller receives the byte and answers NACK to end the transfer, so only
        // the address is acknowledged.
        for (const char* a : {"Start", "Read", "Address read: 3C", "ACK"}) want.push_back(a);
        want.push_back(std::string("Data read: ") + byte);
        want.push_back("NACK");
        want.push_back("Stop");
    }
    // the fourth receive: addressed, then SCL held low with no byte
    for (const char* a : {"Start", "Read", "Address read: 3C", "ACK"}) want.push_back(a);
    EXPECT_EQ(got, want);
}

TEST_P(Waveforms, Uart0TxDecodesToTheConsoleAt115200Baud) {
    auto got = annotations(decode("-P uart:tx=uart0_tx:baudrate=115200 -A uart=tx-data"));
    std::string bytes;
    // Each annotation is one byte in hex, "41" becoming 0x41; text that does not begin with a hex
    // number makes std::stoi throw and fails the test.
    for (const std::string& hex : got)
        bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    EXPECT_TRUE(golden::isReport(bytes));
}

INSTANTIATE_TEST_SUITE_P(Images, Waveforms,
                         ::testing::Values(CORVALE_ELF, CORVALE_IMAGES_DIR "/irq_selftest.elf"),
                         [](const auto& param_info) {
                             // The index follows the order of the values above, so reordering them
                             // swaps the names. A path cannot serve as a name, as GoogleTest
                             // allows no slashes or dots there.
                             return std::string(param_info.index == 0 ? "Polling" : "Interrupts");
                         });

} // namespace
