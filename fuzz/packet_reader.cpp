// Any bytes as what GDB sends the server. Beyond crashes and leaks, four properties
// of the framing are checked, and a broken one aborts with a line that says which:
// pieces of any size make the same events as the whole, no payload passes the
// limit, checksum checking changes only the kind of an event, and every packet
// framed again by framePacket reads back as itself.
#include "debug/packet_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using board::PacketReader;
using Event = PacketReader::Event;
using Kind = Event::Kind;

// Small enough that short inputs reach the oversized path too.
constexpr size_t kSmallLimit = 8;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "finding: packet reader: %s\n", what);
    std::abort();
}

std::vector<Event> drain(PacketReader& reader) {
    std::vector<Event> events;
    while (auto e = reader.next()) events.push_back(std::move(*e));
    if (reader.pending()) broken("pending() after next() ran dry");
    return events;
}

std::vector<Event> whole(std::span<const uint8_t> bytes, size_t limit, bool checksums) {
    PacketReader reader(limit);
    reader.checkChecksums(checksums);
    reader.feed(bytes);
    return drain(reader);
}

// Pieces of 1 to 16 bytes in turn, the events taken after each, as a socket would
// deliver them.
std::vector<Event> pieces(std::span<const uint8_t> bytes, size_t limit) {
    PacketReader reader(limit);
    std::vector<Event> events;
    for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n % 16 + 1) {
        reader.feed(bytes.subspan(at, std::min(n, bytes.size() - at)));
        for (auto& e : drain(reader)) events.push_back(std::move(e));
    }
    return events;
}

void checkLimit(const std::vector<Event>& events, size_t limit) {
    for (const auto& e : events)
        if (e.payload.size() > limit) broken("a payload longer than the limit");
}

void checkRoundTrip(const std::vector<Event>& events) {
    for (const auto& e : events) {
        if (e.kind != Kind::Packet) continue;
        // escapes at most double the data
        PacketReader reader(std::max(board::kMaxPacketData, 2 * e.payload.size()));
        reader.feed(board::framePacket(e.payload));
        auto back = drain(reader);
        if (back.size() != 1 || back[0] != e) broken("framePacket does not read back as itself");
    }
}

void checkChecksumOnlyKind(const std::vector<Event>& checked, const std::vector<Event>& unchecked) {
    if (checked.size() != unchecked.size())
        broken("checksum checking changed the number of events");
    for (size_t i = 0; i < checked.size(); ++i) {
        if (unchecked[i].kind == Kind::BadChecksum) broken("a bad checksum while not checking");
        bool same = checked[i].kind == Kind::BadChecksum ? unchecked[i].kind == Kind::Packet
                                                         : checked[i] == unchecked[i];
        if (!same) broken("checksum checking changed more than an event's kind");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    for (size_t limit : {board::kMaxPacketData, kSmallLimit}) {
        auto events = whole(bytes, limit, true);
        if (pieces(bytes, limit) != events) broken("pieces made other events than the whole");
        checkLimit(events, limit);
        checkRoundTrip(events);
        checkChecksumOnlyKind(events, whole(bytes, limit, false));
    }
    return 0;
}
