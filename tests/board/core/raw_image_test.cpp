// Raw images, the bytes a flasher writes without symbols: a .bin at flash address 0,
// an Intel HEX file at its records' addresses. A bad record is refused in one line
// that names its line.
#include "core/elf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using board::ElfError;
using board::parseBin;
using board::parseHex;

namespace {

// The span views the string's own bytes and copies nothing, so the string must outlive it. A
// temporary inside the parse call lasts until that full expression ends.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One record, its checksum right: ":LLAAAATT...CC".
std::string record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    // Length, address high byte first, then type. The length is cut to one byte, so data of more
    // than 255 bytes would get a wrong one.
    std::vector<uint8_t> rec = {static_cast<uint8_t>(data.size()),
                                static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address & 0xFF), type};
    rec.insert(rec.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : rec) sum = static_cast<uint8_t>(sum + b);
    // The two's complement of the sum makes all the bytes, checksum included, add up to 0 modulo
    // 256. kWord's 04 00 00 00 01 02 03 04 add up to 0x0E, which gives 0xF2.
    rec.push_back(static_cast<uint8_t>(-sum));
    std::string text = ":";
    char digits[3];
    for (uint8_t b : rec) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        text += digits;
    }
    return text + "\n";
}

const std::string kEof = record(0x01, 0, {});
const std::string kWord = record(0x00, 0x0000, {1, 2, 3, 4});

// Turns the outcome into text, so that a bad file which parses shows up as "accepted" in the
// comparison. Exceptions of other types pass through and fail the test.
std::string refusal(const std::string& text) {
    try {
        parseHex(bytesOf(text), "x.hex");
    } catch (const ElfError& e) {
        return e.what();
    }
    return "accepted";
}

TEST(HexImage, PlacesRecordsAtTheirAddressesAndJoinsContiguousOnes) {
    // a vector table's first two words, then a word at 0x00010100 past a linear base,
    // with a start address and the line ends a Windows tool writes
    std::string text = record(0x00, 0x0000, {0x00, 0x02, 0x00, 0x20}) +
                       record(0x00, 0x0004, {0x41, 0x01, 0x00, 0x00}) +
                       record(0x04, 0, {0x00, 0x01}) + record(0x00, 0x0100, {9, 8, 7, 6}) +
                       record(0x05, 0, {0x00, 0x00, 0x01, 0x41}) + kEof;
    std::string crlf;
    // Each line feed gains a carriage return, which the parser must take as part of the line end,
    // not as a digit.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto image = parseHex(bytesOf(crlf), "x.hex");
    EXPECT_TRUE(image.raw);
    EXPECT_TRUE(image.symbols.empty());
    // Bytes 0 to 3 and 4 to 7 touch and become one segment. The type 04 record supplies the upper
    // address half, 0x0001, so offset 0x0100 lands at 0x00010100, too far off to join.
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.segments[0].paddr, 0u);
    EXPECT_EQ(image.segments[0].bytes,
              (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x20, 0x41, 0x01, 0x00, 0x00}));
    EXPECT_EQ(image.segments[1].paddr, 0x00010100u);
    EXPECT_EQ(image.segments[1].bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(image.entry, 0x141u); // the start address, as an ELF entry
}

TEST(HexImage, WithoutAStartAddressEntersAtTheResetVector) {
    auto image =
        parseHex(bytesOf(record(0x00, 0x0000, {0, 2, 0, 0x20, 0x41, 0x01, 0, 0}) + kEof), "x.hex");
    // The table's second word, 41 01 00 00 read little-endian; the Thumb bit, bit 0, stays in the
    // entry.
    EXPECT_EQ(image.entry, 0x141u);
}

struct BadHex {
    const char* name;
    std::string text;
    std::string message; // after "corvale-board: x.hex: "
};

void PrintTo(const BadHex& c, std::ostream* os) {
    *os << c.name;
}

class HexRefusal : public ::testing::TestWithParam<BadHex> {};

TEST_P(HexRefusal, NamesTheLineInOneLine) {
    std::string what = refusal(GetParam().text);
    EXPECT_EQ(what, "corvale-board: x.hex: " + GetParam().message);
    EXPECT_EQ(what.find('\n'), std::string::npos);
}

// LengthDisagrees has a right checksum (05 and the data add up to 0x0F, hence F1), so the length
// is its one defect. PastTheEndOfFlash starts two bytes below the end at 0x00100000, so two of its
// four bytes fall outside. NoEndOfFile also writes the same addresses twice, yet the missing end
// record is what must be reported. NoData and Empty have no line to name.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, HexRefusal,
    ::testing::Values(
        BadHex{"Checksum", kWord + ":0400040001020304EF\n" + kEof,
               "line 2: checksum 0xEF, the record's bytes give 0xEE"},
        BadHex{"RecordType", kWord + record(0x06, 0, {}) + kEof,
               "line 2: unknown record type 0x06"},
        BadHex{"PastTheEndOfFlash",
               kWord + record(0x04, 0, {0x00, 0x0F}) + record(0x00, 0xFFFE, {1, 2, 3, 4}) + kEof,
               "line 3: 4 bytes at 0x000ffffe lie outside flash"},
        BadHex{"InSram", record(0x04, 0, {0x20, 0x00}) + kWord + kEof,
               "line 2: 4 bytes at 0x20000000 lie outside flash"},
        BadHex{"NoColon", kWord + "0400000001020304F2\n" + kEof,
               "line 2: not a record: it does not start with ':'"},
        BadHex{"NotAHexDigit", ":04000000010203G4F2\n" + kEof, "line 1: not a hex digit: 'G'"},
        BadHex{"OddDigits", ":04000000010203042\n" + kEof,
               "line 1: not a record: an odd number of hex digits"},
        BadHex{"LengthDisagrees", ":0500000001020304F1\n" + kEof,
               "line 1: the length byte says 5 data bytes, the record has 4"},
        BadHex{"TooShort", ":0000\n" + kEof, "line 1: a record of 2 bytes, at least 5 expected"},
        BadHex{"ExtendedAddressOfThreeBytes", record(0x04, 0, {0, 0, 0}) + kEof,
               "line 1: a record of type 0x04 with 3 data bytes, 2 expected"},
        BadHex{"NoEndOfFile", kWord + kWord, "line 2: the file ends without an end-of-file record"},
        BadHex{"AfterTheEnd", kWord + kEof + kWord,
               "line 3: a record after the end-of-file record"},
        BadHex{"Overlap", kWord + record(0x00, 0x0002, {5, 6}) + kEof,
               "line 2: 2 bytes at 0x00000002 overlap those of line 1"},
        BadHex{"NoData", kEof, "no data record"}, BadHex{"Empty", "", "empty file"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BinImage, IsPlacedAtFlashAddressZeroAndEntersAtItsResetVector) {
    // Bytes 4 to 7 read little-endian give 0x9: the code at offset 8 with the Thumb bit set.
    std::vector<uint8_t> file = {0x00, 0x02, 0x00, 0x20, 0x09, 0x00, 0x00, 0x00, 0x70, 0x47};
    auto image = parseBin(file, "x.bin");
    EXPECT_TRUE(image.raw);
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].paddr, 0u);
    EXPECT_EQ(image.segments[0].bytes, file);
    EXPECT_EQ(image.entry, 0x9u);
}

TEST(BinImage, RefusesWhatFlashCannotHold) {
    for (auto [size, message] : {std::pair<size_t, std::string>{0, "empty file"},
                                 {board::kFlashSize + 1, "too large for flash (1048577 bytes, "
                                                         "flash holds 1048576)"}}) {
        std::vector<uint8_t> file(size, 0xFF);
        try {
            parseBin(file, "x.bin");
            // Reached only when parseBin did not throw; without it an accepted file would pass
            // unnoticed.
            ADD_FAILURE() << size << " bytes accepted";
        } catch (const ElfError& e) {
            EXPECT_EQ(std::string(e.what()), "corvale-board: x.bin: " + message);
        }
    }
    // The limit is inclusive: exactly kFlashSize bytes fit, one more is refused above.
    EXPECT_NO_THROW(parseBin(std::vector<uint8_t>(board::kFlashSize, 0xFF), "x.bin"));
}

} // namespace
