// The GDB remote protocol's framing, apart from any socket, so that it can be
// tested and fuzzed on plain bytes.
//
// Feed it the bytes as they arrive, in pieces of any size, and take the events
// they make, oldest first:
//
//   PacketReader reader;
//   reader.feed(bytes);
//   while (auto e = reader.next()) { ... }
//
//   $data#xx   Packet, its payload with the '}' escapes undone; with checksums
//              checked (acknowledgement mode), a wrong or non-hex xx makes a
//              BadChecksum instead
//   + and -    Ack and Nak: the peer's verdict on the last packet sent to it
//   0x03       Interrupt (GDB's Ctrl-C), between packets only: inside a packet
//              it is data
//
// Any other byte between packets is dropped; a '$' inside a packet starts a new
// one, dropping the unfinished one. A packet whose data (between '$' and '#', as
// sent) grows past the limit makes one Oversized the moment it does, and its
// rest up to and with its checksum is dropped, so memory stays bounded whatever
// is fed, provided the events are taken. No event is lost between feeds: they
// queue until taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace board {

// The largest packet data the server takes, in bytes; the protocol's numbers are
// hex, so qSupported advertises it as PacketSize=4000.
constexpr size_t kMaxPacketData = 0x4000;

class PacketReader {
  public:
    struct Event {
        enum class Kind { Packet, Ack, Nak, Interrupt, BadChecksum, Oversized } kind;
        std::string payload; // the packet's data, for Packet only
        bool operator==(const Event&) const = default;
    };

    explicit PacketReader(size_t maxData = kMaxPacketData) : maxData_(maxData) {}

    void feed(std::span<const uint8_t> bytes);
    void feed(std::string_view bytes) {
        feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // The oldest event not yet taken, if any.
    std::optional<Event> next();
    bool pending() const { return !events_.empty(); }

    // Off after QStartNoAckMode: TCP already delivers the bytes intact, and the
    // peer waits for no verdict.
    void checkChecksums(bool on) { checkChecksums_ = on; }

  private:
    enum class State { Idle, Data, Escape, Sum1, Sum2, Discard, DiscardSum1, DiscardSum2 };
    void byte(uint8_t c);
    void dataByte(uint8_t c);
    void finish(uint8_t low);

    size_t maxData_;
    bool checkChecksums_ = true;
    State state_ = State::Idle;
    std::string payload_;
    size_t raw_ = 0;  // bytes of data as sent, escapes included
    uint8_t sum_ = 0; // of the data as sent
    uint8_t high_ = 0;
    std::deque<Event> events_;
};

// "$payload#xx", with '$', '#', '}' and '*' escaped so the peer reads them as data.
std::string framePacket(std::string_view payload);

} // namespace board
