// The faults a campaign plants on I2C0, through the model's registers and clock: what the
// firmware then reads, and what the bus log says the bus carried.
#include "chip_fixture.hpp"
#include "trace/vcd.hpp"

#include "base/faults.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace board::test {
namespace {

using namespace i2c;

constexpr uint32_t kCmdSingle = 0x7; // RUN | START | STOP
constexpr uint8_t kSlave = 0x3C;
constexpr uint8_t kWrite = kSlave << 1, kRead = (kSlave << 1) | 1;
constexpr uint8_t kByte = 0x49; // 0100 1001, as the self-test's first

PlantedFault fault(const std::string& text) {
    FaultSyntaxError error;
    auto f = parseFault(text, error);
    EXPECT_TRUE(f) << text << ": " << error.message;
    return f.value_or(PlantedFault{});
}

class I2cFaultTest : public ChipTest {
  protected:
    void SetUp() override {
        runFrom25MHzCrystal();
        enable(sysctl::CLASS_I2C, 0);
    }
    uint32_t reg(uint32_t offset) { return rd(BASE + offset); }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
    Picos period() const { return chip.i2c0.sclPeriod(); }
    // The faults, then a power-on of the module and the self-test's bring-up.
    void plant(const std::vector<std::string>& texts, uint32_t cntl = 0) {
        I2cFaults f;
        for (const std::string& t : texts) f.placed.push_back(fault(t));
        chip.i2c0.setFaults(f);
        chip.i2c0.reset();
        chip.i2c0.setListener([this](std::string_view l) { lines.emplace_back(l); });
        set(MCR, MCR_LPBK | MCR_MFE);
        set(MTPR, 12);
        set(MCR, MCR_LPBK | MCR_MFE | MCR_SFE);
        set(SCSR, SCSR_DA);
        set(SOAR, kSlave);
        set(MCLKOCNT, cntl);
    }
    // One single send or receive, the slave served as the self-test serves it; then the
    // bus is given time to end.
    void single(bool read, uint8_t byte = kByte) {
        set(MSA, read ? kRead : kWrite);
        set(MDR, byte);
        set(MCS, kCmdSingle);
        if (read) {
            if (pollUntil(BASE + SCSR, SCSR_TREQ, SCSR_TREQ, microseconds(400))) set(SDR, byte);
        } else if (pollUntil(BASE + SCSR, SCSR_RREQ, SCSR_RREQ, microseconds(400))) {
            sdr = reg(SDR);
        }
        advance(microseconds(400));
    }
    const I2cTransaction& last() const { return chip.i2c0.transactions().back(); }
    bool traced(std::string_view text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != l.npos; });
    }
    std::optional<uint32_t> sdr;
    std::vector<std::string> lines;
};

// SDA inverted for one bit: each receiver samples the inverted bit; a master sending 1
// that samples 0 has lost arbitration.
struct FlipCase {
    const char* fault;
    bool read;
    uint32_t mcs;    // after the transfer
    uint8_t address; // as the log shows it
    bool addressAck; // as the log shows it
    std::vector<I2cByte> data;
    std::optional<uint32_t> sdr; // what the slave's software read
    uint32_t mdr;                // after a read
};

void PrintTo(const FlipCase& c, std::ostream* os) {
    *os << c.fault << (c.read ? " (read)" : " (write)");
}

class SdaFlip : public I2cFaultTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(SdaFlip, ReceiversSampleTheInvertedBit) {
    const FlipCase& c = GetParam();
    plant({c.fault});
    single(c.read);
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    EXPECT_EQ(reg(MCS), c.mcs);
    EXPECT_EQ(last().address, c.address);
    EXPECT_EQ(last().addressAck, c.addressAck);
    EXPECT_EQ(last().data, c.data);
    EXPECT_EQ(sdr, c.sdr);
    if (c.read) {
        EXPECT_EQ(reg(MDR), c.mdr);
    }
    EXPECT_TRUE(traced("planted fault: SDA inverted at"));
}

INSTANTIATE_TEST_SUITE_P(
    Bits, SdaFlip,
    ::testing::Values(
        // write data 0 -> 1: the slave gets 0x69
        FlipCase{"sda-flip t=1 phase=d5", false, MCS_IDLE, kWrite, true, {{0x69, true}}, 0x69, 0},
        // read data: the master gets it, the log shows the bus's byte
        FlipCase{"sda-flip t=1 phase=d5", true, MCS_IDLE, kRead, true, {{0x69, false}}, {}, 0x69},
        FlipCase{"sda-flip t=1 phase=d0", true, MCS_IDLE, kRead, true, {{0x48, false}}, {}, 0x48},
        // A6 0 -> 1: the slave compares 0x7C, not its own, and nobody ACKs
        FlipCase{"sda-flip t=1 phase=a6",
                 false,
                 MCS_IDLE | MCS_ERROR | MCS_ADRACK,
                 0xF8,
                 false,
                 {},
                 {},
                 0},
        // the slave's ACK of its address, and of a data byte, read as NACK by the master
        FlipCase{"sda-flip t=1 phase=aack",
                 false,
                 MCS_IDLE | MCS_ERROR | MCS_ADRACK,
                 kWrite,
                 false,
                 {},
                 {},
                 0},
        FlipCase{"sda-flip t=1 phase=dack",
                 false,
                 MCS_IDLE | MCS_ERROR | MCS_DATACK,
                 kWrite,
                 true,
                 {{kByte, false}},
                 kByte,
                 0},
        // A5 1 -> 0: the master sending 1 samples 0 and has lost arbitration after 2 clocks
        FlipCase{"sda-flip t=1 phase=a5",
                 false,
                 MCS_ERROR | MCS_ARBLST | MCS_BUSBSY,
                 0x00,
                 false,
                 {},
                 {},
                 0},
        // the master's NACK of a single receive, sampled as ACK: the master has lost
        FlipCase{"sda-flip t=1 phase=dack",
                 true,
                 MCS_ERROR | MCS_ARBLST | MCS_BUSBSY,
                 kRead,
                 true,
                 {{kByte, true}},
                 {},
                 kByte}));

TEST_F(I2cFaultTest, InvertedReadWriteBitTurnsTheSlaveIntoATransmitter) {
    plant({"sda-flip t=1 phase=rw"});
    single(false);
    EXPECT_EQ(last().address, kRead) << "the bus carried a read";
    EXPECT_TRUE(last().addressAck);
    EXPECT_EQ(reg(SCSR) & SCSR_TREQ, SCSR_TREQ) << "the slave waits to send";
    EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY) << "held by the slave's stretch";
    EXPECT_FALSE(sdr);
    // the slave's byte and the master's meet on the wire: the master's first 1 over the
    // slave's 0 (D6) loses
    set(SDR, 0x00);
    advance(microseconds(400));
    EXPECT_EQ(reg(MCS), MCS_ERROR | MCS_ARBLST | MCS_BUSBSY);
    ASSERT_EQ(last().data.size(), 1u);
    EXPECT_EQ(last().data[0].clocks, 2u);
    EXPECT_EQ(last().data[0].value, 0x00);
}

// A lost arbitration: ERROR | ARBLST, BUSY clear, no STOP; BUSBSY stays (no STOP was on the
// bus), the next START is a repeated START, and a STOP command alone finds nothing held.
struct LostCase {
    const char* fault;
    bool read;
    bool lost;
    unsigned addressClocks;
    unsigned dataClocks; // 0: no data byte logged
};

void PrintTo(const LostCase& c, std::ostream* os) {
    *os << c.fault << (c.read ? " (read)" : " (write)");
}

class ArbitrationLost : public I2cFaultTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(ArbitrationLost, SetsArblstClearsBusyAndSendsNoStop) {
    const LostCase& c = GetParam();
    plant({c.fault});
    single(c.read);
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    if (!c.lost) {
        EXPECT_EQ(reg(MCS), MCS_IDLE);
        EXPECT_TRUE(last().stopped);
        EXPECT_TRUE(traced("has no arbitration to lose"));
        return;
    }
    EXPECT_EQ(reg(MCS), MCS_ERROR | MCS_ARBLST | MCS_BUSBSY);
    EXPECT_EQ(reg(MRIS) & (MRIS_ARBLOST | MRIS_RIS | MRIS_STOP), MRIS_ARBLOST | MRIS_RIS);
    EXPECT_FALSE(last().stopped);
    EXPECT_EQ(last().addressClocks, c.addressClocks);
    EXPECT_EQ(last().data.empty() ? 0u : last().data[0].clocks, c.dataClocks);
    EXPECT_FALSE(chip.clock.pending()) << "the master left the bus";

    set(MCS, MCS_STOP); // the reaction to ARBLST: nothing held, nothing sent, no guest error
    advance(microseconds(400));
    EXPECT_EQ(chip.i2c0.transactions().size(), 1u);
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());

    single(false);
    ASSERT_EQ(chip.i2c0.transactions().size(), 2u);
    EXPECT_TRUE(last().restart);
    EXPECT_TRUE(last().stopped);
    EXPECT_EQ(reg(MCS), MCS_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Bits, ArbitrationLost,
    ::testing::Values(LostCase{"arbitration-lost t=1 phase=a3", false, true, 4, 0},
                      LostCase{"arbitration-lost t=1 phase=rw", true, true, 8, 0},
                      LostCase{"arbitration-lost t=1 phase=d2", false, true, 9, 6},
                      // a receiving master does not drive the data bits
                      LostCase{"arbitration-lost t=1 phase=d5", true, false, 9, 0}));

// START and STOP conditions the master did not make: it takes them as lost arbitration; the
// slave deselects on the STOP and starts over on the START.
TEST_F(I2cFaultTest, SpuriousStopEndsTheTransactionOnTheBus) {
    plant({"spurious-stop t=1 phase=d3"});
    single(false);
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    EXPECT_TRUE(last().stopped);
    ASSERT_EQ(last().data.size(), 1u);
    EXPECT_EQ(last().data[0].clocks, 4u);
    EXPECT_EQ(last().data[0].value, kByte & 0xF0);
    EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_ERROR | MCS_ARBLST) << "a STOP frees the bus";
    EXPECT_EQ(reg(SRIS) & SRIS_STOP, SRIS_STOP);
    EXPECT_FALSE(sdr) << "the slave got no byte";
}

TEST_F(I2cFaultTest, SpuriousStartBeginsATransactionNobodyAddresses) {
    plant({"spurious-start t=1 phase=a2"});
    Picos t0 = chip.clock.now();
    single(false);
    ASSERT_EQ(chip.i2c0.transactions().size(), 2u);
    const I2cTransaction& cut = chip.i2c0.transactions()[0];
    EXPECT_EQ(cut.addressClocks, 4u) << "A6 ... A3";
    EXPECT_EQ(cut.address, kWrite & 0xF0);
    EXPECT_FALSE(cut.stopped);
    EXPECT_TRUE(last().restart);
    EXPECT_EQ(last().addressClocks, 0u);
    EXPECT_EQ(reg(MCS), MCS_ERROR | MCS_ARBLST | MCS_BUSBSY);
    // A2's phase begins after the START's period and four bits
    EXPECT_EQ(last().start, i2c::edge::at(t0 + 5 * period(), period(), i2c::edge::kStartSdaLow));
}

TEST_F(I2cFaultTest, ConditionsAtTheMastersOwnStartOrStop) {
    plant({"spurious-stop t=1 phase=start"});
    single(false);
    EXPECT_TRUE(last().stopped);
    EXPECT_EQ(last().addressClocks, 0u);
    EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_ERROR | MCS_ARBLST);

    plant({"spurious-start t=1 phase=stop"});
    single(false);
    ASSERT_EQ(chip.i2c0.transactions().size(), 2u);
    EXPECT_TRUE(chip.i2c0.transactions()[0].stopped);
    EXPECT_EQ(last().addressClocks, 0u);
    EXPECT_EQ(reg(MCS), MCS_BUSBSY) << "the master's transfer was whole; the bus is busy";
}

// SCL held low, by the line or by a slave that stretches without end: the master waits,
// and only the clock-low timeout, where CNTL asks for one, ends its command; no STOP can
// show, so the bus stays busy.
struct HeldCase {
    const char* fault;
    uint32_t cntl;
    bool timesOut;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.fault << " CNTL " << c.cntl;
}

class SclHeldLow : public I2cFaultTest, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(SclHeldLow, EndsInTheClockLowTimeoutOnlyWhereCntlAsks) {
    const HeldCase& c = GetParam();
    plant({c.fault}, c.cntl);
    set(MSA, kWrite);
    set(MDR, kByte);
    Picos t0 = chip.clock.now();
    set(MCS, kCmdSingle);
    Picos held = t0 + 4 * period(); // START, A6 A5 A4: held at A3's phase
    Picos expiry = held + Clock::cyclesAt(16ull * c.cntl, 25'000'000);
    if (!c.timesOut) {
        advance(microseconds(20'000));
        EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY);
        EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u);
        EXPECT_FALSE(chip.clock.pending()) << "nothing left to happen";
    } else {
        chip.clock.advanceTo(expiry - 1);
        EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY);
        chip.clock.advanceTo(expiry);
        EXPECT_EQ(reg(MCS), MCS_CLKTO | MCS_BUSBSY);
        EXPECT_EQ(reg(MRIS) & MRIS_CLK, MRIS_CLK);
        // the next command cannot make its START either, and times out the same way
        set(MCS, kCmdSingle);
        advance(microseconds(2'000));
        EXPECT_EQ(reg(MCS), MCS_CLKTO | MCS_BUSBSY);
    }
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    EXPECT_EQ(last().addressClocks, 3u);
    EXPECT_FALSE(last().stopped);
}

INSTANTIATE_TEST_SUITE_P(Faults, SclHeldLow,
                         ::testing::Values(HeldCase{"scl-stuck-low t=1 phase=a3", 0, false},
                                           HeldCase{"scl-stuck-low t=1 phase=a3", 1, false},
                                           HeldCase{"scl-stuck-low t=1 phase=a3", 0x20, true},
                                           HeldCase{"stretch t=1 phase=a3", 0, false},
                                           HeldCase{"stretch t=1 phase=a3", 0x20, true}));

TEST_F(I2cFaultTest, SclStuckHighLeavesTheSlaveDeafAndTheAddressUnanswered) {
    plant({"scl-stuck-high t=1 phase=start"});
    single(false);
    EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_ERROR | MCS_ADRACK);
    EXPECT_EQ(last().addressClocks, 0u) << "no SCL edge clocked a bit";
    EXPECT_TRUE(last().stopped);
    EXPECT_EQ(reg(MBMON), MBMON_SCL | MBMON_SDA);
}

// SDA held: the master sending a 1 over a low SDA loses; a high SDA reads every ACK as NACK
// and hides the STOP.
TEST_F(I2cFaultTest, SdaStuckLowLosesArbitrationAtTheFirstOne) {
    plant({"sda-stuck-low t=1 phase=d7"});
    single(false);
    EXPECT_EQ(reg(MCS), MCS_ERROR | MCS_ARBLST | MCS_BUSBSY);
    ASSERT_EQ(last().data.size(), 1u);
    EXPECT_EQ(last().data[0].clocks, 2u) << "D6 is the first 1 of 0x49";
    EXPECT_EQ(reg(MBMON) & MBMON_SDA, 0u);
}

TEST_F(I2cFaultTest, SdaStuckHighNacksAndHidesTheStop) {
    plant({"sda-stuck-high t=1 phase=aack"});
    single(false);
    EXPECT_EQ(reg(MCS), MCS_ERROR | MCS_ADRACK | MCS_BUSBSY);
    EXPECT_FALSE(last().addressAck);
    EXPECT_FALSE(last().stopped);
    EXPECT_TRUE(traced("STOP does not show"));
}

// A fault with a time strikes on the clock at that time, not before.
TEST_F(I2cFaultTest, TimedFaultStrikesAtItsTimeAndNotBefore) {
    Picos t = chip.clock.now() + microseconds(50);
    plant({"sda-stuck-low at=" + formatTime(t)});
    chip.clock.advanceTo(t - 1);
    EXPECT_EQ(reg(MBMON), MBMON_SCL | MBMON_SDA);
    EXPECT_TRUE(chip.i2c0.transactions().empty());
    chip.clock.advanceTo(t);
    EXPECT_EQ(reg(MBMON), MBMON_SCL);
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u) << "SDA falling under a high SCL: a START";
    EXPECT_EQ(last().start, t);
    EXPECT_EQ(last().addressClocks, 0u);
    EXPECT_EQ(reg(MCS), MCS_BUSBSY);
}

TEST_F(I2cFaultTest, TimedSclFaultCutsTheByteOnTheWireAtTheNextBit) {
    // register writes take no time: the command goes out at t0
    Picos t0 = chip.clock.now();
    Picos p = Clock::cyclesAt(260, 25'000'000); // TPR 12
    // halfway into D4's phase (START, nine address clocks, D7 D6 D5): D4 stays whole, the
    // master waits at D3
    plant({"scl-stuck-low at=" + formatTime(t0 + 13 * p + p / 2)});
    ASSERT_EQ(period(), p);
    set(MSA, kWrite);
    set(MDR, kByte);
    set(MCS, kCmdSingle);
    chip.clock.advanceTo(t0 + 13 * p + p / 2 - 1);
    EXPECT_EQ(reg(MBMON) & MBMON_SCL, MBMON_SCL);
    advance(microseconds(2'000));
    EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY);
    EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u);
    ASSERT_EQ(last().data.size(), 1u);
    EXPECT_EQ(last().data[0].clocks, 4u);
    EXPECT_EQ(last().data[0].value, kByte & 0xF0);
}

// A stuck register bit: reads return it forced, writes store and act with it forced, and
// the model's own use of the stored value sees it.
TEST_F(I2cFaultTest, StuckMcsBitReadsStuckAndForcesTheCommand) {
    plant({"reg-stuck reg=MCS bit=0 value=1"});
    EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_BUSY);
    plant({"reg-stuck reg=MCS bit=2 value=0"}); // STOP stuck at 0: 0x7 acts as 0x3
    single(false);
    EXPECT_FALSE(last().stopped);
    EXPECT_EQ(reg(MCS), MCS_BUSBSY);
}

struct StuckBusCase {
    const char* fault;
    uint8_t address; // on the bus
    bool ack;
    Picos periodCycles; // SCL period in system clocks
};

void PrintTo(const StuckBusCase& c, std::ostream* os) {
    *os << c.fault;
}

class StuckRegisterOnTheBus : public I2cFaultTest,
                              public ::testing::WithParamInterface<StuckBusCase> {};

TEST_P(StuckRegisterOnTheBus, ChangesWhatTheBusCarries) {
    const StuckBusCase& c = GetParam();
    plant({c.fault});
    single(false);
    EXPECT_EQ(last().address, c.address);
    EXPECT_EQ(last().addressAck, c.ack);
    EXPECT_EQ(period(), Clock::cyclesAt(c.periodCycles, 25'000'000));
}

INSTANTIATE_TEST_SUITE_P(
    Registers, StuckRegisterOnTheBus,
    ::testing::Values(StuckBusCase{"reg-stuck reg=MSA bit=1 value=1", kWrite | 0x02, false, 260},
                      StuckBusCase{"reg-stuck reg=MSA bit=0 value=1", kRead, true, 260},
                      StuckBusCase{"reg-stuck reg=SOAR bit=0 value=1", kWrite, false, 260},
                      StuckBusCase{"reg-stuck reg=MTPR bit=0 value=1", kWrite, true, 280},
                      StuckBusCase{"reg-stuck reg=MCR bit=5 value=0", kWrite, false, 260}));

TEST_F(I2cFaultTest, StuckDataRegistersChangeTheByte) {
    plant({"reg-stuck reg=MDR bit=1 value=1"});
    single(false);
    EXPECT_EQ(last().data, (std::vector<I2cByte>{{kByte | 0x02, true}}));
    EXPECT_EQ(reg(MDR), kByte | 0x02u);
    plant({"reg-stuck reg=SDR bit=7 value=1"});
    single(true);
    EXPECT_EQ(last().data, (std::vector<I2cByte>{{kByte | 0x80, false}}));
    EXPECT_EQ(reg(SDR), 0x80u) << "SDR as read: the received byte, here none, forced";
}

TEST_F(I2cFaultTest, StuckRegisterFromATimeReadsSoundBeforeIt) {
    Picos t = chip.clock.now() + microseconds(50);
    plant({"reg-stuck reg=MCS bit=7 value=1 at=" + formatTime(t)});
    chip.clock.advanceTo(t - 1);
    EXPECT_EQ(reg(MCS), MCS_IDLE);
    chip.clock.advanceTo(t);
    EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_CLKTO);
}

// A power-on with no faults set runs as a new chip does, and no trace of the fault stays.
TEST_F(I2cFaultTest, ResetWithoutFaultsRunsClean) {
    plant({});
    single(false);
    single(true);
    const std::vector<I2cTransaction> clean = chip.i2c0.transactions();
    for (const char* f : {"sda-stuck-low t=1 phase=d7", "scl-stuck-low t=1 phase=a3",
                          "reg-stuck reg=MSA bit=1 value=1", "arbitration-lost t=1 phase=a3"}) {
        SCOPED_TRACE(f);
        plant({f}, 0x20);
        single(false);
        plant({});
        single(false);
        single(true);
        ASSERT_EQ(chip.i2c0.transactions().size(), clean.size());
        for (size_t n = 0; n < clean.size(); ++n) {
            EXPECT_EQ(chip.i2c0.transactions()[n].address, clean[n].address);
            EXPECT_EQ(chip.i2c0.transactions()[n].data, clean[n].data);
            EXPECT_TRUE(chip.i2c0.transactions()[n].stopped);
        }
        EXPECT_EQ(reg(MBMON), MBMON_SCL | MBMON_SDA);
    }
}

// The waveform shows a stuck line as the bus carried it: SDA stays high from D7's phase.
TEST_F(I2cFaultTest, WaveformShowsTheStuckLine) {
    Waveforms waves;
    waves.attach(chip.i2c0);
    plant({"sda-stuck-high t=1 phase=d7"});
    single(false);
    ASSERT_EQ(last().data.size(), 1u);
    EXPECT_EQ(last().data[0].value, 0xFF);
    std::string vcd = waves.text();
    std::string byteTick = "#" + std::to_string(last().data[0].at / 1000) + "\n";
    size_t from = vcd.find(byteTick);
    ASSERT_NE(from, std::string::npos) << vcd;
    EXPECT_EQ(vcd.find("0\"", from), std::string::npos) << "SDA fell after D7's phase began";
    EXPECT_LT(vcd.find("0\""), from) << "the START and the address still drive it";
}

} // namespace
} // namespace board::test
