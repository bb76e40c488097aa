// Faults a chip can have, set as board options: what the firmware then sees in
// the registers, and what the bus, the trace and the waveforms show it carried.
#include "chip_fixture.hpp"
#include "trace/vcd.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board::test {
namespace {

// Runs simulated chips built with chosen faults and checks what firmware, the bus log, the trace
// and the waveform each show of them. A fault is fixed when the chip is constructed, so each
// fixture turns its test parameter or a constant set of options into MachineOptions and passes
// them down to the chip. The I2C tests share one path: transfer() brings the block up, performs
// one single-byte send or receive while playing the slave's software, and returns a Seen that is
// compared with a table row. The UART tests access the register windows directly and count the
// diagnostics that result. Several tests reset the chip and repeat their checks, because a fault
// must outlive a reset.
constexpr uint8_t kSlave = 0x3C;
constexpr uint8_t kSent = 0x49;     // what the master sends
// It differs from kSent, so a value left in MDR or SDR tells which side it came from.
constexpr uint8_t kAnswered = 0x5A; // what the slave's software answers a read with

// The chip with `options`, brought up the way the self-test brings up I2C0.
class FaultChip : public ChipTest {
  protected:
    explicit FaultChip(const MachineOptions& options) : ChipTest(options) {}

    // Goes through the bus as firmware does, so a read the bus refuses fails the test, and any
    // side effect of reading a register takes place.
    uint32_t i2c(uint32_t offset) { return rd(i2c::BASE + offset); }
    void setI2c(uint32_t offset, uint32_t value) { wr(i2c::BASE + offset, value); }

    // The block is clocked before its first register access. Loopback (LPBK) joins the master and
    // the slave of the same block, so one chip plays both ends. Each MCR write replaces the whole
    // register, which is why the second one repeats LPBK and MFE when it adds SFE. A reset undoes
    // this setup, so transfer() calls it on each run.
    void bringUpI2c() {
        runFrom25MHzCrystal();
        enable(sysctl::CLASS_I2C, 0);
        setI2c(i2c::MCR, i2c::MCR_LPBK | i2c::MCR_MFE);
        setI2c(i2c::MTPR, 12);
        setI2c(i2c::MCR, i2c::MCR_LPBK | i2c::MCR_MFE | i2c::MCR_SFE);
        setI2c(i2c::SCSR, i2c::SCSR_DA);
        setI2c(i2c::SOAR, kSlave);
    }

    // What the firmware saw of one single send or receive, serving the slave
    // as the self-test does, and what the bus carried.
    struct Seen {
        // These record that a request was seen at some time during the transfer. They stay set
        // after the request is served, unlike scsr below, which is sampled at the end.
        bool rreq = false, treq = false;
        // Empty means that the slave's software never read SDR, which a value of 0 could not
        // express.
        std::optional<uint32_t> sdr; // what the slave's software read
        uint32_t mcs = 0, mris = 0, mdr = 0, mbmon = 0, scsr = 0;
        std::vector<std::string> log;
        // Lets a test compare a whole run with its repeat after a reset. A field added here joins
        // that comparison by itself.
        bool operator==(const Seen&) const = default;
    };

    // Does one single-byte transfer from bring-up to final register values. The caller need not
    // prepare the block, but a second call on the same chip needs a reset in between if the log is
    // to hold one transaction.
    Seen transfer(bool read) {
        using namespace i2c;
        bringUpI2c();
        // The address byte is the 7-bit address shifted left with the direction in bit 0: 0x3C
        // gives 0x78 for a send and 0x79 for a receive, the values that open the expected logs.
        setI2c(MSA, static_cast<uint32_t>(kSlave << 1) | (read ? MSA_RS : 0));
        // Loaded for a receive too. If no byte arrives, because the slave NACKs or hangs, MDR
        // still holds 0x49 at the end, and the receive rows of the table expect just that.
        setI2c(MDR, kSent);
        setI2c(MCS, MCS_RUN | MCS_START | MCS_STOP);
        // BUSY rises only some way into the first SCL period: wait that out before polling
        advance(chip.i2c0.busyLag());
        Seen s;
        // A bound and not a failure: with a hanging slave BUSY never falls, and the loop is meant
        // to run until this time and then let the registers be sampled.
        Picos end = chip.clock.now() + microseconds(5'000); // some 480 SCL periods
        while (chip.clock.now() < end) {
            // One read of SCSR serves both checks below, so they judge the same moment.
            uint32_t scsr = i2c(SCSR);
            if (scsr & SCSR_RREQ) {
                s.rreq = true;
                s.sdr = i2c(SDR);
            }
            if (scsr & SCSR_TREQ) {
                s.treq = true;
                setI2c(SDR, kAnswered);
            }
            // Tested after the requests, so that a request seen in the same pass in which BUSY
            // falls is still served.
            if (!(i2c(MCS) & MCS_BUSY)) break;
            chip.clock.advanceCycles(kPollCycles);
        }
        advance(microseconds(1'000)); // nothing more happens
        s.mcs = i2c(MCS);
        // Only these two bits are compared. Other raw interrupt bits may be set without failing a
        // row.
        s.mris = i2c(MRIS) & (MRIS_RIS | MRIS_NACK);
        s.mdr = i2c(MDR);
        s.mbmon = i2c(MBMON);
        s.scsr = i2c(SCSR);
        // Writes each transaction as one line: the address byte and its ACK or NACK, then the data
        // bytes with + for ACK and - for NACK, then whether a STOP ended it. A sound receive gives
        // "0x79 ACK 0x5A- STOP", the minus being the master's NACK of its last byte. A hang gives
        // "0x78 ACK open".
        for (const I2cTransaction& t : chip.i2c0.transactions()) {
            std::string line = hex8(t.address) + (t.addressAck ? " ACK" : " NACK");
            for (const I2cByte& b : t.data) line += " " + hex8(b.value) + (b.ack ? "+" : "-");
            s.log.push_back(line + (t.stopped ? " STOP" : " open"));
        }
        return s;
    }
};

// Designated initializers would leave MachineOptions::ramSeed unnamed: set fields instead.
MachineOptions faults(bool slaveNack, bool slaveHang, uint8_t rxDamageSlave = 0,
                      uint8_t rxDamageMaster = 0, std::array<bool, 3> absentUart = {}) {
    MachineOptions o;
    o.slaveNack = slaveNack;
    o.slaveHang = slaveHang;
    o.rxDamageSlave = rxDamageSlave;
    o.rxDamageMaster = rxDamageMaster;
    o.absentUart = absentUart;
    return o;
}
MachineOptions sound() {
    return {};
}
MachineOptions nack() {
    return faults(true, false);
}
MachineOptions hang() {
    return faults(false, true);
}
// The arguments are XOR masks on the received byte, the slave's first and then the master's. A
// mask of 0 leaves that side undamaged.
MachineOptions damage(uint8_t slave, uint8_t master) {
    return faults(false, false, slave, master);
}
// The array is indexed by UART number, and true means that the port is missing.
MachineOptions absent(std::array<bool, 3> ports) {
    return faults(false, false, 0, 0, ports);
}

// --- I2C: registers and bus log ---

constexpr int kNotRead = -1;

struct I2cCase {
    const char* what;
    MachineOptions options;
    bool read; // a single receive, else a single send
    uint32_t mcs, mris;
    uint32_t requests; // the SCSR requests that rose
    // An int, so that kNotRead (-1) lies outside the range of a byte.
    int sdr;           // what the slave's software read, or kNotRead
    uint32_t mdr, mbmon;
    const char* log; // the one transaction
};

// GoogleTest finds this overload through the namespace of the argument and prints the case's
// description in its place of a dump of the struct's bytes. It must stay in the same namespace as
// the type.
void PrintTo(const I2cCase& c, std::ostream* os) {
    *os << c.what;
}

class I2cFault : public FaultChip, public ::testing::WithParamInterface<I2cCase> {
  protected:
    // GetParam() is static and is set before the fixture is made, so it can be used here although
    // the WithParamInterface base is constructed after FaultChip.
    I2cFault() : FaultChip(GetParam().options) {}
};

// Compares one transfer with its table row, then resets the chip and requires an identical Seen.
// As the log is part of Seen, the reset must also empty the transaction list. The I2C0 diagnostics
// must stay empty: a fault of the chip is not reported as a mistake of the firmware.
TEST_P(I2cFault, MasterAndSlaveRegistersShowTheFaultAndTheLogWhatTheBusCarried) {
    const I2cCase& c = GetParam();
    Seen got = transfer(c.read);
    EXPECT_EQ(got.mcs, c.mcs) << "MCS";
    EXPECT_EQ(got.mris, c.mris) << "MRIS";
    EXPECT_EQ(got.rreq, (c.requests & i2c::SCSR_RREQ) != 0) << "RREQ rose";
    EXPECT_EQ(got.treq, (c.requests & i2c::SCSR_TREQ) != 0) << "TREQ rose";
    std::optional<uint32_t> sdr;
    // Turns the sentinel into an empty optional, so that "never read" and "read as 0" remain
    // different results.
    if (c.sdr != kNotRead) sdr = static_cast<uint32_t>(c.sdr);
    EXPECT_EQ(got.sdr, sdr) << "SDR as the slave read it";
    EXPECT_EQ(got.mdr, c.mdr) << "MDR";
    EXPECT_EQ(got.mbmon, c.mbmon) << "MBMON";
    EXPECT_EQ(got.scsr, 0u) << "SCSR at the end";
    EXPECT_EQ(got.log, std::vector<std::string>{c.log});
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());

    // the fault is configuration: after a reset the chip does it again
    chip.reset();
    EXPECT_EQ(transfer(c.read), got) << "after a reset";
}

constexpr uint32_t kIdle = i2c::MCS_IDLE,
                   kAdrNack = i2c::MCS_IDLE | i2c::MCS_ERROR | i2c::MCS_ADRACK;
// The transfer never completes, so the hang rows pair this with an MRIS of 0.
constexpr uint32_t kHung = i2c::MCS_BUSY | i2c::MCS_BUSBSY;
constexpr uint32_t kDone = i2c::MRIS_RIS, kDoneNack = i2c::MRIS_RIS | i2c::MRIS_NACK;
// MBMON shows the line levels, so SCL held low leaves only the SDA bit set.
constexpr uint32_t kLinesHigh = i2c::MBMON_SCL | i2c::MBMON_SDA, kSclLow = i2c::MBMON_SDA;
constexpr uint32_t kRreq = i2c::SCSR_RREQ, kTreq = i2c::SCSR_TREQ;

// Damage changes what a receiver stores and not what the bus carried, so the log keeps the sent
// byte. With masks 0x10 and 0x02, a send leaves 0x49 ^ 0x10 = 0x59 in SDR while the log says 0x49,
// and a receive leaves 0x5A ^ 0x02 = 0x58 in MDR while the log says 0x5A. A mask on the side that
// receives no data in a given direction has no effect, and even a slave mask of 0xFF leaves the
// address match alone.
const I2cCase kI2cCases[] = {
    // what, options, read, MCS, MRIS, requests, SDR read, MDR, MBMON, log
    {"sound chip, send", sound(), false, kIdle, kDone, kRreq, kSent, kSent, kLinesHigh,
     "0x78 ACK 0x49+ STOP"},
    {"sound chip, receive", sound(), true, kIdle, kDone, kTreq, kNotRead, kAnswered, kLinesHigh,
     "0x79 ACK 0x5A- STOP"},
    {"slave NACKs, send", nack(), false, kAdrNack, kDoneNack, 0, kNotRead, kSent, kLinesHigh,
     "0x78 NACK STOP"},
    {"slave NACKs, receive", nack(), true, kAdrNack, kDoneNack, 0, kNotRead, kSent, kLinesHigh,
     "0x79 NACK STOP"},
    {"slave hangs, send", hang(), false, kHung, 0, 0, kNotRead, kSent, kSclLow, "0x78 ACK open"},
    {"slave hangs, receive", hang(), true, kHung, 0, 0, kNotRead, kSent, kSclLow, "0x79 ACK open"},
    {"slave NACKs and would hang: the NACK comes first", faults(true, true), false, kAdrNack,
     kDoneNack, 0, kNotRead, kSent, kLinesHigh, "0x78 NACK STOP"},
    {"slave's receive damaged, send", damage(0x01, 0), false, kIdle, kDone, kRreq, 0x48, kSent,
     kLinesHigh, "0x78 ACK 0x49+ STOP"},
    {"slave's receive damaged, receive", damage(0xFF, 0), true, kIdle, kDone, kTreq, kNotRead,
     kAnswered, kLinesHigh, "0x79 ACK 0x5A- STOP"},
    {"master's receive damaged, receive", damage(0, 0x80), true, kIdle, kDone, kTreq, kNotRead,
     0xDA, kLinesHigh, "0x79 ACK 0x5A- STOP"},
    {"master's receive damaged, send", damage(0, 0x80), false, kIdle, kDone, kRreq, kSent, kSent,
     kLinesHigh, "0x78 ACK 0x49+ STOP"},
    {"both damaged, send", damage(0x10, 0x02), false, kIdle, kDone, kRreq, 0x59, kSent, kLinesHigh,
     "0x78 ACK 0x49+ STOP"},
    {"both damaged, receive", damage(0x10, 0x02), true, kIdle, kDone, kTreq, kNotRead, 0x58,
     kLinesHigh, "0x79 ACK 0x5A- STOP"},
    {"damage with a NACKed address: nothing received", faults(true, false, 0xFF, 0xFF), true,
     kAdrNack, kDoneNack, 0, kNotRead, kSent, kLinesHigh, "0x79 NACK STOP"},
};

INSTANTIATE_TEST_SUITE_P(Faults, I2cFault, ::testing::ValuesIn(kI2cCases));

// --- I2C: the trace and the waveforms ---

struct WireCase {
    const char* what;
    MachineOptions options;
    bool read;
    std::vector<std::string> wire;          // the model's Wire events, in order
    // Matched as substrings, so a row need not give the whole line.
    std::vector<std::string_view> traced;   // lines the listener printed, in order
    // Also substrings, looked for in each line whatever its position.
    std::vector<std::string_view> untraced; // nowhere in the trace
    bool sclEndsHigh;                       // the waveform's last SCL level
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.what;
}

class I2cFaultOnTheWire : public FaultChip, public ::testing::WithParamInterface<WireCase> {
  protected:
    I2cFaultOnTheWire() : FaultChip(GetParam().options) {}
};

// The last level the VCD gives a line.
bool lastLevel(const std::string& vcd, char id) {
    // Looks for value changes of the form "0!" or "1!" that end their line; the digit before and
    // the newline after tell them from other uses of the character, such as the signal's
    // declaration. Later matches overwrite earlier ones, so "1!" followed by "0!" yields low.
    // Without a match the level counts as high, which is an idle I2C line.
    bool level = true;
    for (size_t at = 0; (at = vcd.find(id, at)) != std::string::npos; ++at)
        if (at > 0 && (vcd[at - 1] == '0' || vcd[at - 1] == '1') && at + 1 < vcd.size() &&
            vcd[at + 1] == '\n')
            level = vcd[at - 1] == '1';
    return level;
}

// Watches a transfer through the listener and the wire callbacks, then repeats it after a reset
// with a waveform recorder attached. The first part must show the byte that travelled, even where
// the receiver stored another.
TEST_P(I2cFaultOnTheWire, TraceAndWaveformsShowWhatTheBusCarried) {
    const WireCase& c = GetParam();
    std::vector<std::string> wire, lines;
    // The callbacks refer to the two local vectors, so they are only good while this test body
    // runs. Each line is copied into a string of its own.
    chip.i2c0.setListener([&](std::string_view l) { lines.emplace_back(l); });
    chip.i2c0.setWire({
        .start = [&](Picos, Picos) { wire.push_back("START"); },
        .byte = [&](Picos, Picos, uint8_t v,
                    bool ack) { wire.push_back(hex8(v) + (ack ? " ACK" : " NACK")); },
        .stop = [&](Picos, Picos) { wire.push_back("STOP"); },
    });
    transfer(c.read);
    EXPECT_EQ(wire, c.wire);
    // The search resumes after the previous match, so the expected lines must appear in this
    // order, with others allowed in between.
    auto next = lines.begin();
    for (std::string_view want : c.traced) {
        next = std::find_if(next, lines.end(),
                            [&](const std::string& l) { return l.find(want) != l.npos; });
        EXPECT_NE(next, lines.end()) << "no line \"" << want << "\" (in order)";
        // Stops here because stepping past end() would be undefined.
        if (next == lines.end()) break;
        ++next; // each expected line a line of its own
    }
    for (std::string_view never : c.untraced)
        for (const std::string& l : lines) EXPECT_EQ(l.find(never), l.npos) << l;

    chip.reset();
    // Attached after the reset and after the checks on the collected lines, so the recorder sees
    // the second transfer, and what that transfer adds to the lines cannot affect them.
    Waveforms waves;
    waves.attach(chip.i2c0);
    transfer(c.read);
    EXPECT_EQ(lastLevel(waves.text(), '!'), c.sclEndsHigh) << "SCL (i2c0_scl, id !)";
}

// Shared by the sound chip and the one with a damaged slave receive path, since on the wire the
// two are the same.
const std::vector<std::string> kSoundSend{"START", "0x78 ACK", "0x49 ACK", "STOP"};

// The damage rows put the wire's byte in the expected DATA line and forbid the stored one there:
// 0x49 is traced, and 0x48 appears only in the line about SDR. The hang row forbids STOP and is
// the only one whose SCL ends low.
INSTANTIATE_TEST_SUITE_P(
    Faults, I2cFaultOnTheWire,
    ::testing::Values(
        WireCase{"sound chip",
                 sound(),
                 false,
                 kSoundSend,
                 {"START 0x78 (write 0x3C) ACK", "DATA 0x49 ACK", "STOP"},
                 {"faulty", "damaged"},
                 true},
        WireCase{"slave NACKs",
                 nack(),
                 false,
                 {"START", "0x78 NACK", "STOP"},
                 {"START 0x78 (write 0x3C) NACK", "faulty slave NACKs its own address", "STOP"},
                 {"DATA"},
                 true},
        WireCase{"slave hangs",
                 hang(),
                 false,
                 {"START", "0x78 ACK"},
                 {"START 0x78 (write 0x3C) ACK", "faulty slave holds SCL low for good"},
                 {"DATA", "STOP"},
                 false},
        WireCase{"slave's receive damaged",
                 damage(0x01, 0),
                 false,
                 kSoundSend,
                 {"DATA 0x49 ACK", "damaged receive path: SDR holds 0x48", "STOP"},
                 {"DATA 0x48"},
                 true},
        WireCase{
            "master's receive damaged",
            damage(0, 0x80),
            true,
            {"START", "0x79 ACK", "0x5A NACK", "STOP"},
            {"DATA 0x5A from slave, master NACK", "damaged receive path: MDR holds 0xDA", "STOP"},
            {"DATA 0xDA"},
            true}));

// --- absent UARTs ---

struct AbsentCase {
    const char* what;
    std::array<bool, 3> absent;
    // Bit n stands for UART n, so with UART0 and UART2 absent only bit 1 is left: 0x2.
    uint32_t present; // PPUART
};

void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.what;
}

class AbsentUart : public FaultChip, public ::testing::WithParamInterface<AbsentCase> {
  protected:
    AbsentUart() : FaultChip(absent(GetParam().absent)) {}
    uint32_t sys(uint32_t offset) { return rd(sysctl::BASE + offset); }
    void setSys(uint32_t offset, uint32_t value) { wr(sysctl::BASE + offset, value); }
};

// For each set of absent ports, checks presence, clock gates, readiness and a read of FR, on a new
// chip and again after a reset.
TEST_P(AbsentUart, PresentBitIsClearTheClockNeverComesAndTheWindowReadsZero) {
    using namespace sysctl;
    const AbsentCase& c = GetParam();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "new chip" : "after a reset");
        // Lets the count at the end of the pass cover this pass alone.
        chip.diagnostics.clear();
        EXPECT_EQ(sys(PP + CLASS_UART), c.present);
        for (uint32_t gate : {RCGC, SCGC, DCGC}) {
            setSys(gate + CLASS_UART, 0x7); // UART3-7 are not modelled, and would say so
            EXPECT_EQ(sys(gate + CLASS_UART), c.present) << chip.sysctl.regName(gate + CLASS_UART);
        }
        // The ready bits follow the gate only after a delay, so time must pass before PRUART is
        // read and before a present port is accessed.
        advance(microseconds(1));
        EXPECT_EQ(sys(PR + CLASS_UART), c.present) << "PRUART";
        for (unsigned n = 0; n < 3; ++n) {
            SCOPED_TRACE("UART" + std::to_string(n));
            // The UART windows lie 0x1000 apart, in port order.
            const uint32_t fr = uart::BASE + n * 0x1000 + uart::FR;
            BusResult r = chip.bus.read(fr);
            ASSERT_TRUE(r.ok()) << "an absent port's window does not fault";
            EXPECT_EQ(r.value, c.absent[n] ? 0u : uart::FR_RESET);
            EXPECT_EQ(chip.sysctl.ready(CLASS_UART, n), !c.absent[n]);
        }
        size_t absent = static_cast<size_t>(std::count(c.absent.begin(), c.absent.end(), true));
        // The FR read is the one access per port, and only an absent port reports it. The gate
        // writes must report nothing, so with UART0 and UART2 absent there are two entries.
        EXPECT_EQ(chip.diagnostics.entries().size(), absent);
        for (const Diagnostic& d : chip.diagnostics.entries()) {
            EXPECT_EQ(d.kind, DiagnosticKind::GuestError);
            EXPECT_EQ(d.text, "not on this chip: read of FR returns 0") << d.source;
        }
        setSys(RCGC + CLASS_UART, 0);
        chip.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Ports, AbsentUart,
                         ::testing::Values(AbsentCase{"none", {false, false, false}, 0x7},
                                           AbsentCase{"UART0", {true, false, false}, 0x6},
                                           AbsentCase{"UART1", {false, true, false}, 0x5},
                                           AbsentCase{"UART2", {false, false, true}, 0x3},
                                           AbsentCase{
                                               "UART0 and UART2", {true, false, true}, 0x2}));

// One firmware access to an absent UART0 and the guest error it gives.
struct AccessCase {
    uint32_t offset;
    unsigned size; // 4, or a narrow store
    // Empty makes the access a read; 0 is a real value to write.
    std::optional<uint32_t> written;
    const char* text;
};

class AbsentUart0 : public FaultChip {
  protected:
    AbsentUart0() : FaultChip(absent({true, false, false})) {}
};

// Each row makes one access and expects exactly one diagnostic. The text gives the written value
// as a full word even for a narrow store: UARTEN, TXE and RXE written as a halfword appear as
// 0x00000301, and the byte 'A' as 0x00000041. An offset without a register name is given as a
// number.
TEST_F(AbsentUart0, EveryAccessReadsZeroIgnoresTheWriteAndIsAGuestError) {
    using namespace uart;
    // the console's bring-up on the absent port, and a look at an undecoded offset
    const AccessCase kAccesses[] = {
        {CC, 4, CC_ALTCLK, "not on this chip: write of 0x00000005 to CC ignored"},
        {CTL, 4, std::nullopt, "not on this chip: read of CTL returns 0"},
        {CTL, 4, 0, "not on this chip: write of 0x00000000 to CTL ignored"},
        {IBRD, 4, 8, "not on this chip: write of 0x00000008 to IBRD ignored"},
        {FBRD, 4, 44, "not on this chip: write of 0x0000002C to FBRD ignored"},
        {LCRH, 1, 0x60, "not on this chip: write of 0x00000060 to LCRH ignored"},
        {CTL, 2, CTL_UARTEN | CTL_TXE | CTL_RXE,
         "not on this chip: write of 0x00000301 to CTL ignored"},
        {FR, 4, std::nullopt, "not on this chip: read of FR returns 0"},
        {DR, 1, 'A', "not on this chip: write of 0x00000041 to DR ignored"},
        {0x008, 4, std::nullopt, "not on this chip: read of offset 0x008 returns 0"},
    };
    enable(sysctl::CLASS_UART, 0); // the bit does not stick, and nothing faults
    for (const AccessCase& a : kAccesses) {
        SCOPED_TRACE(a.text);
        chip.diagnostics.clear();
        const uint32_t address = BASE + a.offset;
        BusResult r = a.written ? chip.bus.write(address, *a.written, a.size)
                                : chip.bus.read(address, a.size);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value, 0u);
        // Comes before the entries are counted, so the count of one also shows that a peek reports
        // nothing.
        EXPECT_EQ(chip.uart0.peek(a.offset), 0u);
        ASSERT_EQ(chip.diagnostics.entries().size(), 1u);
        const Diagnostic& d = chip.diagnostics.entries()[0];
        EXPECT_EQ(d.kind, DiagnosticKind::GuestError);
        EXPECT_EQ(d.source, "UART0");
        EXPECT_EQ(d.text, a.text);
    }
    // Time for the 'A' written to DR to leave the port, had any of the writes taken effect.
    advance(microseconds(1'000));
    EXPECT_EQ(chip.uart0.sent(), "") << "the writes were ignored";
    EXPECT_FALSE(chip.uart0.line().enabled);
    EXPECT_EQ(chip.uart0.line().cc, 0u);
    EXPECT_EQ(chip.uart0.line().baud, 0.0);

    // each access counts, repeats included
    chip.diagnostics.clear();
    // Identical reports are merged into one entry whose count rises, so three reads leave one
    // entry with a count of 3.
    for (int n = 0; n < 3; ++n) rd(BASE + FR);
    ASSERT_EQ(chip.diagnostics.entries().size(), 1u);
    EXPECT_EQ(chip.diagnostics.entries()[0].count, 3u);
}

// --- faults together, and their names ---

class NackingSlaveWithoutUart0 : public FaultChip {
  protected:
    NackingSlaveWithoutUart0() : FaultChip(faults(true, false, 0, 0, {true, false, false})) {}
};

TEST_F(NackingSlaveWithoutUart0, BothFaultsActAndTheOtherPortsWork) {
    Seen s = transfer(false);
    EXPECT_EQ(s.mcs, kAdrNack);
    EXPECT_EQ(s.rreq, false);
    EXPECT_EQ(s.log, (std::vector<std::string>{"0x78 NACK STOP"}));
    // Peeked on the model, without a bus access.
    EXPECT_EQ(chip.sysctl.peek(sysctl::PP + sysctl::CLASS_UART), 0x6u);
    // This read is the source of the single UART0 diagnostic expected at the end of the test.
    EXPECT_EQ(rd(uart::BASE + uart::FR), 0u);

    // UART1 sends as on a sound chip
    enable(sysctl::CLASS_UART, 1);
    // The port is given its divisor and line format first, then enabled, and the character is
    // written last, when the transmitter is on.
    const uint32_t uart1 = uart::BASE + 0x1000;
    wr(uart1 + uart::IBRD, 8);
    wr(uart1 + uart::LCRH, 0x60);
    wr(uart1 + uart::CTL, uart::CTL_UARTEN | uart::CTL_TXE);
    wr(uart1 + uart::DR, 'k');
    advance(microseconds(1'000));
    EXPECT_EQ(chip.uart1.sent(), "k");
    EXPECT_TRUE(diagnosticsOf("UART1").empty());
    EXPECT_TRUE(diagnosticsOf("I2C0").empty());
    EXPECT_EQ(diagnosticsOf("UART0"),
              (std::vector<std::string>{"not on this chip: read of FR returns 0"}));
}

// A fault shows only once the bus is used: at power-on every register reads as on a sound chip.
TEST(I2cFaultsAtPowerOn, EveryRegisterReadsAsOnASoundChip) {
    // Both faults and both masks are set at once, and peek compares the whole register window word
    // by word without running a transfer.
    Chip sound, faulty(faults(true, true, 0xFF, 0xFF));
    for (uint32_t offset = 0; offset < i2c::SIZE; offset += 4)
        EXPECT_EQ(faulty.i2c0.peek(offset), sound.i2c0.peek(offset)) << faulty.i2c0.regName(offset);
}

struct NameCase {
    const char* what;
    MachineOptions options;
    // Compared as a vector, so the order counts: absent UARTs by number, then the NACK, the hang,
    // the slave's mask and the master's mask.
    std::vector<std::string> names;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.what;
}

class FaultNames : public ::testing::TestWithParam<NameCase> {};

// Needs no transfer: the names come from the options, and a reset must neither drop nor repeat
// them.
TEST_P(FaultNames, ChipNamesEachActiveFaultOnce) {
    Chip chip(GetParam().options);
    EXPECT_EQ(chip.faults(), GetParam().names);
    chip.reset();
    EXPECT_EQ(chip.faults(), GetParam().names) << "after a reset";
}

// A mask of 0 yields no name, so damage on one side gives a single entry. Masks are printed as two
// upper-case hex digits.
INSTANTIATE_TEST_SUITE_P(
    Options, FaultNames,
    ::testing::Values(
        NameCase{"none", sound(), {}},
        NameCase{"UART1", absent({false, true, false}), {"UART1 absent"}},
        NameCase{"NACK", nack(), {"I2C0 slave NACKs its own address"}},
        NameCase{"hang", hang(), {"I2C0 slave holds SCL low after its address"}},
        NameCase{"slave damage", damage(0x01, 0), {"I2C0 slave's received byte (SDR) XOR 0x01"}},
        NameCase{"master damage", damage(0, 0xA0), {"I2C0 master's received byte (MDR) XOR 0xA0"}},
        NameCase{"all",
                 faults(true, true, 0x0F, 0xF0, {true, true, true}),
                 {"UART0 absent", "UART1 absent", "UART2 absent",
                  "I2C0 slave NACKs its own address", "I2C0 slave holds SCL low after its address",
                  "I2C0 slave's received byte (SDR) XOR 0x0F",
                  "I2C0 master's received byte (MDR) XOR 0xF0"}}));

} // namespace
} // namespace board::test
