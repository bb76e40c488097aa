// What the lines carried: I2C transactions from SCL and SDA, and UART
// characters from a TX line, decoded the way a logic analyser does it.
#pragma once

#include "vcd.hpp"

#include <optional>
#include <vector>

namespace wavesvg {

struct I2cBit {
    Picos at; // SCL's rising edge, where the receiver samples SDA
    bool value;
};

struct I2cByte {
    std::vector<I2cBit> bits; // nine: eight data bits MSB first, then the acknowledge
    uint8_t value() const;
    bool ack() const { return !bits[8].value; } // the receiver pulls SDA low
};

struct I2cTransaction {
    Picos start;               // SDA falling while SCL is high
    std::optional<Picos> stop; // SDA rising while SCL is high; none while the bus stays held
    bool repeatedStartFollows = false;
    std::vector<I2cByte> bytes;    // complete bytes only
    std::vector<I2cBit> extraBits; // of a byte cut short by the capture's end
    Picos end(Picos captureEnd) const { return stop ? *stop : captureEnd; }
};

// The first transaction whose START is at or after `from`.
std::optional<I2cTransaction> firstI2c(const Signal& scl, const Signal& sda, Picos from = 0);

struct UartChar {
    Picos start; // the start bit's falling edge
    Picos bit;   // one bit time
    uint8_t value;
    bool stopOk;              // the stop bit was high
    std::vector<bool> levels; // start, the data bits LSB first, stop, as sampled
};

// The first character whose start bit falls at or after `from`, sampled in
// the middle of each bit; 8-N-1. After the capture's end a line keeps its last level.
std::optional<UartChar> firstUart(const Signal& tx, Picos bit, Picos from = 0);

} // namespace wavesvg
