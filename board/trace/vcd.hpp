// Waveforms of the chip's serial lines as a VCD file: I2C0's SCL and SDA and
// UART0's TX, drawn from what the models did, and UART0's RX where a terminal sends
// to it, for a logic-analyser viewer or decoder (sigrok, GTKWave).
#pragma once

#include "base/clock.hpp"
#include "periph/i2c.hpp"
#include "periph/uart.hpp"

#include <optional>
#include <string>
#include <vector>

namespace board {

class Waveforms {
  public:
    enum Line : unsigned { I2cScl, I2cSda, UartTx, UartRx, kLines };

    // Draws I2C0 from its bus phases; UART0's characters come through uartCharacter.
    void attach(I2c& i2c);
    // A character that has just left the line, as the UART timed it.
    void uartCharacter(const Uart::Character& c);
    // A terminal sends to UART0: the RX line is drawn too, idle until its characters.
    void drawUartRx() { rx_ = true; }
    // A character the terminal has just put on the RX line.
    void uartRxCharacter(const Uart::Character& c);

    // The VCD text; every line starts idle (high) at time 0.
    std::string text() const;

  private:
    struct Change {
        Picos at;
        unsigned line;
        bool level;
    };
    void set(Picos at, Line line, bool level) { changes_.push_back({at, line, level}); }
    // each from its phase's beginning
    void i2cStart(Picos begin, Picos period);
    void i2cByte(Picos begin, Picos period, uint8_t value, bool ack);
    void i2cStop(Picos begin, Picos period);
    void i2cBits(Picos begin, Picos period, uint16_t bits, unsigned count);

    std::vector<Change> changes_;
    struct Stuck {
        Picos at;
        bool level;
    };
    std::optional<Stuck> stuck_[2]; // SCL, SDA held by a planted fault from then on
    bool rx_ = false;
};

} // namespace board
