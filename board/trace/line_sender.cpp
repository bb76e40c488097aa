/*
 * Feeds a UART's receive side from a byte source through a chain of clock events. Each check asks
 * the source once, delivers a byte if there is one, and schedules the next check, until the source
 * ends. At most one check is pending, and its id is kept so that it can be cancelled.
 */
#include "trace/line_sender.hpp"

namespace board {

namespace {

constexpr SerialFormat kUnsetUart{}; // a UART without a rate: the usual terminal

} // namespace

LineSender::LineSender(Clock& clock, Uart& uart, std::optional<SerialFormat> format,
                       ByteSource& source)
    : clock_(clock), uart_(uart), format_(format), source_(source) {}

LineSender::~LineSender() {
    // The event and the hook both capture this, so neither may outlive the object.
    if (pending_) clock_.cancel(*pending_);
    if (onReset_) clock_.dropOnReset(*onReset_);
}

void LineSender::start() {
    if (!onReset_)
        onReset_ = clock_.onReset([this] { // the queue was emptied: the next check is lost
            pending_.reset();
            if (!ended_) pending_ = clock_.scheduleAt(0, [this] { check(); });
        });
    if (!pending_ && !ended_) pending_ = clock_.scheduleIn(0, [this] { check(); });
}

Picos LineSender::frame() const {
    // 8-N-1 is 10 bits, about 86.8 us at 115200 baud. The character's format is chosen by the same
    // conditions, so its bits match this time.
    if (!format_ && uart_.frameTime() != 0) return uart_.frameTime();
    const SerialFormat& f = format_ ? *format_ : kUnsetUart;
    unsigned bits = 1 + f.dataBits + (f.parity == 'N' ? 0 : 1) + f.stopBits;
    return bits * kPicosPerSecond / f.baud;
}

Uart::Character LineSender::character(uint8_t byte) const {
    unsigned data = 8, stop = 1;
    char parity = 'N';
    if (format_) {
        data = format_->dataBits;
        parity = format_->parity;
        stop = format_->stopBits;
    } else if (uart_.frameTime() != 0) {
        Uart::LineConfig line = uart_.line();
        data = line.dataBits;
        parity = line.parity;
        stop = line.stopBits;
    }
    unsigned bits = 1 + data + (parity == 'N' ? 0 : 1) + stop;
    return {clock_.now(), frame(), bits, uart::frameLevels(byte, data, parity, stop), byte};
}

// One character's time after the last one started: the next byte, or a look again.
void LineSender::check() {
    // The running event is spent; its id must not stay behind as if a check still waited.
    pending_.reset();
    ByteSource::Next next = source_.next(clock_.now());
    if (next.kind == ByteSource::Kind::End) {
        ended_ = true;
        return;
    }
    Picos wait = frame();
    if (next.kind == ByteSource::Kind::Byte) {
        Uart::Character c = character(next.byte);
        uart_.rxCharacter(c);
        if (observer_) observer_(c);
        sent_++;
        wait = c.frame;
    }
    pending_ = clock_.scheduleIn(wait, [this] { check(); });
}

} // namespace board
