// The .bin and .hex the firmware build writes beside the ELF run as the ELF does:
// the same flash, console, bus events and summary, with addresses where the ELF's
// symbols would name places; what needs symbols or line information is refused.
#include "board_process.hpp"
#include "core/elf.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

using systest::Result;

namespace {

const std::string kElf = CORVALE_ELF;

std::string sibling(const std::string& extension) {
    return kElf.substr(0, kElf.size() - 4) + extension;
}

// What a flasher leaves in flash, byte by byte.
std::map<uint32_t, uint8_t> flash(const board::ElfImage& image) {
    std::map<uint32_t, uint8_t> bytes;
    for (const board::Segment& s : image.segments)
        for (size_t i = 0; i < s.bytes.size(); ++i)
            bytes[s.paddr + static_cast<uint32_t>(i)] = s.bytes[i];
    return bytes;
}

// stderr without the wall time, which is the host's, not the run's.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  ran ", 0) != 0) out.push_back(line);
    return out;
}

class RawImage : public ::testing::TestWithParam<const char*> {};

// Every byte the raw image places is the ELF's; the .bin holds them all, the .hex
// leaves out the padding between sections (flash that stays erased). The .hex
// carries the ELF's entry, the .bin has only its reset vector.
TEST_P(RawImage, HoldsTheElfsFlashAndEntry) {
    board::ElfImage elf = board::loadElf(kElf);
    board::ElfImage raw = board::loadImage(sibling(GetParam()));
    EXPECT_TRUE(raw.raw);
    EXPECT_TRUE(raw.symbols.empty());
    std::map<uint32_t, uint8_t> placed = flash(raw), expected = flash(elf);
    for (auto [address, byte] : placed) {
        auto it = expected.find(address);
        ASSERT_NE(it, expected.end()) << address;
        EXPECT_EQ(byte, it->second) << address;
    }
    size_t unplaced = 0;
    for (auto [address, byte] : expected)
        if (!placed.count(address)) {
            EXPECT_EQ(byte, 0) << "not padding: " << address;
            unplaced++;
        }
    EXPECT_EQ(unplaced == 0, std::string(GetParam()) == ".bin") << unplaced;
    EXPECT_LT(unplaced, 16u);
    uint32_t resetVector = 0;
    for (int i = 3; i >= 0; --i)
        resetVector = resetVector << 8 | expected.at(4 + static_cast<uint32_t>(i));
    EXPECT_EQ(raw.entry, std::string(GetParam()) == ".hex" ? elf.entry : resetVector);
}

// The bus events traced as they happen, the console and the summary: the same, but
// for the headline's place (an address in flash instead of a symbol) and one line
// that says why.
TEST_P(RawImage, RunsAsTheElfDoes) {
    Result elf = systest::board("--trace i2c " + kElf);
    std::string path = sibling(GetParam());
    Result raw = systest::board("--trace i2c " + path);
    ASSERT_EQ(elf.status, 0) << elf.err;
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, elf.out);
    std::vector<std::string> expected = lines(elf.err);
    auto headline = std::find_if(expected.begin(), expected.end(), [](const std::string& l) {
        return l.rfind("corvale-board: parked in ", 0) == 0;
    });
    ASSERT_NE(headline, expected.end()) << elf.err;
    std::string named = *headline;
    *headline = std::regex_replace(named, std::regex(" in [A-Za-z_]\\w*(\\+0x[0-9a-f]+)? at "),
                                   " in flash at ");
    ASSERT_NE(*headline, named) << "the ELF's headline names no symbol";
    expected.insert(headline + 1, "  image       no symbols: " + path + " is a raw image");
    EXPECT_EQ(lines(raw.err), expected);
}

// Refused before the run, as a bad image is: status 2 and one line.
TEST_P(RawImage, RefusesWhatNeedsSymbolsOrLines) {
    std::string path = sibling(GetParam());
    systest::ScratchPath info("raw.info");
    for (auto [option, line] : std::vector<std::pair<std::string, std::string>>{
             {"--trace calls=main",
              "--trace calls: a raw image has no symbols to name a function by (give the ELF)"},
             {"--coverage " + info.path,
              "--coverage: a raw image has no line information (give the ELF)"}}) {
        SCOPED_TRACE(option);
        Result r = systest::board(option + " " + path);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "corvale-board: " + path + ": " + line + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Build, RawImage, ::testing::Values(".bin", ".hex"),
                         [](const auto& p) { return std::string(p.param + 1); });

} // namespace
