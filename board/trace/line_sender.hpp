// A terminal's sender on a UART's RX line (--console-in, --console-port): each byte of
// its source goes on the line as one character at the terminal's rate and format, back to
// back, each put on the clock as an event at its start bit, so that a polling loop's
// fast-forward stops where the line changes.
#pragma once

#include "base/clock.hpp"
#include "periph/uart.hpp"
#include "trace/line_receiver.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace board {

// What the terminal has to send, asked as the run reaches each character's time.
class ByteSource {
  public:
    enum class Kind {
        Byte,  // send it now
        Later, // nothing yet: ask again a character's time later
        End,   // nothing more, ever
    };
    struct Next {
        Kind kind;
        uint8_t byte = 0;
    };
    virtual Next next(Picos now) = 0;

  protected:
    ~ByteSource() = default;
};

class LineSender {
  public:
    // `format`: the terminal's; none: the UART's own settings at each character, as a
    // terminal that always matches it (115200 8-N-1 while the UART has no rate).
    LineSender(Clock& clock, Uart& uart, std::optional<SerialFormat> format, ByteSource& source);
    ~LineSender();
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    // The first character may start now; after a power-on, again from time 0 with the
    // bytes not yet sent.
    void start();
    // Each character as it goes on the line.
    void setObserver(std::function<void(const Uart::Character&)> observer) {
        observer_ = std::move(observer);
    }

    uint64_t sent() const { return sent_; }
    bool ended() const { return ended_; }

  private:
    void check();
    Uart::Character character(uint8_t byte) const;
    Picos frame() const; // one character at the terminal's format

    Clock& clock_;
    Uart& uart_;
    std::optional<SerialFormat> format_;
    ByteSource& source_;
    std::function<void(const Uart::Character&)> observer_;
    std::optional<Clock::EventId> pending_;
    std::optional<Clock::HookId> onReset_;
    uint64_t sent_ = 0;
    bool ended_ = false;
};

} // namespace board
