#include "chip_fixture.hpp"
#include "line_probe.hpp"
#include "trace/vcd.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace board::test {
namespace {

using namespace i2c;

constexpr uint32_t kCmdSingle = 0x7; // RUN | START | STOP
constexpr uint8_t kSlave = 0x3C;
constexpr uint8_t kWrite = kSlave << 1, kRead = (kSlave << 1) | 1;
// What unmasking every interrupt cause reports: the DMA and FIFO ones never rise.
const std::vector<std::string> kNeverRaised = {
    "MIMR 0xFFF: DMARX, DMATX, TX, RX, TXFE and RXFF are not modelled and never set",
    "SIMR 0x1FF: DMARX, DMATX, TX, RX, TXFE and RXFF are not modelled and never set"};

class I2cTest : public ChipTest {
  protected:
    void SetUp() override {
        runFrom25MHzCrystal();
        enable(sysctl::CLASS_I2C, 0);
    }
    uint32_t reg(uint32_t offset) { return rd(BASE + offset); }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
    // The order the self-test brings the module up in.
    void loopbackBringUp(uint32_t tpr = 12) {
        set(MCR, reg(MCR) | MCR_LPBK);
        set(MCR, reg(MCR) | MCR_MFE);
        set(MTPR, tpr);
        set(MCR, reg(MCR) | MCR_SFE);
        set(SCSR, SCSR_DA);
        set(SOAR, kSlave);
    }
    bool waitFor(uint32_t offset, uint32_t mask, uint32_t want) {
        return pollUntil(BASE + offset, mask, want).has_value();
    }
    Picos period() const { return chip.i2c0.sclPeriod(); }
    // BUSY shows only some time after a command write: a driver waits this out before polling.
    void settle() { advance(period() * 6 / 10); }
    void at(Picos t) { chip.clock.advanceTo(t); }
    // The nearest whole nanosecond, half up: where the model puts bus edges.
    static Picos onGrid(Picos t) { return (t + 500) / 1000 * 1000; }
    bool warned(std::string_view text) const {
        const auto w = diagnosticsOf("I2C0");
        return std::any_of(w.begin(), w.end(),
                           [&](const std::string& s) { return s.find(text) != s.npos; });
    }
};

TEST_F(I2cTest, LoopbackSelfTestSendsThreeBytesAndLeavesTheFourthReceivePending) {
    const uint8_t bytes[] = {0x49, 0x32, 0x43};
    loopbackBringUp();
    set(MSA, kWrite);
    for (uint8_t b : bytes) {
        set(MDR, b);
        set(MCS, kCmdSingle);
        ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
        EXPECT_EQ(reg(SDR), b);
        ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    }
    set(MSA, kRead);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_TREQ, SCSR_TREQ));
    for (uint8_t b : bytes) {
        set(SDR, b);
        set(MCS, kCmdSingle); // while the master is still busy: latched
        ASSERT_TRUE(waitFor(SCSR, SCSR_TREQ, SCSR_TREQ));
        EXPECT_EQ(reg(MDR), b);
    }
    advance(microseconds(10'000));

    const auto& log = chip.i2c0.transactions();
    ASSERT_EQ(log.size(), 7u);
    for (size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("send " + std::to_string(n));
        EXPECT_EQ(log[n].address, kWrite);
        EXPECT_TRUE(log[n].addressAck);
        EXPECT_EQ(log[n].data, (std::vector<I2cByte>{{bytes[n], true}}));
        EXPECT_TRUE(log[n].stopped);
    }
    for (size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("receive " + std::to_string(n));
        EXPECT_EQ(log[3 + n].address, kRead);
        EXPECT_TRUE(log[3 + n].addressAck);
        EXPECT_EQ(log[3 + n].data, (std::vector<I2cByte>{{bytes[n], false}}));
        EXPECT_TRUE(log[3 + n].stopped);
    }
    EXPECT_EQ(log[6].address, kRead);
    EXPECT_TRUE(log[6].addressAck);
    EXPECT_TRUE(log[6].data.empty());
    EXPECT_FALSE(log[6].stopped);
    EXPECT_TRUE(chip.i2c0.slaveTxRequest());
    EXPECT_TRUE(chip.i2c0.masterBusy());
    EXPECT_TRUE(chip.i2c0.sclStretched());
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
}

TEST_F(I2cTest, SingleSendTakesStartAddressByteAndStopPeriods) {
    loopbackBringUp();
    EXPECT_EQ(period(), Clock::cyclesAt(260, 25'000'000)); // 20 x (1 + 12) clocks
    set(MSA, kWrite);
    set(MDR, 0x5A);
    Picos t0 = chip.clock.now();
    set(MCS, kCmdSingle);
    EXPECT_EQ(reg(MCS), MCS_IDLE) << "BUSY lags the command";
    at(t0 + period() * 6 / 10);
    EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY) << "BUSY shows 60 % of a period after the write";
    at(t0 + 19 * period() - 1);
    EXPECT_EQ(reg(SCSR), 0u);
    at(t0 + 19 * period());
    EXPECT_EQ(reg(SCSR), SCSR_RREQ | SCSR_FBR);
    Picos tr = chip.clock.now();
    EXPECT_EQ(reg(SDR), 0x5Au);
    EXPECT_EQ(reg(SCSR), 0u) << "reading SDR clears RREQ and FBR";
    at(tr + period() - 1);
    EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY);
    at(tr + period());
    EXPECT_EQ(reg(MCS), MCS_IDLE);
    EXPECT_EQ(reg(MRIS) & MRIS_RIS, MRIS_RIS);
    set(MICR, MRIS_RIS);
    EXPECT_EQ(reg(MRIS) & MRIS_RIS, 0u);
}

TEST_F(I2cTest, SlaveStretchesSclUntilSoftwareReadsSdr) {
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x49);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    advance(microseconds(5'000)); // hundreds of SCL periods
    EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY);
    EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u) << "SCL held low";
    EXPECT_FALSE(chip.i2c0.transactions().back().stopped);
    reg(SDR);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MBMON), MBMON_SCL | MBMON_SDA);
    EXPECT_TRUE(chip.i2c0.transactions().back().stopped);
}

TEST_F(I2cTest, SlaveStretchesSclUntilSoftwareWritesSdr) {
    loopbackBringUp();
    set(MSA, kRead);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_TREQ, SCSR_TREQ));
    advance(microseconds(5'000));
    EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY);
    EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u);
    Picos tw = chip.clock.now();
    set(SDR, 0x77);
    EXPECT_EQ(reg(SCSR) & SCSR_TREQ, 0u);
    at(tw + 10 * period()); // 8 data bits, the master's NACK, STOP
    EXPECT_EQ(reg(MCS), MCS_IDLE);
    EXPECT_EQ(reg(MDR), 0x77u);
}

// Each bus event has one time, the edge that makes it (docs/hardware.md, I2C bus timing),
// on the whole-nanosecond grid: the log, the waveform callbacks and the trace lines all
// carry it. The command and the SDR read come `offset` picoseconds after a whole
// microsecond, so that the grid's rounding shows.
struct EventTimeCase {
    const char* what;
    Picos offset;
    Picos bump; // what the rounding adds to a time `offset` after the whole microsecond
};

void PrintTo(const EventTimeCase& c, std::ostream* os) {
    *os << c.what;
}

class I2cEventTimes : public I2cTest, public ::testing::WithParamInterface<EventTimeCase> {
  protected:
    Picos nextMicrosecond() const {
        return (chip.clock.now() / microseconds(1) + 1) * microseconds(1);
    }
};

TEST_P(I2cEventTimes, LogWaveformAndTraceGiveEachEventItsEdge) {
    const EventTimeCase& c = GetParam();
    std::vector<Picos> starts, bytes, stops;
    std::vector<std::string> lines;
    // the wire gives each phase's beginning: its event's edge follows from it
    chip.i2c0.setWire({
        .start = [&](Picos begin,
                     Picos t) { starts.push_back(edge::at(begin, t, edge::kStartSdaLow)); },
        .byte = [&](Picos begin, Picos t, uint8_t,
                    bool) { bytes.push_back(edge::at(begin, t, edge::kBitSclHigh)); },
        .stop = [&](Picos begin,
                    Picos t) { stops.push_back(edge::at(begin, t, edge::kStopSdaHigh)); },
    });
    chip.i2c0.setListener([&](std::string_view l) { lines.emplace_back(l); });
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x49);
    Picos t0 = nextMicrosecond();
    at(t0 + c.offset);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    Picos tr = nextMicrosecond();
    at(tr + c.offset);
    reg(SDR); // the slave lets SCL go: the STOP phase begins
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));

    const Picos T = period();
    ASSERT_EQ(T % 8000, 0u) << "the case needs eighths of a period on whole nanoseconds";
    const Picos start = t0 + T / 2 + c.bump;              // SDA falls, SCL high
    const Picos address = t0 + T + T / 2 + c.bump;        // SCL rises for the first bit
    const Picos data = t0 + (1 + 9) * T + T / 2 + c.bump; // after START and address + ACK
    const Picos stop = tr + 3 * T / 4 + c.bump;           // SDA rises, SCL high
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    const I2cTransaction& t = chip.i2c0.transactions()[0];
    EXPECT_EQ(t.start, start);
    ASSERT_EQ(t.data.size(), 1u);
    EXPECT_EQ(t.data[0].at, data);
    EXPECT_TRUE(t.stopped);
    EXPECT_EQ(t.stop, stop);
    EXPECT_EQ(starts, std::vector<Picos>{start});
    EXPECT_EQ(bytes, (std::vector<Picos>{address, data}));
    EXPECT_EQ(stops, std::vector<Picos>{stop});
    for (const std::string& want :
         {formatMs(start, 11) + "  I2C0 START 0x78", formatMs(data, 11) + "  I2C0 DATA 0x49 ACK",
          formatMs(stop, 11) + "  I2C0 STOP"})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(want, 0) == 0; }))
            << "no trace line \"" << want << "\"";
}

INSTANTIATE_TEST_SUITE_P(Edges, I2cEventTimes,
                         ::testing::Values(EventTimeCase{"OnTheGrid", 0, 0},
                                           EventTimeCase{"HalfANanosecondRoundsUp", 500, 1000},
                                           EventTimeCase{"JustUnderHalfRoundsDown", 499, 0}),
                         [](const ::testing::TestParamInfo<EventTimeCase>& p) {
                             return std::string(p.param.what);
                         });

// At the reset clock (16 MHz, 62.5 ns) an eighth of the SCL period is no whole number of
// nanoseconds. Each edge of the waveform must still lie where its phase's beginning puts it:
// the SDA changes of a byte's bits, an eighth into each bit, are where a time derived back from
// the byte's rounded event time drifts by a nanosecond.
class I2cAtResetClock : public I2cTest {
  protected:
    void SetUp() override { enable(sysctl::CLASS_I2C, 0); }
};

TEST_F(I2cAtResetClock, EveryWaveformEdgeLiesWhereItsPhaseBeginningPutsIt) {
    loopbackBringUp();
    const Picos T = period();
    ASSERT_NE(T % 8000, 0u) << "the case needs eighths of a period off the nanosecond grid";
    Waveforms waves;
    waves.attach(chip.i2c0);
    set(MSA, kWrite);
    set(MDR, 0xA5); // bits that change SDA at every other slot
    // 300 ps past the microsecond: the exact edges an eighth in round up, the derived ones down
    const Picos t0 = (chip.clock.now() / microseconds(1) + 1) * microseconds(1) + 300;
    at(t0);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    EXPECT_EQ(reg(SDR), 0xA5u);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));

    // every place an edge of each line may fall, from the phases' beginnings: the START at t0,
    // the address byte one period later, then the data byte, whose eight bits run unstretched
    // (the slave holds SCL before the acknowledge until its SDR is read)
    using namespace i2c::edge;
    std::set<uint64_t> scl, sda;
    auto tick = [](Picos p) { return p / kGrid; };
    for (unsigned k : {kStartSclHigh, kStartSclLow}) scl.insert(tick(edge::at(t0, T, k)));
    for (unsigned k : {0u, kStartSdaLow}) sda.insert(tick(edge::at(t0, T, k)));
    for (unsigned i = 0; i < 17; i++) {
        Picos slot = t0 + (1 + i) * T;
        for (unsigned k : {kBitSclHigh, kBitSclLow}) scl.insert(tick(edge::at(slot, T, k)));
        sda.insert(tick(edge::at(slot, T, kBitSda)));
    }
    const uint64_t end = tick(edge::at(t0 + 17 * T, T, kBitSclLow)); // the data's eighth bit

    // the VCD's changes: "#tick" lines, then "0!" / "1\"" lines for SCL (!) and SDA (")
    std::istringstream vcd(waves.text());
    std::string line;
    uint64_t now = 0;
    unsigned sclChanges = 0, sdaChanges = 0;
    bool body = false;
    while (std::getline(vcd, line)) {
        if (line == "$enddefinitions $end") body = true;
        if (!body || line.empty()) continue;
        if (line[0] == '#') now = std::stoull(line.substr(1));
        if (now == 0 || now > end || line.size() != 2 || (line[0] != '0' && line[0] != '1'))
            continue;
        if (line[1] == '!') {
            ++sclChanges;
            EXPECT_TRUE(scl.count(now))
                << "SCL changes at " << now << " ns, on no edge of its phase";
        } else if (line[1] == '"') {
            ++sdaChanges;
            EXPECT_TRUE(sda.count(now))
                << "SDA changes at " << now << " ns, on no edge of its phase";
        }
    }
    // SCL and SDA start high: the START changes SCL once (low) and SDA once (low); 0x78 then
    // changes SDA twice, the ACK not at all, 0xA5 seven times
    EXPECT_EQ(sclChanges, 1 + 2 * 17u) << "START, the address's nine bits, the data's eight";
    EXPECT_EQ(sdaChanges, 1 + 2 + 7u);
}

// MTPR written while a byte is on the wire changes the period from the next phase on: the
// byte runs out at the period it began at, and its waveform with it, its first SCL rise on
// the byte's logged time.
TEST_F(I2cTest, AByteRetimedMidwayIsDrawnAtThePeriodItBeganAt) {
    loopbackBringUp();
    Waveforms waves;
    waves.attach(chip.i2c0);
    const Picos T = period();
    set(MSA, kWrite);
    set(MDR, 0xA5);
    const Picos t0 = chip.clock.now();
    set(MCS, kCmdSingle);
    at(t0 + 12 * T); // two bits into the data byte, which began at t0 + 10 T
    set(MTPR, 40);
    ASSERT_NE(period(), T);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    EXPECT_EQ(reg(SDR), 0xA5u);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    ASSERT_EQ(chip.i2c0.transactions()[0].data.size(), 1u);
    const Picos byteAt = chip.i2c0.transactions()[0].data[0].at;

    std::set<uint64_t> rises;
    std::istringstream vcd(waves.text());
    uint64_t now = 0;
    for (std::string line; std::getline(vcd, line);) {
        if (!line.empty() && line[0] == '#') now = std::stoull(line.substr(1));
        if (line == "1!") rises.insert(now);
    }
    // the data's eight bits, at the old period from the logged time (the ninth, the ACK,
    // comes after the slave's hold)
    for (unsigned i = 0; i < 8; i++) {
        uint64_t want = onGrid(byteAt + i * T) / 1000;
        EXPECT_TRUE(rises.count(want)) << "no SCL rise at " << want << " ns, bit " << i;
    }
}

TEST_F(I2cTest, CommandWrittenWhileBusyStartsWhenTheTransactionEnds) {
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x11);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    set(MDR, 0x22);
    set(MCS, kCmdSingle);
    EXPECT_EQ(chip.i2c0.transactions().size(), 1u) << "the second command waits";
    Picos tr = chip.clock.now();
    EXPECT_EQ(reg(SDR), 0x11u);
    at(tr + period());
    ASSERT_EQ(chip.i2c0.transactions().size(), 2u);
    // its START phase begins when the STOP's ends; SDA falls half a period in
    EXPECT_EQ(chip.i2c0.transactions()[1].start, onGrid(tr + period() + period() / 2))
        << "starts at the STOP";
    EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    EXPECT_EQ(reg(SDR), 0x22u);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
}

TEST_F(I2cTest, SecondCommandWhileOneIsLatchedReplacesItAndIsReported) {
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x11);
    set(MCS, kCmdSingle);
    set(MCS, 0x3);        // burst start, latched
    set(MCS, kCmdSingle); // replaces it
    EXPECT_TRUE(warned("latched"));
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    reg(SDR);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    reg(SDR);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    advance(microseconds(2'000));
    ASSERT_EQ(chip.i2c0.transactions().size(), 2u);
    EXPECT_TRUE(chip.i2c0.transactions()[1].stopped) << "the single send ran, not the burst";
}

struct NackCase {
    const char* what;
    uint32_t mcr;
    bool deviceActive;
    uint8_t soar;
};

void PrintTo(const NackCase& c, std::ostream* os) {
    *os << c.what;
}

class AddressNack : public I2cTest, public ::testing::WithParamInterface<NackCase> {};

TEST_P(AddressNack, NobodyAnswersSoTheAddressIsNacked) {
    const NackCase& c = GetParam();
    set(MCR, c.mcr);
    set(MTPR, 12);
    set(SCSR, c.deviceActive ? SCSR_DA : 0);
    set(SOAR, c.soar);
    set(MSA, kWrite);
    set(MDR, 0x49);
    Picos t0 = chip.clock.now();
    set(MCS, kCmdSingle);
    at(t0 + 11 * period()); // START, address + ACK clock, STOP
    EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_ERROR | MCS_ADRACK) << c.what;
    EXPECT_EQ(reg(MRIS) & (MRIS_RIS | MRIS_NACK), MRIS_RIS | MRIS_NACK) << c.what;
    EXPECT_EQ(reg(SCSR), 0u) << c.what;
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    const I2cTransaction& t = chip.i2c0.transactions()[0];
    EXPECT_FALSE(t.addressAck) << c.what;
    EXPECT_TRUE(t.data.empty()) << c.what;
    EXPECT_TRUE(t.stopped) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressNack,
    ::testing::Values(NackCase{"no loopback", MCR_MFE | MCR_SFE, true, kSlave},
                      NackCase{"slave function off", MCR_LPBK | MCR_MFE, true, kSlave},
                      NackCase{"device not active", MCR_LPBK | MCR_MFE | MCR_SFE, false, kSlave},
                      NackCase{"other address", MCR_LPBK | MCR_MFE | MCR_SFE, true, 0x3D}));

// What the master reports once a single send is over, for each way it can end.
struct OutcomeCase {
    const char* what;
    uint8_t soar;
    bool softwareAck;  // SACKCTL.ACKOEN: the slave ACKs data with ACKOVAL
    uint32_t ackValue; // SACKCTL as written while the slave holds for the ACK
    uint32_t mcs;      // after BUSY falls
    bool nack;         // MRIS.NACK
    bool dataAck;      // the byte as the log records it
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.what;
}

class SendOutcome : public I2cTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SendOutcome, StatusNamesWhichByteWasNacked) {
    const OutcomeCase& c = GetParam();
    loopbackBringUp();
    set(SOAR, c.soar);
    if (c.softwareAck) set(SACKCTL, SACKCTL_ACKOEN);
    set(MSA, kWrite);
    set(MDR, 0x49);
    set(MCS, kCmdSingle);
    settle();
    bool addressed = c.soar == kSlave;
    if (addressed) {
        ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
        EXPECT_EQ(reg(SDR), 0x49u);
        if (c.softwareAck) set(SACKCTL, c.ackValue);
    }
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MCS), c.mcs);
    EXPECT_EQ(reg(MRIS) & (MRIS_RIS | MRIS_NACK), MRIS_RIS | (c.nack ? MRIS_NACK : 0));
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    const I2cTransaction& t = chip.i2c0.transactions()[0];
    EXPECT_EQ(t.addressAck, addressed);
    if (addressed) {
        EXPECT_EQ(t.data, (std::vector<I2cByte>{{0x49, c.dataAck}}));
    }
    EXPECT_TRUE(t.stopped);
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendOutcome,
    ::testing::Values(
        OutcomeCase{"address nacked", 0x3D, false, 0, MCS_IDLE | MCS_ERROR | MCS_ADRACK, true,
                    false},
        OutcomeCase{"address nacked, software ACK on", 0x3D, true, 0,
                    MCS_IDLE | MCS_ERROR | MCS_ADRACK, true, false},
        OutcomeCase{"data nacked by software", kSlave, true, SACKCTL_ACKOEN | SACKCTL_ACKOVAL,
                    MCS_IDLE | MCS_ERROR | MCS_DATACK, true, false},
        OutcomeCase{"data acked by software", kSlave, true, SACKCTL_ACKOEN, MCS_IDLE, false, true},
        OutcomeCase{"software ACK turned off for the byte", kSlave, true, SACKCTL_ACKOVAL, MCS_IDLE,
                    false, true},
        OutcomeCase{"automatic ACK", kSlave, false, 0, MCS_IDLE, false, true}));

TEST_F(I2cTest, SoftwareAckHoldsSclUntilSdrIsReadAndTheAckValueWritten) {
    loopbackBringUp();
    set(SACKCTL, SACKCTL_ACKOEN | SACKCTL_ACKOVAL); // armed before the byte: not its answer
    set(MSA, kWrite);
    for (bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "SDR read first" : "ACK value written first");
        set(MDR, 0x49);
        Picos t0 = chip.clock.now();
        set(MCS, kCmdSingle);
        at(t0 + 18 * period()); // START, address + ACK, eight data bits
        EXPECT_EQ(reg(SCSR), SCSR_RREQ | SCSR_FBR) << "the byte is there before its ACK";
        advance(microseconds(5'000));
        if (readFirst)
            EXPECT_EQ(reg(SDR), 0x49u);
        else
            set(SACKCTL, SACKCTL_ACKOEN | SACKCTL_ACKOVAL);
        advance(microseconds(5'000));
        EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY) << "one of the two is still missing";
        EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u) << "SCL held low";
        EXPECT_TRUE(chip.i2c0.transactions().back().data.empty());
        Picos tw = chip.clock.now();
        if (readFirst)
            set(SACKCTL, SACKCTL_ACKOEN | SACKCTL_ACKOVAL);
        else
            EXPECT_EQ(reg(SDR), 0x49u);
        at(tw + 2 * period() - 1); // the ACK bit, then STOP
        EXPECT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY);
        at(tw + 2 * period());
        EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_ERROR | MCS_DATACK);
        EXPECT_EQ(chip.i2c0.transactions().back().data, (std::vector<I2cByte>{{0x49, false}}));
    }
}

TEST_F(I2cTest, NackedBurstHoldsTheBusUntilSoftwareSendsStop) {
    set(MCR, MCR_MFE);
    set(MTPR, 12);
    set(MSA, kWrite);
    set(MCS, 0x3);
    settle();
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MCS), MCS_BUSBSY | MCS_ERROR | MCS_ADRACK);
    set(MCS, MCS_STOP);
    settle();
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MCS), MCS_IDLE);
    EXPECT_TRUE(chip.i2c0.transactions().back().stopped);
}

TEST_F(I2cTest, MasterIgnoresCommandsWithItsFunctionOff) {
    set(MCR, MCR_LPBK | MCR_SFE);
    set(SCSR, SCSR_DA);
    set(SOAR, kSlave);
    set(MSA, kWrite);
    set(MCS, kCmdSingle);
    EXPECT_EQ(reg(MCS) & MCS_BUSY, 0u);
    advance(microseconds(1'000));
    EXPECT_TRUE(chip.i2c0.transactions().empty());
    EXPECT_EQ(reg(SCSR), 0u);
    EXPECT_TRUE(warned("MFE"));
}

class SclRate : public I2cTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SclRate, SclPeriodIsTwentyClocksPerTimerStep) {
    uint32_t tpr = GetParam();
    loopbackBringUp(tpr);
    EXPECT_EQ(chip.i2c0.tpr(), tpr);
    EXPECT_DOUBLE_EQ(chip.i2c0.sclHz(), 25e6 / (20.0 * (1 + tpr)));
    set(MSA, kWrite);
    Picos t0 = chip.clock.now();
    set(MCS, kCmdSingle);
    Picos due = t0 + Clock::cyclesAt(19ull * 20 * (1 + tpr), 25'000'000);
    at(due - 1);
    EXPECT_EQ(reg(SCSR) & SCSR_RREQ, 0u);
    at(due);
    EXPECT_EQ(reg(SCSR) & SCSR_RREQ, SCSR_RREQ);
}

INSTANTIATE_TEST_SUITE_P(Values, SclRate, ::testing::Values(1u, 12u, 0x7Fu));

using I2cAtPiosc = ChipTest;

TEST_F(I2cAtPiosc, TimerPeriodSevenGives100kHzFromPiosc) {
    enable(sysctl::CLASS_I2C, 0);
    wr(BASE + MTPR, 7);
    EXPECT_EQ(rd(BASE + MTPR), 7u);
    EXPECT_DOUBLE_EQ(chip.i2c0.sclHz(), 100'000.0);
}

// MCS read some way into the first SCL period after a command write. Until 60 %
// of a period BUSY has not risen and MCS still shows the status before the write
// (here a NACKed address), the stale status a driver polling at once would take.
struct BusyLagCase {
    uint32_t tpr;
    unsigned percent; // of an SCL period after the write
    uint32_t mcs;
};

TEST_F(I2cTest, BusyRisesSixTenthsOfAPeriodAfterTheCommandWrite) {
    constexpr uint32_t kStale = MCS_IDLE | MCS_ERROR | MCS_ADRACK;
    constexpr uint32_t kBusy = MCS_BUSY | MCS_BUSBSY;
    constexpr BusyLagCase kCases[] = {
        {12, 0, kStale}, {12, 50, kStale}, {12, 59, kStale}, {12, 61, kBusy},
        {59, 0, kStale}, {59, 50, kStale}, {59, 59, kStale}, {59, 61, kBusy},
    };
    for (const BusyLagCase& c : kCases) {
        SCOPED_TRACE("TPR " + std::to_string(c.tpr) + ", " + std::to_string(c.percent) + " %");
        chip.i2c0.reset();
        loopbackBringUp(c.tpr);
        set(MSA, 0x3D << 1); // nobody there
        Picos t0 = chip.clock.now();
        set(MCS, kCmdSingle);
        at(t0 + 12 * period()); // START, address + NACK, STOP, and some
        ASSERT_EQ(reg(MCS), kStale);
        set(MSA, kWrite);
        Picos t1 = chip.clock.now();
        set(MCS, kCmdSingle);
        at(t1 + period() * c.percent / 100);
        EXPECT_EQ(reg(MCS), c.mcs);
        EXPECT_EQ(chip.i2c0.transactions().back().start, onGrid(t1 + period() / 2))
            << "the bus starts at the write";
    }
}

// The slave hangs after its address. With CNTL above 1 the master gives up once
// SCL has been low for CNTL x 16 system clocks: MRIS.CLK rises, the master sends
// a STOP, then BUSY falls and MCS shows CLKTO.
struct ClockLowCase {
    uint32_t cntl;
    bool timesOut;
};

class I2cHang : public ChipTest {
  protected:
    static MachineOptions hanging() {
        MachineOptions o;
        o.slaveHang = true;
        return o;
    }
    I2cHang() : ChipTest(hanging()) {}
    uint32_t reg(uint32_t offset) { return rd(BASE + offset); }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
};

TEST_F(I2cHang, ClockLowTimeoutForcesAStop) {
    runFrom25MHzCrystal();
    enable(sysctl::CLASS_I2C, 0);
    constexpr ClockLowCase kCases[] = {{0, false}, {1, false}, {2, true}, {0xFF, true}};
    for (const ClockLowCase& c : kCases) {
        SCOPED_TRACE("CNTL " + std::to_string(c.cntl));
        chip.i2c0.reset();
        set(MCR, MCR_LPBK | MCR_MFE | MCR_SFE);
        set(MTPR, 12);
        set(SCSR, SCSR_DA);
        set(SOAR, kSlave);
        set(MCLKOCNT, c.cntl);
        set(MSA, kWrite);
        Picos t0 = chip.clock.now();
        set(MCS, kCmdSingle);
        Picos period = chip.i2c0.sclPeriod();
        Picos held = t0 + 10 * period; // START, address + ACK: then SCL stays low
        Picos expiry = held + Clock::cyclesAt(16ull * c.cntl, 25'000'000);
        if (!c.timesOut) {
            advance(microseconds(20'000));
            EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY);
            EXPECT_EQ(reg(MRIS) & MRIS_CLK, 0u);
            EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u);
            EXPECT_FALSE(chip.i2c0.transactions().back().stopped);
            continue;
        }
        chip.clock.advanceTo(expiry - 1);
        EXPECT_EQ(reg(MRIS) & MRIS_CLK, 0u);
        EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY);
        chip.clock.advanceTo(expiry);
        EXPECT_EQ(reg(MRIS) & MRIS_CLK, MRIS_CLK);
        EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY) << "the STOP is still on the wire";
        EXPECT_FALSE(chip.i2c0.transactions().back().stopped);
        chip.clock.advanceTo(expiry + period);
        EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_CLKTO);
        EXPECT_EQ(reg(MRIS), MRIS_RIS | MRIS_CLK | MRIS_START | MRIS_STOP);
        EXPECT_EQ(reg(MBMON), MBMON_SCL | MBMON_SDA);
        ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
        const I2cTransaction& t = chip.i2c0.transactions()[0];
        EXPECT_TRUE(t.addressAck);
        EXPECT_TRUE(t.data.empty());
        EXPECT_TRUE(t.stopped);
        set(MSA, 0x3D << 1); // the next command clears CLKTO
        Picos t1 = chip.clock.now();
        set(MCS, kCmdSingle);
        chip.clock.advanceTo(t1 + 12 * period);
        EXPECT_EQ(reg(MCS), MCS_IDLE | MCS_ERROR | MCS_ADRACK);
    }
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
}

// The hanging slave holds SCL after any address it ACKs: a quick command (an
// address-only START and STOP) hangs as a data transfer does.
TEST_F(I2cHang, AddressOnlyCommandHangsToo) {
    runFrom25MHzCrystal();
    enable(sysctl::CLASS_I2C, 0);
    constexpr std::pair<const char*, uint32_t> kCommands[] = {
        {"single send", kCmdSingle}, {"quick command", MCS_QCMD | kCmdSingle}};
    for (auto [what, mcs] : kCommands) {
        SCOPED_TRACE(what);
        chip.i2c0.reset();
        set(MCR, MCR_LPBK | MCR_MFE | MCR_SFE);
        set(MTPR, 12);
        set(SCSR, SCSR_DA);
        set(SOAR, kSlave);
        set(MSA, kWrite);
        set(MCS, mcs);
        advance(microseconds(20'000));
        EXPECT_EQ(reg(MCS), MCS_BUSY | MCS_BUSBSY);
        EXPECT_EQ(reg(MBMON) & MBMON_SCL, 0u) << "SCL held low";
        ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
        EXPECT_TRUE(chip.i2c0.transactions()[0].addressAck);
        EXPECT_FALSE(chip.i2c0.transactions()[0].stopped);
    }
}

// The timeout counts any hold, also a slave waiting on its software to read SDR.
struct SlowSoftwareCase {
    const char* what;
    unsigned readAfter; // system clocks into the hold when SDR is read
    bool timesOut;
};

TEST_F(I2cTest, ClockLowTimeoutAlsoEndsAHoldForSlowSoftware) {
    constexpr uint32_t kCntl = 0x10; // 256 clocks
    constexpr SlowSoftwareCase kCases[] = {
        {"read in time", 255, false},
        {"read too late", 256, true},
    };
    for (const SlowSoftwareCase& c : kCases) {
        SCOPED_TRACE(c.what);
        chip.i2c0.reset();
        loopbackBringUp();
        set(MCLKOCNT, kCntl);
        set(MSA, kWrite);
        set(MDR, 0x49);
        Picos t0 = chip.clock.now();
        set(MCS, kCmdSingle);
        Picos held = t0 + 19 * period(); // START, address, byte: RREQ, SCL held
        at(held + Clock::cyclesAt(c.readAfter, 25'000'000) - (c.timesOut ? 0 : 1));
        ASSERT_EQ(reg(SCSR) & SCSR_RREQ, SCSR_RREQ);
        EXPECT_EQ(reg(MRIS) & MRIS_CLK, c.timesOut ? MRIS_CLK : 0u);
        EXPECT_EQ(reg(SDR), 0x49u);
        advance(2 * period());
        EXPECT_EQ(reg(MCS), MCS_IDLE | (c.timesOut ? MCS_CLKTO : 0));
        EXPECT_EQ(reg(MRIS) & MRIS_CLK, c.timesOut ? MRIS_CLK : 0u);
        ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
        EXPECT_EQ(chip.i2c0.transactions()[0].data, (std::vector<I2cByte>{{0x49, true}}));
        EXPECT_TRUE(chip.i2c0.transactions()[0].stopped);
    }
}

// A write to MTPR with HS set is meant for the high-speed timer, which the board
// does not model: the standard timer keeps its period and the write is reported.
struct TimerWriteCase {
    const char* what;
    uint32_t value;
    uint32_t mtpr; // MTPR afterwards, from 7 | PULSEL 2
    double hz;     // SCL from the 25 MHz crystal
    bool reported;
};

TEST_F(I2cTest, HighSpeedTimerWriteKeepsTheStandardPeriod) {
    constexpr uint32_t kBefore = 7 | (2u << 16);
    constexpr TimerWriteCase kCases[] = {
        {"standard timer", 2, 2, 25e6 / 60, false},
        {"standard timer with PULSEL", 2 | (5u << 16), 2 | (5u << 16), 25e6 / 60, false},
        {"HS with TPR 2", 0x82, kBefore, 25e6 / 160, true},
        {"HS with PULSEL", 0x82 | (5u << 16), kBefore, 25e6 / 160, true},
        {"HS alone", MTPR_HS, kBefore, 25e6 / 160, true},
    };
    for (const TimerWriteCase& c : kCases) {
        SCOPED_TRACE(c.what);
        chip.diagnostics.clear();
        set(MTPR, kBefore);
        set(MTPR, c.value);
        EXPECT_EQ(reg(MTPR), c.mtpr);
        EXPECT_DOUBLE_EQ(chip.i2c0.sclHz(), c.hz);
        const auto& d = chip.diagnostics.entries();
        ASSERT_EQ(d.size(), c.reported ? 1u : 0u);
        if (!c.reported) continue;
        EXPECT_EQ(d[0].kind, DiagnosticKind::Unimplemented);
        EXPECT_EQ(d[0].text, "MTPR write of " + hex8(c.value) +
                                 " with HS: the high-speed timer is not modelled; standard "
                                 "timing kept");
    }
}

// Commands the table does not list keep the behaviour of the listed one they
// differ from by the ACK bit, and say so; listed ones say nothing.
enum class Before { Idle, Transmit, Receive };

struct UnlistedCase {
    const char* what;
    Before before; // what the bus is held for when the command is written
    uint32_t mcs;
    size_t bytes; // in the transaction once the command is done
    bool stopped;
    const char* report; // nullptr: none
};

void PrintTo(const UnlistedCase& c, std::ostream* os) {
    *os << c.what;
}

class UnlistedCommand : public I2cTest, public ::testing::WithParamInterface<UnlistedCase> {
  protected:
    // Serves the slave until the master's command is over.
    void serve() {
        settle();
        Picos end = chip.clock.now() + microseconds(5'000);
        while (chip.clock.now() < end && (reg(MCS) & MCS_BUSY)) {
            uint32_t scsr = reg(SCSR);
            if (scsr & SCSR_RREQ) reg(SDR);
            if (scsr & SCSR_TREQ) set(SDR, 0x5A);
            chip.clock.advanceCycles(kPollCycles);
        }
        ASSERT_EQ(reg(MCS) & MCS_BUSY, 0u);
    }
};

TEST_P(UnlistedCommand, KeepsItsNeighboursBehaviourAndIsReported) {
    const UnlistedCase& c = GetParam();
    loopbackBringUp();
    if (c.before != Before::Idle) {
        set(MSA, c.before == Before::Transmit ? kWrite : kRead);
        set(MCS, c.before == Before::Transmit ? 0x3u : 0xBu);
        serve();
    } else {
        set(MSA, kWrite);
    }
    ASSERT_TRUE(chip.diagnostics.empty());
    set(MCS, c.mcs);
    serve();
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    const I2cTransaction& t = chip.i2c0.transactions()[0];
    EXPECT_EQ(t.data.size(), c.bytes);
    EXPECT_EQ(t.stopped, c.stopped);
    const auto& d = chip.diagnostics.entries();
    ASSERT_EQ(d.size(), c.report ? 1u : 0u);
    if (!c.report) return;
    EXPECT_EQ(d[0].kind, DiagnosticKind::Unimplemented);
    EXPECT_EQ(d[0].text, c.report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnlistedCommand,
    ::testing::Values(
        UnlistedCase{"send start with ACK", Before::Idle, 0xB, 1, false,
                     "MCS 0x0B is not in the command table for a START with R/S = 0: done as "
                     "0x03 (ACK ignored)"},
        UnlistedCase{"send start", Before::Idle, 0x3, 1, false, nullptr},
        UnlistedCase{"send with ACK", Before::Transmit, 0x9, 2, false,
                     "MCS 0x09 is not in the command table while transmitting: done as 0x01 "
                     "(ACK ignored)"},
        UnlistedCase{"send", Before::Transmit, 0x1, 2, false, nullptr},
        UnlistedCase{"send and STOP with ACK", Before::Transmit, 0xD, 2, true,
                     "MCS 0x0D is not in the command table while transmitting: done as 0x05 "
                     "(ACK ignored)"},
        UnlistedCase{"STOP with ACK, transmitting", Before::Transmit, 0xC, 1, true,
                     "MCS 0x0C is not in the command table while transmitting: done as 0x04 "
                     "(ACK ignored)"},
        UnlistedCase{"STOP, transmitting", Before::Transmit, 0x4, 1, true, nullptr},
        UnlistedCase{"STOP with ACK, receiving", Before::Receive, 0xC, 1, true,
                     "MCS 0x0C is not in the command table while receiving: done as 0x04 "
                     "(ACK ignored)"},
        UnlistedCase{"receive with ACK", Before::Receive, 0x9, 2, false, nullptr},
        UnlistedCase{"STOP, receiving", Before::Receive, 0x4, 1, true, nullptr}));

// Slave features the board does not model are reported once, on first use.
struct FirstUseCase {
    const char* what;
    uint32_t soar2;
    uint8_t address; // the address byte the master sends
    uint32_t mcs;
    const char* report; // nullptr: none
};

TEST_F(I2cTest, UnmodelledSlaveFeaturesAreReportedOnFirstUse) {
    constexpr FirstUseCase kCases[] = {
        {"own address", SOAR2_OAR2EN | 0x3D, kWrite, kCmdSingle, nullptr},
        {"second address", SOAR2_OAR2EN | 0x3D, 0x3D << 1, kCmdSingle,
         "slave addressed through SOAR2: SCSR.OAR2SEL is not modelled"},
        {"second address disabled", 0x3D, 0x3D << 1, kCmdSingle, nullptr},
        {"quick command", 0, kWrite, 0x27,
         "quick command: the slave's QCMDST and QCMDRW are not modelled"},
    };
    for (const FirstUseCase& c : kCases) {
        SCOPED_TRACE(c.what);
        for (int use = 0; use < 2; ++use) {
            SCOPED_TRACE(use == 0 ? "first use" : "second use");
            if (use == 0) chip.i2c0.reset();
            chip.diagnostics.clear();
            loopbackBringUp();
            set(SOAR2, c.soar2);
            set(MSA, c.address);
            set(MDR, 0x49);
            set(MCS, c.mcs);
            settle();
            Picos end = chip.clock.now() + microseconds(5'000);
            while (chip.clock.now() < end && (reg(MCS) & MCS_BUSY)) {
                if (reg(SCSR) & SCSR_RREQ) reg(SDR);
                chip.clock.advanceCycles(kPollCycles);
            }
            ASSERT_EQ(reg(MCS) & MCS_BUSY, 0u);
            EXPECT_TRUE(chip.i2c0.transactions().back().stopped);
            const auto& d = chip.diagnostics.entries();
            bool expected = c.report && use == 0;
            ASSERT_EQ(d.size(), expected ? 1u : 0u);
            if (!expected) continue;
            EXPECT_EQ(d[0].kind, DiagnosticKind::Unimplemented);
            EXPECT_EQ(d[0].text, c.report);
        }
    }
}

TEST_F(I2cTest, BurstSendKeepsTheBusUntilTheFinishingCommand) {
    loopbackBringUp();
    set(MSA, kWrite);
    const uint32_t cmds[] = {0x3, 0x1, 0x5};
    for (uint32_t n = 0; n < 3; ++n) {
        set(MDR, 0xA0 + n);
        set(MCS, cmds[n]);
        ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
        EXPECT_EQ(reg(SCSR) & SCSR_FBR, n == 0 ? SCSR_FBR : 0u) << "first byte only";
        EXPECT_EQ(reg(SDR), 0xA0 + n);
        ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
        EXPECT_EQ(reg(MCS), n < 2 ? MCS_BUSBSY : MCS_IDLE);
    }
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u);
    const I2cTransaction& t = chip.i2c0.transactions()[0];
    EXPECT_EQ(t.data, (std::vector<I2cByte>{{0xA0, true}, {0xA1, true}, {0xA2, true}}));
    EXPECT_TRUE(t.stopped);
}

TEST_F(I2cTest, BurstReceiveAcksUntilTheLastByte) {
    loopbackBringUp();
    set(MSA, kRead);
    set(MCS, 0xB); // start, receive with ACK
    ASSERT_TRUE(waitFor(SCSR, SCSR_TREQ, SCSR_TREQ));
    set(SDR, 0xB1);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MDR), 0xB1u);
    EXPECT_EQ(reg(SCSR) & SCSR_TREQ, SCSR_TREQ) << "the ACK asks the slave for more";
    set(MCS, 0x5); // receive with NACK, STOP
    set(SDR, 0xB2);
    settle();
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MDR), 0xB2u);
    EXPECT_EQ(reg(MCS), MCS_IDLE);
    EXPECT_EQ(reg(SCSR), 0u);
    const I2cTransaction& t = chip.i2c0.transactions().at(0);
    EXPECT_EQ(t.data, (std::vector<I2cByte>{{0xB1, true}, {0xB2, false}}));
    EXPECT_TRUE(t.stopped);
}

TEST_F(I2cTest, StopAfterAnAckedReceiveWithdrawsTheSlaveRequest) {
    loopbackBringUp();
    set(MSA, kRead);
    set(MCS, 0xB);
    ASSERT_TRUE(waitFor(SCSR, SCSR_TREQ, SCSR_TREQ));
    set(SDR, 0xC1);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(SCSR) & SCSR_TREQ, SCSR_TREQ);
    set(MCS, MCS_STOP);
    settle();
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MCS), MCS_IDLE);
    EXPECT_EQ(reg(SCSR), 0u);
    EXPECT_TRUE(chip.i2c0.transactions().at(0).stopped);
}

TEST_F(I2cTest, RepeatedStartTurnsTheBusAroundWithoutStop) {
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x10);
    set(MCS, 0x3);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    reg(SDR);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    set(MSA, kRead);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_TREQ, SCSR_TREQ));
    set(SDR, 0x55);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_EQ(reg(MDR), 0x55u);
    const auto& log = chip.i2c0.transactions();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].stopped);
    EXPECT_TRUE(log[1].restart);
    EXPECT_EQ(log[1].address, kRead);
    EXPECT_TRUE(log[1].stopped);
}

TEST_F(I2cTest, GlitchFilterBitReadsBackWithoutEffect) {
    loopbackBringUp();
    set(MCR, reg(MCR) | MCR_GFE);
    EXPECT_EQ(reg(MCR), MCR_LPBK | MCR_MFE | MCR_SFE | MCR_GFE);
    set(MSA, kWrite);
    set(MCS, kCmdSingle);
    EXPECT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
}

TEST_F(I2cTest, ListenerGetsOneReadableLinePerBusEvent) {
    std::vector<std::string> lines;
    chip.i2c0.setListener([&](std::string_view l) { lines.emplace_back(l); });
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x49);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    reg(SDR);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    auto has = [&](std::string_view s) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(s) != l.npos; });
    };
    EXPECT_TRUE(has("I2C0 START 0x78 (write 0x3C) ACK"));
    EXPECT_TRUE(has("I2C0 DATA 0x49 ACK"));
    EXPECT_TRUE(has("I2C0 STOP"));
    EXPECT_NE(lines.front().find(" ms  I2C0 "), std::string::npos) << lines.front();
}

// Every register the model names, at power-on, as docs/hardware.md gives it.
struct PowerOn {
    uint32_t offset;
    uint32_t value;
};
constexpr PowerOn kPowerOn[] = {
    {MSA, 0},
    {MCS, MCS_IDLE},
    {MDR, 0},
    {MTPR, 1},
    {MIMR, 0},
    {MRIS, 0},
    {MMIS, 0},
    {MICR, 0},
    {MCR, 0},
    {MCLKOCNT, 0},
    {MBMON, MBMON_SCL | MBMON_SDA},
    {MBLEN, 0},
    {MBCNT, 0},
    {SOAR, 0},
    {SCSR, 0},
    {SDR, 0},
    {SIMR, 0},
    {SRIS, 0},
    {SMIS, 0},
    {SICR, 0},
    {SOAR2, 0},
    {SACKCTL, 0},
    {FIFODATA, 0},
    {FIFOCTL, 0},
    {FIFOSTATUS, 0},
    {PP, PP_HS},
    {PC, PC_HS},
};

class I2cReset : public I2cTest {
  protected:
    void expectPowerOn(const char* when) {
        SCOPED_TRACE(when);
        for (const PowerOn& r : kPowerOn)
            EXPECT_EQ(chip.i2c0.peek(r.offset), r.value) << chip.i2c0.regName(r.offset);
        for (uint32_t offset = 0; offset < SIZE; offset += 4) {
            std::string_view name = chip.i2c0.regName(offset);
            bool listed = std::any_of(std::begin(kPowerOn), std::end(kPowerOn),
                                      [&](const PowerOn& r) { return r.offset == offset; });
            EXPECT_EQ(listed, !name.empty()) << "offset " << offset << " " << name;
        }
        EXPECT_FALSE(chip.i2c0.masterBusy());
        EXPECT_FALSE(chip.i2c0.sclStretched());
    }
    // One loopback send from bring-up on: the log and the times, counted from the command.
    std::vector<std::string> sendOne() {
        loopbackBringUp();
        set(MSA, kWrite);
        set(MDR, 0x49);
        Picos t0 = chip.clock.now();
        set(MCS, kCmdSingle);
        std::vector<std::string> seen;
        auto rreq = pollUntil(BASE + SCSR, SCSR_RREQ, SCSR_RREQ);
        seen.push_back("RREQ " + (rreq ? std::to_string(*rreq - t0) : "never"));
        reg(SDR);
        auto idle = pollUntil(BASE + MCS, MCS_BUSY, 0);
        seen.push_back("idle " + (idle ? std::to_string(*idle - t0) : "never"));
        for (const I2cTransaction& t : chip.i2c0.transactions()) {
            std::string line = std::to_string(t.start - t0) + " " + std::to_string(t.address) +
                               (t.addressAck ? " ACK" : " NACK");
            for (const I2cByte& b : t.data)
                line += " " + std::to_string(b.value) + (b.ack ? "+" : "-");
            seen.push_back(line + (t.stopped ? " stop" : "") + (t.restart ? " restart" : ""));
        }
        return seen;
    }
};

struct ResetCase {
    const char* what;
    unsigned periods; // into the command when the reset comes
};

TEST_F(I2cReset, ResetCancelsTheBusStepAndPutsEverythingBack) {
    expectPowerOn("new chip");
    const std::vector<std::string> fresh = sendOne();
    ASSERT_EQ(fresh.size(), 3u);

    constexpr ResetCase kCases[] = {
        {"a bus step pending", 12},                 // the data byte on the wire
        {"the slave holding SCL for software", 19}, // RREQ up, no step pending
    };
    for (const ResetCase& c : kCases) {
        SCOPED_TRACE(c.what);
        loopbackBringUp(5);
        set(MCR, reg(MCR) | MCR_GFE);
        set(MIMR, 0xFFF);
        set(SIMR, 0x1FF);
        set(MCLKOCNT, 0x55);
        set(MBLEN, 0x10);
        set(SOAR2, SOAR2_OAR2EN | 0x3D);
        set(SACKCTL, SACKCTL_ACKOVAL); // without ACKOEN: no part in the transfer
        set(PC, 0);
        set(MSA, kWrite);
        set(MDR, 0xA5);
        Picos t0 = chip.clock.now();
        set(MCS, kCmdSingle);
        set(MCS, kCmdSingle); // latched behind the first
        at(t0 + c.periods * period());
        ASSERT_EQ(reg(MCS) & MCS_BUSY, MCS_BUSY);
        ASSERT_NE(reg(MRIS), 0u);

        chip.i2c0.reset();
        expectPowerOn("after the reset");
        EXPECT_TRUE(chip.i2c0.transactions().empty());
        ASSERT_FALSE(chip.clock.pending()) << "the bus step outlived the reset";
        advance(microseconds(100'000));
        expectPowerOn("long after the reset");
        EXPECT_TRUE(chip.i2c0.transactions().empty()) << "a stale step or the latched command ran";

        EXPECT_EQ(sendOne(), fresh) << "runs like a new chip";
        EXPECT_EQ(diagnosticsOf("I2C0"), kNeverRaised);
    }
}

TEST_F(I2cTest, PeekShowsSdrWithoutTakingTheByte) {
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x5A);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    for (int n = 0; n < 2; ++n) EXPECT_EQ(chip.i2c0.peek(SDR), 0x5Au);
    advance(microseconds(1'000));
    EXPECT_EQ(chip.i2c0.peek(SCSR), SCSR_RREQ | SCSR_FBR);
    EXPECT_TRUE(chip.i2c0.sclStretched());
    EXPECT_EQ(reg(SDR), 0x5Au);
    EXPECT_EQ(chip.i2c0.peek(SCSR), 0u) << "the firmware's read takes it";
    EXPECT_TRUE(waitFor(MCS, MCS_BUSY, 0));
}

// What a register keeps of a write of all ones, and of zeros after it.
struct KeepCase {
    uint32_t offset;
    uint32_t afterOnes, afterZeros;
    uint32_t ones = 0xFFFFFFFF; // what "all ones" is for this register
};

TEST_F(I2cTest, RegistersKeepOnlyTheirBits) {
    constexpr KeepCase kCases[] = {
        {MSA, 0xFF, 0},
        {MDR, 0xFF, 0},
        // HS set would aim the write at the high-speed timer (its own table below)
        {MTPR, MTPR_TPR_MASK | MTPR_PULSEL_MASK, 0, ~MTPR_HS},
        {MIMR, 0xFFF, 0},
        {MCR, MCR_LPBK | MCR_MFE | MCR_SFE | MCR_GFE, 0},
        {MCLKOCNT, 0xFF, 0},
        {MBLEN, 0xFF, 0},
        {SOAR, 0x7F, 0},
        {SIMR, 0x1FF, 0},
        {SOAR2, 0xFF, 0},
        {SACKCTL, SACKCTL_ACKOEN | SACKCTL_ACKOVAL, 0},
        {PC, PC_HS, 0},
        // read-only, or reading something other than what is written
        {MRIS, 0, 0},
        {MMIS, 0, 0},
        {SRIS, 0, 0},
        {SMIS, 0, 0},
        {MBMON, MBMON_SCL | MBMON_SDA, MBMON_SCL | MBMON_SDA},
        {SCSR, 0, 0},
        {SDR, 0, 0},
        {PP, PP_HS, PP_HS},
    };
    for (const KeepCase& c : kCases) {
        SCOPED_TRACE(std::string(chip.i2c0.regName(c.offset)));
        set(c.offset, c.ones);
        EXPECT_EQ(reg(c.offset), c.afterOnes);
        set(c.offset, 0);
        EXPECT_EQ(reg(c.offset), c.afterZeros);
    }
    // the bits are kept, and the causes nothing raises are named
    EXPECT_EQ(diagnosticsOf("I2C0"), kNeverRaised);
}

struct GapCase {
    const char* what;
    uint32_t offset;
    bool write;
    DiagnosticKind kind;
    const char* text;
};

void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.what;
}

class I2cGap : public I2cTest, public ::testing::WithParamInterface<GapCase> {};

TEST_P(I2cGap, AccessReadsZeroChangesNothingAndIsReported) {
    const GapCase& c = GetParam();
    if (c.write)
        set(c.offset, 0xA5);
    else
        EXPECT_EQ(reg(c.offset), 0u);
    EXPECT_EQ(chip.i2c0.peek(c.offset), 0u);
    ASSERT_EQ(chip.diagnostics.entries().size(), 1u);
    const Diagnostic& d = chip.diagnostics.entries()[0];
    EXPECT_EQ(d.source, "I2C0");
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, I2cGap,
    ::testing::Values(GapCase{"MBCNT read", MBCNT, false, DiagnosticKind::Unimplemented,
                              "MBCNT read as 0"},
                      GapCase{"FIFODATA write", FIFODATA, true, DiagnosticKind::Unimplemented,
                              "FIFODATA write of 0x000000A5 ignored"},
                      GapCase{"FIFOCTL write", FIFOCTL, true, DiagnosticKind::Unimplemented,
                              "FIFOCTL write of 0x000000A5 ignored"},
                      // undecoded offsets (0x028, 0xFC8) bus-fault: the Reserved table of
                      // tests/board/core/diagnostics_test.cpp
                      GapCase{"FIFOSTATUS read", FIFOSTATUS, false, DiagnosticKind::Unimplemented,
                              "FIFOSTATUS read as 0"}));

// A STOP alone written while the master is busy waits like any command (the
// board's choice: the chip's data do not say), then meets an idle bus, where
// it is no command: it is reported and changes nothing.
TEST_F(I2cTest, StopAloneWrittenWhileBusyIsLatchedThenReportedOnTheIdleBus) {
    loopbackBringUp();
    set(MSA, kWrite);
    set(MDR, 0x11);
    set(MCS, kCmdSingle);
    set(MCS, MCS_STOP); // while the single send runs: latched, as any command is
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    reg(SDR);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    advance(microseconds(2'000));
    ASSERT_EQ(chip.i2c0.transactions().size(), 1u) << "the STOP started nothing";
    EXPECT_TRUE(chip.i2c0.transactions()[0].stopped);
    EXPECT_EQ(reg(MCS) & (MCS_BUSY | MCS_BUSBSY), 0u);
    EXPECT_TRUE(warned("MCS 0x04 does nothing in this state")) << "the STOP on an idle bus";
}

// --- the interrupt line ---

// A whole command of each kind, then the raw causes it left in MRIS and SRIS.
enum class Scenario { Acked, Nacked, ClockLow };

struct Raised {
    uint32_t mris, sris;
};
constexpr Raised raisedBy(Scenario s) {
    switch (s) {
    case Scenario::Acked: // the slave took the byte
        return {MRIS_RIS | MRIS_START | MRIS_STOP, SRIS_START | SRIS_DATA | SRIS_STOP};
    case Scenario::Nacked: // nobody answered
        return {MRIS_RIS | MRIS_START | MRIS_NACK | MRIS_STOP, 0};
    case Scenario::ClockLow: // the slave hung, the master timed out and stopped
        break;
    }
    return {MRIS_RIS | MRIS_START | MRIS_CLK | MRIS_STOP, SRIS_START | SRIS_STOP};
}

struct LineCase {
    const char* what;
    Scenario scenario;
    uint32_t mimr, simr;
    uint32_t mmis, smis;
    bool line;
    uint32_t micr, sicr; // then written
    uint32_t mmisAfter, smisAfter;
    bool lineAfter;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.what;
}

class I2cLine : public ChipTest, public ::testing::WithParamInterface<LineCase> {
  protected:
    static MachineOptions optionsFor(Scenario s) {
        MachineOptions o;
        o.slaveHang = s == Scenario::ClockLow;
        return o;
    }
    I2cLine() : ChipTest(optionsFor(GetParam().scenario)) {}
    uint32_t reg(uint32_t offset) { return rd(BASE + offset); }
    void set(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
};

TEST_P(I2cLine, IsAssertedWhileMmisOrSmisIsNotZero) {
    const LineCase& c = GetParam();
    runFrom25MHzCrystal();
    enable(sysctl::CLASS_I2C, 0);
    const bool loopback = c.scenario != Scenario::Nacked;
    set(MCR, (loopback ? MCR_LPBK | MCR_SFE : 0) | MCR_MFE);
    set(MTPR, 12);
    set(SCSR, SCSR_DA);
    set(SOAR, kSlave);
    set(MCLKOCNT, c.scenario == Scenario::ClockLow ? 2 : 0);
    set(MIMR, c.mimr);
    set(SIMR, c.simr);
    set(MSA, kWrite);
    set(MDR, 0x49);
    set(MCS, kCmdSingle);
    // through the whole command in eighths of a period, the line against the masked
    // status all along: each cause moves it as it is raised, not at the command's end
    const Picos step = chip.i2c0.sclPeriod() / 8;
    for (int n = 0; n < 8 * 40; ++n) {
        advance(step);
        if (c.scenario == Scenario::Acked && (chip.i2c0.peek(SCSR) & SCSR_RREQ)) {
            EXPECT_EQ(reg(SDR), 0x49u);
        }
        bool masked = (chip.i2c0.peek(MMIS) | chip.i2c0.peek(SMIS)) != 0;
        ASSERT_EQ(chip.i2c0.interruptLine().asserted(), masked) << "eighth " << n;
    }
    ASSERT_EQ(reg(MCS) & MCS_BUSY, 0u);

    const Raised raised = raisedBy(c.scenario);
    EXPECT_EQ(reg(MRIS), raised.mris);
    EXPECT_EQ(reg(SRIS), raised.sris);
    EXPECT_EQ(reg(MMIS), c.mmis);
    EXPECT_EQ(reg(SMIS), c.smis);
    EXPECT_EQ(chip.i2c0.interruptLine().asserted(), c.line);
    set(MICR, c.micr);
    set(SICR, c.sicr);
    EXPECT_EQ(reg(MRIS), raised.mris & ~c.micr) << "MICR clears what it names, and only that";
    EXPECT_EQ(reg(SRIS), raised.sris & ~c.sicr) << "SICR clears what it names, and only that";
    EXPECT_EQ(reg(MMIS), c.mmisAfter);
    EXPECT_EQ(reg(SMIS), c.smisAfter);
    EXPECT_EQ(chip.i2c0.interruptLine().asserted(), c.lineAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, I2cLine,
    ::testing::Values(
        LineCase{"nothing unmasked", Scenario::Acked, 0, 0, 0, 0, false, 0, 0, 0, 0, false},
        LineCase{"command done", Scenario::Acked, MRIS_RIS, 0, MRIS_RIS, 0, true, MRIS_RIS, 0, 0, 0,
                 false},
        LineCase{"unmasked causes that did not happen", Scenario::Acked,
                 MRIS_NACK | MRIS_CLK | MRIS_ARBLOST, 0, 0, 0, false, 0, 0, 0, 0, false},
        LineCase{"slave data request", Scenario::Acked, 0, SRIS_DATA, 0, SRIS_DATA, true, 0,
                 SRIS_DATA, 0, 0, false},
        LineCase{"the slave's STOP holds it after the master's clear", Scenario::Acked, MRIS_RIS,
                 SRIS_STOP, MRIS_RIS, SRIS_STOP, true, MRIS_RIS, 0, 0, SRIS_STOP, true},
        LineCase{"clearing causes that are masked leaves it", Scenario::Acked, MRIS_STOP, 0,
                 MRIS_STOP, 0, true, MRIS_RIS | MRIS_START, ~0u, MRIS_STOP, 0, true},
        LineCase{"the START on the bus", Scenario::Nacked, MRIS_START, 0, MRIS_START, 0, true,
                 MRIS_START, 0, 0, 0, false},
        LineCase{"address NACK", Scenario::Nacked, MRIS_NACK, 0, MRIS_NACK, 0, true, MRIS_NACK, 0,
                 0, 0, false},
        LineCase{"a NACKed address leaves the slave nothing", Scenario::Nacked, 0,
                 SRIS_START | SRIS_DATA | SRIS_STOP, 0, 0, false, 0, 0, 0, 0, false},
        LineCase{"clock-low timeout", Scenario::ClockLow, MRIS_CLK, 0, MRIS_CLK, 0, true, MRIS_CLK,
                 0, 0, 0, false},
        LineCase{"the hung slave's START", Scenario::ClockLow, 0, SRIS_START, 0, SRIS_START, true,
                 0, SRIS_START, 0, 0, false}));

// The line moves with each cause as the bus makes it, one change at a time to the
// controller, and a reset drops it.
TEST_F(I2cTest, LineFollowsEachCauseAsItIsRaisedAndCleared) {
    EXPECT_EQ(chip.i2c0.interruptLine().number(), 8u);
    LineProbe probe;
    chip.i2c0.interruptLine().connect(&probe);
    loopbackBringUp();
    set(MIMR, MRIS_RIS);
    set(SIMR, SRIS_DATA);
    set(MSA, kWrite);
    set(MDR, 0x49);
    set(MCS, kCmdSingle);
    ASSERT_TRUE(waitFor(SCSR, SCSR_RREQ, SCSR_RREQ));
    EXPECT_TRUE(chip.i2c0.interruptLine().asserted()) << "up with the slave's request";
    set(SICR, SRIS_DATA);
    EXPECT_FALSE(chip.i2c0.interruptLine().asserted());
    EXPECT_EQ(reg(SDR), 0x49u);
    ASSERT_TRUE(waitFor(MCS, MCS_BUSY, 0));
    EXPECT_TRUE(chip.i2c0.interruptLine().asserted()) << "up with the command's end";
    set(MIMR, 0);
    EXPECT_FALSE(chip.i2c0.interruptLine().asserted()) << "masking it takes it down";
    set(MIMR, MRIS_RIS);
    chip.i2c0.reset();
    EXPECT_FALSE(chip.i2c0.interruptLine().asserted());
    EXPECT_EQ(probe.heard,
              (std::vector<std::pair<unsigned, bool>>{
                  {8, true}, {8, false}, {8, true}, {8, false}, {8, true}, {8, false}}));
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
}

} // namespace
} // namespace board::test
