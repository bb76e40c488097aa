// The interrupt-driven self-test image (tests/images/irq_selftest) on the board:
// the polling image's report and bus traffic, reached through I2C0's and UART0's
// handlers, SysTick time-outs and WFI. Its bus times are its own: the polling
// image waits for every console byte before it goes on, this one leaves the text
// in its ring and the FIFO and reaches each transaction sooner.
#include "board_process.hpp"
#include "board_run.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace board;
using systest::BoardRun;

namespace {

const std::string kIrqElf = CORVALE_IMAGES_DIR "/irq_selftest.elf";

// A run that hangs (a handler that never lets main go on) ends here.
MachineOptions bounded() {
    MachineOptions options;
    options.maxTime = microseconds(500'000);
    return options;
}

class IrqImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        polling_ = systest::runImage(CORVALE_ELF);
        run_ = systest::runImage(kIrqElf, bounded(), [](BoardRun& r) {
            for (const char* name : {"I2C0IntHandler", "UART0IntHandler", "SysTickIntHandler"})
                r.cpu->onExecute(r.symbol(name), [name] { ++entries_[name]; });
            r.chip->bus.setObserver([&r](const Access& a) {
                bool i2c0 = a.address >> 12 == kI2c0 >> 12, uart0 = a.address >> 12 == kUart0 >> 12;
                if (i2c0 || uart0) accesses_.push_back({a.address, a.write, r.cpu->ipsr()});
            });
        });
    }
    static void TearDownTestSuite() {
        run_.reset();
        polling_.reset();
    }

    // An I2C0 or UART0 register access, and the exception the core was in.
    struct Seen {
        uint32_t address;
        bool write;
        uint32_t ipsr;
    };
    static constexpr uint32_t kI2c0 = 0x40020000, kUart0 = 0x4000C000;
    static constexpr uint32_t kInThread = 0, kInUart0 = 16 + 5, kInI2c0 = 16 + 8;

    // How many of the accesses to `address` (reads or writes) were made in each exception.
    static std::map<uint32_t, unsigned> byException(uint32_t address, bool write) {
        std::map<uint32_t, unsigned> n;
        for (const Seen& s : accesses_)
            if (s.address == address && s.write == write) ++n[s.ipsr];
        return n;
    }

    static std::unique_ptr<BoardRun> run_, polling_;
    static std::map<std::string, unsigned> entries_;
    static std::vector<Seen> accesses_;
};

std::unique_ptr<BoardRun> IrqImage::run_, IrqImage::polling_;
std::map<std::string, unsigned> IrqImage::entries_;
std::vector<IrqImage::Seen> IrqImage::accesses_;

TEST_F(IrqImage, ConsoleIsExactlyTheEighteenLineReport) {
    EXPECT_TRUE(golden::isReport(run_->console));
}

TEST_F(IrqImage, ParksAfterMainInThreadModeWithNothingUnmodelledOrRefused) {
    EXPECT_EQ(run_->result.stop, RunResult::Stop::ParkedThread) << run_->result.reason;
    EXPECT_EQ(run_->image.nameAt(run_->result.pc).rfind("SelfTestEnd", 0), 0u)
        << run_->image.nameAt(run_->result.pc);
    // every NVIC, SysTick and interrupt register it touched is one the board models
    for (const auto& d : run_->chip->diagnostics.entries())
        ADD_FAILURE() << d.source << ": " << d.text;
}

// The same seven transactions, byte for byte; each START no later than the polling
// image's, whose console holds it up.
TEST_F(IrqImage, BusLogIsThePollingImagesSevenTransactionsEachNoLater) {
    const auto& log = run_->chip->i2c0.transactions();
    const auto& reference = polling_->chip->i2c0.transactions();
    ASSERT_EQ(reference.size(), 7u);
    std::vector<std::string> want, got;
    for (const auto& t : reference) want.push_back(formatTransaction(t));
    for (const auto& t : log) got.push_back(formatTransaction(t));
    auto untimed = [](std::vector<std::string> lines) {
        for (std::string& l : lines) l = l.substr(l.find(" ms  ") + 5);
        return lines;
    };
    ASSERT_TRUE(golden::sameLines("I2C bus log", untimed(want), untimed(got)))
        << golden::listing(log);
    for (size_t i = 0; i < log.size(); ++i)
        EXPECT_LE(log[i].start, reference[i].start) << i << ": " << got[i];
}

// One I2C0 entry per bus event: in the first phase a receive request and the
// master's end for each byte, in the second the opening request, then the end of
// each read and the next read's request. No wait ran out, so no SysTick.
TEST_F(IrqImage, EachBusEventIsOneI2c0InterruptAndNoWaitTimesOut) {
    EXPECT_EQ(entries_["I2C0IntHandler"], 3u * 2 + 1 + 3u * 2);
    EXPECT_EQ(entries_["SysTickIntHandler"], 0u);
}

// Nothing polls the bus: every status read of I2C0 is its handler's, and so is
// every read of the slave's data.
TEST_F(IrqImage, I2c0StatusAndTheSlavesBytesAreReadOnlyInItsHandler) {
    for (uint32_t offset : {0x004u /* MCS */, 0x014u /* MRIS */, 0x018u /* MMIS */,
                            0x804u /* SCSR */, 0x810u /* SRIS */, 0x814u /* SMIS */}) {
        auto reads = byException(kI2c0 + offset, false);
        for (const auto& [ipsr, n] : reads)
            EXPECT_EQ(ipsr, kInI2c0) << std::hex << offset << std::dec << ": " << n << " reads";
    }
    EXPECT_EQ(byException(kI2c0 + 0x808 /* SDR */, false),
              (std::map<uint32_t, unsigned>{{kInI2c0, 3}}));
}

// The writer only starts the FIFO (its interrupt comes as the FIFO drains); UART0's
// handler sends the rest, more than three quarters of the report, with the FIFO on.
TEST_F(IrqImage, ConsoleIsMostlySentByUart0sTransmitInterrupt) {
    auto writes = byException(kUart0 /* DR */, true);
    EXPECT_EQ(writes[kInThread] + writes[kInUart0], golden::report().size());
    EXPECT_GT(writes[kInUart0], golden::report().size() * 3 / 4);
    EXPECT_TRUE(run_->chip->uart0.line().fifo);
}

// The self-test under a broken bus or console, as a user runs it: the same report
// and the same bus log as the polling image under the same options.
struct FaultCase {
    const char* name;
    std::string options;
    std::string console; // what both reports must read
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// The transactions of the summary's I2C0 section, without their start times.
std::vector<std::string> untimedBusLog(const std::string& summary) {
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
        lines.push_back(line.substr(ms + 5));
    }
    return lines;
}

class IrqImageFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(IrqImageFaults, ReportAndBusLogAreThePollingImages) {
    const FaultCase& c = GetParam();
    systest::Result polling = systest::board(c.options + " " CORVALE_ELF);
    systest::Result irq = systest::board("--max-time 0.5 " + c.options + " " + kIrqElf);
    EXPECT_EQ(irq.status, 0) << irq.err.substr(0, 800);
    EXPECT_NE(irq.err.find("parked in SelfTestEnd"), std::string::npos) << irq.err.substr(0, 300);
    EXPECT_TRUE(
        golden::sameLines("console", golden::splitLines(c.console), golden::splitLines(irq.out)));
    EXPECT_TRUE(golden::sameLines("polling image's console", golden::splitLines(polling.out),
                                  golden::splitLines(irq.out)));
    EXPECT_TRUE(golden::sameLines("bus log", untimedBusLog(polling.err), untimedBusLog(irq.err)))
        << irq.err;
}

using golden::received;
using golden::reportWith;

INSTANTIATE_TEST_SUITE_P(
    Faults, IrqImageFaults,
    ::testing::Values(FaultCase{"SlaveNacks", "--slave-nack",
                                golden::noTransmitReport(golden::timedOut(golden::kNoRreq))},
                      FaultCase{"SlaveHangs", "--slave-hang",
                                golden::noTransmitReport(golden::timedOut(golden::kNoRreq))},
                      FaultCase{"NoConsolePort", "--absent uart0", ""},
                      FaultCase{"SlaveReceivesDamagedBytes", "--rx-damage slave:0x01",
                                reportWith(received("H3B"), received("I2C"))},
                      FaultCase{"MasterReceivesDamagedBytes", "--rx-damage master:0x01",
                                reportWith(received("I2C"), received("H3B"))},
                      FaultCase{"NoCrystalAndSlaveNacks", "--slave-nack --mosc-never-ready",
                                golden::noTransmitReport(golden::timedOut(golden::kNoRreq))}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With every address NACKed each wait runs its SysTick time-out out: 20 SCL
// periods at the slowest timer, four times over, 204800 clocks, 8.192 ms at 25 MHz,
// from just after the command that began the transaction. The next one follows
// once the time-out line and the next "Sending:" are in the ring.
TEST(IrqImageTimeOut, EachWaitThatGivesUpLastsItsSysTickPeriod) {
    MachineOptions options = bounded();
    options.slaveNack = true;
    auto run = systest::runImage(kIrqElf, options);
    const auto& log = run->chip->i2c0.transactions();
    ASSERT_EQ(log.size(), 7u) << golden::listing(log);
    constexpr Picos kTimeOut = 204'800ull * 40'000; // clocks of 40 ns
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_GE(log[i].start - log[i - 1].start, kTimeOut) << i;
        EXPECT_LT(log[i].start - log[i - 1].start, kTimeOut + microseconds(3'000)) << i;
    }
}

} // namespace
