#include "uart.hpp"

#include "base/text.hpp"
#include "sysctl.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace board {

using namespace uart;

namespace {

// The interrupt levels of IFLS.TXIFLSEL and RXIFLSEL, in FIFO entries (1/8 ... 7/8 of
// 16); the reserved values 5-7 act as 7/8.
constexpr unsigned kFifoLevels[] = {2, 4, 8, 12, 14};

unsigned fifoLevel(uint32_t select) {
    return kFifoLevels[std::min<uint32_t>(select & 7, 4)];
}

// WLEN codes 0 to 3 give 5 to 8 data bits.
unsigned dataBitsOf(uint32_t lcrh) {
    return 5 + ((lcrh >> LCRH_WLEN_SHIFT) & 3);
}

// With PEN clear the other two bits are ignored. With SPS set the parity bit is a constant, and
// EPS then picks its level: set gives 0, clear gives 1.
char parityOf(uint32_t lcrh) {
    bool even = lcrh & LCRH_EPS;
    if (!(lcrh & LCRH_PEN)) return 'N';
    if (lcrh & LCRH_SPS) return even ? '0' : '1';
    return even ? 'E' : 'O';
}

unsigned stopBitsOf(uint32_t lcrh) {
    return (lcrh & LCRH_STP2) ? 2 : 1;
}

// "8-N-1"
std::string formatName(uint32_t lcrh) {
    return std::to_string(dataBitsOf(lcrh)) + "-" + parityOf(lcrh) + "-" +
           std::to_string(stopBitsOf(lcrh));
}

} // namespace

uint32_t uart::frameLevels(uint8_t byte, unsigned dataBits, char parity, unsigned stopBits) {
    uint32_t payload = byte & ((1u << dataBits) - 1); // a short word sends the low bits only
    uint32_t levels = payload << 1;                   // start bit 0
    unsigned n = 1 + dataBits;
    if (parity != 'N') {
        bool odd = std::popcount(payload) % 2;
        bool bit = parity == 'E' ? odd : parity == 'O' ? !odd : parity == '1';
        levels |= uint32_t{bit} << n++;
    }
    for (unsigned i = 0; i < stopBits; i++) levels |= 1u << n++;
    return levels;
}

Uart::Uart(unsigned index, unsigned irq, Clock& clock, const SysCtl& sysctl,
           Diagnostics& diagnostics)
    : index_(index), name_("UART" + std::to_string(index)), clock_(clock), sysctl_(sysctl),
      diagnostics_(diagnostics), regs_(*this, registers(), diagnostics), ris_(regs_.stored(RIS)),
      im_(regs_.stored(IM)), ctl_(regs_.stored(CTL)), cc_(regs_.stored(CC)),
      ifls_(regs_.stored(IFLS)), irq_(irq) {
    latch({});
}

std::span<const RegDef<Uart>> Uart::registers() {
    using enum Support;
    // IBRD/FBRD wait for the next LCRH write; any write of RSR (as ECR) clears its errors.
    static constexpr RegDef<Uart> kRegs[] = {
        {.offset = DR,
         .name = "DR",
         .view = &Uart::receiveWord,
         .onRead = &Uart::readReceiveData,
         .onWrite = &Uart::writeDr},
        {.offset = RSR,
         .name = "RSR",
         .view = &Uart::receiveStatus,
         .onWrite = &Uart::clearReceiveStatus,
         .acts = ~0u},
        {.offset = FR,
         .name = "FR",
         .reset = FR_RESET,
         .view = &Uart::flags,
         .onWrite = &Uart::writeReadOnly<FR>},
        {.offset = ILPR, .name = "ILPR", .writable = 0xFF},
        {.offset = IBRD, .name = "IBRD", .writable = 0xFFFF},
        {.offset = FBRD, .name = "FBRD", .writable = 0x3F},
        {.offset = LCRH, .name = "LCRH", .writable = 0xFF, .onWrite = &Uart::writeLcrh},
        {.offset = CTL,
         .name = "CTL",
         .reset = CTL_RESET,
         .writable = 0xCFBF,
         .onWrite = &Uart::writeCtl},
        {.offset = IFLS, .name = "IFLS", .reset = IFLS_RESET, .writable = 0x3F},
        {.offset = IM, .name = "IM", .writable = INT_ALL, .onWrite = &Uart::writeIm},
        {.offset = RIS, .name = "RIS", .onWrite = &Uart::writeReadOnly<RIS>},
        {.offset = MIS,
         .name = "MIS",
         .view = &Uart::maskedInterrupts,
         .onWrite = &Uart::writeReadOnly<MIS>},
        {.offset = ICR, .name = "ICR", .onWrite = &Uart::clearInterrupts, .acts = ~0u},
        {.offset = DMACTL, .name = "DMACTL", .support = Unimplemented}, // the board has no DMA
        {.offset = NINEBITADDR, .name = "9BITADDR", .support = Unimplemented},
        {.offset = NINEBITAMASK, .name = "9BITAMASK", .support = Unimplemented},
        {.offset = PP, .name = "PP", .support = Unimplemented}, // capability bits not known
        {.offset = CC, .name = "CC", .writable = 0xF, .onWrite = &Uart::writeCc},
    };
    return kRegs;
}

// --- absent port ---

bool Uart::absent() const {
    // Asked on each access rather than kept from construction, so a board option set later still
    // takes effect.
    return !sysctl_.present(sysctl::CLASS_UART, index_);
}

std::string Uart::absentAccess(uint32_t offset) const {
    std::string_view reg = regs_.name(offset);
    return reg.empty() ? "offset " + hex(offset, 3) : std::string(reg);
}

uint32_t Uart::read(uint32_t offset) {
    // An absent port never reaches the register file, so no hook runs and no state changes.
    if (!absent()) return regs_.read(offset);
    diagnostics_.guestError(name_,
                            "not on this chip: read of " + absentAccess(offset) + " returns 0");
    return 0;
}

void Uart::write(uint32_t offset, uint32_t value) {
    if (!absent()) return regs_.write(offset, value);
    diagnostics_.guestError(name_, "not on this chip: write of " + hex32(value) + " to " +
                                       absentAccess(offset) + " ignored");
}

// --- register hooks ---

// Polled for every character: each fill is counted once.
uint32_t Uart::flags(uint32_t) const {
    size_t rx = rx_.size(), tx = tx_.size();
    unsigned cap = capacity();
    uint32_t fr = 0;
    if (rx == 0) fr |= FR_RXFE;
    if (rx >= cap) fr |= FR_RXFF;
    if (tx >= cap) fr |= FR_TXFF;
    if (tx == 0) fr |= FR_TXFE;
    if (shifting_ || tx != 0) fr |= FR_BUSY;
    return fr;
}

uint32_t Uart::maskedInterrupts(uint32_t) const {
    return ris_ & im_;
}

// An empty FIFO reads 0, as an idle line leaves it.
uint32_t Uart::receiveWord(uint32_t) const {
    return rx_.empty() ? 0 : rx_.front();
}

uint32_t Uart::receiveStatus(uint32_t) const {
    return rsr_;
}

// The word leaves the FIFO; RSR keeps its errors until the next ECR write.
void Uart::readReceiveData() {
    if (rx_.empty()) return;
    rsr_ |= (rx_.front() >> DR_ERROR_SHIFT) & (RSR_FE | RSR_PE | RSR_BE);
    rx_.pop_front();
    // the level passed downwards; an empty FIFO has nothing left to time out
    if (rx_.size() < rxLevel()) lower(INT_RX);
    if (rx_.empty()) {
        lower(INT_RT);
        cancelReceiveTimeout();
    }
}

void Uart::clearReceiveStatus(uint32_t, uint32_t) {
    rsr_ = 0;
}

void Uart::writeIm(uint32_t, uint32_t) {
    updateLine();
}

// The hook is not told which register it serves, so the offset is a template argument with one
// instantiation per read-only register.
template <uint32_t Offset> void Uart::writeReadOnly(uint32_t value, uint32_t) {
    diagnostics_.guestError(name_, "write of " + hex32(value) + " to read-only " +
                                       std::string(regs_.name(Offset)) + " ignored");
}

void Uart::clearInterrupts(uint32_t value, uint32_t) {
    lower(value);
}

void Uart::writeCc(uint32_t, uint32_t) {
    uint32_t cc = reg(CC);
    if (cc != CC_SYSCLK && cc != CC_ALTCLK)
        diagnostics_.guestError(name_,
                                "CC " + std::to_string(cc) + " is reserved: the UART has no clock");
    hunt();
}

// A full holding register or FIFO drops the byte, as the silicon does.
void Uart::writeDr(uint32_t value, uint32_t) {
    auto byte = static_cast<uint8_t>(value);
    if (tx_.size() >= capacity()) {
        diagnostics_.guestError(name_, "byte " + hex8(byte) + " written to a full " +
                                           (capacity() == 1 ? "holding register" : "FIFO") +
                                           ": dropped");
        return;
    }
    tx_.push_back(byte);
    // filled above the level, the transmitter no longer asks for bytes; nor is it at the
    // end (lowering only ever ends the line's request: one update for both does as two)
    lower(tx_.size() > txLevel() ? INT_TX | INT_EOT : INT_EOT);
    startShifter();
}

// IBRD, FBRD and LCRH are one register inside, loaded by this write.
void Uart::writeLcrh(uint32_t, uint32_t before) {
    uint32_t value = reg(LCRH);
    bool fifoOff = (before & LCRH_FEN) && !(value & LCRH_FEN);
    if (shifting_) warnReprogrammedOnLine(value);
    latch({reg(IBRD), reg(FBRD), value});
    if (fifoOff) tx_.clear(); // clearing FEN flushes the transmit FIFO
    if (value & LCRH_BRK)
        diagnostics_.unimplemented(name_, "LCRH.BRK not modelled: no break is sent");
    startShifter();
    hunt();
}

// The reconfiguration rule wants FR.BUSY clear before the divisor or the
// format change. FEN (the documented flush) and BRK (reported on its own) leave
// the character's framing alone; rewriting the same values changes nothing.
void Uart::warnReprogrammedOnLine(uint32_t value) {
    constexpr uint32_t kFormat =
        LCRH_PEN | LCRH_EPS | LCRH_STP2 | LCRH_SPS | (3u << LCRH_WLEN_SHIFT);
    // The registers hold the values about to be loaded, latched_ the ones the line is running on.
    uint32_t ibrd = reg(IBRD), fbrd = reg(FBRD);
    bool divisor = ibrd != latched_.ibrd || fbrd != latched_.fbrd;
    bool format = (value & kFormat) != (latched_.lcrh & kFormat);
    if (!divisor && !format) return;
    std::string what;
    if (divisor)
        what = "the divisor (IBRD/FBRD " + std::to_string(latched_.ibrd) + "/" +
               std::to_string(latched_.fbrd) + " to " + std::to_string(ibrd) + "/" +
               std::to_string(fbrd) + ")";
    if (divisor && format) what += " and ";
    if (format)
        what += "the format (" + formatName(latched_.lcrh) + " to " + formatName(value) + ")";
    diagnostics_.guestError(name_, "LCRH written while a character is on the line changes " + what +
                                       ": reprogram only once FR.BUSY is clear");
}

void Uart::writeCtl(uint32_t, uint32_t before) {
    if ((reg(CTL) & CTL_LBE) && !(before & CTL_LBE))
        diagnostics_.unimplemented(name_, "CTL.LBE not modelled: no loopback, nothing is received");
    startShifter(); // bytes written while disabled wait for the enable
    hunt();         // so does the receiver
}

// --- behaviour ---

unsigned Uart::capacity() const {
    return (latched_.lcrh & LCRH_FEN) ? FIFO_DEPTH : 1;
}

uint32_t Uart::clockHz() const {
    uint32_t cc = cc_;
    if (cc == CC_SYSCLK) return clock_.sysclkHz();
    if (cc == CC_ALTCLK) return sysctl_.altclkHz();
    return 0;
}

void Uart::latch(const Latched& settings) {
    latched_ = settings;
    uint32_t lcrh = settings.lcrh;
    framing_ = {};
    framing_.dataBits = dataBitsOf(lcrh);
    framing_.parity = parityOf(lcrh);
    framing_.stopBits = stopBitsOf(lcrh);
    framing_.bits = 1 + framing_.dataBits + (framing_.parity != 'N') + framing_.stopBits;
}

Picos Uart::frameTime() const {
    uint32_t hz = clockHz();
    if (hz == 0 || latched_.ibrd == 0) return 0;
    return frameTimeAt(hz, reg(CTL));
}

Picos Uart::frameTimeAt(uint32_t hz, uint32_t ctl) const {
    unsigned clkDiv = (ctl & CTL_HSE) ? 8 : 16;
    if (hz == framing_.hz && clkDiv == framing_.clkDiv) return framing_.frame;
    // bit time = clkDiv * (IBRD + FBRD/64) / clock, kept in 64ths to stay exact
    auto sixtyFourths = static_cast<unsigned __int128>(64 * latched_.ibrd + latched_.fbrd);
    auto num = sixtyFourths * clkDiv * frameBits() * kPicosPerSecond;
    framing_.hz = hz;
    framing_.clkDiv = clkDiv;
    framing_.frame = static_cast<Picos>(num / (64ull * hz));
    return framing_.frame;
}

uint32_t Uart::levelsOf(uint8_t byte) const {
    return frameLevels(byte, framing_.dataBits, framing_.parity, framing_.stopBits);
}

void Uart::raise(uint32_t bits) {
    ris_ |= bits & INT_ALL;
    updateLine();
}

void Uart::lower(uint32_t bits) {
    ris_ &= ~bits;
    updateLine();
}

// Without the FIFO the holding register is the whole of it: the level is "empty" for the
// transmitter and "full" for the receiver.
unsigned Uart::txLevel() const {
    return (latched_.lcrh & LCRH_FEN) ? fifoLevel(ifls_) : 0;
}

unsigned Uart::rxLevel() const {
    return (latched_.lcrh & LCRH_FEN) ? fifoLevel(ifls_ >> IFLS_RX_SHIFT) : 1;
}

// --- time ---

// Disabled, without TXE, without a divisor or without a clock: bytes wait. The
// clock and CTL are looked at once a character.
void Uart::startShifter() {
    if (shifting_ || tx_.empty()) return;
    uint32_t ctl = ctl_;
    constexpr uint32_t kOn = CTL_UARTEN | CTL_TXE;
    if ((ctl & kOn) != kOn || latched_.ibrd == 0) return;
    uint32_t hz = clockHz();
    if (hz == 0) return;
    uint8_t byte = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    // the fill passed down through the level (EOT asks for the line's end instead)
    if (!(ctl & CTL_EOT) && tx_.size() == txLevel()) raise(INT_TX);
    onLine_ = {clock_.now(), frameTimeAt(hz, ctl), frameBits(), levelsOf(byte), byte};
    endOfCharacter_ = clock_.scheduleCallIn(
        onLine_.frame, [](void* uart) { static_cast<Uart*>(uart)->shifterDone(); }, this);
}

void Uart::shifterDone() {
    endOfCharacter_.reset();
    shifting_ = false;
    sent_.push_back(static_cast<char>(onLine_.byte));
    lastByteAt_ = clock_.now();
    if (sink_) sink_(onLine_.byte);
    startShifter();
    if (!shifting_ && tx_.empty()) { // the last stop bit of everything written has left
        raise(INT_EOT);
        if (ctl_ & CTL_EOT) raise(INT_TX);
    }
}

// --- the receiver ---

// Enabled, with RXE, a divisor and a clock; in loopback it would hear its own TX, which is
// not modelled, so it hears nothing.
bool Uart::canReceive() const {
    uint32_t ctl = reg(CTL);
    return (ctl & CTL_UARTEN) && (ctl & CTL_RXE) && !(ctl & CTL_LBE) && latched_.ibrd != 0 &&
           clockHz() != 0;
}

Picos Uart::Reception::sample(unsigned halfBits) const {
    auto offset = static_cast<unsigned __int128>(bitNumerator) * halfBits / (2 * bitDenominator);
    return start + static_cast<Picos>(offset);
}

void Uart::rxCharacter(const Character& c) {
    if (c.start < rxKnown_) { // a power-on started time again: the old line means nothing
        rxLine_.clear();
        rxBefore_ = true;
    }
    // what lies before the character under way, or before now, is of no more use
    pruneLine(rxEvent_ ? reception_.start : clock_.now());
    bool level = rxLine_.empty() ? rxBefore_ : rxLine_.back().level;
    for (unsigned n = 0; n <= c.bits; n++) {
        bool bit = n == c.bits || ((c.levels >> n) & 1); // idle after the last stop bit
        if (bit != level) rxLine_.push_back({c.edge(n), bit});
        level = bit;
    }
    rxKnown_ = c.edge(c.bits);
    hunt();
}

// Only the level from `upTo` on is kept.
void Uart::pruneLine(Picos upTo) {
    while (!rxLine_.empty() && rxLine_.front().at <= upTo) {
        rxBefore_ = rxLine_.front().level;
        rxLine_.pop_front();
    }
}

bool Uart::rxLevelAt(Picos t) const {
    bool level = rxBefore_;
    for (const LevelChange& c : rxLine_) {
        if (c.at > t) break;
        level = c.level;
    }
    return level;
}

// The first change to `level` after `from` that the line's characters so far say.
std::optional<Picos> Uart::rxNextChange(Picos from, bool level) const {
    for (const LevelChange& c : rxLine_)
        if (c.at > from && c.level == level) return c.at;
    return std::nullopt;
}

// An idle receiver looks for the line low (a start bit, or a line already low when it
// is enabled); after a break the line must go high first. The start bit is checked at
// its middle, at the rate and format latched now.
void Uart::hunt() {
    if (rxEvent_ || !canReceive()) return;
    Picos from = clock_.now();
    pruneLine(from);
    if (rxAwaitMark_ && !rxLevelAt(from)) {
        std::optional<Picos> mark = rxNextChange(from, true);
        if (!mark) return;
        from = *mark;
    }
    std::optional<Picos> start = rxLevelAt(from) ? rxNextChange(from, false) : from;
    if (!start) return;
    rxAwaitMark_ = false;
    unsigned clkDiv = (reg(CTL) & CTL_HSE) ? 8 : 16;
    uint32_t hz = clockHz();
    // a bit is clkDiv * (IBRD + FBRD/64) clocks, kept in 64ths to stay exact
    auto sixtyFourths = static_cast<unsigned __int128>(64 * latched_.ibrd + latched_.fbrd);
    reception_ = {*start, sixtyFourths * clkDiv * kPicosPerSecond, 64ull * hz, latched_.lcrh};
    rxEvent_ = clock_.scheduleAt(reception_.sample(1), [this] { startBitChecked(); });
}

// High at the start bit's middle: a glitch, not a start. Low: the line is busy with a
// character, so the time-out waits for its end.
void Uart::startBitChecked() {
    rxEvent_.reset();
    if (rxLevelAt(clock_.now())) return hunt();
    cancelReceiveTimeout();
    uint32_t lcrh = reception_.lcrh;
    unsigned parityBits = (lcrh & LCRH_PEN) ? 1 : 0;
    unsigned stop = 1 + dataBitsOf(lcrh) + parityBits; // the first stop bit
    rxEvent_ = clock_.scheduleAt(reception_.sample(2 * stop + 1), [this] { characterReceived(); });
}

// At the first stop bit's middle: every bit sampled at its middle. Only the first stop
// bit is checked; a line low from the start bit to here is a break.
void Uart::characterReceived() {
    rxEvent_.reset();
    const Reception& r = reception_;
    uint32_t lcrh = r.lcrh;
    unsigned data = dataBitsOf(lcrh);
    uint32_t value = 0;
    for (unsigned i = 0; i < data; i++)
        value |= uint32_t{rxLevelAt(r.sample(2 * (1 + i) + 1))} << i;
    uint32_t errors = 0;
    unsigned stop = 1 + data;
    if (char parity = parityOf(lcrh); parity != 'N') {
        bool bit = rxLevelAt(r.sample(2 * stop + 1));
        bool odd = std::popcount(value) % 2;
        bool want = parity == 'E' ? odd : parity == 'O' ? !odd : parity == '1';
        if (bit != want) errors |= DR_PE;
        stop++;
    }
    Picos now = clock_.now();
    if (!rxLevelAt(now)) errors |= DR_FE;
    if (!rxLevelAt(r.start)) {
        std::optional<Picos> rise = rxNextChange(r.start, true);
        if (!rise || *rise > now) {
            errors |= DR_BE;
            rxAwaitMark_ = true;
        }
    }
    uint32_t raised = 0;
    if (errors & DR_FE) raised |= INT_FE;
    if (errors & DR_PE) raised |= INT_PE;
    if (errors & DR_BE) raised |= INT_BE;
    auto word = static_cast<uint16_t>(value | errors);
    received_.words++;
    received_.framing += (errors & DR_FE) && !(errors & DR_BE);
    received_.parity += (errors & DR_PE) != 0;
    received_.breaks += (errors & DR_BE) != 0;
    received_.lastAt = now;
    if (rx_.size() >= capacity()) { // the word is lost; the FIFO keeps what it holds
        rsr_ |= RSR_OE;
        rxOverrun_ = true;
        received_.lost++;
        raise(INT_OE);
    } else {
        if (rxOverrun_) word |= DR_OE; // a word went missing before this one
        rxOverrun_ = false;
        rx_.push_back(word);
        if (rx_.size() == rxLevel()) raise(INT_RX); // the fill passed up through the level
        raise(raised);
    }
    // the time-out counts from here, in this character's bit periods
    armReceiveTimeout(r.sample(2 * (stop + RX_TIMEOUT_BITS) + 1));
    hunt();
}

void Uart::armReceiveTimeout(Picos at) {
    cancelReceiveTimeout();
    if (rx_.empty()) return;
    rxTimeout_ = clock_.scheduleAt(at, [this] { receiveTimedOut(); });
}

void Uart::cancelReceiveTimeout() {
    if (rxTimeout_) clock_.cancel(*rxTimeout_);
    rxTimeout_.reset();
}

void Uart::receiveTimedOut() {
    rxTimeout_.reset();
    if (!rx_.empty()) raise(INT_RT);
}

// --- reports ---

Uart::LineConfig Uart::line() const {
    LineConfig c{};
    c.clockHz = clockHz();
    c.cc = reg(CC);
    unsigned clkDiv = (reg(CTL) & CTL_HSE) ? 8 : 16;
    // Without a clock or divisor the division is skipped. 16 MHz with 8 and 44/64 gives about
    // 115108 baud.
    if (c.clockHz && latched_.ibrd)
        c.baud = c.clockHz / (clkDiv * (latched_.ibrd + latched_.fbrd / 64.0));
    c.dataBits = dataBitsOf(latched_.lcrh);
    c.parity = parityOf(latched_.lcrh);
    c.stopBits = stopBitsOf(latched_.lcrh);
    c.fifo = latched_.lcrh & LCRH_FEN;
    c.enabled = (reg(CTL) & CTL_UARTEN) && (reg(CTL) & CTL_TXE);
    return c;
}

// The RX line is the sender's, not the UART's: what is known of it stays.
void Uart::reset() {
    if (endOfCharacter_) clock_.cancel(*endOfCharacter_);
    endOfCharacter_.reset();
    if (rxEvent_) clock_.cancel(*rxEvent_);
    rxEvent_.reset();
    cancelReceiveTimeout();
    regs_.reset();
    latch({});
    tx_.clear();
    shifting_ = false;
    onLine_ = {};
    sent_.clear();
    lastByteAt_ = 0;
    rx_.clear();
    rsr_ = 0;
    reception_ = {};
    rxAwaitMark_ = false;
    rxOverrun_ = false;
    received_ = {};
    updateLine();
}

} // namespace board
