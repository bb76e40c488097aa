// The remote protocol's framing on plain bytes, without a socket: what the
// server makes of what a client sends, however it arrives.
#include "debug/packet_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace board;

namespace {

// An event as a short word: "$payload", "+", "-", "^C", "bad", "big".
std::string word(const PacketReader::Event& e) {
    using Kind = PacketReader::Event::Kind;
    switch (e.kind) {
    case Kind::Packet:
        return "$" + e.payload;
    case Kind::Ack:
        return "+";
    case Kind::Nak:
        return "-";
    case Kind::Interrupt:
        return "^C";
    case Kind::BadChecksum:
        return "bad";
    case Kind::Oversized:
        return "big";
    }
    return "?";
}

struct FramingCase {
    const char* name;
    std::vector<std::string> feeds; // fed one after the other
    std::vector<std::string> events;
    size_t maxData = kMaxPacketData;
    bool checksums = true;
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbPacketReader : public ::testing::TestWithParam<FramingCase> {};

TEST_P(GdbPacketReader, MakesTheEventsInOrder) {
    const FramingCase& c = GetParam();
    PacketReader reader(c.maxData);
    reader.checkChecksums(c.checksums);
    std::vector<std::string> events;
    for (const std::string& bytes : c.feeds) {
        reader.feed(bytes);
        while (auto e = reader.next()) events.push_back(word(*e));
    }
    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(reader.pending());
}

const std::string kHuge(1 << 20, 'a');

const FramingCase kFramingCases[] = {
    {"Good", {"$g#67"}, {"$g"}},
    {"UpperCaseChecksum", {"$m0,4#FD"}, {"$m0,4"}},
    {"WrongChecksum", {"$g#68"}, {"bad"}},
    {"ChecksumNotHex", {"$g#6z"}, {"bad"}},
    {"WrongChecksumTakenWithoutAcks", {"$g#00"}, {"$g"}, kMaxPacketData, false},
    {"Empty", {"$#00"}, {"$"}},
    {"SplitEverywhere", {"$", "m20", "00,4", "#", "8", "f"}, {"$m2000,4"}},
    {"TwoInOneFeed", {"$g#67$?#3f"}, {"$g", "$?"}},
    {"AcksAndNaks", {"+", "-+"}, {"+", "-", "+"}},
    {"InterruptBetweenPackets", {"$?#3f\x03$g#67"}, {"$?", "^C", "$g"}},
    {"InterruptAlone", {"\x03"}, {"^C"}},
    // inside a packet 0x03 is data, and its checksum counts it
    {"InterruptByteInsideIsData", {"$a\x03#64"}, {std::string("$a\x03")}},
    {"JunkBetweenPacketsDropped", {"GET / HTTP/1.0\r\n\r\n$g#67"}, {"$g"}},
    // '}' escapes the next byte (xor 0x20); the checksum is over the bytes as sent
    {"Escapes", {"$X}]}\x03}\x04}\x0a#ba"}, {"$X}#$*"}},
    {"EscapeSplitAcrossFeeds", {"$X}", "]#32"}, {"$X}"}},
    {"DollarRestartsAnUnfinishedPacket", {"$ab$g#67"}, {"$g"}},
    {"AtTheSize", {"$" + std::string(8, '0') + "#80"}, {"$00000000"}, 8},
    {"OverTheSizeDroppedWithItsChecksum",
     {"$" + std::string(9, '0') + "#b0$g#67"},
     {"big", "$g"},
     8},
    // escapes count as sent: two bytes each
    {"EscapesCountAsSent", {"$}]}]}]}]}]#xx"}, {"big"}, 8},
    {"NeverEndingReportedOnce", {"$", kHuge, kHuge, "#00$?#3f"}, {"big", "$?"}},
    {"OversizedReportedAsSoonAsItIs", {"$", std::string(kMaxPacketData + 1, 'a')}, {"big"}},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbPacketReader, ::testing::ValuesIn(kFramingCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(GdbPacketFrame, ChecksumsAndEscapesWhatThePeerWouldMisread) {
    struct Row {
        std::string payload, frame;
    } rows[] = {
        {"", "$#00"},
        {"OK", "$OK#9a"},
        {"S05", "$S05#b8"},
        // '*' would start a run-length repeat, the others end or restart a frame
        {"a$b#c}d*e", "$a}\x04"
                      "b}\x03"
                      "c}]d}\x0a"
                      "e#51"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(framePacket(r.payload), r.frame) << r.payload;
        PacketReader reader; // and the reader gets the payload back
        reader.feed(framePacket(r.payload));
        auto e = reader.next();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->payload, r.payload);
    }
}

} // namespace
