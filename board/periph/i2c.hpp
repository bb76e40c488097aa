// One I2C module: master and slave, joined inside the module when MCR.LPBK is set.
// Bus activity runs on the Clock in SCL periods; the slave stretches SCL while a
// request waits on software.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/faults.hpp"
#include "base/interrupts.hpp"
#include "base/regs.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace board {

namespace i2c {
constexpr uint32_t BASE = 0x40020000;
constexpr uint32_t SIZE = 0x1000;

constexpr uint32_t MSA = 0x000, MCS = 0x004, MDR = 0x008, MTPR = 0x00C, MIMR = 0x010, MRIS = 0x014,
                   MMIS = 0x018, MICR = 0x01C, MCR = 0x020, MCLKOCNT = 0x024, MBMON = 0x02C,
                   MBLEN = 0x030, MBCNT = 0x034, SOAR = 0x800, SCSR = 0x804, SDR = 0x808,
                   SIMR = 0x80C, SRIS = 0x810, SMIS = 0x814, SICR = 0x818, SOAR2 = 0x81C,
                   SACKCTL = 0x820, FIFODATA = 0xF00, FIFOCTL = 0xF04, FIFOSTATUS = 0xF08,
                   PP = 0xFC0, PC = 0xFC4;

constexpr uint32_t MSA_RS = 1u << 0;
// MCS as read
constexpr uint32_t MCS_BUSY = 1u << 0, MCS_ERROR = 1u << 1, MCS_ADRACK = 1u << 2,
                   MCS_DATACK = 1u << 3, MCS_ARBLST = 1u << 4, MCS_IDLE = 1u << 5,
                   MCS_BUSBSY = 1u << 6, MCS_CLKTO = 1u << 7;
// MCS as written
constexpr uint32_t MCS_RUN = 1u << 0, MCS_START = 1u << 1, MCS_STOP = 1u << 2, MCS_ACK = 1u << 3,
                   MCS_HS = 1u << 4, MCS_QCMD = 1u << 5, MCS_BURST = 1u << 6;
constexpr uint32_t MTPR_TPR_MASK = 0x7F, MTPR_HS = 1u << 7, MTPR_PULSEL_MASK = 0x7u << 16;
constexpr uint32_t MCLKOCNT_CNTL_MASK = 0xFF;
constexpr uint32_t MRIS_RIS = 1u << 0, MRIS_CLK = 1u << 1, MRIS_NACK = 1u << 4,
                   MRIS_START = 1u << 5, MRIS_STOP = 1u << 6, MRIS_ARBLOST = 1u << 7;
// DMARX, DMATX, TX, RX, TXFE, RXFF: DMA and FIFO causes, which the model never raises
constexpr uint32_t MRIS_NEVER = 0xF0C;
constexpr uint32_t MCR_LPBK = 1u << 0, MCR_MFE = 1u << 4, MCR_SFE = 1u << 5, MCR_GFE = 1u << 6;
constexpr uint32_t MBMON_SCL = 1u << 0, MBMON_SDA = 1u << 1;
constexpr uint32_t SCSR_RREQ = 1u << 0, SCSR_TREQ = 1u << 1, SCSR_FBR = 1u << 2;
constexpr uint32_t SCSR_DA = 1u << 0;
constexpr uint32_t SRIS_DATA = 1u << 0, SRIS_START = 1u << 1, SRIS_STOP = 1u << 2;
constexpr uint32_t SRIS_NEVER = 0x1F8; // DMARX, DMATX, TX, RX, TXFE, RXFF
constexpr uint32_t SACKCTL_ACKOEN = 1u << 0, SACKCTL_ACKOVAL = 1u << 1;
constexpr uint32_t SOAR2_OAR2EN = 1u << 7;
constexpr uint32_t PP_HS = 1u << 0, PC_HS = 1u << 0; // high speed: supported / enabled
} // namespace i2c

// Where the lines change inside one SCL period T of a bus phase, in eighths of T from the
// phase's beginning (docs/hardware.md, "Bus timing"). Each event's time is one of these edges,
// fixed here once, so that every observer prints the same figure.
namespace i2c::edge {
// START (and repeated START): SCL rises, SDA falls (the START's time), SCL falls.
constexpr unsigned kStartSclHigh = 2, kStartSdaLow = 4, kStartSclLow = 6;
// A bit: SDA takes the bit, SCL rises (for a byte's first bit, the byte's time), SCL falls.
constexpr unsigned kBitSda = 1, kBitSclHigh = 4, kBitSclLow = 8;
// STOP: SDA goes low, SCL rises, SDA rises (the STOP's time).
constexpr unsigned kStopSdaLow = 1, kStopSclHigh = 4, kStopSdaHigh = 6;

// Edges lie on whole nanoseconds (the nearest, half up), the grid the waveforms are
// drawn on, so a time reads the same in picoseconds, nanosecond ticks and milliseconds.
constexpr Picos kGrid = 1'000;
constexpr Picos at(Picos phaseBegin, Picos period, unsigned eighths) {
    return (phaseBegin + period * eighths / 8 + kGrid / 2) / kGrid * kGrid;
}
} // namespace i2c::edge

struct I2cByte {
    uint8_t value;
    bool ack;
    Picos at = 0; // SCL rising for its first bit
    // of its nine clocks (eight bits, then the ACK), those the bus carried: fewer when a
    // planted fault cut the byte short; `value` then holds those bits from bit 7 down, 0s
    // below them, and `ack` is false unless the ACK's clock came
    uint8_t clocks = 9;
    // equal in what the bus carried; when it carried it is compared apart
    bool operator==(const I2cByte& o) const { return value == o.value && ack == o.ack; }
};

struct I2cTransaction {
    Picos start;     // SDA falling while SCL is high
    uint8_t address; // the address byte, R/W in bit 0
    bool addressAck;
    std::vector<I2cByte> data;
    bool stopped;         // false: still open on the bus (or ended by a repeated START)
    bool restart = false; // began with a repeated START
    Picos stop = 0;       // SDA rising while SCL is high; 0 while not stopped
    // of the address byte's nine clocks, those the bus carried (as I2cByte::clocks; 0 for a
    // START that nothing followed)
    uint8_t addressClocks = 9;
};

// Faults a module can have (board options): configuration, kept over a reset.
struct I2cFaults {
    bool slaveNack = false;     // the slave never ACKs its own address
    bool slaveHang = false;     // the slave ACKs its address, then holds SCL low for good
    uint8_t rxDamageSlave = 0;  // XORed into each byte the slave receives, as SDR reads it
    uint8_t rxDamageMaster = 0; // XORed into each byte the master receives, as MDR reads it
    // the bus families (a phase of a transaction, or a time) and stuck register bits
    std::vector<PlantedFault> placed;
    bool operator==(const I2cFaults&) const = default;
};

class I2c : public Peripheral {
  public:
    // A whole transaction is START (1), address + ACK (9), 9 per byte and STOP (1) periods.
    static constexpr unsigned kStartPeriods = 1, kBytePeriods = 9, kStopPeriods = 1;
    // BUSY shows this many tenths of an SCL period after the command write (the worst case).
    static constexpr unsigned kBusyLagTenths = 6;
    // The clock-low timeout counts CNTL x 16 system clocks (a board decision: the unit is not
    // documented).
    static constexpr unsigned kClockLowUnit = 16;

    // `irq`: the number of the module's interrupt line.
    I2c(Clock& clock, Diagnostics& diagnostics, unsigned index, unsigned irq,
        I2cFaults faults = {});
    ~I2c() override;
    I2c(const I2c&) = delete;
    I2c& operator=(const I2c&) = delete;

    std::string_view name() const override { return name_; }
    uint32_t peek(uint32_t offset) const override { return regs_.peek(offset); }
    uint32_t read(uint32_t offset) override {
        touched_ = true;
        return regs_.read(offset);
    }
    void write(uint32_t offset, uint32_t value) override {
        touched_ = true;
        regs_.write(offset, value);
    }
    // Whether a register access reached the block since the last reset: a block
    // nobody used says nothing in the summary.
    bool touched() const { return touched_; }
    void writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) override {
        write(offset, regs_.laneValue(offset, merged, lanes));
    }
    std::string_view regName(uint32_t offset) const override { return regs_.name(offset); }
    bool decodes(uint32_t offset) const override { return regs_.decodes(offset); }
    void reset() override;

    const std::vector<I2cTransaction>& transactions() const { return state_.log; }
    const I2cFaults& faults() const { return faults_; }
    // Another set of faults for the runs after the next reset (a campaign's warm machine).
    void setFaults(I2cFaults faults) { faults_ = std::move(faults); }

    // What the bus lines did, event by event, for waveforms; each with the beginning of its
    // phase and the SCL period it ran at, from which i2c::edge gives every edge, the event's
    // own among them (its rounded time alone would move the others by up to a nanosecond).
    // A byte is reported once its nine clocks (eight bits and the acknowledge) are over.
    struct Wire {
        std::function<void(Picos begin, Picos period)> start; // START or repeated START
        std::function<void(Picos begin, Picos period, uint8_t value, bool ack)> byte;
        std::function<void(Picos begin, Picos period)> stop;
        // Planted faults only. A byte the bus clocked only `bits` of its nine bits of
        // (the ninth is the ACK), from bit 7 down; then the lines go where later calls say.
        std::function<void(Picos begin, Picos period, uint8_t value, unsigned bits)> partial = {};
        // The master lets go of both lines at `at` (it lost arbitration or gave up).
        std::function<void(Picos at)> release = {};
        // A line held at a level from `at` until the next power-on, whatever drives it.
        std::function<void(Picos at, bool sda, bool level)> stuck = {};
    };
    void setWire(Wire wire) { wire_ = std::move(wire); }
    // One readable line per bus event, for --trace i2c.
    void setListener(std::function<void(std::string_view line)> listener) {
        listener_ = std::move(listener);
    }

    // Asserted while MMIS | SMIS is not zero.
    InterruptLine& interruptLine() { return line_; }
    const InterruptLine& interruptLine() const { return line_; }

    uint32_t mcr() const { return regs_.stored(i2c::MCR); }
    uint32_t soar() const { return regs_.stored(i2c::SOAR); }
    uint32_t tpr() const { return regs_.stored(i2c::MTPR) & i2c::MTPR_TPR_MASK; }
    Picos sclPeriod() const;
    Picos busyLag() const; // from an MCS command write until BUSY reads 1
    double sclHz() const;
    bool masterBusy() const { return state_.busy; }
    bool slaveTxRequest() const { return state_.treq; }
    bool slaveRxRequest() const { return state_.rreq; }
    bool sclStretched() const {
        return state_.phase != Phase::Clocking && state_.phase != Phase::Quiet;
    }
    // SCL or SDA as the lines are, planted faults included (MBMON reads them).
    bool sclHigh() const;
    bool sdaHigh() const;

  private:
    enum class Held { Idle, Transmit, Receive }; // what the master holds the bus for
    enum class Data { None, Byte, ByteAck };     // ByteAck: receive and ACK it
    // WaitAck: software ACK on, the slave holds SCL between a data byte and its ACK;
    // Hung: a faulty slave holds SCL low and nothing lets it go; Stuck: SCL is held low by a
    // planted fault and the master waits on it (only a power-on ends it)
    enum class Phase { Quiet, Clocking, WaitRead, WaitWrite, WaitAck, Hung, Stuck };
    // How a planted fault ends a byte before its end: the master lost arbitration (after the
    // bit), a STOP or a START appeared in the bit's phase, or SCL stays low from it.
    enum class Cut : uint8_t { None, Lost, Stop, Start, Held };
    // One byte on SDA, bit i (0 = bit 7 ... 7 = bit 0, 8 = the ACK) at mask 1 << (8 - i); a 1
    // is a released line. The wire is the wired AND of both, unless a fault says otherwise.
    struct WireByte {
        unsigned base = 0;  // bus phase of bit i = 0 (bus_phase numbers)
        unsigned count = 9; // bits this step clocks (8 before a software ACK)
        Picos origin = 0;   // when bit 0's phase began (or would have)
        Picos period = 0;
        uint16_t master = 0x1FF, slave = 0x1FF;
        uint16_t masterDrives = 0;  // the bits the master transmits, and so checks
        uint16_t level = 0x1FF;     // what everyone sampled
        unsigned clocked = 9;       // bits an analyser saw clocked (SCL stuck high: fewer)
        bool slaveAnswered = false; // an address byte: the slave drove its ACK
        Cut cut = Cut::None;
        unsigned cutBit = 9;
        void (I2c::*done)() = nullptr;
        Picos bitBegin(unsigned i) const { return origin + i * period; }
        static uint16_t mask(unsigned i) { return static_cast<uint16_t>(1u << (8 - i)); }
        uint8_t value() const { return static_cast<uint8_t>(level >> 1); }
        bool ack() const { return !(level & 1); }
    };
    struct Command {
        bool legal = true;
        bool start = false;
        Data data = Data::None;
        bool stop = false;
        bool listed = true; // false: the command table does not list it; done as its neighbour
    };
    struct CommandRow {
        Held held; // Idle rows with START also serve as repeated START in any state
        int rs;    // -1: either direction
        uint8_t cmd;
        Command action;
    };
    // Everything besides the registers that a reset puts back: one struct, so
    // nothing can be forgotten.
    struct State {
        // master
        bool busy = false, busBusy = false;
        uint32_t status = 0; // ERROR/ADRACK/DATACK/CLKTO of the last command
        // until this time MCS reads `shown`, what it read before the command write
        Picos shownUntil = 0;
        uint32_t shown = 0;
        Held held = Held::Idle;
        Command cmd;
        std::optional<uint32_t> latched;
        Phase phase = Phase::Quiet;
        uint8_t address = 0;       // address byte of the open transaction
        uint8_t clockLowCount = 0; // MCLKOCNT.CNTL as loaded at the START
        // slave
        bool rreq = false, treq = false, fbr = false;
        bool selected = false, firstByte = false;
        uint8_t sdrRx = 0;       // SDR as read: the byte the slave received
        uint8_t shifting = 0;    // the master's byte on the wire
        Picos byteAt = 0;        // the byte on the wire: SCL rises for its first bit
        Picos byteBegin = 0;     // its first bit's phase begins
        Picos bytePeriod = 0;    // the SCL period it runs at, as it began
        Picos stopAt = 0;        // the STOP on the wire: SDA rises
        bool ackWritten = false; // SACKCTL written since the slave began holding for the ACK
        bool toldQuick = false, toldOar2 = false; // reported once since the reset
        bool toldMasterMask = false, toldSlaveMask = false;
        std::vector<I2cTransaction> log;
        // planted faults
        std::vector<bool> struck;               // by index in faults_.placed
        std::optional<bool> sdaStuck, sclStuck; // a line held at that level
        bool stretching = false;                // the slave holds SCL low without end
        bool deaf = false;                      // SCL stuck high: the slave sees no clock edge
        bool slaveSends = false;     // the slave's direction, from the R/W bit it sampled
        bool dropped = false;        // the master left the bus without its STOP
        bool logged = false;         // the master's transaction has its entry in the log
        unsigned txIndex = 0;        // the log's count for the master's transaction
        bool inByte = false;         // `wire` is on the bus
        bool stopNext = false;       // a STOP planted at the START comes in the period after it
        bool startAfterStop = false; // a START planted at the STOP comes right after it
        WireByte wire;
    };

    static std::span<const RegDef<I2c>> registers();
    uint32_t& reg(uint32_t offset) { return regs_.stored(offset); }
    uint32_t reg(uint32_t offset) const { return regs_.stored(offset); }

    // registers: views and reactions the table points at
    uint32_t masterStatus(uint32_t stored) const;
    uint32_t masterMasked(uint32_t stored) const;
    uint32_t lineLevels(uint32_t stored) const;
    uint32_t slaveStatus(uint32_t stored) const;
    uint32_t slaveReceived(uint32_t stored) const;
    uint32_t slaveMasked(uint32_t stored) const;
    void command(uint32_t value, uint32_t before);
    void timerWrite(uint32_t value, uint32_t before);
    void clearMaster(uint32_t value, uint32_t before);
    void clearSlave(uint32_t value, uint32_t before);
    void masterMaskWritten(uint32_t value, uint32_t before);
    void slaveMaskWritten(uint32_t value, uint32_t before);
    // interrupts: a cause raised, and the line from the masked status
    void masterEvent(uint32_t bits);
    void slaveEvent(uint32_t bits);
    void updateLine();
    void takeSdr();
    void answerTreq(uint32_t value, uint32_t before);
    void ackValue(uint32_t value, uint32_t before);
    std::optional<Command> decode(uint32_t mcs) const;
    // behaviour: master
    void issue(uint32_t mcs);
    void begin(const Command& c);
    void startDone();
    void addressDone();
    void beginData();
    void txByteDone();
    void txBitsDone();
    void releaseAck();
    void slaveAckDone();
    void rxByteDone();
    void afterByte();
    void beginStop();
    void stopDone();
    void finish();
    void hold(Phase phase);
    void release();
    void clockLowTimeout();
    void beginTransfer();
    // behaviour: slave
    bool slaveAnswers(uint8_t addressByte) const;
    void noteSecondAddress(uint8_t addressByte);
    std::string heldName(bool start) const;
    void slaveRequest(uint32_t scsrBit);
    // time
    void after(unsigned periods, void (I2c::*step)());
    void stepAt(Picos when, std::function<void()> step);
    void trace(const std::string& text);
    void trace(Picos at, const std::string& text); // an event's line, at the event's time
    void beginByte(unsigned periods, void (I2c::*done)());
    void logByte(uint8_t value, bool ack);
    void slaveReceives(uint8_t byte);
    void guestError(std::string text);
    void unmodelled(std::string text);
    // planted faults
    I2cTransaction* current();
    bool sclHeldLow() const { return state_.sclStuck == false || state_.stretching; }
    void armFaults();
    void strikeAtTime(size_t index);
    void activate(const PlantedFault& f, Picos at, const std::string& where);
    Cut strikePhase(unsigned phase, Picos at, bool& flip);
    bool pendingAt(unsigned phase) const;
    void beginWire(WireByte w);
    void planByte(unsigned from);
    void replanAt(unsigned bit);
    void cutDone();
    void holdStuck();
    void logCut(unsigned bits);
    bool startShows();
    void spuriousStartAfterStop();

    Clock& clock_;
    std::string name_;
    Diagnostics& diagnostics_;
    I2cFaults faults_;
    RegisterFile<I2c> regs_;
    InterruptLine line_;
    State state_;
    std::optional<Clock::EventId> step_; // the bus step due next; at most one at a time
    // BUSY starts to show: nothing happens then, but a core skipping an MCS poll
    // loop ahead lands on the moment, as on any other change of what MCS reads
    std::optional<Clock::EventId> lagEnd_;
    std::vector<PlantedFault> armed_;         // the planted faults since the last power-on
    std::vector<Clock::EventId> faultEvents_; // those due at a time
    Clock::HookId powerOn_;

    std::function<void(std::string_view)> listener_;
    Wire wire_;
    bool touched_ = false;
};

} // namespace board
