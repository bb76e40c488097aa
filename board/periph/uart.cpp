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

} // namespace

Uart::Uart(unsigned index, Clock& clock, const SysCtl& sysctl, Diagnostics& diagnostics)
    : index_(index), name_("UART" + std::to_string(index)), clock_(clock), sysctl_(sysctl),
      diagnostics_(diagnostics), regs_(*this, registers(), diagnostics) {}

std::span<const RegDef<Uart>> Uart::registers() {
    using enum Support;
    // IBRD/FBRD wait for the next LCRH write; RSR reads no errors, as nothing is received.
    static constexpr RegDef<Uart> kRegs[] = {
        {.offset = DR, .name = "DR", .onRead = &Uart::readReceiveData, .onWrite = &Uart::writeDr},
        {.offset = RSR, .name = "RSR"},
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
        {.offset = IM, .name = "IM", .writable = INT_ALL},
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
    return !sysctl_.present(sysctl::CLASS_UART, index_);
}

std::string Uart::absentAccess(uint32_t offset) const {
    std::string_view reg = regs_.name(offset);
    return reg.empty() ? "offset " + hex(offset, 3) : std::string(reg);
}

uint32_t Uart::read(uint32_t offset) {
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

uint32_t Uart::flags(uint32_t) const {
    uint32_t fr = FR_RXFE;
    if (tx_.size() >= capacity()) fr |= FR_TXFF;
    if (tx_.empty()) fr |= FR_TXFE;
    if (shifting_ || !tx_.empty()) fr |= FR_BUSY;
    return fr;
}

uint32_t Uart::maskedInterrupts(uint32_t) const {
    return reg(RIS) & reg(IM);
}

void Uart::readReceiveData() {
    diagnostics_.unimplemented(name_, "DR read: receive is not modelled, reads 0");
}

template <uint32_t Offset> void Uart::writeReadOnly(uint32_t value, uint32_t) {
    diagnostics_.guestError(name_, "write of " + hex32(value) + " to read-only " +
                                       std::string(regs_.name(Offset)) + " ignored");
}

void Uart::clearInterrupts(uint32_t value, uint32_t) {
    regs_.stored(RIS) &= ~value;
}

void Uart::writeCc(uint32_t, uint32_t) {
    uint32_t cc = reg(CC);
    if (cc != CC_SYSCLK && cc != CC_ALTCLK)
        diagnostics_.guestError(name_,
                                "CC " + std::to_string(cc) + " is reserved: the UART has no clock");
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
    startShifter();
    updateTxInterrupt();
}

// IBRD, FBRD and LCRH are one register inside, loaded by this write.
void Uart::writeLcrh(uint32_t, uint32_t before) {
    uint32_t value = reg(LCRH);
    bool fifoOff = (before & LCRH_FEN) && !(value & LCRH_FEN);
    if (shifting_) warnReprogrammedOnLine(value);
    latched_ = {reg(IBRD), reg(FBRD), value};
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
}

// --- behaviour ---

// Disabled, without TXE, without a divisor or without a clock: bytes wait.
bool Uart::canSend() const {
    return (reg(CTL) & CTL_UARTEN) && (reg(CTL) & CTL_TXE) && latched_.ibrd != 0 && clockHz() != 0;
}

unsigned Uart::capacity() const {
    return (latched_.lcrh & LCRH_FEN) ? FIFO_DEPTH : 1;
}

uint32_t Uart::clockHz() const {
    if (reg(CC) == CC_SYSCLK) return clock_.sysclkHz();
    if (reg(CC) == CC_ALTCLK) return sysctl_.altclkHz();
    return 0;
}

unsigned Uart::frameBits() const {
    unsigned parity = (latched_.lcrh & LCRH_PEN) ? 1 : 0;
    return 1 + dataBitsOf(latched_.lcrh) + parity + stopBitsOf(latched_.lcrh);
}

Picos Uart::frameTime() const {
    uint32_t hz = clockHz();
    if (hz == 0 || latched_.ibrd == 0) return 0;
    unsigned clkDiv = (reg(CTL) & CTL_HSE) ? 8 : 16;
    // bit time = clkDiv * (IBRD + FBRD/64) / clock, kept in 64ths to stay exact
    auto sixtyFourths = static_cast<unsigned __int128>(64 * latched_.ibrd + latched_.fbrd);
    auto num = sixtyFourths * clkDiv * frameBits() * kPicosPerSecond;
    return static_cast<Picos>(num / (64ull * hz));
}

uint32_t Uart::levelsOf(uint8_t byte) const {
    unsigned data = dataBitsOf(latched_.lcrh);
    uint32_t payload = byte & ((1u << data) - 1); // a short word sends the low bits only
    uint32_t levels = payload << 1;               // start bit 0
    unsigned n = 1 + data;
    char parity = parityOf(latched_.lcrh);
    if (parity != 'N') {
        bool odd = std::popcount(payload) % 2;
        bool bit = parity == 'E' ? odd : parity == 'O' ? !odd : parity == '1';
        levels |= uint32_t{bit} << n++;
    }
    for (unsigned i = 0; i < stopBitsOf(latched_.lcrh); i++) levels |= 1u << n++;
    return levels;
}

void Uart::updateTxInterrupt() {
    bool fifo = latched_.lcrh & LCRH_FEN;
    unsigned level = kTxLevels[std::min<uint32_t>(reg(IFLS) & 7, 4)];
    bool below = fifo ? tx_.size() <= level : tx_.empty();
    if (reg(CTL) & CTL_EOT) below = tx_.empty() && !shifting_;
    if (below) regs_.stored(RIS) |= INT_TX;
}

// --- time ---

void Uart::startShifter() {
    if (shifting_ || tx_.empty() || !canSend()) return;
    uint8_t byte = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    onLine_ = {clock_.now(), frameTime(), frameBits(), levelsOf(byte), byte};
    endOfCharacter_ = clock_.scheduleIn(onLine_.frame, [this] { shifterDone(); });
}

void Uart::shifterDone() {
    endOfCharacter_.reset();
    shifting_ = false;
    sent_.push_back(static_cast<char>(onLine_.byte));
    lastByteAt_ = clock_.now();
    if (sink_) sink_(onLine_.byte);
    startShifter();
    updateTxInterrupt();
}

// --- reports ---

Uart::LineConfig Uart::line() const {
    LineConfig c{};
    c.clockHz = clockHz();
    c.cc = reg(CC);
    unsigned clkDiv = (reg(CTL) & CTL_HSE) ? 8 : 16;
    if (c.clockHz && latched_.ibrd)
        c.baud = c.clockHz / (clkDiv * (latched_.ibrd + latched_.fbrd / 64.0));
    c.dataBits = dataBitsOf(latched_.lcrh);
    c.parity = parityOf(latched_.lcrh);
    c.stopBits = stopBitsOf(latched_.lcrh);
    c.fifo = latched_.lcrh & LCRH_FEN;
    c.enabled = (reg(CTL) & CTL_UARTEN) && (reg(CTL) & CTL_TXE);
    return c;
}

void Uart::reset() {
    if (endOfCharacter_) clock_.cancel(*endOfCharacter_);
    endOfCharacter_.reset();
    regs_.reset();
    latched_ = {};
    tx_.clear();
    shifting_ = false;
    onLine_ = {};
    sent_.clear();
    lastByteAt_ = 0;
}

} // namespace board
