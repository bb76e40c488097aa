// The board's waveforms, decoded by an independent logic-analyser decoder
// (sigrok): the lines must say what the bus log and the console say.
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

namespace {

// Returns what the shell command writes to stdout. If no pipe can be opened the result is empty,
// so a caller comparing it with expected annotations fails there; a non-zero exit status is a test
// failure too, but the text read so far is still returned.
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
        // The split is at the first ": " only, because annotations hold colons of their own:
        // "i2c-1: Address write: 3C" gives "Address write: 3C". Lines without a separator are
        // dropped.
        auto colon = line.find(": ");
        if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
    }
    return out;
}

// The board runs once for the whole suite, and each test decodes the same capture file through the
// static vcd_.
class Waveforms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes running side by side from overwriting each other's
        // capture.
        vcd_ = (std::filesystem::temp_directory_path() /
                ("corvale-waves-" + std::to_string(::getpid()) + ".vcd"))
                   .string();
        ASSERT_EQ(std::system((std::string(CORVALE_BOARD) + " --quiet --vcd " + vcd_ + " " +
                               CORVALE_ELF + " >/dev/null")
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() { std::filesystem::remove(vcd_); }
    static std::string decode(const std::string& decoder) {
        // With stderr merged in, a decoder complaint that contains ": " turns up among the
        // annotations and shows in the failed comparison.
        return capture("sigrok-cli -I vcd -i " + vcd_ + " " + decoder + " 2>&1");
    }
    static std::string vcd_;
};

std::string Waveforms::vcd_;

TEST_F(Waveforms, I2cLinesDecodeToTheSevenTransactions) {
    auto got = annotations(decode("-P i2c:scl=i2c0_scl:sda=i2c0_sda "
                                  "-A i2c=start:repeat-start:stop:ack:nack:address-read:"
                                  "address-write:data-read:data-write"));
    std::vector<std::string> want;
    for (const char* byte : {"49", "32", "43"}) {
        for (const char* a : {"Start", "Write", "Address write: 3C", "ACK"}) want.push_back(a);
        want.push_back(std::string("Data write: ") + byte);
        want.push_back("ACK");
        want.push_back("Stop");
    }
    for (const char* byte : {"49", "32", "43"}) {
        for (const char* a : {"Start", "Read", "Address read: 3C", "ACK"}) want.push_back(a);
        want.push_back(std::string("Data read: ") + byte);
        // The receiver answers the last byte of a read with NACK, and each of these reads has a
        // single byte.
        want.push_back("NACK");
        want.push_back("Stop");
    }
    // the fourth receive: addressed, then SCL held low with no byte
    for (const char* a : {"Start", "Read", "Address read: 3C", "ACK"}) want.push_back(a);
    EXPECT_EQ(got, want);
}

TEST_F(Waveforms, Uart0TxDecodesToTheConsoleAt115200Baud) {
    auto got = annotations(decode("-P uart:tx=uart0_tx:baudrate=115200 -A uart=tx-data"));
    std::string bytes;
    for (const std::string& hex : got)
        bytes.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
    EXPECT_TRUE(golden::isReport(bytes));
}

} // namespace
