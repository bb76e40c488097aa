// corvale-wavesvg: its VCD reader, its decoders and its pictures, on a small
// hand-made capture (fixtures/known_byte.vcd): an I2C write of 0x5A to 0x52
// with 8 us bits, and the character 'K' at 100000 baud.
#include "decode.hpp"
#include "svg.hpp"
#include "vcd.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

using namespace wavesvg;

// Times are in picoseconds, so a microsecond is a million of them.
constexpr Picos kUs = 1'000'000;

// Reads the bytes unchanged, white space included. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string fixture(const char* name) {
    return std::string(WAVESVG_FIXTURES) + "/" + name;
}

Capture known() {
    return parseVcd(slurp(fixture("known_byte.vcd")));
}

// The message of the ParseError that reading `text` throws, or "" when none.
std::string refusal(const std::string& text) {
    try {
        // Only ParseError is turned into text; any other exception leaves the function and fails
        // the test.
        parseVcd(text);
    } catch (const ParseError& e) {
        return e.what();
    }
    return "";
}

const char* kHeader = "$timescale 1 us $end\n$var wire 1 ! a $end\n$enddefinitions $end\n";

TEST(VcdReader, ReadsTheTimescaleTheSignalsAndTheirChanges) {
    Capture c = known();
    EXPECT_EQ(c.timescale, kUs);
    EXPECT_EQ(c.end, 520 * kUs);
    ASSERT_EQ(c.signals.size(), 3u);
    const Signal* sda = c.find("i2c0_sda");
    // An ASSERT, because find() gives a null pointer for an unknown name and the lines below
    // dereference it.
    ASSERT_NE(sda, nullptr);
    EXPECT_TRUE(sda->initial);
    ASSERT_FALSE(sda->changes.empty());
    // The idle level is kept apart in initial, so the first entry in changes is the first real
    // edge.
    EXPECT_EQ(sda->changes[0].at, 16 * kUs); // the START
    EXPECT_FALSE(sda->changes[0].level);
    EXPECT_TRUE(sda->levelAt(15 * kUs));
    // A change already holds at its own time stamp: high at 15 us, low at 16 us.
    EXPECT_FALSE(sda->levelAt(16 * kUs));
    EXPECT_EQ(c.find("i2c0_scl")->changes[0].at, 20 * kUs);
    EXPECT_EQ(c.find("nothing"), nullptr);
}

TEST(VcdReader, ReadsTheBoardsHeaderAndACompactTimescale) {
    Capture c = parseVcd("$comment corvale-board: I2C0 and UART0 lines $end\n"
                         "$timescale 100 ns $end\n$scope module corvale $end\n"
                         "$var wire 1 ! i2c0_scl $end\n$upscope $end\n$enddefinitions $end\n"
                         "#0\n1!\n#1492\n0!\n");
    EXPECT_EQ(c.timescale, 100'000u);
    // The value at #0 sets the initial level and is not a change, which leaves the fall at #1492,
    // or 149.2 us.
    ASSERT_EQ(c.signals[0].changes.size(), 1u);
    EXPECT_EQ(c.signals[0].changes[0].at, 1492 * 100'000u);
    // Here the number and the unit are one word, and all the declarations share a line.
    EXPECT_EQ(parseVcd("$timescale 10ns $end $enddefinitions $end").timescale, 10'000u);
}

// The four-bit signal is left out of the list and its b values are passed over. The second 1! at
// #5 repeats the level, so only the fall at #6 counts: 6 ns, or 6000 ps.
TEST(VcdReader, DropsVectorValuesAndRepeatsOfTheSameLevel) {
    Capture c = parseVcd("$timescale 1 ns $end\n$var wire 1 ! a $end\n$var wire 4 $ v $end\n"
                         "$enddefinitions $end\n#0\n1!\nb0101 $\n#5\n1!\n#6\n0!\nb1111 $\n");
    ASSERT_EQ(c.signals.size(), 1u);
    ASSERT_EQ(c.signals[0].changes.size(), 1u);
    EXPECT_EQ(c.signals[0].changes[0].at, 6000u);
}

TEST(VcdReader, RefusesAMalformedValueChangeNamingItsLine) {
    std::string why = refusal(slurp(fixture("malformed.vcd")));
    EXPECT_EQ(why, "line 21: value change '2!' is not 0, 1, x or z followed by an id");
}

TEST(VcdReader, RefusesWhatItCannotRead) {
    EXPECT_EQ(refusal(std::string(kHeader) + "#5\n0?\n"),
              "line 5: value change '0?' names no declared signal");
    EXPECT_EQ(refusal(std::string(kHeader) + "#5\n#4\n"),
              "line 5: time stamp '#4' goes back from #5");
    EXPECT_EQ(refusal(std::string(kHeader) + "#x\n"), "line 4: time stamp '#x' is not a number");
    EXPECT_EQ(refusal("$timescale 3 fortnights $end\n"),
              "line 1: timescale '3fortnights' is not 1, 10 or 100 of s, ms, us, ns or ps");
    EXPECT_EQ(refusal("$comment never closed\n"), "line 1: '$comment' without $end");
    EXPECT_EQ(refusal("$var wire 1 ! a $end\n"), "line 1: no $enddefinitions");
    EXPECT_EQ(refusal("$var wire $end\n"), "line 1: $var needs a type, a size, an id and a name");
    EXPECT_EQ(refusal("1!\n"), "line 1: unexpected '1!' before $enddefinitions");
    EXPECT_EQ(refusal(""), "line 1: no $enddefinitions");
}

TEST(I2cDecoder, FindsTheStartTheBitsTheBytesAndTheStop) {
    Capture c = known();
    auto tr = firstI2c(*c.find("i2c0_scl"), *c.find("i2c0_sda"));
    ASSERT_TRUE(tr);
    EXPECT_EQ(tr->start, 16 * kUs);
    ASSERT_TRUE(tr->stop);
    // The STOP comes at 174 us: 16 for the START, 152 for nineteen clock periods and 6 more. Two
    // bytes with their acknowledge bits take eighteen periods, and the nineteenth belongs to the
    // STOP.
    EXPECT_EQ(*tr->stop, 16 * kUs + 19 * 8 * kUs + 6 * kUs);
    ASSERT_EQ(tr->bytes.size(), 2u);
    // The address byte holds the seven-bit address above the direction bit: 0x52 << 1 is 0xA4,
    // with 0 for write.
    EXPECT_EQ(tr->bytes[0].value(), 0xA4); // 0x52, write
    EXPECT_TRUE(tr->bytes[0].ack());
    EXPECT_EQ(tr->bytes[1].value(), 0x5A);
    EXPECT_FALSE(tr->bytes[1].ack());
    // 0x5A MSB first, sampled where SCL rises
    std::string bits;
    for (const I2cBit& b : tr->bytes[1].bits) bits += b.value ? '1' : '0';
    // Nine bits: 0x5A as 01011010, then the acknowledge bit, which is high for NACK.
    EXPECT_EQ(bits, "010110101");
    // The first bit is sampled at 28 us, on the clock's rise, not where SDA takes its level.
    EXPECT_EQ(tr->bytes[0].bits[0].at, 16 * kUs + 8 * kUs + 4 * kUs);
    EXPECT_TRUE(tr->extraBits.empty()); // the STOP's own clock pulse is no bit
    // The only START is at 16 us, so a search from 17 us finds nothing, although the transaction
    // is still running then.
    EXPECT_FALSE(firstI2c(*c.find("i2c0_scl"), *c.find("i2c0_sda"), 17 * kUs));
}

TEST(I2cDecoder, EndsATransactionAtARepeatedStartOrAtTheCapturesEnd) {
    // SCL and SDA as '!' and '"'
    std::string head = "$timescale 1 us $end\n$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n"
                       "$enddefinitions $end\n#0\n1!\n1\"\n";
    // START, one 1 bit, SDA up again with SCL low, then a repeated START
    Capture c = parseVcd(head + "#1\n0\"\n#2\n0!\n#3\n1\"\n#4\n1!\n#6\n0!\n#8\n1!\n#9\n0\"\n");
    auto tr = firstI2c(c.signals[0], c.signals[1]);
    ASSERT_TRUE(tr);
    EXPECT_TRUE(tr->repeatedStartFollows);
    EXPECT_FALSE(tr->stop);
    // Searching from after the first START finds the repeated one as the start of a transaction of
    // its own; the capture ends before a clock pulse or a STOP follows it.
    auto second = firstI2c(c.signals[0], c.signals[1], 2 * kUs);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->start, 9 * kUs);
    ASSERT_EQ(second->extraBits.size(), 0u);
    EXPECT_FALSE(second->stop);
    EXPECT_EQ(tr->bytes.size(), 0u); // two clock pulses make no byte
}

TEST(UartDecoder, SamplesTheStartBitTheDataLsbFirstAndTheStopBit) {
    Capture c = known();
    // The second argument is the length of a bit: 10 us at 100000 baud.
    auto ch = firstUart(*c.find("uart0_tx"), 10 * kUs);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->start, 400 * kUs);
    EXPECT_EQ(ch->value, 'K');
    EXPECT_TRUE(ch->stopOk);
    std::string levels;
    for (bool l : ch->levels) levels += l ? '1' : '0';
    EXPECT_EQ(levels, "0110100101"); // start, 0x4B from D0 to D7, stop
    // The line also falls between data bits of 'K', after 401 us. Those edges lie inside the
    // character begun at 400 us and must not be taken for a start bit.
    EXPECT_FALSE(firstUart(*c.find("uart0_tx"), 10 * kUs, 401 * kUs));
}

// With 1 us bits the first frame starts at 2 us. Only D1, from 4 to 5 us, is high, which gives
// 0x02, and the line stays low until 12 us, so the stop bit from 11 to 12 us is low. The second
// frame alternates from 20 us: 0x55 sent LSB first.
TEST(UartDecoder, ReportsALowStopBitAndSkipsACharacterBegunBeforeTheWindow) {
    // 0x02 with a low stop bit, 1 us bits; then 0x55 from 20 us
    Capture c = parseVcd(std::string(kHeader) + "#0\n1!\n#2\n0!\n#4\n1!\n#5\n0!\n#12\n1!\n"
                                                "#20\n0!\n#21\n1!\n#22\n0!\n#23\n1!\n#24\n"
                                                "0!\n#25\n1!\n#26\n0!\n#27\n1!\n#28\n0!\n#29\n"
                                                "1!\n");
    auto ch = firstUart(c.signals[0], kUs);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->value, 0x02);
    EXPECT_FALSE(ch->stopOk);
    // from 3 us the falling edge at 5 us is data of the first frame, not a start bit
    auto next = firstUart(c.signals[0], kUs, 3 * kUs);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->start, 20 * kUs);
    EXPECT_EQ(next->value, 0x55);
}

TEST(Pictures, LabelTheDecodedBitsAndBytesInPlainSvg) {
    Capture c = known();
    const Signal& scl = *c.find("i2c0_scl");
    const Signal& sda = *c.find("i2c0_sda");
    auto tr = firstI2c(scl, sda);
    ASSERT_TRUE(tr);
    std::string svg = i2cPicture(scl, sda, *tr, c.end);
    // rfind with position 0 can only match at the very start, so this checks that the text begins
    // with the XML declaration and the svg element.
    EXPECT_EQ(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0), 0u);
    EXPECT_NE(svg.find("version=\"1.1\""), std::string::npos);
    EXPECT_NE(svg.find("font-family=\"monospace\""), std::string::npos);
    // The angle brackets make each label the complete text of an element, so ">ACK<" is not
    // satisfied by the "NACK" label.
    for (const char* label :
         {">START<", ">STOP<", ">0xA4: address 0x52, write<", ">ACK<", ">0x5A 'Z'<", ">NACK<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_EQ(svg, i2cPicture(scl, sda, *tr, c.end)); // the same text every time

    const Signal& tx = *c.find("uart0_tx");
    // The decoder takes the bit length and the picture takes the baud rate; 10 us and 100000 have
    // to agree.
    std::string ch = uartPicture(tx, *firstUart(tx, 10 * kUs), 100000);
    for (const char* label :
         {">start<", ">D0<", ">D7<", ">stop<", ">0x4B 'K' = D7..D0 01001011<", "100000 baud"})
        EXPECT_NE(ch.find(label), std::string::npos) << label;
}

struct Outcome {
    int status;
    std::string err;
};

// Runs the tool through the shell and returns its exit status and stderr. The timeout ends a
// hanging run after 10 seconds, and the empty stdin keeps it from waiting for input.
Outcome program(const std::string& args) {
    std::string err = (std::filesystem::temp_directory_path() /
                       ("corvale-wavesvg-" + std::to_string(::getpid()) + ".err"))
                          .string();
    int raw = std::system(
        ("timeout 10 " + std::string(CORVALE_WAVESVG) + " " + args + " 2>" + err + " </dev/null")
            .c_str());
    // A process that did not exit normally gives -1, which no expected status equals. The error
    // text has to be read before the file is removed below.
    Outcome r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(err)};
    std::filesystem::remove(err);
    return r;
}

TEST(Program, RefusesAMalformedCaptureWithItsLineAndStatus2) {
    std::string out = (std::filesystem::temp_directory_path() /
                       ("corvale-wavesvg-" + std::to_string(::getpid()) + ".svg"))
                          .string();
    Outcome r = program("--i2c " + out + " " + fixture("malformed.vcd"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "corvale-wavesvg: " + fixture("malformed.vcd") +
                         ": line 21: value change '2!' is not 0, 1, x or z followed by an id\n");
    // A refused capture must leave no picture behind, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Program, DrawsBothPicturesOrSaysWhatIsMissing) {
    auto dir = std::filesystem::temp_directory_path();
    std::string i2c = (dir / ("corvale-wavesvg-" + std::to_string(::getpid()) + "-i2c.svg"));
    std::string ch = (dir / ("corvale-wavesvg-" + std::to_string(::getpid()) + "-char.svg"));
    Outcome ok =
        program("--baud 100000 --i2c " + i2c + " --char " + ch + " " + fixture("known_byte.vcd"));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(slurp(i2c).find(">0x5A 'Z'<"), std::string::npos);
    EXPECT_NE(slurp(ch).find(">0x4B 'K' = D7..D0 01001011<"), std::string::npos);
    // The option is in microseconds, and the capture's only START is at 16. Finding nothing in a
    // readable capture is status 1, while a malformed capture or a command line that asks for no
    // picture is status 2.
    Outcome none = program("--i2c-after 100 --i2c " + i2c + " " + fixture("known_byte.vcd"));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "corvale-wavesvg: " + fixture("known_byte.vcd") +
                            ": no I2C START at or after 100 us\n");
    EXPECT_EQ(program(fixture("known_byte.vcd")).status, 2); // nothing asked for
    std::filesystem::remove(i2c);
    std::filesystem::remove(ch);
}

} // namespace
