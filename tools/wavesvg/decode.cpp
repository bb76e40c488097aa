#include "decode.hpp"

#include <algorithm>

namespace wavesvg {

uint8_t I2cByte::value() const {
    unsigned v = 0;
    for (unsigned i = 0; i < 8; i++) v = (v << 1) | bits[i].value;
    return static_cast<uint8_t>(v);
}

std::optional<I2cTransaction> firstI2c(const Signal& scl, const Signal& sda, Picos from) {
    // every time at which either line changes, in order
    std::vector<Picos> times;
    for (const Change& c : scl.changes) times.push_back(c.at);
    for (const Change& c : sda.changes) times.push_back(c.at);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    std::optional<I2cTransaction> open;
    std::vector<I2cBit> bits;
    auto flushByte = [&] {
        if (bits.size() == 9) {
            open->bytes.push_back({bits});
            bits.clear();
        }
    };
    bool sclWas = scl.initial, sdaWas = sda.initial;
    for (Picos t : times) {
        bool sclNow = scl.levelAt(t), sdaNow = sda.levelAt(t);
        bool sclSteadyHigh = sclWas && sclNow;
        if (sclSteadyHigh && sdaWas && !sdaNow) { // START or repeated START
            if (open) {
                open->repeatedStartFollows = true;
                return open;
            }
            if (t >= from) open = I2cTransaction{t, std::nullopt, false, {}, {}};
            bits.clear();
        } else if (sclSteadyHigh && !sdaWas && sdaNow) { // STOP
            if (open) {
                open->stop = t; // the clock pulse of the STOP itself is no bit
                return open;
            }
        } else if (!sclWas && sclNow && open) {
            bits.push_back({t, sdaNow});
            flushByte();
        }
        sclWas = sclNow;
        sdaWas = sdaNow;
    }
    if (open) open->extraBits = bits; // still open when the capture ends
    return open;
}

std::optional<UartChar> firstUart(const Signal& tx, Picos bit, Picos from) {
    bool was = tx.initial;
    Picos busyUntil = 0; // a character that began before `from`: its edges are no start bits
    for (const Change& c : tx.changes) {
        bool idleBefore = was;
        was = c.level;
        if (!idleBefore || c.level || c.at < busyUntil) continue;
        if (c.at < from) {
            busyUntil = c.at + 9 * bit + bit / 2; // the middle of its stop bit
            continue;
        }
        UartChar ch{c.at, bit, 0, false, {}};
        unsigned v = 0;
        for (unsigned k = 0; k < 10; k++) {
            bool level = tx.levelAt(c.at + k * bit + bit / 2);
            ch.levels.push_back(level);
            if (k >= 1 && k <= 8) v |= unsigned(level) << (k - 1);
        }
        ch.value = static_cast<uint8_t>(v);
        ch.stopOk = ch.levels[9];
        return ch;
    }
    return std::nullopt;
}

} // namespace wavesvg
