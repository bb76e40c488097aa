// Exception entry and return, word by word, on tests/images/frame.S: an SVC from
// thread mode with each stack alignment.
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <utility>

using namespace board;
using Stop = RunResult::Stop;

namespace {

uint32_t sym(const char* name) {
    return testimage::symbol("frame.elf", name);
}

using Word = std::pair<const char*, uint32_t>; // a register's name and value

// What frame.S puts in the registers before its SVC, in the order a frame
// stacks them; its return record keeps them in the same order.
const std::array<Word, 6> kSet = {{
    {"R0", 0x10000001},
    {"R1", 0x20000002},
    {"R2", 0x30000003},
    {"R3", 0x40000004},
    {"R12", 0xC000000C},
    {"LR", 0xE000000E},
}};
constexpr uint32_t kApsr = 0xA8050000; // N, C, Q and GE 0b0101
constexpr uint32_t kThumb = 1u << 24, kStackPad = 1u << 9;
constexpr uint32_t kEntryRecord = 0x20000100, kReturnRecord = 0x20000200;
constexpr uint32_t kFill = 0xA5A5A5A5; // SRAM before anything writes it

// The eight words of a record: the registers frame.S sets, then two more.
std::array<Word, 8> setAnd(const Word& seventh, const Word& eighth) {
    std::array<Word, 8> words{};
    std::copy(kSet.begin(), kSet.end(), words.begin());
    words[6] = seventh;
    words[7] = eighth;
    return words;
}

struct FrameCase {
    uint32_t sp;    // thread SP at the SVC
    uint32_t frame; // where the basic frame goes
    bool padded;    // a word of padding between the frame and the old SP
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << "SP " << std::hex << c.sp;
}

class ExceptionFrame : public ::testing::TestWithParam<FrameCase> {};

} // namespace

TEST_P(ExceptionFrame, StacksEveryWordAndRestoresThemOnReturn) {
    const FrameCase& c = GetParam();
    Machine m;
    m.load(testimage::load("frame.elf"));
    m.reset();
    m.setReg(Reg::Sp, c.sp);
    RunResult r = m.run();
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_EQ(r.pc, sym("park"));

    EXPECT_EQ(m.readWord(kEntryRecord), c.frame) << "handler SP";
    EXPECT_EQ(m.readWord(kEntryRecord + 4), 0xFFFFFFF9u) << "EXC_RETURN";
    const std::array<Word, 8> stacked =
        setAnd({"return address", sym("after_svc")},
               {"xPSR", kApsr | kThumb | (c.padded ? kStackPad : 0)});
    for (uint32_t i = 0; i < stacked.size(); ++i) {
        EXPECT_EQ(m.readWord(kEntryRecord + 8 + 4 * i), stacked[i].second)
            << "stacked " << stacked[i].first;
        EXPECT_EQ(m.readWord(c.frame + 4 * i), stacked[i].second) << "frame " << stacked[i].first;
    }
    if (c.padded) {
        EXPECT_EQ(m.readWord(c.frame + 32), kFill) << "padding is skipped, not written";
    }

    const std::array<Word, 8> after = setAnd({"SP", c.sp}, {"APSR", kApsr});
    for (uint32_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(m.readWord(kReturnRecord + 4 * i), after[i].second)
            << "after return " << after[i].first;
    EXPECT_EQ(m.reg(Reg::Sp), c.sp);
    EXPECT_EQ(r.ipsr, 0u);
}

// One row per SP residue modulo 16; padding whenever SP - 32 is not 8-aligned.
INSTANTIATE_TEST_SUITE_P(SpResidues, ExceptionFrame,
                         ::testing::Values(FrameCase{0x20001000, 0x20000FE0, false},
                                           FrameCase{0x20000FF4, 0x20000FD0, true},
                                           FrameCase{0x20000FF8, 0x20000FD8, false},
                                           FrameCase{0x20000FFC, 0x20000FD8, true}),
                         [](const auto& param_info) {
                             return "Residue" + std::to_string(param_info.param.sp % 16);
                         });
