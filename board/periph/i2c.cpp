#include "i2c.hpp"

#include "base/text.hpp"

namespace board {

using namespace i2c;

std::span<const RegDef<I2c>> I2c::registers() {
    using R = RegDef<I2c>;
    constexpr Support kGap = Support::Unimplemented; // bursts and the FIFOs are not modelled
    static constexpr R kRegs[] = {
        {MSA, "MSA", 0, 0xFF},
        // reads as status, writes as a command
        {MCS, "MCS", MCS_IDLE, 0, 0, &I2c::masterStatus, nullptr, &I2c::command},
        {MDR, "MDR", 0, 0xFF},
        // HS is write-only and selects the high-speed timer, which is not modelled
        {MTPR, "MTPR", 1, MTPR_TPR_MASK | MTPR_PULSEL_MASK, 0, nullptr, nullptr, &I2c::timerWrite},
        {MIMR, "MIMR", 0, 0xFFF},
        {MRIS, "MRIS"}, // set by the master, cleared through MICR
        {MMIS, "MMIS", 0, 0, 0, &I2c::masterMasked},
        {MICR, "MICR", 0, 0, 0, nullptr, nullptr, &I2c::clearMaster, Support::Modelled, ~0u},
        {MCR, "MCR", 0, MCR_LPBK | MCR_MFE | MCR_SFE | MCR_GFE},
        {MCLKOCNT, "MCLKOCNT", 0, MCLKOCNT_CNTL_MASK}, // loaded into the timeout at START
        {MBMON, "MBMON", MBMON_SCL | MBMON_SDA, 0, 0, &I2c::lineLevels},
        {MBLEN, "MBLEN", 0, 0xFF},
        {.offset = MBCNT, .name = "MBCNT", .support = kGap},
        {SOAR, "SOAR", 0, 0x7F},
        // reads the requests, writes DA
        {SCSR, "SCSR", 0, SCSR_DA, 0, &I2c::slaveStatus},
        // reads the received byte, writes the byte to send
        {SDR, "SDR", 0, 0xFF, 0, &I2c::slaveReceived, &I2c::takeSdr, &I2c::answerTreq},
        {SIMR, "SIMR", 0, 0x1FF},
        {SRIS, "SRIS"}, // set by the slave, cleared through SICR
        {SMIS, "SMIS", 0, 0, 0, &I2c::slaveMasked},
        {SICR, "SICR", 0, 0, 0, nullptr, nullptr, &I2c::clearSlave, Support::Modelled, ~0u},
        {SOAR2, "SOAR2", 0, 0xFF},
        {SACKCTL, "SACKCTL", 0, SACKCTL_ACKOEN | SACKCTL_ACKOVAL, 0, nullptr, nullptr,
         &I2c::ackValue},
        {.offset = FIFODATA, .name = "FIFODATA", .support = kGap},
        {.offset = FIFOCTL, .name = "FIFOCTL", .support = kGap},
        {.offset = FIFOSTATUS, .name = "FIFOSTATUS", .support = kGap},
        {PP, "PP", PP_HS},
        {PC, "PC", PC_HS, PC_HS},
    };
    return kRegs;
}

I2c::I2c(Clock& clock, Diagnostics& diagnostics, unsigned index, I2cFaults faults)
    : clock_(clock), name_("I2C" + std::to_string(index)), diagnostics_(diagnostics),
      faults_(faults), regs_(*this, registers(), diagnostics) {}

void I2c::reset() {
    if (step_) clock_.cancel(*step_);
    step_.reset();
    if (lagEnd_) clock_.cancel(*lagEnd_);
    lagEnd_.reset();
    regs_.reset();
    state_ = State{};
}

// --- registers ---

uint32_t I2c::masterStatus(uint32_t) const {
    // BUSY lags the command write: until then MCS still reads as it did before
    if (clock_.now() < state_.shownUntil) return state_.shown;
    // while BUSY the other status bits are not valid, so they read 0
    if (state_.busy) return MCS_BUSY | (state_.busBusy ? MCS_BUSBSY : 0);
    return state_.status | (state_.busBusy ? MCS_BUSBSY : MCS_IDLE);
}

uint32_t I2c::masterMasked(uint32_t) const {
    return reg(MRIS) & reg(MIMR);
}

uint32_t I2c::lineLevels(uint32_t) const {
    return (sclStretched() ? 0 : MBMON_SCL) | MBMON_SDA;
}

uint32_t I2c::slaveStatus(uint32_t) const {
    return (state_.rreq ? SCSR_RREQ : 0) | (state_.treq ? SCSR_TREQ : 0) |
           (state_.fbr ? SCSR_FBR : 0);
}

uint32_t I2c::slaveReceived(uint32_t) const {
    return state_.sdrRx;
}

uint32_t I2c::slaveMasked(uint32_t) const {
    return reg(SRIS) & reg(SIMR);
}

// A write with HS set is meant for the high-speed timer, whose timing the board
// does not know: the standard timer keeps its value.
void I2c::timerWrite(uint32_t value, uint32_t before) {
    if (!(value & MTPR_HS)) return;
    reg(MTPR) = before;
    unmodelled("MTPR write of " + hex8(value) +
               " with HS: the high-speed timer is not modelled; standard timing kept");
}

void I2c::clearMaster(uint32_t value, uint32_t) {
    reg(MRIS) &= ~value;
}

void I2c::clearSlave(uint32_t value, uint32_t) {
    reg(SRIS) &= ~value;
}

// MCS[3:0] = ACK STOP START RUN. Rows with START serve Idle and, as a repeated
// START, a held bus too.
std::optional<I2c::Command> I2c::decode(uint32_t mcs) const {
    constexpr Command kIllegal{false, false, Data::None, false};
    // not in the table: done as the listed command they differ from by the ACK bit
    constexpr Command kSendKeep{true, true, Data::Byte, false, false};
    constexpr Command kSend{true, false, Data::Byte, false, false};
    constexpr Command kSendStop{true, false, Data::Byte, true, false};
    constexpr Command kStop{true, false, Data::None, true, false};
    static constexpr CommandRow kRows[] = {
        {Held::Idle, 0, 0x3, {true, true, Data::Byte, false}},
        {Held::Idle, 0, 0xB, kSendKeep},
        {Held::Idle, 0, 0x7, {true, true, Data::Byte, true}},
        {Held::Idle, 0, 0xF, {true, true, Data::Byte, true}},
        {Held::Idle, 1, 0x3, {true, true, Data::Byte, false}},
        {Held::Idle, 1, 0x7, {true, true, Data::Byte, true}},
        {Held::Idle, 1, 0xB, {true, true, Data::ByteAck, false}},
        {Held::Idle, 1, 0xF, kIllegal},
        {Held::Transmit, -1, 0x1, {true, false, Data::Byte, false}},
        {Held::Transmit, -1, 0x9, kSend},
        {Held::Transmit, -1, 0x5, {true, false, Data::Byte, true}},
        {Held::Transmit, -1, 0xD, kSendStop},
        {Held::Transmit, -1, 0x4, {true, false, Data::None, true}},
        {Held::Transmit, -1, 0xC, kStop},
        {Held::Receive, -1, 0x9, {true, false, Data::ByteAck, false}},
        {Held::Receive, -1, 0x1, {true, false, Data::Byte, false}},
        {Held::Receive, -1, 0x5, {true, false, Data::Byte, true}},
        {Held::Receive, -1, 0x4, {true, false, Data::None, true}},
        {Held::Receive, -1, 0xC, kStop},
        {Held::Receive, -1, 0xD, kIllegal},
    };
    uint32_t cmd = mcs & 0xF;
    bool start = (cmd & (MCS_RUN | MCS_START)) == (MCS_RUN | MCS_START);
    if (start && (mcs & MCS_QCMD)) return Command{true, true, Data::None, true};
    int rs = static_cast<int>(reg(MSA) & MSA_RS);
    Held state = start ? Held::Idle : state_.held;
    for (const auto& row : kRows)
        if (row.held == state && (row.rs < 0 || row.rs == rs) && row.cmd == cmd) return row.action;
    return std::nullopt;
}

// A command written while busy waits for the current one to end (docs/hardware.md).
void I2c::command(uint32_t value, uint32_t) {
    if (!(reg(MCR) & MCR_MFE)) {
        guestError("MCS " + hex8(value) + " written with MCR.MFE clear: the master ignores it");
        return;
    }
    if (!state_.busy) {
        uint32_t shown = masterStatus(0);
        issue(value);
        if (state_.busy) {
            state_.shown = shown;
            state_.shownUntil = clock_.now() + busyLag();
            if (lagEnd_) clock_.cancel(*lagEnd_);
            lagEnd_ = clock_.scheduleAt(state_.shownUntil, [] {});
        }
        return;
    }
    if (!(value & (MCS_RUN | MCS_STOP))) return;
    if (state_.latched)
        guestError("MCS " + hex8(value) + " written while MCS " + hex8(*state_.latched) +
                   " was still latched: the earlier command is lost");
    state_.latched = value;
    trace("MCS " + hex8(value) + " latched until the current command ends");
}

// --- behaviour: master ---

void I2c::issue(uint32_t mcs) {
    if (mcs & MCS_BURST) return unmodelled("MCS.BURST not modelled: command ignored");
    auto c = decode(mcs);
    if (!c) {
        // a STOP alone with nothing held (a latched one that found the bus idle) is no
        // command either: say so rather than drop it
        if (mcs & (MCS_RUN | MCS_STOP))
            guestError("MCS " + hex8(mcs) + " does nothing in this state");
        return;
    }
    if (!c->legal) return guestError("MCS " + hex8(mcs) + " is not a legal command now");
    if (!c->listed)
        unmodelled("MCS " + hex8(mcs) + " is not in the command table " + heldName(c->start) +
                   ": done as " + hex8(mcs & ~MCS_ACK) + " (ACK ignored)");
    if (c->start && (mcs & MCS_QCMD) && !state_.toldQuick) {
        state_.toldQuick = true;
        unmodelled("quick command: the slave's QCMDST and QCMDRW are not modelled");
    }
    begin(*c);
}

void I2c::begin(const Command& c) {
    state_.cmd = c;
    state_.busy = true;
    state_.status = 0;
    state_.phase = Phase::Clocking;
    if (c.start) {
        bool restart = state_.busBusy;
        state_.busBusy = true;
        state_.selected = false;
        state_.address = static_cast<uint8_t>(reg(MSA));
        state_.clockLowCount = static_cast<uint8_t>(reg(MCLKOCNT) & MCLKOCNT_CNTL_MASK);
        Picos sdaFalls = edge::at(clock_.now(), sclPeriod(), edge::kStartSdaLow);
        state_.log.push_back(I2cTransaction{sdaFalls, state_.address, false, {}, false, restart});
        reg(MRIS) |= MRIS_START;
        if (wire_.start) wire_.start(clock_.now(), sclPeriod());
        return after(kStartPeriods, &I2c::startDone);
    }
    if (c.data != Data::None) return beginData();
    if (c.stop) return beginStop();
    finish();
}

void I2c::startDone() {
    beginByte(kBytePeriods, &I2c::addressDone);
}

void I2c::addressDone() {
    bool own = slaveAnswers(state_.address);
    bool ack = own && !faults_.slaveNack;
    bool reading = state_.address & MSA_RS;
    state_.log.back().addressAck = ack;
    if (wire_.byte) wire_.byte(state_.byteBegin, state_.bytePeriod, state_.address, ack);
    state_.held = reading ? Held::Receive : Held::Transmit;
    trace(state_.log.back().start,
          std::string(state_.log.back().restart ? "repeated START " : "START ") +
              hex8(state_.address) + (reading ? " (read " : " (write ") +
              hex8(state_.address >> 1) + ") " + (ack ? "ACK" : "NACK"));
    if (own && !ack) trace("faulty slave NACKs its own address");
    if (!ack) {
        state_.status |= MCS_ERROR | MCS_ADRACK;
        reg(MRIS) |= MRIS_NACK;
        return state_.cmd.stop ? beginStop() : finish();
    }
    state_.selected = true;
    state_.firstByte = true;
    noteSecondAddress();
    reg(SRIS) |= SRIS_START;
    if (faults_.slaveHang) {
        // nothing but the clock-low timeout, if armed, or a reset ends this
        hold(Phase::Hung);
        return trace("faulty slave holds SCL low for good");
    }
    if (state_.cmd.data == Data::None) return state_.cmd.stop ? beginStop() : finish();
    if (reading) slaveRequest(SCSR_TREQ);
    beginData();
}

void I2c::beginData() {
    if (state_.held == Held::Transmit) {
        state_.shifting = static_cast<uint8_t>(reg(MDR));
        // with software ACK the slave stops the clock before the ACK bit
        if (state_.selected && (reg(SACKCTL) & SACKCTL_ACKOEN))
            return beginByte(kBytePeriods - 1, &I2c::txBitsDone);
        return beginByte(kBytePeriods, &I2c::txByteDone);
    }
    if (state_.selected && state_.treq) {
        hold(Phase::WaitWrite);
        return trace("slave holds SCL low until SDR is written");
    }
    beginByte(kBytePeriods, &I2c::rxByteDone);
}

void I2c::txByteDone() {
    logByte(state_.shifting, state_.selected);
    if (!state_.selected) {
        trace(state_.byteAt, "DATA " + hex8(state_.shifting) + " NACK");
        state_.status |= MCS_ERROR | MCS_DATACK;
        reg(MRIS) |= MRIS_NACK;
        return afterByte();
    }
    // the slave ACKs on its own, then stretches SCL until software takes the byte
    trace(state_.byteAt, "DATA " + hex8(state_.shifting) + " ACK");
    slaveReceives(state_.shifting);
    state_.fbr = state_.firstByte;
    state_.firstByte = false;
    slaveRequest(SCSR_RREQ);
    hold(Phase::WaitRead);
    trace("slave holds SCL low until SDR is read");
}

// Software ACK: the slave has the eight bits and holds SCL low until software
// has taken the byte and written the ACK value.
void I2c::txBitsDone() {
    slaveReceives(state_.shifting);
    state_.fbr = state_.firstByte;
    state_.firstByte = false;
    state_.ackWritten = false;
    slaveRequest(SCSR_RREQ);
    hold(Phase::WaitAck);
    trace("slave holds SCL low until SDR is read and SACKCTL gives the ACK value");
}

void I2c::releaseAck() {
    if (state_.phase != Phase::WaitAck || state_.rreq || !state_.ackWritten) return;
    release();
    after(1, &I2c::slaveAckDone);
}

void I2c::slaveAckDone() {
    bool ack = !(reg(SACKCTL) & SACKCTL_ACKOEN) || !(reg(SACKCTL) & SACKCTL_ACKOVAL);
    // a waveform has no room for the stretch: the byte is drawn from its first bit
    logByte(state_.shifting, ack);
    trace(state_.byteAt,
          "DATA " + hex8(state_.shifting) + (ack ? " ACK" : " NACK") + " by slave software");
    if (!ack) {
        state_.status |= MCS_ERROR | MCS_DATACK;
        reg(MRIS) |= MRIS_NACK;
    }
    afterByte();
}

void I2c::rxByteDone() {
    uint8_t byte =
        state_.selected ? static_cast<uint8_t>(reg(SDR)) : 0xFF; // nobody drives SDA: it reads high
    // a damaged receive path changes what MDR holds, not what the bus carried
    reg(MDR) = byte ^ faults_.rxDamageMaster;
    bool ack = state_.cmd.data == Data::ByteAck;
    logByte(byte, ack);
    trace(state_.byteAt, "DATA " + hex8(byte) + " from slave, master " + (ack ? "ACK" : "NACK"));
    if (faults_.rxDamageMaster) trace("damaged receive path: MDR holds " + hex8(reg(MDR)));
    if (ack && state_.selected) slaveRequest(SCSR_TREQ);
    afterByte();
}

void I2c::afterByte() {
    state_.cmd.stop ? beginStop() : finish();
}

void I2c::beginStop() {
    state_.phase = Phase::Clocking;
    state_.stopAt = edge::at(clock_.now(), sclPeriod(), edge::kStopSdaHigh);
    if (wire_.stop) wire_.stop(clock_.now(), sclPeriod());
    after(kStopPeriods, &I2c::stopDone);
}

void I2c::stopDone() {
    state_.busBusy = false;
    state_.held = Held::Idle;
    if (state_.selected) reg(SRIS) |= SRIS_STOP;
    state_.selected = false;
    state_.treq = false; // a STOP ends what the slave was asked to send
    if (!state_.log.empty()) {
        state_.log.back().stopped = true;
        state_.log.back().stop = state_.stopAt;
    }
    reg(MRIS) |= MRIS_STOP;
    trace(state_.stopAt, "STOP");
    finish();
}

void I2c::finish() {
    state_.busy = false;
    state_.phase = Phase::Quiet;
    reg(MRIS) |= MRIS_RIS;
    if (!state_.latched) return;
    uint32_t next = *state_.latched;
    state_.latched.reset();
    issue(next);
}

// A slave holds SCL low. With CNTL above 1 (as loaded at the START) the
// master's clock-low timeout runs from here; it is the only step pending while the slave holds.
void I2c::hold(Phase phase) {
    state_.phase = phase;
    if (state_.clockLowCount <= 1) return;
    step_ =
        clock_.scheduleIn(clock_.cycles(uint64_t{kClockLowUnit} * state_.clockLowCount), [this] {
            step_.reset();
            clockLowTimeout();
        });
}

void I2c::release() {
    if (step_) clock_.cancel(*step_);
    step_.reset();
    state_.phase = Phase::Clocking;
}

// SCL stayed low for the whole count: the master gives up and forces a STOP.
void I2c::clockLowTimeout() {
    state_.status |= MCS_CLKTO;
    reg(MRIS) |= MRIS_CLK;
    trace("clock-low timeout: SCL held low for " +
          std::to_string(kClockLowUnit * state_.clockLowCount) + " clocks, master forces STOP");
    beginStop();
}

// --- behaviour: slave ---

bool I2c::slaveAnswers(uint8_t addressByte) const {
    constexpr uint32_t kJoined = MCR_LPBK | MCR_SFE;
    if ((reg(MCR) & kJoined) != kJoined || !(reg(SCSR) & SCSR_DA))
        return false; // nothing else is on the bus
    uint32_t a = addressByte >> 1;
    return a == reg(SOAR) || ((reg(SOAR2) & SOAR2_OAR2EN) && a == (reg(SOAR2) & 0x7F));
}

// Called once the slave has ACKed its address.
void I2c::noteSecondAddress() {
    uint32_t a = static_cast<uint32_t>(state_.address >> 1);
    if (a == reg(SOAR) || state_.toldOar2) return;
    state_.toldOar2 = true;
    unmodelled("slave addressed through SOAR2: SCSR.OAR2SEL is not modelled");
}

std::string I2c::heldName(bool start) const {
    if (start) return "for a START with R/S = " + std::to_string(reg(MSA) & MSA_RS);
    switch (state_.held) {
    case Held::Transmit:
        return "while transmitting";
    case Held::Receive:
        return "while receiving";
    case Held::Idle:
        break;
    }
    return "from idle";
}

// A damaged receive path changes what SDR holds, not what the bus carried.
void I2c::slaveReceives(uint8_t byte) {
    state_.sdrRx = byte ^ faults_.rxDamageSlave;
    if (faults_.rxDamageSlave) trace("damaged receive path: SDR holds " + hex8(state_.sdrRx));
}

void I2c::slaveRequest(uint32_t scsrBit) {
    (scsrBit == SCSR_RREQ ? state_.rreq : state_.treq) = true;
    reg(SRIS) |= SRIS_DATA;
}

// A read of SDR takes the received byte and lets the held clock go.
void I2c::takeSdr() {
    if (!state_.rreq) return;
    state_.rreq = state_.fbr = false;
    if (state_.phase == Phase::WaitRead) {
        release();
        afterByte();
    }
    releaseAck();
}

// Only a write while the slave holds for the ACK gives that byte its ACK value;
// one made earlier just arms software ACK for the bytes to come.
void I2c::ackValue(uint32_t, uint32_t) {
    if (state_.phase != Phase::WaitAck) return;
    state_.ackWritten = true;
    releaseAck();
}

// The byte written to SDR answers the master's request for one.
void I2c::answerTreq(uint32_t, uint32_t) {
    if (!state_.treq) return;
    state_.treq = false;
    if (state_.phase == Phase::WaitWrite) {
        release();
        beginByte(kBytePeriods, &I2c::rxByteDone);
    }
}

// --- time ---

Picos I2c::sclPeriod() const {
    return clock_.cycles(20ull * (1 + tpr()));
}

Picos I2c::busyLag() const {
    return clock_.cycles(2ull * kBusyLagTenths * (1 + tpr()));
}

double I2c::sclHz() const {
    return clock_.sysclkHz() / (20.0 * (1 + tpr()));
}

void I2c::after(unsigned periods, void (I2c::*step)()) {
    step_ = clock_.scheduleIn(periods * sclPeriod(), [this, step] {
        step_.reset();
        (this->*step)();
    });
}

// A byte's first bit begins now; its time is that bit's SCL rising edge.
void I2c::beginByte(unsigned periods, void (I2c::*done)()) {
    state_.byteBegin = clock_.now();
    state_.bytePeriod = sclPeriod();
    state_.byteAt = edge::at(state_.byteBegin, state_.bytePeriod, edge::kBitSclHigh);
    after(periods, done);
}

void I2c::logByte(uint8_t value, bool ack) {
    state_.log.back().data.push_back({value, ack, state_.byteAt});
    if (wire_.byte) wire_.byte(state_.byteBegin, state_.bytePeriod, value, ack);
}

void I2c::trace(const std::string& text) {
    trace(clock_.now(), text);
}

// Lines of bus events carry the event's own time, which may lie a little before the
// moment the model knows all the line says (an ACK comes nine clocks after its START).
void I2c::trace(Picos at, const std::string& text) {
    if (listener_) listener_(formatMs(at, 11) + "  " + name_ + " " + text);
}

void I2c::guestError(std::string text) {
    trace("warning: " + text);
    diagnostics_.guestError(name_, std::move(text));
}

void I2c::unmodelled(std::string text) {
    trace("warning: " + text);
    diagnostics_.unimplemented(name_, std::move(text));
}

} // namespace board
