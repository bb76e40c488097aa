#include "trace/line_receiver.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace board {

std::optional<SerialFormat> parseSerialFormat(std::string_view text, std::string& why) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        why = "expected BAUD,FORMAT such as 115200,8N1 (or uart)";
        return std::nullopt;
    }
    std::string_view rate = text.substr(0, comma), shape = text.substr(comma + 1);
    SerialFormat f;
    auto [ptr, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), f.baud);
    if (rate.empty() || ec != std::errc() || ptr != rate.data() + rate.size() || f.baud == 0) {
        why = "the rate must be a whole number of baud above 0, got '" + std::string(rate) + "'";
        return std::nullopt;
    }
    if (shape.size() != 3 || shape[0] < '5' || shape[0] > '8' ||
        std::string_view("NEO").find(shape[1]) == std::string_view::npos ||
        (shape[2] != '1' && shape[2] != '2')) {
        why = "the format is data bits 5-8, parity N, E or O and stop bits 1 or 2, such as 8N1, "
              "got '" +
              std::string(shape) + "'";
        return std::nullopt;
    }
    f.dataBits = static_cast<unsigned>(shape[0] - '0');
    f.parity = shape[1];
    f.stopBits = static_cast<unsigned>(shape[2] - '0');
    return f;
}

std::string frameName(unsigned dataBits, char parity, unsigned stopBits) {
    return std::to_string(dataBits) + "-" + parity + "-" + std::to_string(stopBits);
}

std::string formatName(const SerialFormat& f) {
    return std::to_string(f.baud) + " " + frameName(f.dataBits, f.parity, f.stopBits);
}

LineReceiver::LineReceiver(SerialFormat format, std::function<void(uint8_t)> out)
    : format_(format), out_(std::move(out)) {}

void LineReceiver::carry(const Uart::Character& c, const Uart::LineConfig& sender) {
    if (c.start < known_) { // a power-on (a debugger's reset) started time again
        finish();
        changes_.clear();
        head_ = 0;
        before_ = true;
        known_ = huntFrom_ = 0;
        forever_ = false;
    }
    bool level = changes_.size() == head_ ? before_ : changes_.back().level;
    for (unsigned n = 0; n <= c.bits; n++) {
        bool bit = n == c.bits || ((c.levels >> n) & 1); // idle after the last stop bit
        if (bit != level) changes_.push_back({c.edge(n), bit});
        level = bit;
    }
    known_ = c.edge(c.bits);
    carried_++;
    sender_ = sender;
    decode();
}

void LineReceiver::finish() {
    forever_ = true;
    decode();
}

// The middle of half-bit `halfBits` (odd: 1 the start bit's middle) at the receiver's rate.
Picos LineReceiver::sampleAt(Picos startEdge, unsigned halfBits) const {
    return startEdge + halfBits * kPicosPerSecond / (2 * uint64_t{format_.baud});
}

// A receiver as the usual ones are: it waits for a falling edge, checks the start bit at
// its middle (high there: a glitch, not a start), samples every bit at its middle and the
// first stop bit, and hunts again from that sample on.
void LineReceiver::decode() {
    unsigned parityBits = format_.parity == 'N' ? 0 : 1;
    unsigned last = 1 + format_.dataBits + parityBits; // the first stop bit's index
    for (;;) {
        // the changes before the hunt point say only the level there
        while (head_ < changes_.size() && changes_[head_].at < huntFrom_)
            before_ = changes_[head_++].level;
        if (head_ >= 256 && 2 * head_ >= changes_.size()) { // passed ones go now and then
            changes_.erase(changes_.begin(), changes_.begin() + static_cast<ptrdiff_t>(head_));
            head_ = 0;
        }
        size_t next = head_;
        while (next < changes_.size() && changes_[next].level) ++next;
        if (next == changes_.size()) return; // the line stays high up to what is known
        Picos edge = changes_[next].at;
        Picos stopSample = sampleAt(edge, 2 * last + 1);
        if (!forever_ && stopSample > known_) return; // the rest of the line is not known yet
        // the samples come in time order: each looks on from where the last one stopped
        bool level = false; // at the falling edge
        auto sample = [&](Picos t) {
            while (next < changes_.size() && changes_[next].at <= t) level = changes_[next++].level;
            return level;
        };
        Picos startSample = sampleAt(edge, 1);
        if (sample(startSample)) {
            huntFrom_ = startSample + 1;
            continue;
        }
        uint32_t value = 0;
        unsigned ones = 0;
        for (unsigned i = 0; i < format_.dataBits; i++) {
            bool bit = sample(sampleAt(edge, 2 * (1 + i) + 1));
            value |= uint32_t{bit} << i;
            ones += bit;
        }
        if (parityBits) {
            bool bit = sample(sampleAt(edge, 2 * (1 + format_.dataBits) + 1));
            bool expected = format_.parity == 'E' ? ones % 2 : ones % 2 == 0;
            if (bit != expected) parityErrors_++;
        }
        if (!sample(stopSample)) framingErrors_++;
        huntFrom_ = stopSample + 1;
        auto byte = static_cast<uint8_t>(value);
        received_.push_back(static_cast<char>(byte));
        if (out_) out_(byte);
    }
}

bool tolerates(const SerialFormat& terminal, const Uart::LineConfig& uart) {
    double off = std::fabs(uart.baud - terminal.baud) / terminal.baud;
    return off <= 0.02 && uart.dataBits == terminal.dataBits && uart.parity == terminal.parity &&
           uart.stopBits == terminal.stopBits;
}

std::optional<std::string> receptionReport(const LineReceiver& rx, std::string_view uartName) {
    const std::optional<Uart::LineConfig>& u = rx.sender();
    if (!u) return std::nullopt;
    const SerialFormat& t = rx.format();
    bool sameFormat =
        u->dataBits == t.dataBits && u->parity == t.parity && u->stopBits == t.stopBits;
    if (tolerates(t, *u) && rx.framingErrors() == 0 && rx.parityErrors() == 0) return std::nullopt;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f baud", u->baud);
    std::string text =
        "the terminal at " + formatName(t) + " receives " + std::string(uartName) + " at " + rate;
    if (!sameFormat) text += " " + frameName(u->dataBits, u->parity, u->stopBits);
    text += ": " + std::to_string(rx.carried()) + " bytes sent, " +
            std::to_string(rx.received().size()) + " received, " +
            std::to_string(rx.framingErrors()) + " framing errors";
    if (t.parity != 'N') text += ", " + std::to_string(rx.parityErrors()) + " parity errors";
    return text;
}

} // namespace board
