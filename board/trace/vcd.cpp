#include "trace/vcd.hpp"

#include <algorithm>
#include <sstream>

namespace board {

namespace {

// 100 ns: fine enough for a 100 kHz bus and 115200 baud, coarse enough that a
// decoder's sample rate stays small.
constexpr Picos kTimescale = 100'000;

constexpr const char* kNames[] = {"i2c0_scl", "i2c0_sda", "uart0_tx"};
constexpr char kIds[] = {'!', '"', '#'};

} // namespace

void Waveforms::attach(I2c& i2c) {
    i2c.setWire({[this](Picos at, Picos t) { i2cStart(at, t); },
                 [this](Picos begin, Picos t, uint8_t v, bool ack) { i2cByte(begin, t, v, ack); },
                 [this](Picos at, Picos t) { i2cStop(at, t); }});
}

// SDA falls while SCL is high; from a stretched bus (repeated START) both rise first.
void Waveforms::i2cStart(Picos at, Picos t) {
    set(at, I2cSda, true);
    set(at + t / 4, I2cScl, true);
    set(at + t / 2, I2cSda, false);
    set(at + 3 * t / 4, I2cScl, false);
}

// Each bit: SDA changes while SCL is low, SCL high for the second half-period.
// The ninth bit is the acknowledge, low for ACK.
void Waveforms::i2cByte(Picos begin, Picos t, uint8_t value, bool ack) {
    for (unsigned i = 0; i < 9; i++) {
        bool bit = i < 8 ? (value >> (7 - i)) & 1 : !ack;
        Picos slot = begin + i * t;
        set(slot + t / 8, I2cSda, bit);
        set(slot + t / 2, I2cScl, true);
        set(slot + t, I2cScl, false);
    }
}

// SDA rises while SCL is high.
void Waveforms::i2cStop(Picos at, Picos t) {
    set(at + t / 8, I2cSda, false);
    set(at + t / 2, I2cScl, true);
    set(at + 3 * t / 4, I2cSda, true);
}

void Waveforms::uartByte(Picos end, const Uart& uart, uint8_t byte) {
    Uart::LineConfig line = uart.line();
    unsigned bits = 1 + line.dataBits + (line.parity != 'N') + line.stopBits;
    Picos frame = uart.frameTime();
    Picos begin = end - frame;
    auto at = [&](unsigned n) { return begin + frame * n / bits; };
    set(at(0), UartTx, false); // start bit
    unsigned ones = 0;
    for (unsigned i = 0; i < line.dataBits; i++) {
        bool bit = (byte >> i) & 1;
        ones += bit;
        set(at(1 + i), UartTx, bit);
    }
    if (line.parity != 'N') {
        bool parity = line.parity == 'E'   ? ones % 2
                      : line.parity == 'O' ? ones % 2 == 0
                                           : line.parity == '1';
        set(at(1 + line.dataBits), UartTx, parity);
    }
    set(at(bits - line.stopBits), UartTx, true); // stop bits, then idle
}

std::string Waveforms::text() const {
    std::vector<Change> sorted = changes_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Change& a, const Change& b) { return a.at < b.at; });
    std::ostringstream out;
    out << "$comment corvale-board: I2C0 and UART0 lines $end\n"
        << "$timescale 100 ns $end\n$scope module corvale $end\n";
    for (unsigned i = 0; i < kLines; i++)
        out << "$var wire 1 " << kIds[i] << ' ' << kNames[i] << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n#0\n";
    bool level[kLines];
    for (unsigned i = 0; i < kLines; i++) {
        level[i] = true;
        out << '1' << kIds[i] << '\n';
    }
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
