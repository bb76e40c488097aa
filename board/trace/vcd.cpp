#include "trace/vcd.hpp"

#include <algorithm>
#include <sstream>

namespace board {

namespace {

// The I2C model's edge grid (1 ns): a bus event's tick is its time in nanoseconds, the
// figure the summary and --trace i2c print, and a decoder's sample rate (1 GHz) stays workable.
constexpr Picos kTimescale = i2c::edge::kGrid;

constexpr const char* kNames[] = {"i2c0_scl", "i2c0_sda", "uart0_tx", "uart0_rx"};
constexpr char kIds[] = {'!', '"', '#', '$'};

} // namespace

void Waveforms::attach(I2c& i2c) {
    i2c.setWire(
        {[this](Picos begin, Picos t) { i2cStart(begin, t); },
         [this](Picos begin, Picos t, uint8_t v, bool ack) { i2cByte(begin, t, v, ack); },
         [this](Picos begin, Picos t) { i2cStop(begin, t); },
         [this](Picos begin, Picos t, uint8_t v, unsigned bits) { i2cBits(begin, t, v, bits); },
         [this](Picos at) {
             set(at, I2cScl, true);
             set(at, I2cSda, true);
         },
         [this](Picos at, bool sda, bool level) {
             stuck_[sda ? 1 : 0] = Stuck{at, level};
         }});
}

// Every edge of a phase comes from the phase's beginning through the model's geometry
// (i2c::edge), so the event's own edge is the time the model gives it and the others are
// as exact: derived back from the event's rounded time, they could be a nanosecond off.

// SDA falls while SCL is high; from a stretched bus (repeated START) both rise first.
void Waveforms::i2cStart(Picos begin, Picos t) {
    using namespace i2c::edge;
    set(at(begin, t, 0), I2cSda, true);
    set(at(begin, t, kStartSclHigh), I2cScl, true);
    set(at(begin, t, kStartSdaLow), I2cSda, false);
    set(at(begin, t, kStartSclLow), I2cScl, false);
}

// Each bit: SDA changes while SCL is low, SCL high for the second half-period.
// The ninth bit is the acknowledge, low for ACK.
void Waveforms::i2cByte(Picos begin, Picos t, uint8_t value, bool ack) {
    i2cBits(begin, t, static_cast<uint16_t>(value << 1 | (ack ? 0 : 1)), 9);
}

// The first `count` of a byte's nine bits, `bits` holding the nine from bit 8.
void Waveforms::i2cBits(Picos begin, Picos t, uint16_t bits, unsigned count) {
    using namespace i2c::edge;
    if (count < 9) bits = static_cast<uint16_t>(bits << 1); // a cut byte: its bits, no ACK
    for (unsigned i = 0; i < count; i++) {
        bool bit = (bits >> (8 - i)) & 1;
        Picos slot = begin + i * t;
        set(at(slot, t, kBitSda), I2cSda, bit);
        set(at(slot, t, kBitSclHigh), I2cScl, true);
        set(at(slot, t, kBitSclLow), I2cScl, false);
    }
}

// SDA rises while SCL is high.
void Waveforms::i2cStop(Picos begin, Picos t) {
    using namespace i2c::edge;
    set(at(begin, t, kStopSdaLow), I2cSda, false);
    set(at(begin, t, kStopSclHigh), I2cScl, true);
    set(at(begin, t, kStopSdaHigh), I2cSda, true);
}

// The levels as the UART model timed them (text() drops a level that repeats).
void Waveforms::uartCharacter(const Uart::Character& c) {
    for (unsigned n = 0; n < c.bits; n++) set(c.edge(n), UartTx, (c.levels >> n) & 1);
}

void Waveforms::uartRxCharacter(const Uart::Character& c) {
    for (unsigned n = 0; n < c.bits; n++) set(c.edge(n), UartRx, (c.levels >> n) & 1);
}

std::string Waveforms::text() const {
    std::vector<Change> sorted = changes_;
    // a line a fault holds shows nothing else from then on
    for (unsigned line = 0; line < 2; line++) {
        if (!stuck_[line]) continue;
        std::erase_if(sorted, [&](const Change& c) {
            return c.line == (line ? I2cSda : I2cScl) && c.at >= stuck_[line]->at;
        });
        sorted.push_back({stuck_[line]->at, line ? I2cSda : I2cScl, stuck_[line]->level});
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    std::ostringstream out;
    out << "$comment corvale-board: I2C0 and UART0 lines $end\n"
        << "$timescale 1 ns $end\n$scope module corvale $end\n";
    unsigned lines = rx_ ? kLines : UartRx; // no RX line unless a terminal sends
    for (unsigned i = 0; i < lines; i++)
        out << "$var wire 1 " << kIds[i] << ' ' << kNames[i] << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n#0\n";
    bool level[kLines] = {true, true, true, true};
    for (unsigned i = 0; i < lines; i++) out << '1' << kIds[i] << '\n';
    uint64_t last = 0;
    for (const Change& c : sorted) {
        if (level[c.line] == c.level) continue;
        level[c.line] = c.level;
        uint64_t tick = (c.at + kTimescale / 2) / kTimescale;
        if (tick != last) out << '#' << tick << '\n';
        last = tick;
        out << (c.level ? '1' : '0') << kIds[c.line] << '\n';
    }
    return out.str();
}

} // namespace board
