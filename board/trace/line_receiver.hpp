// A terminal on UART0's TX line: a receiver set to its own rate and format that
// decodes the line's levels over time, as the UART model timed them, so that the
// console shows what such a terminal would show, not the bytes the UART meant.
#pragma once

#include "base/clock.hpp"
#include "periph/uart.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

struct SerialFormat {
    uint32_t baud = 115200;
    unsigned dataBits = 8;
    char parity = 'N'; // 'N', 'E' or 'O'
    unsigned stopBits = 1;
    bool operator==(const SerialFormat&) const = default;
};

// "115200,8N1": the rate, then data bits 5-8, parity N/E/O and stop bits 1 or 2. On a
// refusal, nothing, and `why` says what is wrong.
std::optional<SerialFormat> parseSerialFormat(std::string_view text, std::string& why);

// "8-N-1"
std::string frameName(unsigned dataBits, char parity, unsigned stopBits);
// "115200 8-N-1"
std::string formatName(const SerialFormat& format);

class LineReceiver {
  public:
    // Each received byte goes to `out` once its stop bit is sampled.
    LineReceiver(SerialFormat format, std::function<void(uint8_t)> out);

    // The next character on the line (in time order, none overlapping, unless time starts
    // again at a power-on), and the UART's settings it was sent with.
    void carry(const Uart::Character& c, const Uart::LineConfig& sender);
    // The line idles high for ever after the last character: a character still being
    // received is finished on that.
    void finish();

    const SerialFormat& format() const { return format_; }
    uint64_t carried() const { return carried_; }
    const std::string& received() const { return received_; }
    uint64_t framingErrors() const { return framingErrors_; }
    uint64_t parityErrors() const { return parityErrors_; }
    // The UART's settings at its last character, if it sent one.
    const std::optional<Uart::LineConfig>& sender() const { return sender_; }

  private:
    struct Change {
        Picos at;
        bool level;
    };
    void decode();
    Picos sampleAt(Picos startEdge, unsigned halfBits) const;

    SerialFormat format_;
    std::function<void(uint8_t)> out_;
    // alternating, from the receiver's hunt point (head_) on; emptied when all are passed
    std::vector<Change> changes_;
    size_t head_ = 0;
    bool before_ = true;   // the level before the first kept change
    Picos known_ = 0;      // the line is known up to here
    bool forever_ = false; // ... or for ever
    Picos huntFrom_ = 0;   // the next start bit's falling edge is at or after this
    uint64_t carried_ = 0, framingErrors_ = 0, parityErrors_ = 0;
    std::string received_;
    std::optional<Uart::LineConfig> sender_;
};

// Whether a terminal set to `terminal` reads what a UART at `uart` sends: the rates
// within 2 % of each other and the same format.
bool tolerates(const SerialFormat& terminal, const Uart::LineConfig& uart);

// The summary's words when the terminal's receiver does not tolerate the UART's line or
// saw errors: "the terminal at 115200 8-N-1 receives UART0 at 73733 baud: 408 bytes sent,
// 412 received, 37 framing errors"; nothing otherwise.
std::optional<std::string> receptionReport(const LineReceiver& rx, std::string_view uartName);

} // namespace board
