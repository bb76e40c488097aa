// One I2C module: master and slave, joined inside the module when MCR.LPBK is set.
// Bus activity runs on the Clock in SCL periods; the slave stretches SCL while a
// request waits on software.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"

#include <cstdint>
#include <functional>
#include <optional>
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
constexpr uint32_t MRIS_RIS = 1u << 0, MRIS_NACK = 1u << 4, MRIS_START = 1u << 5,
                   MRIS_STOP = 1u << 6;
constexpr uint32_t MCR_LPBK = 1u << 0, MCR_MFE = 1u << 4, MCR_SFE = 1u << 5, MCR_GFE = 1u << 6;
constexpr uint32_t MBMON_SCL = 1u << 0, MBMON_SDA = 1u << 1;
constexpr uint32_t SCSR_RREQ = 1u << 0, SCSR_TREQ = 1u << 1, SCSR_FBR = 1u << 2;
constexpr uint32_t SCSR_DA = 1u << 0;
constexpr uint32_t SRIS_DATA = 1u << 0, SRIS_START = 1u << 1, SRIS_STOP = 1u << 2;
constexpr uint32_t SACKCTL_ACKOEN = 1u << 0, SACKCTL_ACKOVAL = 1u << 1;
constexpr uint32_t SOAR2_OAR2EN = 1u << 7;
} // namespace i2c

struct I2cByte {
    uint8_t value;
    bool ack;
    bool operator==(const I2cByte&) const = default;
};

struct I2cTransaction {
    Picos start;
    uint8_t address; // the address byte, R/W in bit 0
    bool addressAck;
    std::vector<I2cByte> data;
    bool stopped;         // false: still open on the bus (or ended by a repeated START)
    bool restart = false; // began with a repeated START
};

class I2c : public Peripheral {
  public:
    // A whole transaction is START (1), address + ACK (9), 9 per byte and STOP (1) periods.
    static constexpr unsigned kStartPeriods = 1, kBytePeriods = 9, kStopPeriods = 1;

    I2c(Clock& clock, Diagnostics& diagnostics, unsigned index = 0);

    std::string_view name() const override { return name_; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    std::string_view regName(uint32_t offset) const override;
    uint32_t peek(uint32_t offset) const override;
    void reset() override;

    const std::vector<I2cTransaction>& transactions() const { return log_; }

    // What the bus lines did, phase by phase, for waveforms. A byte is reported
    // once its nine clocks (eight bits and the acknowledge) are over.
    struct Wire {
        std::function<void(Picos at, Picos period)> start; // START or repeated START
        std::function<void(Picos begin, Picos period, uint8_t value, bool ack)> byte;
        std::function<void(Picos at, Picos period)> stop;
    };
    void setWire(Wire wire) { wire_ = std::move(wire); }
    // One readable line per bus event, for --trace i2c.
    void setListener(std::function<void(std::string_view line)> listener) {
        listener_ = std::move(listener);
    }

    uint32_t mcr() const { return mcr_; }
    uint32_t soar() const { return soar_; }
    uint32_t tpr() const { return mtpr_ & i2c::MTPR_TPR_MASK; }
    Picos sclPeriod() const;
    double sclHz() const;
    bool masterBusy() const { return busy_; }
    bool slaveTxRequest() const { return treq_; }
    bool slaveRxRequest() const { return rreq_; }
    bool sclStretched() const { return phase_ != Phase::Clocking && phase_ != Phase::Quiet; }

  private:
    enum class Held { Idle, Transmit, Receive }; // what the master holds the bus for
    enum class Data { None, Byte, ByteAck };     // ByteAck: receive and ACK it
    // WaitAck: software ACK on, the slave holds SCL between a data byte and its ACK
    enum class Phase { Quiet, Clocking, WaitRead, WaitWrite, WaitAck };
    struct Command {
        bool legal = true;
        bool start = false;
        Data data = Data::None;
        bool stop = false;
    };
    struct CommandRow {
        Held held; // Idle rows with START also serve as repeated START in any state
        int rs;    // -1: either direction
        uint8_t cmd;
        Command action;
    };

    // decode
    uint32_t readMcs() const;
    uint32_t readScsr() const;
    void writeMcs(uint32_t value);
    void writeScsr(uint32_t value);
    uint8_t readSdr();
    void writeSdr(uint32_t value);
    void writeSackctl(uint32_t value);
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
    // behaviour: slave
    bool slaveAnswers(uint8_t addressByte) const;
    void slaveRequest(uint32_t scsrBit);
    // time
    void after(unsigned periods, void (I2c::*step)());
    void trace(const std::string& text);
    void wireByte(uint8_t value, bool ack);
    void wireByte(uint8_t value, bool ack, Picos begin);
    void warn(std::string text);

    Clock& clock_;
    std::string name_;
    // master registers
    uint32_t msa_ = 0, mdr_ = 0, mtpr_ = 1, mimr_ = 0, mris_ = 0, mcr_ = 0;
    uint32_t mclkocnt_ = 0, mblen_ = 0;
    // master state
    bool busy_ = false, busBusy_ = false;
    uint32_t status_ = 0; // ERROR/ADRACK/DATACK of the last command
    Held held_ = Held::Idle;
    Command cmd_;
    std::optional<uint32_t> latched_;
    Phase phase_ = Phase::Quiet;
    uint8_t address_ = 0; // address byte of the open transaction
    // slave registers and state
    uint32_t soar_ = 0, soar2_ = 0, sackctl_ = 0, simr_ = 0, sris_ = 0;
    bool da_ = false, rreq_ = false, treq_ = false, fbr_ = false;
    bool selected_ = false, firstByte_ = false;
    uint8_t sdrRx_ = 0, sdrTx_ = 0;
    uint8_t shifting_ = 0; // the master's byte on the wire
    Picos byteStart_ = 0;
    bool ackWritten_ = false; // SACKCTL written since the slave began holding for the ACK

    std::vector<I2cTransaction> log_;
    std::function<void(std::string_view)> listener_;
    Wire wire_;
    Diagnostics& diagnostics_;
};

} // namespace board
