#include "uart.hpp"

#include "base/text.hpp"
#include "model_util.hpp"
#include "sysctl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace board {

using namespace uart;

namespace {

constexpr detail::RegName kRegs[] = {
    {DR, "DR"},
    {RSR, "RSR"},
    {FR, "FR"},
    {ILPR, "ILPR"},
    {IBRD, "IBRD"},
    {FBRD, "FBRD"},
    {LCRH, "LCRH"},
    {CTL, "CTL"},
    {IFLS, "IFLS"},
    {IM, "IM"},
    {RIS, "RIS"},
    {MIS, "MIS"},
    {ICR, "ICR"},
    {DMACTL, "DMACTL"},
    {NINEBITADDR, "9BITADDR"},
    {NINEBITAMASK, "9BITAMASK"},
    {PP, "PP"},
    {CC, "CC"},
};

// TX interrupt levels of IFLS.TXIFLSEL, in FIFO entries (1/8 ... 7/8 of 16).
constexpr unsigned kTxLevels[] = {2, 4, 8, 12, 14};

unsigned dataBitsOf(uint32_t lcrh) {
    return 5 + ((lcrh >> LCRH_WLEN_SHIFT) & 3);
}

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

constexpr unsigned kStandardBauds[] = {300,   1200,  2400,   4800,   9600,   14400, 19200,
                                       38400, 57600, 115200, 230400, 460800, 921600};

} // namespace

Uart::Uart(unsigned index, Clock& clock, const SysCtl& sysctl, Diagnostics& diagnostics)
    : index_(index), name_("UART" + std::to_string(index)), clock_(clock), sysctl_(sysctl),
      diagnostics_(diagnostics) {}

std::string_view Uart::regName(uint32_t offset) const {
    return detail::findReg(kRegs, offset);
}

// --- decode ---

uint32_t Uart::peek(uint32_t offset) const {
    switch (offset) {
    case DR:
        return 0; // nothing is ever received
    case RSR:
        return 0;
    case FR:
        return readFr();
    case ILPR:
        return ilpr_;
    case IBRD:
        return ibrd_;
    case FBRD:
        return fbrd_;
    case LCRH:
        return lcrh_;
    case CTL:
        return ctl_;
    case IFLS:
        return ifls_;
    case IM:
        return im_;
    case RIS:
        return ris_;
    case MIS:
        return ris_ & im_;
    case DMACTL:
        return dmactl_;
    case CC:
        return cc_;
    default:
        return 0;
    }
}

void Uart::write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case DR:
        return writeDr(value);
    case ILPR:
        ilpr_ = value & 0xFF;
        return;
    case IBRD:
        ibrd_ = value & 0xFFFF;
        return; // takes effect with the next LCRH write
    case FBRD:
        fbrd_ = value & 0x3F;
        return;
    case LCRH:
        return writeLcrh(value & 0xFF);
    case CTL:
        return writeCtl(value & 0xCFBF);
    case IFLS:
        ifls_ = value & 0x3F;
        return;
    case IM:
        im_ = value & 0x31FFF;
        return;
    case ICR:
        ris_ &= ~value;
        return;
    case DMACTL:
        dmactl_ = value & 0x7;
        return;
    case CC:
        cc_ = value & 0xF;
        if (cc_ != CC_SYSCLK && cc_ != CC_ALTCLK)
            diagnostics_.guestError(name_, "CC " + std::to_string(cc_) +
                                               " is reserved: the UART has no clock");
        return;
    default:
        return; // RSR/ECR: any write clears errors, and there are none
    }
}

uint32_t Uart::readFr() const {
    uint32_t fr = FR_RXFE;
    if (tx_.size() >= capacity()) fr |= FR_TXFF;
    if (tx_.empty()) fr |= FR_TXFE;
    if (shifting_ || !tx_.empty()) fr |= FR_BUSY;
    return fr;
}

// A full holding register or FIFO drops the byte, as the silicon does.
void Uart::writeDr(uint32_t value) {
    auto byte = static_cast<uint8_t>(value);
    if (tx_.size() >= capacity()) {
        diagnostics_.guestError(name_, "byte " + hex8(byte) + " written to a full " +
                                           (capacity() == 1 ? "holding register" : "FIFO") +
                                           ": dropped");
        return;
    }
    tx_.push_back(byte);
    startShifter();
    updateTxInterrupt();
}

// IBRD, FBRD and LCRH are one register inside, loaded by this write.
void Uart::writeLcrh(uint32_t value) {
    bool fifoOff = (lcrh_ & LCRH_FEN) && !(value & LCRH_FEN);
    if (shifting_) warnReprogrammedOnLine(value);
    lcrh_ = value;
    activeIbrd_ = ibrd_;
    activeFbrd_ = fbrd_;
    activeLcrh_ = value;
    if (fifoOff) tx_.clear(); // clearing FEN flushes the transmit FIFO
    if (value & LCRH_BRK)
        diagnostics_.unimplemented(name_, "LCRH.BRK not modelled: no break is sent");
    startShifter();
    updateTxInterrupt();
}

// The reconfiguration rule wants FR.BUSY clear before the divisor or the
// format change. FEN (the documented flush) and BRK (reported on its own) leave
// the character's framing alone; rewriting the same values changes nothing.
void Uart::warnReprogrammedOnLine(uint32_t value) {
    constexpr uint32_t kFormat =
        LCRH_PEN | LCRH_EPS | LCRH_STP2 | LCRH_SPS | (3u << LCRH_WLEN_SHIFT);
    bool divisor = ibrd_ != activeIbrd_ || fbrd_ != activeFbrd_;
    bool format = (value & kFormat) != (activeLcrh_ & kFormat);
    if (!divisor && !format) return;
    std::string what;
    if (divisor)
        what = "the divisor (IBRD/FBRD " + std::to_string(activeIbrd_) + "/" +
               std::to_string(activeFbrd_) + " to " + std::to_string(ibrd_) + "/" +
               std::to_string(fbrd_) + ")";
    if (divisor && format) what += " and ";
    if (format) what += "the format (" + formatName(activeLcrh_) + " to " + formatName(value) + ")";
    diagnostics_.guestError(name_, "LCRH written while a character is on the line changes " + what +
                                       ": reprogram only once FR.BUSY is clear");
}

void Uart::writeCtl(uint32_t value) {
    ctl_ = value;
    startShifter(); // bytes written while disabled wait for the enable
}

// --- behaviour ---

// Disabled, without TXE, without a divisor or without a clock: bytes wait.
bool Uart::canSend() const {
    return (ctl_ & CTL_UARTEN) && (ctl_ & CTL_TXE) && activeIbrd_ != 0 && clockHz() != 0;
}

unsigned Uart::capacity() const {
    return (activeLcrh_ & LCRH_FEN) ? FIFO_DEPTH : 1;
}

uint32_t Uart::clockHz() const {
    if (cc_ == CC_SYSCLK) return clock_.sysclkHz();
    if (cc_ == CC_ALTCLK) return sysctl_.altclkHz();
    return 0;
}

unsigned Uart::frameBits() const {
    unsigned parity = (activeLcrh_ & LCRH_PEN) ? 1 : 0;
    return 1 + dataBitsOf(activeLcrh_) + parity + stopBitsOf(activeLcrh_);
}

Picos Uart::frameTime() const {
    uint32_t hz = clockHz();
    if (hz == 0 || activeIbrd_ == 0) return 0;
    unsigned clkDiv = (ctl_ & CTL_HSE) ? 8 : 16;
    // bit time = clkDiv * (IBRD + FBRD/64) / clock, kept in 64ths to stay exact
    auto sixtyFourths = static_cast<unsigned __int128>(64 * activeIbrd_ + activeFbrd_);
    auto num = sixtyFourths * clkDiv * frameBits() * kPicosPerSecond;
    return static_cast<Picos>(num / (64ull * hz));
}

void Uart::updateTxInterrupt() {
    bool fifo = activeLcrh_ & LCRH_FEN;
    unsigned level = kTxLevels[std::min<uint32_t>(ifls_ & 7, 4)];
    bool below = fifo ? tx_.size() <= level : tx_.empty();
    if (ctl_ & CTL_EOT) below = tx_.empty() && !shifting_;
    if (below) ris_ |= INT_TX;
}

// --- time ---

void Uart::startShifter() {
    if (shifting_ || tx_.empty() || !canSend()) return;
    onLine_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    clock_.scheduleIn(frameTime(), [this] { shifterDone(); });
}

void Uart::shifterDone() {
    shifting_ = false;
    sent_.push_back(static_cast<char>(onLine_));
    lastByteAt_ = clock_.now();
    if (sink_) sink_(onLine_);
    startShifter();
    updateTxInterrupt();
}

// --- reports ---

Uart::LineConfig Uart::line() const {
    LineConfig c{};
    c.clockHz = clockHz();
    c.cc = cc_;
    unsigned clkDiv = (ctl_ & CTL_HSE) ? 8 : 16;
    if (c.clockHz && activeIbrd_)
        c.baud = c.clockHz / (clkDiv * (activeIbrd_ + activeFbrd_ / 64.0));
    c.dataBits = dataBitsOf(activeLcrh_);
    c.parity = parityOf(activeLcrh_);
    c.stopBits = stopBitsOf(activeLcrh_);
    c.fifo = activeLcrh_ & LCRH_FEN;
    c.enabled = (ctl_ & CTL_UARTEN) && (ctl_ & CTL_TXE);
    return c;
}

std::string Uart::lineReport() const {
    LineConfig c = line();
    char buf[64];
    std::string rate;
    if (c.baud == 0) {
        rate = c.clockHz ? "no baud rate (IBRD 0)" : "no clock";
    } else {
        unsigned nearest = kStandardBauds[0];
        for (unsigned b : kStandardBauds)
            if (std::fabs(c.baud - b) < std::fabs(c.baud - nearest)) nearest = b;
        double dev = (c.baud - nearest) / nearest * 100.0;
        if (std::fabs(dev) < 5.0)
            std::snprintf(buf, sizeof buf, "%u baud (%+.2f %%)", nearest, dev);
        else
            std::snprintf(buf, sizeof buf, "%.0f baud", c.baud);
        rate = buf;
    }
    std::snprintf(buf, sizeof buf, " %u-%c-%u", c.dataBits, c.parity, c.stopBits);
    std::string source = c.cc == CC_ALTCLK   ? "ALTCLK"
                         : c.cc == CC_SYSCLK ? "the system clock"
                                             : "no clock";
    std::string text = rate + buf + " from " + source;
    if (c.clockHz) text += " " + formatHz(c.clockHz);
    text += " (CC " + std::to_string(c.cc) + ")";
    if (c.fifo) text += ", FIFO on";
    if (!c.enabled) text += ", disabled";
    return text;
}

void Uart::reset() {} // STUB: replaced by the register table

} // namespace board
