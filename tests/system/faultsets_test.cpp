// The self-test on a faulty chip, as a user runs it: each set of board faults
// gives its whole console report, its bus log, its exit status and the waits
// that gave up, and the run always reaches "Done." instead of hanging.
#include "board_process.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

systest::Result board(const std::string& args) {
    return systest::board("--trace i2c " + args + " " CORVALE_ELF);
}

// The transactions of the summary's I2C0 section, with their start times.
std::vector<std::string> timedBusLog(const std::string& summary) {
    std::vector<std::string> lines;
    std::istringstream in(summary);
    bool inLog = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  I2C0 ", 0) == 0) {
            inLog = true;
            continue;
        }
        if (!inLog) continue;
        size_t ms = line.find(" ms  ");
        if (line.rfind("              ", 0) != 0 || ms == std::string::npos) break;
        lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return lines;
}

std::vector<std::string> untimed(const std::vector<std::string>& timed);

// The same without their start times.
std::vector<std::string> busLog(const std::string& summary) {
    return untimed(timedBusLog(summary));
}

std::vector<std::string> untimed(const std::vector<std::string>& timed) {
    std::vector<std::string> lines;
    for (const std::string& t : timed) lines.push_back(t.substr(t.find(" ms  ") + 5));
    return lines;
}

using golden::received;
using golden::reportWith;

// no request ever reaches the slave's software
const std::string kUnanswered = golden::noTransmitReport(golden::timedOut(golden::kNoRreq));

struct FaultSet {
    const char* name;
    std::string options;
    std::string console;
    std::vector<std::string> bus; // untimed; empty: the working chip's log
    const char* summarySays;      // a line the summary must hold
};

void PrintTo(const FaultSet& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<std::string> kNackedLog = {
    "START 0x78 (W) NACK  STOP", "START 0x78 (W) NACK  STOP", "START 0x78 (W) NACK  STOP",
    "START 0x79 (R) NACK  STOP", "START 0x79 (R) NACK  STOP", "START 0x79 (R) NACK  STOP",
    "START 0x79 (R) NACK  STOP"};

class FaultyChip : public ::testing::TestWithParam<FaultSet> {};

TEST_P(FaultyChip, ReportsWhatFailedAndReachesDone) {
    const FaultSet& c = GetParam();
    systest::Result r = board(c.options);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 800);
    EXPECT_NE(r.err.find("(thread mode)"), std::string::npos) << r.err.substr(0, 300);
    EXPECT_TRUE(
        golden::sameLines("console", golden::splitLines(c.console), golden::splitLines(r.out)));
    std::vector<std::string> bus = c.bus.empty() ? untimed(golden::busLog()) : c.bus;
    EXPECT_TRUE(golden::sameLines("bus log", bus, busLog(r.err))) << r.err;
    EXPECT_NE(r.err.find(c.summarySays), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyChip,
    ::testing::Values(
        FaultSet{"SlaveNacks", "--slave-nack", kUnanswered, kNackedLog,
                 "I2C0 slave NACKs its own address"},
        FaultSet{"SlaveHangs",
                 "--slave-hang",
                 kUnanswered,
                 {"START 0x78 (W) ACK  (pending)"},
                 "I2C0 slave holds SCL low after its address"},
        FaultSet{"NoConsolePort", "--absent uart0", "", {}, "UART0 absent"},
        FaultSet{"SlaveReceivesDamagedBytes",
                 "--rx-damage slave:0x01",
                 reportWith(received("H3B"), received("I2C")),
                 {},
                 "slave's received byte (SDR) XOR 0x01"},
        FaultSet{"MasterReceivesDamagedBytes",
                 "--rx-damage master:0x01",
                 reportWith(received("I2C"), received("H3B")),
                 {},
                 "master's received byte (MDR) XOR 0x01"},
        FaultSet{"NoCrystal", "--mosc-never-ready", golden::report(), {}, "MTPR 127, SCL 6.25 kHz"},
        FaultSet{"NoCrystalAndSlaveNacks", "--slave-nack --mosc-never-ready", kUnanswered,
                 kNackedLog, "16.000 MHz from the internal oscillator"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With every address NACKed, each transaction after the first follows a wait
// for the slave's receive (or transmit) request that ran its whole poll limit
// out: the start times hold how long a stalled wait takes to give up, at 25 MHz.
TEST(SlaveNacks, EachWaitGivesUpAtItsTime) {
    systest::Result r = board("--slave-nack");
    ASSERT_EQ(r.status, 0) << r.err.substr(0, 800);
    const std::vector<std::string> kTimed = {
        "13.266478 ms  START 0x78 (W) NACK  STOP", "31.905398 ms  START 0x78 (W) NACK  STOP",
        "50.544318 ms  START 0x78 (W) NACK  STOP", "70.573358 ms  START 0x79 (R) NACK  STOP",
        "89.299238 ms  START 0x79 (R) NACK  STOP", "108.025118 ms  START 0x79 (R) NACK  STOP",
        "126.750998 ms  START 0x79 (R) NACK  STOP"};
    EXPECT_TRUE(golden::sameLines("timed bus log", kTimed, timedBusLog(r.err))) << r.err;
}

} // namespace
