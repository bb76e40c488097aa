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
        {MIMR, "MIMR", 0, 0xFFF, 0, nullptr, nullptr, &I2c::masterMaskWritten},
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
        {SIMR, "SIMR", 0, 0x1FF, 0, nullptr, nullptr, &I2c::slaveMaskWritten},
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

I2c::I2c(Clock& clock, Diagnostics& diagnostics, unsigned index, unsigned irq, I2cFaults faults)
    : clock_(clock), name_("I2C" + std::to_string(index)), diagnostics_(diagnostics),
      faults_(faults), regs_(*this, registers(), diagnostics), line_(irq),
      // a machine's power-on empties the queue after the models' reset: timed faults anew
      powerOn_(clock.onReset([this] { armFaults(); })) {
    armFaults(); // a new chip is powered on
}

I2c::~I2c() {
    clock_.dropOnReset(powerOn_);
}

void I2c::reset() {
    if (step_) clock_.cancel(*step_);
    step_.reset();
    if (lagEnd_) clock_.cancel(*lagEnd_);
    lagEnd_.reset();
    regs_.reset();
    state_ = State{};
    touched_ = false;
    updateLine();
    armFaults();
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

bool I2c::sclHigh() const {
    if (state_.sclStuck) return *state_.sclStuck;
    return !state_.stretching && !sclStretched();
}

bool I2c::sdaHigh() const {
    return state_.sdaStuck.value_or(true);
}

uint32_t I2c::lineLevels(uint32_t) const {
    return (sclHigh() ? MBMON_SCL : 0) | (sdaHigh() ? MBMON_SDA : 0);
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
    regs_.set(MTPR, before);
    unmodelled("MTPR write of " + hex8(value) +
               " with HS: the high-speed timer is not modelled; standard timing kept");
}

void I2c::clearMaster(uint32_t value, uint32_t) {
    reg(MRIS) &= ~value;
    updateLine();
}

void I2c::clearSlave(uint32_t value, uint32_t) {
    reg(SRIS) &= ~value;
    updateLine();
}

// The DMA and FIFO causes have nothing behind them here: unmasking one says so, once.
void I2c::masterMaskWritten(uint32_t, uint32_t before) {
    if (uint32_t never = reg(MIMR) & ~before & MRIS_NEVER; never && !state_.toldMasterMask) {
        state_.toldMasterMask = true;
        unmodelled("MIMR " + hex(reg(MIMR), 3) +
                   ": DMARX, DMATX, TX, RX, TXFE and RXFF are not modelled and never set");
    }
    updateLine();
}

void I2c::slaveMaskWritten(uint32_t, uint32_t before) {
    if (uint32_t never = reg(SIMR) & ~before & SRIS_NEVER; never && !state_.toldSlaveMask) {
        state_.toldSlaveMask = true;
        unmodelled("SIMR " + hex(reg(SIMR), 3) +
                   ": DMARX, DMATX, TX, RX, TXFE and RXFF are not modelled and never set");
    }
    updateLine();
}

void I2c::masterEvent(uint32_t bits) {
    reg(MRIS) |= bits;
    updateLine();
}

void I2c::slaveEvent(uint32_t bits) {
    reg(SRIS) |= bits;
    updateLine();
}

// One line for both halves of the module.
void I2c::updateLine() {
    line_.set((masterMasked(0) | slaveMasked(0)) != 0);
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
        // after leaving the bus the master holds nothing: the STOP software sends then
        // (the reaction to ARBLST) has nothing to end
        if (state_.dropped && (mcs & (MCS_RUN | MCS_STOP)))
            return trace("MCS " + hex8(mcs) +
                         " ignored: the master left the bus and holds nothing");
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
        state_.dropped = false;
        state_.txIndex = static_cast<unsigned>(state_.log.size());
        bool flip = false;
        Cut planted = strikePhase(bus_phase::kStart, clock_.now(), flip);
        if (planted == Cut::Start) trace("planted START falls on the master's own: no effect");
        state_.stopNext = planted == Cut::Stop;
        bool restart = state_.busBusy;
        state_.address = static_cast<uint8_t>(reg(MSA));
        state_.clockLowCount = static_cast<uint8_t>(reg(MCLKOCNT) & MCLKOCNT_CNTL_MASK);
        state_.logged = false;
        if (sclHeldLow()) {
            // a START needs SCL high: the master waits for it (the clock-low count runs)
            trace("SCL held low: the master waits to make its START");
            return hold(Phase::Stuck);
        }
        state_.selected = false;
        if (state_.sdaStuck) {
            // SDA cannot fall under a high SCL: the bus shows no START, so nothing of what the
            // master clocks now is framed for an analyser (the log leaves it out)
            trace(std::string("SDA stuck ") + (*state_.sdaStuck ? "high" : "low") +
                  ": the master's START does not show on the bus");
        } else {
            state_.busBusy = true;
            state_.logged = true;
            Picos sdaFalls = edge::at(clock_.now(), sclPeriod(), edge::kStartSdaLow);
            state_.log.push_back(
                I2cTransaction{sdaFalls, state_.address, false, {}, false, restart});
            masterEvent(MRIS_START);
        }
        if (wire_.start) wire_.start(clock_.now(), sclPeriod());
        return after(kStartPeriods, &I2c::startDone);
    }
    if (c.data != Data::None) return beginData();
    if (c.stop) return beginStop();
    finish();
}

void I2c::startDone() {
    WireByte w;
    w.base = bus_phase::kAddressBit6;
    w.master = static_cast<uint16_t>(state_.address << 1 | 1); // the ACK is the slave's
    w.masterDrives = 0x1FE;
    w.done = &I2c::addressDone;
    beginWire(w);
}

void I2c::addressDone() {
    state_.inByte = false;
    const WireByte& w = state_.wire;
    uint8_t onBus = w.value(); // what the slave compared, and what the log shows
    bool own = slaveAnswers(onBus);
    bool answered = w.slaveAnswered;
    bool ack = w.ack(); // what the master sampled
    bool reading = state_.address & MSA_RS;
    I2cTransaction* t = current();
    if (t) {
        t->address = onBus;
        t->addressAck = ack;
    }
    if (w.clocked < 9) {
        logCut(w.clocked);
    } else if (wire_.byte) {
        wire_.byte(state_.byteBegin, state_.bytePeriod, onBus, ack);
    }
    state_.held = reading ? Held::Receive : Held::Transmit;
    std::string line = hex8(onBus) + ((onBus & MSA_RS) ? " (read " : " (write ") +
                       hex8(onBus >> 1) + ") " + (ack ? "ACK" : "NACK");
    if (t)
        trace(t->start, std::string(t->restart ? "repeated START " : "START ") + line);
    else
        trace(state_.byteAt, "address " + line + " clocked without a START on the bus");
    if (own && faults_.slaveNack) trace("faulty slave NACKs its own address");
    if (answered) {
        state_.selected = true;
        state_.firstByte = true;
        state_.slaveSends = onBus & MSA_RS; // the direction the slave sampled
        noteSecondAddress(onBus);
        slaveEvent(SRIS_START);
    }
    if (!ack) {
        // the slave ACKed, the master saw a NACK: the slave still waits to send
        if (answered && state_.slaveSends) slaveRequest(SCSR_TREQ);
        state_.status |= MCS_ERROR | MCS_ADRACK;
        masterEvent(MRIS_NACK);
        return state_.cmd.stop ? beginStop() : finish();
    }
    if (answered && faults_.slaveHang) {
        // nothing but the clock-low timeout, if armed, or a reset ends this
        hold(Phase::Hung);
        return trace("faulty slave holds SCL low for good");
    }
    if (state_.cmd.data == Data::None) return state_.cmd.stop ? beginStop() : finish();
    if (answered && state_.slaveSends) slaveRequest(SCSR_TREQ);
    beginData();
}

void I2c::beginData() {
    // a slave that is to send holds SCL until its software gives it the byte
    if (state_.selected && state_.slaveSends && state_.treq) {
        hold(Phase::WaitWrite);
        return trace("slave holds SCL low until SDR is written");
    }
    beginTransfer();
}

// A data byte on the wire: each side's SDA from what it believes the direction is.
void I2c::beginTransfer() {
    WireByte w;
    w.base = bus_phase::kDataBit7;
    bool slaveTx = state_.selected && state_.slaveSends;
    if (slaveTx) w.slave = static_cast<uint16_t>((reg(SDR) & 0xFF) << 1 | 1);
    if (state_.held == Held::Transmit) {
        state_.shifting = static_cast<uint8_t>(reg(MDR));
        w.master = static_cast<uint16_t>(state_.shifting << 1 | 1);
        w.masterDrives = 0x1FE;
        bool receiving = state_.selected && !slaveTx;
        // with software ACK the slave stops the clock before the ACK bit
        bool softAck = receiving && (reg(SACKCTL) & SACKCTL_ACKOEN);
        if (receiving && !softAck) w.slave &= 0x1FE; // ACKed on its own
        w.count = softAck ? 8 : 9;
        w.done = softAck ? &I2c::txBitsDone : &I2c::txByteDone;
    } else {
        w.master = state_.cmd.data == Data::ByteAck ? 0x1FE : 0x1FF;
        w.masterDrives = 0x001;
        w.done = &I2c::rxByteDone;
    }
    beginWire(w);
}

void I2c::txByteDone() {
    state_.inByte = false;
    uint8_t onBus = state_.wire.value();
    bool ack = state_.wire.ack();
    logByte(onBus, ack);
    trace(state_.byteAt, "DATA " + hex8(onBus) + (ack ? " ACK" : " NACK"));
    if (!ack) {
        state_.status |= MCS_ERROR | MCS_DATACK;
        masterEvent(MRIS_NACK);
    }
    // nobody took the byte (or the slave was sending too)
    if (!state_.selected || state_.slaveSends) return afterByte();
    // the slave ACKs on its own, then stretches SCL until software takes the byte
    slaveReceives(onBus);
    state_.fbr = state_.firstByte;
    state_.firstByte = false;
    slaveRequest(SCSR_RREQ);
    hold(Phase::WaitRead);
    trace("slave holds SCL low until SDR is read");
}

// Software ACK: the slave has the eight bits and holds SCL low until software
// has taken the byte and written the ACK value.
void I2c::txBitsDone() {
    state_.inByte = false;
    slaveReceives(state_.wire.value());
    state_.fbr = state_.firstByte;
    state_.firstByte = false;
    state_.ackWritten = false;
    slaveRequest(SCSR_RREQ);
    hold(Phase::WaitAck);
    trace("slave holds SCL low until SDR is read and SACKCTL gives the ACK value");
}

// The ACK bit after the hold, as the ninth bit of the byte on the wire.
void I2c::releaseAck() {
    if (state_.phase != Phase::WaitAck || state_.rreq || !state_.ackWritten) return;
    release();
    WireByte& w = state_.wire;
    w.period = sclPeriod();
    w.origin = clock_.now() - 8 * w.period;
    bool ack = !(reg(SACKCTL) & SACKCTL_ACKOEN) || !(reg(SACKCTL) & SACKCTL_ACKOVAL);
    w.slave = static_cast<uint16_t>(ack ? (w.slave & 0x1FE) : (w.slave | 1));
    w.count = 9;
    w.done = &I2c::slaveAckDone;
    state_.inByte = true;
    planByte(8);
}

void I2c::slaveAckDone() {
    state_.inByte = false;
    uint8_t onBus = state_.wire.value();
    bool ack = state_.wire.ack();
    // a waveform has no room for the stretch: the byte is drawn from its first bit
    logByte(onBus, ack);
    trace(state_.byteAt, "DATA " + hex8(onBus) + (ack ? " ACK" : " NACK") + " by slave software");
    if (!ack) {
        state_.status |= MCS_ERROR | MCS_DATACK;
        masterEvent(MRIS_NACK);
    }
    afterByte();
}

void I2c::rxByteDone() {
    state_.inByte = false;
    // nobody driving SDA leaves it high: an unanswered read reads 0xFF
    uint8_t byte = state_.wire.value();
    bool ack = state_.wire.ack();
    // a damaged receive path changes what MDR holds, not what the bus carried
    regs_.set(MDR, byte ^ faults_.rxDamageMaster);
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
    bool flip = false;
    Cut planted = strikePhase(bus_phase::kStop, clock_.now(), flip);
    if (planted == Cut::Stop) trace("planted STOP falls on the master's own: no effect");
    state_.startAfterStop = planted == Cut::Start;
    if (sclHeldLow()) {
        trace("SCL held low: the master waits to make its STOP");
        return hold(Phase::Stuck);
    }
    state_.stopAt = edge::at(clock_.now(), sclPeriod(), edge::kStopSdaHigh);
    if (wire_.stop) wire_.stop(clock_.now(), sclPeriod());
    after(kStopPeriods, &I2c::stopDone);
}

void I2c::stopDone() {
    state_.held = Held::Idle;
    if (state_.sdaStuck) {
        // SDA cannot rise under a high SCL: the bus stays busy, the slave addressed
        trace(std::string("SDA stuck ") + (*state_.sdaStuck ? "high" : "low") +
              ": the master's STOP does not show on the bus");
    } else {
        state_.busBusy = false;
        if (state_.selected) slaveEvent(SRIS_STOP);
        state_.selected = false;
        state_.treq = false; // a STOP ends what the slave was asked to send
        if (I2cTransaction* t = current()) {
            t->stopped = true;
            t->stop = state_.stopAt;
        }
        masterEvent(MRIS_STOP);
        trace(state_.stopAt, "STOP");
    }
    if (state_.startAfterStop) spuriousStartAfterStop();
    finish();
}

void I2c::finish() {
    state_.busy = false;
    state_.phase = Phase::Quiet;
    masterEvent(MRIS_RIS);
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
    masterEvent(MRIS_CLK);
    std::string held = "clock-low timeout: SCL held low for " +
                       std::to_string(kClockLowUnit * state_.clockLowCount) + " clocks, ";
    if (state_.phase == Phase::Stuck) {
        // a STOP needs SCL high, which only a power-on gives back: the master just gives up
        trace(held + "master gives up: no STOP can show");
        state_.held = Held::Idle;
        state_.dropped = true;
        return finish();
    }
    trace(held + "master forces STOP");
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
void I2c::noteSecondAddress(uint8_t addressByte) {
    uint32_t a = static_cast<uint32_t>(addressByte >> 1);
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
    slaveEvent(SRIS_DATA);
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
        beginTransfer();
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

void I2c::stepAt(Picos when, std::function<void()> step) {
    if (step_) clock_.cancel(*step_);
    step_ = clock_.scheduleAt(when, [this, step = std::move(step)] {
        step_.reset();
        step();
    });
}

// A byte's first bit begins now; its time is that bit's SCL rising edge.
void I2c::beginWire(WireByte w) {
    state_.byteBegin = clock_.now();
    state_.bytePeriod = sclPeriod();
    state_.byteAt = edge::at(state_.byteBegin, state_.bytePeriod, edge::kBitSclHigh);
    w.origin = state_.byteBegin;
    w.period = state_.bytePeriod;
    state_.wire = w;
    state_.inByte = true;
    planByte(0);
}

void I2c::logByte(uint8_t value, bool ack) {
    if (state_.wire.clocked < 9) return logCut(state_.wire.clocked);
    if (I2cTransaction* t = current()) t->data.push_back({value, ack, state_.byteAt});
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

// --- planted faults (docs/hardware.md, "Planted faults on I2C0") ---

namespace {

std::string phaseName(unsigned phase) {
    std::string s(bus_phase::name(phase));
    for (char& c : s) c = static_cast<char>(c - ('a' <= c && c <= 'z' ? 'a' - 'A' : 0));
    return s;
}

constexpr uint32_t kStuckOffsets[kI2cRegisters] = {MSA, MCS, MDR, MTPR, MCR, SOAR, SCSR, SDR};

} // namespace

I2cTransaction* I2c::current() {
    return state_.logged && !state_.log.empty() ? &state_.log.back() : nullptr;
}

// At a power-on: a stuck register bit from power-on strikes now, a fault with a time waits
// for it on the clock, one at a transaction's phase waits for the bus to get there.
void I2c::armFaults() {
    for (Clock::EventId id : faultEvents_) clock_.cancel(id);
    faultEvents_.clear();
    armed_ = faults_.placed;
    state_.struck.assign(armed_.size(), false);
    for (size_t i = 0; i < armed_.size(); ++i) {
        const PlantedFault& f = armed_[i];
        if (f.transaction) continue;
        if (f.at)
            faultEvents_.push_back(clock_.scheduleAt(*f.at, [this, i] { strikeAtTime(i); }));
        else if (f.kind == FaultKind::RegisterStuck)
            strikeAtTime(i);
    }
}

void I2c::strikeAtTime(size_t index) {
    const PlantedFault& f = armed_[index];
    if (state_.struck[index]) return;
    state_.struck[index] = true;
    if (f.kind == FaultKind::RegisterStuck) {
        uint32_t offset = kStuckOffsets[static_cast<unsigned>(f.i2cRegister)];
        regs_.force(offset, 1u << f.bit, f.value ? 1u << f.bit : 0);
        return trace("planted fault: " + std::string(i2cRegisterName(f.i2cRegister)) + " bit " +
                     std::to_string(f.bit) + " stuck at " + (f.value ? "1" : "0"));
    }
    Picos now = clock_.now();
    activate(f, now, "at " + formatMs(now));
    if (state_.inByte) {
        const WireByte& w = state_.wire;
        // a master leaving the bus at its cut leaves it anyway
        if (w.cut != Cut::None && w.cut != Cut::Held) return;
        // the bit phase in progress keeps its level; the fault takes the next one to begin
        unsigned next = static_cast<unsigned>((now - w.origin + w.period - 1) / w.period);
        if (next < w.count) replanAt(next);
        return;
    }
    if (state_.phase != Phase::Clocking && state_.phase != Phase::Quiet) {
        // a hold in progress: SCL held low by the fault now outlasts it
        if (sclHeldLow() && state_.phase != Phase::Hung) state_.phase = Phase::Stuck;
        return;
    }
    if (state_.phase == Phase::Quiet && !state_.busBusy && state_.sdaStuck == false) {
        // SDA falling under an idle bus's high SCL is a START nobody made
        state_.log.push_back(I2cTransaction{edge::at(now, 1, 0), 0, false, {}, false, false});
        state_.log.back().addressClocks = 0;
        state_.busBusy = true;
        state_.selected = false;
        masterEvent(MRIS_START);
        trace(state_.log.back().start, "START (SDA stuck low)");
    }
}

// A permanent fault takes hold of its line.
void I2c::activate(const PlantedFault& f, Picos at, const std::string& where) {
    std::string what;
    switch (f.kind) {
    case FaultKind::SdaStuckLow:
    case FaultKind::SdaStuckHigh:
        state_.sdaStuck = f.kind == FaultKind::SdaStuckHigh;
        what = std::string("SDA stuck ") + (*state_.sdaStuck ? "high" : "low");
        if (wire_.stuck) wire_.stuck(at, true, *state_.sdaStuck);
        break;
    case FaultKind::SclStuckLow:
    case FaultKind::SclStuckHigh:
        state_.sclStuck = f.kind == FaultKind::SclStuckHigh;
        what = std::string("SCL stuck ") + (*state_.sclStuck ? "high" : "low");
        if (*state_.sclStuck) {
            // no clock edge reaches the slave; the master's SDA changes under the high SCL
            // are STARTs and STOPs to it, so it is addressed by nobody
            state_.deaf = true;
            state_.selected = false;
        }
        if (wire_.stuck) wire_.stuck(at, false, *state_.sclStuck);
        break;
    case FaultKind::StretchForever:
        state_.stretching = true;
        what = "slave holds SCL low without end";
        if (wire_.stuck) wire_.stuck(at, false, false);
        break;
    default:
        return;
    }
    trace(at, "planted fault: " + what + " " + where);
}

// The faults planted at this phase of the master's transaction strike now. SDA inverted
// sets `flip`; a STOP, a START or a lost arbitration comes back as the cut it makes.
I2c::Cut I2c::strikePhase(unsigned phase, Picos at, bool& flip) {
    Cut cut = Cut::None;
    for (size_t i = 0; i < armed_.size(); ++i) {
        const PlantedFault& f = armed_[i];
        if (state_.struck[i] || f.transaction != state_.txIndex || f.phase != phase) continue;
        state_.struck[i] = true;
        std::string p = phaseName(phase);
        switch (f.kind) {
        case FaultKind::SdaFlip:
            flip = true;
            trace(at, "planted fault: SDA inverted at " + p);
            break;
        case FaultKind::SpuriousStop:
            cut = Cut::Stop;
            trace(at, "planted fault: STOP at " + p);
            break;
        case FaultKind::SpuriousStart:
            cut = Cut::Start;
            trace(at, "planted fault: START at " + p);
            break;
        case FaultKind::ArbitrationLost:
            cut = Cut::Lost;
            trace(at, "planted fault: arbitration lost at " + p);
            break;
        default:
            activate(f, at, "from " + p);
        }
    }
    return cut;
}

bool I2c::pendingAt(unsigned phase) const {
    for (size_t i = 0; i < armed_.size(); ++i) {
        const PlantedFault& f = armed_[i];
        if (!state_.struck[i] && f.transaction == state_.txIndex && f.phase == phase) return true;
    }
    return false;
}

// Settles the wire bit by bit from `from` (whose phase begins now) up to the next phase a
// planted fault waits for, or to where the byte is cut, or to its end, and schedules that.
// Without faults this is one step at the byte's end, as the bus has always run.
void I2c::planByte(unsigned from) {
    WireByte& w = state_.wire;
    w.cut = Cut::None;
    w.cutBit = 9;
    for (unsigned i = from; i < w.count; ++i) {
        unsigned phase = w.base + i;
        if (i > from && pendingAt(phase)) return replanAt(i);
        uint16_t m = WireByte::mask(i);
        bool flip = false;
        Cut cut = strikePhase(phase, w.bitBegin(i), flip);
        if (i == 0 && w.base == bus_phase::kAddressBit6 && state_.stopNext) {
            state_.stopNext = false;
            cut = Cut::Stop;
        }
        if (cut == Cut::Lost && !(w.masterDrives & m)) {
            trace(w.bitBegin(i), "the slave drives " + phaseName(phase) +
                                     ": a receiving master has no arbitration to lose there");
            cut = Cut::None;
        }
        if (state_.deaf) {
            w.clocked = std::min(w.clocked, i);
            w.slave |= m; // a slave that sees no clock has let go of SDA
        }
        if (sclHeldLow()) cut = Cut::Held;
        if (cut == Cut::None) {
            // the slave ACKs the address it sampled, not the one the master sent
            if (w.base == bus_phase::kAddressBit6 && i == 8) {
                w.slaveAnswered = !state_.deaf && slaveAnswers(w.value()) && !faults_.slaveNack;
                if (w.slaveAnswered) w.slave &= static_cast<uint16_t>(~m);
            }
            bool level = (w.master & w.slave & m) != 0;
            if (flip) level = !level;
            if (state_.sdaStuck) level = *state_.sdaStuck;
            w.level = static_cast<uint16_t>(level ? (w.level | m) : (w.level & ~m));
            // a master sending 1 that samples 0 has lost arbitration (a 0 read as 1 is not
            // checked: on a wired-AND bus only another driver's 0 can win)
            if ((w.masterDrives & m) && (w.master & m) && !level) cut = Cut::Lost;
        } else if (cut == Cut::Lost) {
            w.level = static_cast<uint16_t>(w.level & ~m); // the winner's 0
        }
        if (cut != Cut::None) {
            w.cut = cut;
            w.cutBit = i;
            if (cut == Cut::Held) return stepAt(w.bitBegin(i), [this] { holdStuck(); });
            return stepAt(w.bitBegin(i + 1), [this] { cutDone(); });
        }
    }
    void (I2c::*done)() = w.done;
    stepAt(w.bitBegin(w.count), [this, done] { (this->*done)(); });
}

void I2c::replanAt(unsigned bit) {
    stepAt(state_.wire.bitBegin(bit), [this, bit] { planByte(bit); });
}

// What the bus carried of a byte cut short, into the log and the waveform.
void I2c::logCut(unsigned clocks) {
    const WireByte& w = state_.wire;
    uint8_t v = clocks >= 8 ? w.value() : static_cast<uint8_t>(w.value() & ~(0xFFu >> clocks));
    bool ack = clocks >= 9 && w.ack();
    bool address = w.base == bus_phase::kAddressBit6;
    if (I2cTransaction* t = current()) {
        if (address) {
            t->address = v;
            t->addressAck = ack;
            t->addressClocks = static_cast<uint8_t>(clocks);
        } else if (clocks > 0) {
            t->data.push_back({v, ack, state_.byteAt, static_cast<uint8_t>(clocks)});
        }
    }
    if (clocks >= 9) {
        if (wire_.byte) wire_.byte(state_.byteBegin, state_.bytePeriod, v, ack);
    } else if (clocks > 0 && wire_.partial) {
        wire_.partial(state_.byteBegin, state_.bytePeriod, v, clocks);
    }
    if (clocks < 9)
        trace(state_.byteAt, std::string(address ? "address" : "DATA") + " cut short after " +
                                 std::to_string(clocks) + " of 9 clocks: " + hex8(v));
}

// The master leaves the bus at the end of the cut bit's phase: it lost arbitration, or a
// START or STOP it did not make appeared in that phase (which it takes as lost arbitration).
void I2c::cutDone() {
    state_.inByte = false;
    WireByte& w = state_.wire;
    unsigned clocks = w.cut == Cut::Lost ? w.cutBit + 1 : w.cutBit;
    logCut(std::min(clocks, w.clocked));
    if (w.done == &I2c::rxByteDone && clocks == 9) {
        // lost at its own NACK: the master has the byte; the slave sampled an ACK and
        // wants to send the next
        regs_.set(MDR, w.value() ^ faults_.rxDamageMaster);
        if (w.ack() && state_.selected) slaveRequest(SCSR_TREQ);
    }
    Picos phaseBegin = w.bitBegin(w.cutBit);
    if (w.cut == Cut::Stop) {
        Picos at = edge::at(phaseBegin, w.period, edge::kStopSdaHigh);
        if (wire_.stop) wire_.stop(phaseBegin, w.period);
        if (I2cTransaction* t = current()) {
            t->stopped = true;
            t->stop = at;
        }
        state_.busBusy = false;
        if (state_.selected) slaveEvent(SRIS_STOP);
        state_.selected = false;
        state_.treq = false;
        masterEvent(MRIS_STOP);
        trace(at, "STOP (not the master's)");
    } else if (w.cut == Cut::Start) {
        Picos at = edge::at(phaseBegin, w.period, edge::kStartSdaLow);
        if (wire_.start) wire_.start(phaseBegin, w.period);
        state_.log.push_back(I2cTransaction{at, 0, false, {}, false, true});
        state_.log.back().addressClocks = 0;
        state_.busBusy = true;
        state_.selected = false; // the slave's state machine starts over
        masterEvent(MRIS_START);
        trace(at, "repeated START (not the master's)");
    }
    trace("arbitration lost: the master stops driving SDA and SCL, no STOP of its own");
    if (wire_.release) wire_.release(clock_.now());
    state_.status |= MCS_ERROR | MCS_ARBLST;
    masterEvent(MRIS_ARBLOST);
    state_.held = Held::Idle;
    state_.dropped = true;
    state_.logged = false;
    finish();
}

// SCL held low from the cut bit's phase: the master waits on it, the clock-low count runs.
void I2c::holdStuck() {
    state_.inByte = false;
    const WireByte& w = state_.wire;
    logCut(std::min(w.cutBit, w.clocked));
    trace("SCL held low at " + phaseName(w.base + w.cutBit) + ": the master waits for it");
    hold(Phase::Stuck);
}

// A START planted at the STOP phase comes right after the master's STOP.
void I2c::spuriousStartAfterStop() {
    state_.startAfterStop = false;
    Picos at = edge::at(clock_.now(), sclPeriod(), edge::kStartSdaLow);
    if (wire_.start) wire_.start(clock_.now(), sclPeriod());
    state_.log.push_back(I2cTransaction{at, 0, false, {}, false, state_.busBusy});
    state_.log.back().addressClocks = 0;
    state_.busBusy = true;
    state_.selected = false;
    state_.logged = false;
    masterEvent(MRIS_START);
    trace(at, "START (not the master's)");
    if (wire_.release) wire_.release(clock_.now() + sclPeriod());
}

} // namespace board
