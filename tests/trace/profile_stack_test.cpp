// The profile's call stacks from made-up instruction streams: calls, returns,
// tail calls, code without symbols, handlers, resets and skipped rounds.
#include "trace/profile.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using board::ElfImage;
using board::Profile;
using board::Symbol;

// The first six addresses are the starts of the symbols in image(); kRomA and kRomB belong to no
// symbol, so their frames have to be named by address or by a namer.
constexpr uint32_t kReset = 0x080, kMain = 0x100, kF = 0x200, kG = 0x300, kHandler = 0x500,
                   kNmi = 0x540, kRomA = 0x01000100, kRomB = 0x01000300;
// The values a Cortex-M core puts in LR on exception entry: one returns to thread mode, the other
// to the handler that was interrupted. They are not code addresses, so they must not be taken for
// a caller's return address.
constexpr uint32_t kThreadReturn = 0xFFFFFFF9, kHandlerReturn = 0xFFFFFFF1;

// Symbols are ranges, so an instruction anywhere from the address up to address + size belongs to
// the name; main covers 0x100 to 0x13F.
ElfImage image() {
    ElfImage i;
    for (auto [name, address, size] :
         std::vector<std::tuple<const char*, uint32_t, uint32_t>>{{"ResetISR", kReset, 4},
                                                                  {"main", kMain, 0x40},
                                                                  {"f", kF, 0x20},
                                                                  {"g", kG, 0x20},
                                                                  {"handler", kHandler, 0x10},
                                                                  {"nmi", kNmi, 0x10}})
        i.symbols.push_back({name, address, size, true, false, true});
    i.symbols.push_back({"table", 0x600, 0x10, false, true, true}); // data: never a frame
    return i;
}

// One executed instruction with the registers as it finds them. A BL therefore still carries the
// old LR, and the new return address first appears on the callee's first step. The size matters
// for calls: pc + size is where the callee will return to, with the Thumb bit added in LR.
struct Step {
    uint32_t pc;
    unsigned size = 2;
    uint32_t lr = 0;
    // Zero in thread mode, otherwise the number of the active exception, such as 2 for NMI and 3
    // for HardFault.
    uint32_t ipsr = 0;
    uint64_t skipped = 0; // cycles a fast-forward added after this instruction
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Cycles by folded stack, outermost frame first and frames separated by semicolons. Each stack
    // counts only the cycles spent in its innermost frame.
    std::map<std::string, uint64_t> stacks;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Stacks : public ::testing::TestWithParam<Case> {};

// Feeds the steps one by one, then compares the whole folded output, so a stack that is missing or
// unexpected fails as much as a wrong count.
TEST_P(Stacks, FromTheInstructions) {
    ElfImage i = image();
    // The reset address has its Thumb bit set, as in a vector table, while the steps carry plain
    // even addresses.
    Profile p(i, kReset | 1);
    uint64_t cycle = 0;
    for (const Step& s : GetParam().steps) {
        p.step(s.pc, s.size, cycle, s.lr, s.ipsr);
        // The cycle passed to step() is the one at which the instruction starts. Its cost is only
        // known from the start of the next one: 1, plus the cycles skipped after it.
        cycle += 1 + s.skipped;
    }
    // No further step follows the last instruction, so the end time has to supply its cost.
    p.finish(cycle);
    std::map<std::string, uint64_t> stacks;
    std::string folded = p.folded();
    std::istringstream lines(folded);
    for (std::string line; std::getline(lines, line);) {
        // The count follows the last space; searching from the end keeps a frame name with spaces
        // whole. "main;f 3" becomes the key "main;f" and the count 3.
        size_t space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << "not a folded line: " << line;
        stacks[line.substr(0, space)] = std::stoull(line.substr(space + 1));
    }
    EXPECT_EQ(stacks, GetParam().stacks) << folded;
    // No cycle may be lost or counted twice, whatever the stacks look like.
    EXPECT_EQ(p.total(), cycle);
}

// A BL at kMain + 4 returns to kMain + 8; a BLX at kMain + 2 to kMain + 4.
constexpr uint32_t kAfterBl = kMain + 9;

// In CallAndReturn the BL's own cycle is main's, giving 5 and 3. TailCall reaches g with LR
// unchanged, so g replaces f instead of going on top. RomCallsRom differs from RomCallAndReturn by
// LR: a new return address means a new frame, while a jump within the ROM keeps the old one. In
// SkippedRoundsGoToTheirStacks, 50 skipped cycles over a five-instruction loop are 10 rounds; main
// has three of the instructions and f two, so they gain 30 and 20.
INSTANTIATE_TEST_SUITE_P(
    Streams, Stacks,
    ::testing::Values(
        Case{"CallAndReturn",
             {{kMain},
              {kMain + 2},
              {kMain + 4, 4},
              {kF, 2, kAfterBl},
              {kF + 2, 2, kAfterBl},
              {kF + 4, 2, kAfterBl},
              {kMain + 8, 2, kAfterBl},
              {kMain + 10, 2, kAfterBl}},
             {{"main", 5}, {"main;f", 3}}},
        // f branches to g, which returns to main for it
        Case{"TailCall",
             {{kMain},
              {kMain + 4, 4},
              {kF, 2, kAfterBl},
              {kF + 2, 2, kAfterBl},
              {kG, 2, kAfterBl},
              {kG + 2, 2, kAfterBl},
              {kMain + 8, 2, kAfterBl}},
             {{"main", 3}, {"main;f", 2}, {"main;g", 2}}},
        // code without a symbol: the frame is named by where it was entered
        Case{"RomCallAndReturn",
             {{kMain},
              {kMain + 2, 2},
              {kRomA, 2, kMain + 5},
              {kRomA + 2, 2, kMain + 5},
              {kRomA + 0x100, 2, kMain + 5},
              {kMain + 4, 2, kMain + 5}},
             {{"main", 3}, {"main;rom@0x01000100", 3}}},
        Case{"RomCallsRom",
             {{kMain},
              {kMain + 2, 2},
              {kRomA, 2, kMain + 5},
              {kRomA + 4, 4, kMain + 5},
              {kRomB, 2, kRomA + 9},
              {kRomA + 8, 2, kRomA + 9},
              {kMain + 4, 2, kRomA + 9}},
             {{"main", 3}, {"main;rom@0x01000100", 3}, {"main;rom@0x01000100;rom@0x01000300", 1}}},
        Case{"HandlerOnTopAndBack",
             {{kMain + 4, 4},
              {kF, 2, kAfterBl},
              {kHandler, 2, kThreadReturn, 3},
              {kHandler + 2, 2, kThreadReturn, 3},
              {kF + 2, 2, kAfterBl},
              {kMain + 8, 2, kAfterBl}},
             {{"main", 2}, {"main;f", 2}, {"main;f;handler", 2}}},
        Case{"NestedHandlers",
             {{kMain},
              {kHandler, 2, kThreadReturn, 3},
              {kNmi, 2, kHandlerReturn, 2},
              {kNmi + 2, 2, kHandlerReturn, 2},
              {kHandler + 2, 2, kThreadReturn, 3},
              {kMain + 2}},
             {{"main", 2}, {"main;handler", 2}, {"main;handler;nmi", 2}}},
        // a call from a handler, and back to thread mode in one step
        Case{"CallInAHandler",
             {{kMain},
              {kHandler, 2, kThreadReturn, 3},
              {kHandler + 2, 4, kThreadReturn, 3},
              {kF, 2, kHandler + 7, 3},
              {kHandler + 6, 2, kHandler + 7, 3},
              {kMain + 2, 2, 0, 0}},
             {{"main", 2}, {"main;handler", 3}, {"main;handler;f", 1}}},
        Case{"SystemResetStartsAnew",
             {{kMain + 4, 4}, {kF, 2, kAfterBl}, {kReset}, {kMain, 2, 0}},
             {{"main", 2}, {"main;f", 1}, {"ResetISR", 1}}},
        // a return that skips frames: g returns straight to main
        Case{"UnwindToALowerFrame",
             {{kMain + 4, 4}, {kF + 4, 4, kAfterBl}, {kG, 2, kF + 9}, {kMain + 12, 2, kF + 9}},
             {{"main", 2}, {"main;f", 1}, {"main;f;g", 1}}},
        // the read at kF skips 10 rounds of the five-instruction loop
        Case{"SkippedRoundsGoToTheirStacks",
             {{kMain + 4, 4},
              {kF, 2, kAfterBl},
              {kF + 2, 2, kAfterBl},
              {kMain + 8, 2, kAfterBl},
              {kMain + 10, 2, kAfterBl},
              {kMain + 4, 4, kAfterBl},
              {kF, 2, kAfterBl, 0, 50},
              {kF + 2, 2, kAfterBl},
              {kMain + 8, 2, kAfterBl}},
             {{"main", 5 + 30}, {"main;f", 4 + 20}}},
        // a parked branch to itself: the rest of the run is its
        Case{"LastInstructionKeepsTheRest",
             {{kMain}, {kMain + 2, 2, 0, 0, 1000}},
             {{"main", 1002}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The namer is asked about code without a symbol. An empty answer leaves the name to the profile,
// which uses pc@ and the address for this RAM location, where the cases above get rom@ for ROM.
TEST(Stacks, UnnamedCodeTakesTheNamersName) {
    ElfImage i = image();
    Profile p(i, kReset, [](uint32_t entry) {
        return entry == kRomA ? std::string("rom:UART_table_entry_0") : std::string();
    });
    p.step(kMain + 2, 2, 0, 0, 0);
    // LR is kMain + 5: the two-byte call at kMain + 2 returns to kMain + 4, plus the Thumb bit.
    p.step(kRomA, 2, 1, kMain + 5, 0);
    p.step(0x20000010, 2, 2, kRomA + 3, 0); // a call from the ROM's first instruction
    // Ending at cycle 3 gives each of the three instructions one cycle.
    p.finish(3);
    EXPECT_EQ(p.folded(), "main 1\nmain;rom:UART_table_entry_0 1\n"
                          "main;rom:UART_table_entry_0;pc@0x20000010 1\n");
}

} // namespace

namespace {

struct FrameCase {
    const char* symbol;
    const char* frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.symbol;
}

class FrameNames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameNames, AreWhatAReaderOfTheSourceCallsThem) {
    EXPECT_EQ(board::frameName(GetParam().symbol), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, FrameNames,
    ::testing::Values(FrameCase{"UARTwrite", "UARTwrite"}, // C names stay
                      FrameCase{"_ZN12_GLOBAL__N_114PeripheralPinsEmhb", "PeripheralPins"},
                      FrameCase{"_ZL11WriteNumbermmmcb", "WriteNumber"},
                      FrameCase{"_ZN3rom22SysCtlPeripheralEnableEm", "rom::SysCtlPeripheralEnable"},
                      // a function-pointer parameter has parentheses of its own
                      FrameCase{"_Z4callPFviEi", "call"},
                      FrameCase{"_Zbroken", "_Zbroken"}), // not a mangled name after all
    // each case by its symbol, which is a name already
    [](const ::testing::TestParamInfo<FrameCase>& c) { return std::string(c.param.symbol); });

} // namespace
