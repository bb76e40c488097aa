#include "i2c.hpp"

#include "base/text.hpp"
#include "model_util.hpp"

namespace board {

using namespace i2c;

namespace {

constexpr detail::RegName kRegs[] = {
    {MSA, "MSA"},
    {MCS, "MCS"},
    {MDR, "MDR"},
    {MTPR, "MTPR"},
    {MIMR, "MIMR"},
    {MRIS, "MRIS"},
    {MMIS, "MMIS"},
    {MICR, "MICR"},
    {MCR, "MCR"},
    {MCLKOCNT, "MCLKOCNT"},
    {MBMON, "MBMON"},
    {MBLEN, "MBLEN"},
    {MBCNT, "MBCNT"},
    {SOAR, "SOAR"},
    {SCSR, "SCSR"},
    {SDR, "SDR"},
    {SIMR, "SIMR"},
    {SRIS, "SRIS"},
    {SMIS, "SMIS"},
    {SICR, "SICR"},
    {SOAR2, "SOAR2"},
    {SACKCTL, "SACKCTL"},
    {FIFODATA, "FIFODATA"},
    {FIFOCTL, "FIFOCTL"},
    {FIFOSTATUS, "FIFOSTATUS"},
    {PP, "PP"},
    {PC, "PC"},
};

} // namespace

I2c::I2c(Clock& clock, Diagnostics& diagnostics, unsigned index)
    : clock_(clock), name_("I2C" + std::to_string(index)), diagnostics_(diagnostics) {}

std::string_view I2c::regName(uint32_t offset) const {
    return detail::findReg(kRegs, offset);
}

// --- decode ---

uint32_t I2c::peek(uint32_t offset) const {
    switch (offset) {
    case MSA:
        return msa_;
    case MCS:
        return readMcs();
    case MDR:
        return mdr_;
    case MTPR:
        return mtpr_;
    case MIMR:
        return mimr_;
    case MRIS:
        return mris_;
    case MMIS:
        return mris_ & mimr_;
    case MCR:
        return mcr_;
    case MCLKOCNT:
        return mclkocnt_;
    case MBMON:
        return (sclStretched() ? 0 : MBMON_SCL) | MBMON_SDA;
    case MBLEN:
        return mblen_;
    case SOAR:
        return soar_;
    case SCSR:
        return readScsr();
    case SDR:
        return sdrRx_;
    case SIMR:
        return simr_;
    case SRIS:
        return sris_;
    case SMIS:
        return sris_ & simr_;
    case SOAR2:
        return soar2_;
    case SACKCTL:
        return sackctl_;
    default:
        return 0;
    }
}

uint32_t I2c::read(uint32_t offset) {
    return offset == SDR ? readSdr() : peek(offset);
}

void I2c::write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case MSA:
        msa_ = value & 0xFF;
        return;
    case MCS:
        return writeMcs(value);
    case MDR:
        mdr_ = value & 0xFF;
        return;
    case MTPR:
        mtpr_ = value & (MTPR_TPR_MASK | MTPR_PULSEL_MASK);
        return;
    case MIMR:
        mimr_ = value & 0xFFF;
        return;
    case MICR:
        mris_ &= ~value;
        return;
    case MCR:
        mcr_ = value & (MCR_LPBK | MCR_MFE | MCR_SFE | MCR_GFE);
        return;
    case MCLKOCNT:
        mclkocnt_ = value & 0xFF;
        return;
    case MBLEN:
        mblen_ = value & 0xFF;
        return;
    case SOAR:
        soar_ = value & 0x7F;
        return;
    case SCSR:
        return writeScsr(value);
    case SDR:
        return writeSdr(value);
    case SIMR:
        simr_ = value & 0x1FF;
        return;
    case SICR:
        sris_ &= ~value;
        return;
    case SOAR2:
        soar2_ = value & 0xFF;
        return;
    case SACKCTL:
        return writeSackctl(value);
    default:
        return;
    }
}

uint32_t I2c::readMcs() const {
    // while BUSY the other status bits are not valid, so they read 0
    if (busy_) return MCS_BUSY | (busBusy_ ? MCS_BUSBSY : 0);
    return status_ | (busBusy_ ? MCS_BUSBSY : MCS_IDLE);
}

uint32_t I2c::readScsr() const {
    return (rreq_ ? SCSR_RREQ : 0) | (treq_ ? SCSR_TREQ : 0) | (fbr_ ? SCSR_FBR : 0);
}

void I2c::writeScsr(uint32_t value) {
    da_ = value & SCSR_DA;
}

// MCS[3:0] = ACK STOP START RUN. Rows with START serve Idle and, as a repeated
// START, a held bus too.
std::optional<I2c::Command> I2c::decode(uint32_t mcs) const {
    constexpr Command kIllegal{false, false, Data::None, false};
    static constexpr CommandRow kRows[] = {
        {Held::Idle, 0, 0x3, {true, true, Data::Byte, false}},
        {Held::Idle, 0, 0xB, {true, true, Data::Byte, false}},
        {Held::Idle, 0, 0x7, {true, true, Data::Byte, true}},
        {Held::Idle, 0, 0xF, {true, true, Data::Byte, true}},
        {Held::Idle, 1, 0x3, {true, true, Data::Byte, false}},
        {Held::Idle, 1, 0x7, {true, true, Data::Byte, true}},
        {Held::Idle, 1, 0xB, {true, true, Data::ByteAck, false}},
        {Held::Idle, 1, 0xF, kIllegal},
        {Held::Transmit, -1, 0x1, {true, false, Data::Byte, false}},
        {Held::Transmit, -1, 0x9, {true, false, Data::Byte, false}},
        {Held::Transmit, -1, 0x5, {true, false, Data::Byte, true}},
        {Held::Transmit, -1, 0xD, {true, false, Data::Byte, true}},
        {Held::Transmit, -1, 0x4, {true, false, Data::None, true}},
        {Held::Transmit, -1, 0xC, {true, false, Data::None, true}},
        {Held::Receive, -1, 0x9, {true, false, Data::ByteAck, false}},
        {Held::Receive, -1, 0x1, {true, false, Data::Byte, false}},
        {Held::Receive, -1, 0x5, {true, false, Data::Byte, true}},
        {Held::Receive, -1, 0x4, {true, false, Data::None, true}},
        {Held::Receive, -1, 0xC, {true, false, Data::None, true}},
        {Held::Receive, -1, 0xD, kIllegal},
    };
    uint32_t cmd = mcs & 0xF;
    bool start = (cmd & (MCS_RUN | MCS_START)) == (MCS_RUN | MCS_START);
    if (start && (mcs & MCS_QCMD)) return Command{true, true, Data::None, true};
    int rs = static_cast<int>(msa_ & MSA_RS);
    Held state = start ? Held::Idle : held_;
    for (const auto& row : kRows)
        if (row.held == state && (row.rs < 0 || row.rs == rs) && row.cmd == cmd) return row.action;
    return std::nullopt;
}

// Board decision 3: a command written while busy waits for the current one to end.
void I2c::writeMcs(uint32_t value) {
    if (!(mcr_ & MCR_MFE)) {
        warn("MCS " + hex8(value) + " written with MCR.MFE clear: the master ignores it");
        return;
    }
    if (!busy_) return issue(value);
    if (!(value & (MCS_RUN | MCS_STOP))) return;
    if (latched_)
        warn("MCS " + hex8(value) + " written while MCS " + hex8(*latched_) +
             " was still latched: the earlier command is lost");
    latched_ = value;
    trace("MCS " + hex8(value) + " latched until the current command ends");
}

// --- behaviour: master ---

void I2c::issue(uint32_t mcs) {
    if (mcs & MCS_BURST) return warn("MCS.BURST not modelled: command ignored");
    auto c = decode(mcs);
    if (!c) {
        if (mcs & MCS_RUN) warn("MCS " + hex8(mcs) + " does nothing in this state");
        return;
    }
    if (!c->legal) return warn("MCS " + hex8(mcs) + " is not a legal command now");
    begin(*c);
}

void I2c::begin(const Command& c) {
    cmd_ = c;
    busy_ = true;
    status_ = 0;
    phase_ = Phase::Clocking;
    if (c.start) {
        bool restart = busBusy_;
        busBusy_ = true;
        selected_ = false;
        address_ = static_cast<uint8_t>(msa_);
        log_.push_back(I2cTransaction{clock_.now(), address_, false, {}, false, restart});
        mris_ |= MRIS_START;
        if (wire_.start) wire_.start(clock_.now(), sclPeriod());
        return after(kStartPeriods, &I2c::startDone);
    }
    if (c.data != Data::None) return beginData();
    if (c.stop) return beginStop();
    finish();
}

void I2c::startDone() {
    after(kBytePeriods, &I2c::addressDone);
}

void I2c::addressDone() {
    bool ack = slaveAnswers(address_);
    bool reading = address_ & MSA_RS;
    log_.back().addressAck = ack;
    wireByte(address_, ack);
    held_ = reading ? Held::Receive : Held::Transmit;
    trace(std::string(log_.back().restart ? "repeated START " : "START ") + hex8(address_) +
          (reading ? " (read " : " (write ") + hex8(address_ >> 1) + ") " + (ack ? "ACK" : "NACK"));
    if (!ack) {
        status_ |= MCS_ERROR | MCS_ADRACK;
        mris_ |= MRIS_NACK;
        return cmd_.stop ? beginStop() : finish();
    }
    selected_ = true;
    firstByte_ = true;
    sris_ |= SRIS_START;
    if (cmd_.data == Data::None) return cmd_.stop ? beginStop() : finish();
    if (reading) slaveRequest(SCSR_TREQ);
    beginData();
}

void I2c::beginData() {
    if (held_ == Held::Transmit) {
        shifting_ = static_cast<uint8_t>(mdr_);
        byteStart_ = clock_.now();
        // with software ACK the slave stops the clock before the ACK bit
        if (selected_ && (sackctl_ & SACKCTL_ACKOEN))
            return after(kBytePeriods - 1, &I2c::txBitsDone);
        return after(kBytePeriods, &I2c::txByteDone);
    }
    if (selected_ && treq_) {
        phase_ = Phase::WaitWrite;
        return trace("slave holds SCL low until SDR is written");
    }
    after(kBytePeriods, &I2c::rxByteDone);
}

void I2c::txByteDone() {
    wireByte(shifting_, selected_);
    if (!selected_) {
        log_.back().data.push_back({shifting_, false});
        trace("DATA " + hex8(shifting_) + " NACK");
        status_ |= MCS_ERROR | MCS_DATACK;
        mris_ |= MRIS_NACK;
        return afterByte();
    }
    // the slave ACKs on its own, then stretches SCL until software takes the byte
    sdrRx_ = shifting_;
    fbr_ = firstByte_;
    firstByte_ = false;
    log_.back().data.push_back({shifting_, true});
    trace("DATA " + hex8(shifting_) + " ACK");
    slaveRequest(SCSR_RREQ);
    phase_ = Phase::WaitRead;
    trace("slave holds SCL low until SDR is read");
}

// Software ACK: the slave has the eight bits and holds SCL low until software
// has taken the byte and written the ACK value.
void I2c::txBitsDone() {
    sdrRx_ = shifting_;
    fbr_ = firstByte_;
    firstByte_ = false;
    ackWritten_ = false;
    slaveRequest(SCSR_RREQ);
    phase_ = Phase::WaitAck;
    trace("slave holds SCL low until SDR is read and SACKCTL gives the ACK value");
}

void I2c::releaseAck() {
    if (phase_ != Phase::WaitAck || rreq_ || !ackWritten_) return;
    phase_ = Phase::Clocking;
    after(1, &I2c::slaveAckDone);
}

void I2c::slaveAckDone() {
    bool ack = !(sackctl_ & SACKCTL_ACKOEN) || !(sackctl_ & SACKCTL_ACKOVAL);
    log_.back().data.push_back({shifting_, ack});
    // a waveform has no room for the stretch: the byte is drawn from its first bit
    wireByte(shifting_, ack, byteStart_);
    trace("DATA " + hex8(shifting_) + (ack ? " ACK" : " NACK") + " by slave software");
    if (!ack) {
        status_ |= MCS_ERROR | MCS_DATACK;
        mris_ |= MRIS_NACK;
    }
    afterByte();
}

void I2c::rxByteDone() {
    uint8_t byte = selected_ ? sdrTx_ : 0xFF; // nobody drives SDA: it reads high
    mdr_ = byte;
    bool ack = cmd_.data == Data::ByteAck;
    log_.back().data.push_back({byte, ack});
    wireByte(byte, ack);
    trace("DATA " + hex8(byte) + " from slave, master " + (ack ? "ACK" : "NACK"));
    if (ack && selected_) slaveRequest(SCSR_TREQ);
    afterByte();
}

void I2c::afterByte() {
    cmd_.stop ? beginStop() : finish();
}

void I2c::beginStop() {
    phase_ = Phase::Clocking;
    if (wire_.stop) wire_.stop(clock_.now(), sclPeriod());
    after(kStopPeriods, &I2c::stopDone);
}

void I2c::stopDone() {
    busBusy_ = false;
    held_ = Held::Idle;
    if (selected_) sris_ |= SRIS_STOP;
    selected_ = false;
    treq_ = false; // a STOP ends what the slave was asked to send
    if (!log_.empty()) log_.back().stopped = true;
    mris_ |= MRIS_STOP;
    trace("STOP");
    finish();
}

void I2c::finish() {
    busy_ = false;
    phase_ = Phase::Quiet;
    mris_ |= MRIS_RIS;
    if (!latched_) return;
    uint32_t next = *latched_;
    latched_.reset();
    issue(next);
}

// --- behaviour: slave ---

bool I2c::slaveAnswers(uint8_t addressByte) const {
    constexpr uint32_t kJoined = MCR_LPBK | MCR_SFE;
    if ((mcr_ & kJoined) != kJoined || !da_) return false; // nothing else is on the bus
    uint32_t a = addressByte >> 1;
    return a == soar_ || ((soar2_ & SOAR2_OAR2EN) && a == (soar2_ & 0x7F));
}

void I2c::slaveRequest(uint32_t scsrBit) {
    (scsrBit == SCSR_RREQ ? rreq_ : treq_) = true;
    sris_ |= SRIS_DATA;
}

uint8_t I2c::readSdr() {
    uint8_t v = sdrRx_;
    if (!rreq_) return v;
    rreq_ = fbr_ = false;
    if (phase_ == Phase::WaitRead) {
        phase_ = Phase::Clocking;
        afterByte();
    }
    releaseAck();
    return v;
}

// Only a write while the slave holds for the ACK gives that byte its ACK value;
// one made earlier just arms software ACK for the bytes to come.
void I2c::writeSackctl(uint32_t value) {
    sackctl_ = value & (SACKCTL_ACKOEN | SACKCTL_ACKOVAL);
    if (phase_ != Phase::WaitAck) return;
    ackWritten_ = true;
    releaseAck();
}

void I2c::writeSdr(uint32_t value) {
    sdrTx_ = static_cast<uint8_t>(value);
    if (!treq_) return;
    treq_ = false;
    if (phase_ == Phase::WaitWrite) {
        phase_ = Phase::Clocking;
        after(kBytePeriods, &I2c::rxByteDone);
    }
}

// --- time ---

Picos I2c::sclPeriod() const {
    return clock_.cycles(20ull * (1 + tpr()));
}

double I2c::sclHz() const {
    return clock_.sysclkHz() / (20.0 * (1 + tpr()));
}

void I2c::after(unsigned periods, void (I2c::*step)()) {
    clock_.scheduleIn(periods * sclPeriod(), [this, step] { (this->*step)(); });
}

void I2c::wireByte(uint8_t value, bool ack) {
    wireByte(value, ack, clock_.now() - kBytePeriods * sclPeriod());
}

void I2c::wireByte(uint8_t value, bool ack, Picos begin) {
    if (wire_.byte) wire_.byte(begin, sclPeriod(), value, ack);
}

void I2c::trace(const std::string& text) {
    if (listener_) listener_(formatMs(clock_.now(), 11) + "  " + name_ + " " + text);
}

void I2c::warn(std::string text) {
    trace("warning: " + text);
    bool gap = text.find("not modelled") != std::string::npos;
    diagnostics_.add(gap ? DiagnosticKind::Unimplemented : DiagnosticKind::GuestError, name_,
                     std::move(text));
}

void I2c::reset() {} // STUB: replaced by the register table

} // namespace board
