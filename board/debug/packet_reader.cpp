/*
 * Turns the byte stream of GDB's remote protocol into events, and payloads into frames to send.
 * Received bytes pass one at a time through a state machine kept between calls, so a packet may
 * arrive split over several feeds. Finished events queue until next() takes them, oldest first. In
 * both directions the checksum covers the bytes as sent, escapes included, not the plain payload.
 */
#include "debug/packet_reader.hpp"

namespace board {

namespace {

std::optional<uint8_t> hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

constexpr uint8_t kEscape = '}';
constexpr uint8_t kInterrupt = 0x03;

} // namespace

void PacketReader::feed(std::span<const uint8_t> bytes) {
    for (uint8_t c : bytes) byte(c);
}

std::optional<PacketReader::Event> PacketReader::next() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void PacketReader::byte(uint8_t c) {
    using enum State;
    using Kind = Event::Kind;
    // In the checksum states a '$' is taken as a checksum character, so it starts no packet there.
    if (c == '$' && state_ != Sum1 && state_ != Sum2 && state_ != DiscardSum1 &&
        state_ != DiscardSum2) {
        // a new packet, also in the middle of one that never ended
        state_ = Data;
        payload_.clear();
        raw_ = 0;
        sum_ = 0;
        return;
    }
    switch (state_) {
    case Idle:
        if (c == '+') events_.push_back({Kind::Ack, {}});
        if (c == '-') events_.push_back({Kind::Nak, {}});
        // Only between packets does 0x03 mean Ctrl-C; inside one it is data. Other stray bytes
        // here are dropped.
        if (c == kInterrupt) events_.push_back({Kind::Interrupt, {}});
        return;
    case Data:
    case Escape:
        if (c == '#') { // the framing ends here even after a '}', as GDB frames it
            state_ = Sum1;
            return;
        }
        dataByte(c);
        return;
    case Sum1:
        high_ = c;
        state_ = Sum2;
        return;
    case Sum2:
        finish(c);
        return;
    case Discard:
        if (c == '#') state_ = DiscardSum1;
        return;
    case DiscardSum1:
        state_ = DiscardSum2;
        return;
    case DiscardSum2:
        state_ = Idle;
        return;
    }
}

void PacketReader::dataByte(uint8_t c) {
    // Counts raw bytes, so an escaped one costs two. Oversized is queued at once, and Discard then
    // swallows the rest through both checksum characters.
    if (++raw_ > maxData_) {
        events_.push_back({Event::Kind::Oversized, {}});
        payload_.clear();
        payload_.shrink_to_fit();
        state_ = State::Discard;
        return;
    }
    // Summed before unescaping: '}' 0x03 adds 0x7d + 0x03 = 0x80, yet stores 0x23, a '#'.
    sum_ = static_cast<uint8_t>(sum_ + c);
    if (state_ == State::Escape) {
        payload_ += static_cast<char>(c ^ 0x20);
        state_ = State::Data;
    } else if (c == kEscape) {
        state_ = State::Escape;
    } else {
        payload_ += static_cast<char>(c);
    }
}

void PacketReader::finish(uint8_t low) {
    state_ = State::Idle;
    auto h = hexDigit(high_), l = hexDigit(low);
    bool good = h && l && static_cast<uint8_t>(*h << 4 | *l) == sum_;
    // With checking off, even non-hex checksum characters let the packet through.
    if (checkChecksums_ && !good) {
        events_.push_back({Event::Kind::BadChecksum, {}});
    } else {
        events_.push_back({Event::Kind::Packet, std::move(payload_)});
    }
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    payload_.clear();
}

std::string framePacket(std::string_view payload) {
    static const char digits[] = "0123456789abcdef";
    std::string frame = "$";
    uint8_t sum = 0;
    auto put = [&](char c) {
        frame += c;
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    };
    for (char c : payload) {
        // A bare '*' would read as run-length encoding to GDB; it goes out as '}' 0x0a.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            put('}');
            put(static_cast<char>(c ^ 0x20));
        } else {
            put(c);
        }
    }
    frame += '#';
    frame += digits[sum >> 4];
    frame += digits[sum & 15];
    return frame;
}

} // namespace board
