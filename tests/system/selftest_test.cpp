// The real image on the board: what a normal run puts on the console and the
// bus, and what the silicon was left with.
#include "board_run.hpp"
#include "golden_report.hpp"
#include "trace/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace board;
using systest::BoardRun;

namespace {

// The four argument registers as they stood on entry to a hooked function.
struct Call {
    uint32_t r0, r1, r2, r3;
    uint8_t firstByte; // what r0 pointed at when the call was made
};

// The image runs once for the whole suite and the tests read what it left: the final chip state,
// the console text and the calls recorded on the way. A test that changed any of this would affect
// the ones after it.
class NormalRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        run_ = systest::runImage(CORVALE_ELF, {}, [](BoardRun& r) {
            for (const char* name : {"UARTwrite", "exit", "main"}) {
                // name is captured by value because the loop variable is gone by the time the hook
                // fires.
                r.cpu->onExecute(r.symbol(name), [&r, name] {
                    uint32_t r0 = r.cpu->reg(Reg::R0);
                    // r0 need not be a pointer: main gets 0 and exit gets 1, and the byte read for
                    // them is never checked. Values from 0x100000 up to 0x1FFFFFFF are not read
                    // and record 0.
                    uint8_t first =
                        r0 >= 0x20000000 || r0 < 0x100000 ? r.cpu->readMemory(r0, 1)[0] : 0;
                    calls_[name].push_back(
                        {r0, r.cpu->reg(Reg::R1), r.cpu->reg(Reg::R2), r.cpu->reg(Reg::R3), first});
                    // name is a plain char pointer, so it becomes a string to compare the text and
                    // not the address.
                    if (std::string(name) == "main")
                        baseAtMain_ = r.cpu->readWord(r.symbol("g_ui32Base"));
                });
            }
        });
    }
    static void TearDownTestSuite() { run_.reset(); }

    static std::unique_ptr<BoardRun> run_;
    static std::map<std::string, std::vector<Call>> calls_;
    static uint32_t baseAtMain_;
};

std::unique_ptr<BoardRun> NormalRun::run_;
std::map<std::string, std::vector<Call>> NormalRun::calls_;
// Starts at a value the test doesn't expect, so a hook that never fired can't pass for an unbound
// console.
uint32_t NormalRun::baseAtMain_ = 0xFFFFFFFF;

TEST_F(NormalRun, ConsoleIsExactlyTheEighteenLineReport) {
    EXPECT_TRUE(golden::isReport(run_->console));
}

TEST_F(NormalRun, BusLogIsExactlyTheSevenTransactionsAtTheirTimes) {
    EXPECT_TRUE(golden::isBusLog(run_->chip->i2c0.transactions()));
}

TEST_F(NormalRun, ParksInTheRunTimesFinalLoopAfterExitWithOne) {
    EXPECT_EQ(run_->result.stop, RunResult::Stop::ParkedThread);
    EXPECT_EQ(run_->result.ipsr, 0u);
    // rfind from position 0 can match only at the start, so this is a prefix test and anything
    // after the name is accepted.
    EXPECT_EQ(run_->image.nameAt(run_->result.pc).rfind("abort", 0), 0u)
        << run_->image.nameAt(run_->result.pc);
    ASSERT_EQ(calls_["exit"].size(), 1u);
    EXPECT_EQ(calls_["exit"][0].r0, 1u);
    ASSERT_EQ(calls_["main"].size(), 1u);
    EXPECT_EQ(calls_["main"][0].r0, 0u); // argc
    EXPECT_EQ(calls_["main"][0].r1, 0u); // argv
}

TEST_F(NormalRun, ConsoleIsUnboundWhenMainStarts) {
    EXPECT_EQ(baseAtMain_, 0u);
}

TEST_F(NormalRun, FirstSendingLineReachesUartWriteAsThreeCalls) {
    const auto& writes = calls_["UARTwrite"];
    // the banner is four calls, then format 5 is one; the first "Sending" follows
    std::vector<uint32_t> lengths;
    // One length per call keeps both vectors in step, so an index into lengths is also an index
    // into writes.
    for (const Call& c : writes) lengths.push_back(c.r1);
    auto it = std::find(lengths.begin(), lengths.end(), 12u);
    ASSERT_NE(it, lengths.end());
    // Keeps it + 3 within the vector, and with it the read of writes[first + 1] below.
    ASSERT_GE(lengths.end() - it, 3);
    // The line is split around its one-character argument: 12 bytes of text, the character, then
    // 10 bytes, 23 in total.
    EXPECT_EQ(std::vector<uint32_t>(it, it + 3), (std::vector<uint32_t>{12, 1, 10}));
    size_t first = static_cast<size_t>(it - lengths.begin());
    EXPECT_EQ(writes[first + 1].firstByte, 'I');
}

TEST_F(NormalRun, MasterSendsThreeBytesEachAckedAndStopped) {
    const auto& log = run_->chip->i2c0.transactions();
    ASSERT_EQ(log.size(), 7u) << golden::listing(log);
    // The characters I, 2 and C.
    const uint8_t sent[] = {0x49, 0x32, 0x43};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // The address byte is the 7-bit address shifted up with the direction in bit 0: 0x3C << 1
        // is 0x78 for a write, and the reads below have 0x79.
        EXPECT_EQ(log[i].address, 0x78);
        EXPECT_TRUE(log[i].addressAck);
        ASSERT_EQ(log[i].data.size(), 1u);
        EXPECT_EQ(log[i].data[0].value, sent[i]);
        EXPECT_TRUE(log[i].data[0].ack);
        EXPECT_TRUE(log[i].stopped);
    }
}

TEST_F(NormalRun, SlaveSendsThreeBytesAndLeavesTheFourthReceivePending) {
    const auto& log = run_->chip->i2c0.transactions();
    ASSERT_EQ(log.size(), 7u) << golden::listing(log);
    const uint8_t sent[] = {0x49, 0x32, 0x43};
    // Entries 3 to 6 are the receives. The fourth is addressed and acknowledged like the others
    // but carries no byte, so the data checks below stop after three.
    for (size_t i = 3; i < 7; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].address, 0x79);
        EXPECT_TRUE(log[i].addressAck);
    }
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(log[3 + i].data.size(), 1u);
        EXPECT_EQ(log[3 + i].data[0].value, sent[i]);
        EXPECT_FALSE(log[3 + i].data[0].ack); // a single receive ends with NACK
        EXPECT_TRUE(log[3 + i].stopped);
    }
    // The last receive never got its byte: no data, no STOP, and the slave's transmit request is
    // still standing when the run ends.
    EXPECT_TRUE(log[6].data.empty());
    EXPECT_FALSE(log[6].stopped);
    EXPECT_TRUE(run_->chip->i2c0.slaveTxRequest());
}

TEST_F(NormalRun, SystemClockIs25MHzFromTheMainOscillatorWithAdequateFlashTiming) {
    const SysCtl& sc = run_->chip->sysctl;
    EXPECT_EQ(sc.sysclkHz(), 25'000'000u);
    EXPECT_TRUE(sc.moscRunning());
    // Compared by name so that a mismatch prints the two sources in words.
    EXPECT_EQ(sourceName(sc.source()), sourceName(SysclkSource::Mosc));
    EXPECT_TRUE(sc.flashTimingAdequate());
    EXPECT_TRUE(run_->chip->diagnostics.empty());
}

TEST_F(NormalRun, I2cRunsStandardModeInLoopbackWithTheSlaveAt0x3C) {
    const I2c& i2c = run_->chip->i2c0;
    EXPECT_EQ(i2c.tpr(), 12u);
    // One SCL period is 2 * (6 + 4) * (12 + 1) = 260 system clocks, and 25 MHz / 260 is 96,153.85
    // Hz.
    EXPECT_NEAR(i2c.sclHz(), 96'153.85, 0.01);
    EXPECT_EQ(i2c.mcr() & 0x31, 0x31u); // LPBK, MFE, SFE
    EXPECT_EQ(i2c.soar(), 0x3Cu);
}

TEST_F(NormalRun, PinsAreRoutedToI2c0AndUart0) {
    const GpioPort& a = run_->chip->gpioA;
    const GpioPort& b = run_->chip->gpioB;
    // PCTL has four bits a pin, so pins 2 and 3 are bits 8 to 15. AFSEL and ODR have one bit a
    // pin, which makes the same two pins 0x0C.
    EXPECT_EQ((b.pctl() >> 8) & 0xFF, 0x22u); // PB2, PB3: function 2
    EXPECT_EQ(b.afsel() & 0x0C, 0x0Cu);
    EXPECT_EQ(b.odr() & 0x0C, 0x08u);  // only SDA is open-drain
    EXPECT_EQ(a.pctl() & 0xFF, 0x11u); // PA0, PA1: function 1
    EXPECT_EQ(a.afsel() & 0x03, 0x03u);
    EXPECT_EQ(a.odr() & 0x03, 0u);
    EXPECT_EQ(pinReport(b, 3), "PB3: I2C0 SDA, open-drain, 2 mA");
}

TEST_F(NormalRun, ConsoleRunsAt115200Baud8N1FromTheInternalOscillator) {
    Uart::LineConfig line = run_->chip->uart0.line();
    EXPECT_EQ(line.cc, 5u);
    EXPECT_EQ(line.clockHz, 16'000'000u);
    // Allows 576 baud either way. 16 MHz / (16 * 115200) is about 8.68, so a divider with a
    // limited fraction can't be expected to hit the rate exactly.
    EXPECT_NEAR(line.baud, 115200.0, 115200.0 * 0.005);
    EXPECT_EQ(line.dataBits, 8u);
    EXPECT_EQ(line.parity, 'N');
    EXPECT_EQ(line.stopBits, 1u);
    EXPECT_TRUE(line.enabled);
}

} // namespace
