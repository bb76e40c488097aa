// The board's engine against the oracle, one instruction at a time: chosen
// cases (the known differences among them), random instructions of each group
// of the encoding table, and random short streams with IT blocks.
#include "oracle/lockstep.hpp"
#include "oracle/random_instructions.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

using namespace oracle;

namespace {

// Both engines with the scratch window filled alike from `seed`.
void fillWindow(Lockstep& l, uint64_t seed) {
    SeededChoices c(seed);
    std::vector<uint8_t> bytes(kWindowSize);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(c.bits(8));
    l.write(kWindowBase, bytes);
}

std::vector<uint8_t> halfwords(std::initializer_list<uint16_t> hws) {
    std::vector<uint8_t> b;
    for (uint16_t h : hws) {
        b.push_back(static_cast<uint8_t>(h));
        b.push_back(static_cast<uint8_t>(h >> 8));
    }
    return b;
}

// How many differing cases a failure prints: ORACLE_SHOW=n for more.
size_t shown() {
    const char* n = std::getenv("ORACLE_SHOW");
    return n ? std::strtoul(n, nullptr, 10) : 12;
}

// The differences, each with the state it started from: what a report needs.
struct Findings {
    std::vector<std::string> lines;
    size_t count = 0;
    void add(const std::vector<std::string>& diffs, const std::string& context) {
        if (diffs.empty()) return;
        ++count;
        if (lines.size() < shown()) {
            std::string t = context + "\n";
            for (const std::string& d : diffs) t += "  " + d + "\n";
            lines.push_back(t);
        }
    }
    std::string text() const {
        std::string t = std::to_string(count) + " differing:\n";
        for (const std::string& l : lines) t += l;
        return t;
    }
};

struct Case {
    const char* name;
    std::vector<uint16_t> code;
    uint32_t address;
    // what the case sets beyond a plain state
    void (*tweak)(CoreState&);
    Ending expected; // the board's ending
};

CoreState plainState(uint32_t pc) {
    CoreState s;
    for (unsigned i = 0; i < 13; ++i) s.r[i] = 0x1111 * i;
    s.r[1] = kWindowMiddle;
    s.r[13] = s.msp = kWindowMiddle + 0x400;
    s.psp = kWindowMiddle + 0x600;
    s.r[14] = 0x00001235;
    s.r[15] = pc;
    s.xpsr = 1u << 24;
    for (unsigned i = 0; i < 32; ++i) s.s[i] = 0x3F800000 + (i << 20);
    return s;
}

} // namespace

// Cases where the engines are known to part, each held to the architecture,
// and a few plain ones from flash and from SRAM.
TEST(Lockstep, ChosenInstructionsAgreeWithTheOracleOrTheArchitecture) {
    const Case cases[] = {
        {"adds r0, r1, r2", {0x1888}, kFlashCode, nullptr, Ending::Ran},
        {"ldr r0, [r1, #4] from SRAM code", {0x6848}, kSramCode, nullptr, Ending::Ran},
        {"strd r2, r3, [r1, #-8]!", {0xE961, 0x2302}, kFlashCode, nullptr, Ending::Ran},
        {"push {r0-r3, lr}", {0xB50F}, kFlashCode, nullptr, Ending::Ran},
        // IT EQ block with Z clear: the MOV takes its slot and changes nothing else
        {"failed condition in an IT block",
         {0x2005},
         kFlashCode,
         [](CoreState& s) { s.setItState(0x04); },
         Ending::Ran},
        {"failed condition, a load",
         {0x6848},
         kFlashCode,
         [](CoreState& s) { s.setItState(0x08); },
         Ending::Ran},
        {"yield", {0xBF10}, kFlashCode, nullptr, Ending::Ran},
        {"yield.w", {0xF3AF, 0x8001}, kFlashCode, nullptr, Ending::Ran},
        {"wfe", {0xBF20}, kFlashCode, nullptr, Ending::Sleep},
        {"wfi", {0xBF30}, kFlashCode, nullptr, Ending::Sleep},
        {"svc #3", {0xDF03}, kFlashCode, nullptr, Ending::Svc},
        {"bkpt #0xab", {0xBEAB}, kFlashCode, nullptr, Ending::Bkpt},
        {"udf #0", {0xDE00}, kFlashCode, nullptr, Ending::Undefined},
        {"ldr r0, [r2] from nothing",
         {0x6810},
         kFlashCode,
         [](CoreState& s) { s.r[2] = 0x30000000; },
         Ending::MemoryFault},
        {"bx lr with EXC_RETURN in a handler",
         {0x4770},
         kFlashCode,
         [](CoreState& s) {
             s.xpsr |= 11;
             s.r[14] = 0xFFFFFFF9;
         },
         Ending::ExceptionReturn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lockstep l;
        fillWindow(l, 1);
        std::vector<uint8_t> code;
        for (uint16_t h : c.code) {
            code.push_back(static_cast<uint8_t>(h));
            code.push_back(static_cast<uint8_t>(h >> 8));
        }
        l.write(c.address, code);
        CoreState s = plainState(c.address);
        if (c.tweak) c.tweak(s);
        l.setState(s);
        std::vector<std::string> diffs = l.step();
        std::string all;
        for (const std::string& d : diffs) all += d + "\n";
        EXPECT_TRUE(diffs.empty()) << all << describe(s);
        EXPECT_EQ(endingName(l.oursStep().ending), std::string(endingName(c.expected)));
    }
}

// BKPT executes whatever the condition of its IT slot.
TEST(Lockstep, BkptInAFailedItSlotStillTraps) {
    Lockstep l;
    l.write(kFlashCode, halfwords({0xBEAB}));
    CoreState s = plainState(kFlashCode);
    s.setItState(0x08); // IT EQ with Z clear
    l.setState(s);
    std::vector<std::string> diffs = l.step();
    EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    EXPECT_EQ(l.oursStep().ending, Ending::Bkpt);
}

// A branch to itself in an IT block's last slot: taken, it ends the block
// (found by the fuzz target; the oracle is stepped by a count there).
TEST(Lockstep, ABranchToItselfEndsItsItBlock) {
    for (bool carry : {true, false}) {
        Lockstep l;
        l.write(kFlashCode, halfwords({0xE7FE})); // b .
        CoreState s = plainState(kFlashCode);
        s.setItState(0x28); // the last slot, CS
        if (carry) s.xpsr |= 1u << 29;
        l.setState(s);
        std::vector<std::string> diffs = l.step();
        EXPECT_TRUE(diffs.empty()) << carry << ": " << (diffs.empty() ? "" : diffs[0]);
        EXPECT_EQ(l.oursState().xpsr & 0x0600FC00, 0u) << carry;
    }
}

// An unaligned LDREX faults (UNALIGNED) whatever CCR says; Unicorn runs it.
TEST(Lockstep, UnalignedLdrexFaults) {
    Lockstep l;
    l.write(kFlashCode, halfwords({0xE859, 0x7FA2})); // ldrex r7, [r9, #0x288]
    CoreState s = plainState(kFlashCode);
    s.r[9] = 1;
    l.setState(s);
    std::vector<std::string> diffs = l.step();
    EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    EXPECT_NE(l.oursStep().ending, Ending::Ran);
}

// BLX (register) is no exception return (BLXWritePC), in a handler or not: a
// target with bits 31:28 set is branched to, and its fetch faults. The board
// ends the run with an exception return instead.
TEST(Lockstep, BlxToTheSystemRegionIsNoExceptionReturn) {
    Lockstep l;
    l.write(kFlashCode, halfwords({0x4788})); // blx r1
    CoreState s = plainState(kFlashCode);
    s.r[1] = 0xFFFFFCC3;
    l.setState(s);
    std::vector<std::string> diffs = l.step();
    EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    EXPECT_EQ(l.oursStep().ending, Ending::MemoryFault);
}

// BX to the system region is an exception return only in handler mode; in
// thread mode it is a branch whose fetch faults (found by the fuzz target).
TEST(Lockstep, BxToTheSystemRegionInThreadModeIsABranch) {
    // the second and third EXC_RETURN values, the third with bit 0 clear: INVSTATE
    for (uint32_t target : {0xF63375ADu, 0xFFFFFFFFu, 0xFFFFFFD0u}) {
        Lockstep l;
        l.write(kFlashCode, halfwords({0x4700})); // bx r0
        CoreState s = plainState(kFlashCode);
        s.r[0] = target;
        l.setState(s);
        std::vector<std::string> diffs = l.step();
        EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
        EXPECT_EQ(l.oursStep().ending, (target & 1) ? Ending::MemoryFault : Ending::Undefined);
    }
}

// A branch to address 0 and near it (the oracle is stopped there as anywhere;
// found by the fuzz target).
TEST(Lockstep, BranchesToTheBottomOfFlashAgree) {
    for (uint32_t t : {0x101u, 0x1u, 0x3u}) {
        SCOPED_TRACE(t);
        Lockstep l;
        l.write(kFlashCode, halfwords({0x4700})); // bx r0
        CoreState s = plainState(kFlashCode);
        s.r[0] = t;
        l.setState(s);
        std::vector<std::string> diffs = l.step();
        EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    }
}

// In handler mode a BX with bits 31:28 set is an exception return, whatever
// the rest (the exception model then finds its reserved bits: INVPC).
TEST(Lockstep, BxWithTheTopNibbleSetInAHandlerIsAnExceptionReturn) {
    Lockstep l;
    l.write(kFlashCode, halfwords({0x4700})); // bx r0
    CoreState s = plainState(kFlashCode);
    s.r[0] = 0xF62375AD;
    s.xpsr |= 0x19; // IRQ 9's handler
    l.setState(s);
    std::vector<std::string> diffs = l.step();
    EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    EXPECT_EQ(l.oursStep().ending, Ending::ExceptionReturn);
}

// A STREX of another size than the LDREX that opened the monitor fails, and
// stores nothing (found by the fuzz target).
TEST(Lockstep, AStrexOfAnotherSizeFails) {
    Lockstep l;
    l.write(kFlashCode,
            halfwords({0xE8DC, 0x2F4F, 0xE84C, 0x1000})); // ldrexb r2, [ip]; strex r0, r1, [ip]
    CoreState s = plainState(kFlashCode);
    s.r[12] = kWindowBase;
    l.setState(s);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> diffs = l.step();
        EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    }
    EXPECT_EQ(l.oursState().r[0], 1u);
}

// An FP context made by MSR CONTROL (FPCA): the next FP instruction keeps
// FPSCR as it is, no new context (found by the fuzz target).
TEST(Lockstep, AnFpContextMadeByMsrControlKeepsFpscr) {
    Lockstep l;
    // msr control, r7; vmov.f32 s0, s1
    l.write(kFlashCode, halfwords({0xF387, 0x8814, 0xEEB0, 0x0A60}));
    CoreState s = plainState(kFlashCode);
    s.r[7] = 4;           // CONTROL.FPCA
    s.fpscr = 0x00C00015; // round toward zero, some flags
    l.setState(s);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> diffs = l.step();
        EXPECT_TRUE(diffs.empty()) << (diffs.empty() ? "" : diffs[0]);
    }
    EXPECT_EQ(l.oursState().fpscr, 0x00C00015u);
}

// The comparison itself: a store the oracle did not make, a register apart, a
// PC apart at a trap are each one line; the known differences are not.
TEST(Lockstep, DifferencesAreReportedOneLineEach) {
    CoreState before = plainState(kFlashCode);
    Step ours, theirs;
    ours.after = theirs.after = before;
    ours.after.r[15] = theirs.after.r[15] = kFlashCode + 2;
    EXPECT_TRUE(compareSteps("1888", 0x1888, 0, before, ours, theirs).empty());

    ours.after.r[3] = 7;
    ours.accesses.push_back({kFlashCode, kWindowMiddle, 5, 4, true});
    std::vector<std::string> d = compareSteps("1888", 0x1888, 0, before, ours, theirs);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0], "1888: R3: ours 00000007, oracle 00003333");
    EXPECT_EQ(d[1], "1888: access 0: ours store32 20011800=00000005 at 00008000, oracle none");

    // at a trap only the kind and the PC count
    ours = theirs;
    ours.ending = theirs.ending = Ending::Svc;
    ours.after.r[0] = 1;
    EXPECT_TRUE(compareSteps("df03", 0xDF03, 0, before, ours, theirs).empty());
    ours.after.r[15] += 2;
    EXPECT_EQ(compareSteps("df03", 0xDF03, 0, before, ours, theirs).size(), 1u);
    ours.ending = Ending::Ran;
    EXPECT_EQ(compareSteps("df03", 0xDF03, 0, before, ours, theirs).size(), 1u);

    // YIELD: the oracle's UNDEFINSTR is taken as the hint, ours must only move on
    theirs = {};
    theirs.ending = Ending::Undefined;
    ours = {};
    ours.after = before;
    ours.after.r[15] += 2;
    EXPECT_TRUE(compareSteps("bf10", 0xBF10, 0, before, ours, theirs).empty());
    ours.after.r[0] ^= 1;
    EXPECT_EQ(compareSteps("bf10", 0xBF10, 0, before, ours, theirs).size(), 1u);
}

// Random instructions of each group of the table from random states, each
// against the oracle on its own.
class RandomInstructions : public testing::TestWithParam<std::string> {};

TEST_P(RandomInstructions, AgreeWithTheOracle) {
    const std::string category = GetParam();
    Lockstep l;
    Findings f;
    constexpr int kInstructions = 10000;
    SeededChoices c(std::hash<std::string>{}(category));
    for (int n = 0; n < kInstructions; ++n) {
        if (n % 500 == 0) fillWindow(l, static_cast<uint64_t>(n));
        uint32_t pc = codeAddress(c.chance(70), static_cast<uint32_t>(n), 8);
        CoreState s = randomState(c, pc);
        uint8_t it = s.itState();
        Slot slot;
        slot.lastInIt = (it & 0xF) == 8;
        slot.inItBlock = (it & 0xF) != 0 && !slot.lastInIt;
        Instruction ins;
        try {
            ins = randomInstruction(c, slot, category);
        } catch (const std::logic_error&) { // the group has nothing for an IT block's slot
            s.setItState(0);
            ins = randomInstruction(c, Slot{}, category);
        }
        fitRegisters(s, ins, c);
        std::vector<uint8_t> bytes = ins.bytes();
        l.write(pc, bytes);
        l.setState(s);
        f.add(l.step(), std::string(ins.pattern) + " " + encodingText(ins.hw1, ins.hw2, ins.size) +
                            " from\n" + describe(s));
    }
    EXPECT_EQ(f.count, 0u) << f.text();
}

INSTANTIATE_TEST_SUITE_P(Groups, RandomInstructions,
                         testing::Values("int", "mem", "exclusive", "branch", "it", "hint", "trap",
                                         "sys", "register", "bitfield", "multiply", "dsp", "fp"));
// Cases the oracle once found the interpreter wrong on, drawn on their own:
// - "narrow store": a byte or halfword store carries only its bytes (the tap
//   once reported the whole register);
// - "bkpt": a BKPT in an IT slot whose condition fails still executes;
// - "cps": CPSID f at priority -1 (the HardFault handler) leaves FAULTMASK.
INSTANTIATE_TEST_SUITE_P(Found, RandomInstructions, testing::Values("narrow store", "bkpt", "cps"));

// Streams of eight: IT blocks with their slots drawn to fit, compared after
// every instruction, each engine going on from its own state.
class RandomStreams : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RandomStreams, AgreeWithTheOracleAfterEveryInstruction) {
    const std::vector<std::string> groups = GetParam();
    Lockstep l;
    Findings f;
    constexpr int kStreams = 2000, kLength = 8;
    SeededChoices c(groups.size() * 7919);
    for (int n = 0; n < kStreams; ++n) {
        if (n % 100 == 0) fillWindow(l, static_cast<uint64_t>(n) + 1000);
        uint32_t pc = codeAddress(c.chance(70), static_cast<uint32_t>(n), 64);
        CoreState s = randomState(c, pc);
        Stream stream = randomStream(c, s, groups, kLength);
        StreamRun run = runStream(l, s, stream);
        f.add(run.differences, run.context);
    }
    EXPECT_EQ(f.count, 0u) << f.text();
}

INSTANTIATE_TEST_SUITE_P(Integer, RandomStreams,
                         testing::Values(std::vector<std::string>{"int", "mem", "hint"},
                                         // an LDREX or STREX whose base an earlier
                                         // instruction moved off alignment faults
                                         std::vector<std::string>{"int", "mem", "exclusive"}));
INSTANTIATE_TEST_SUITE_P(Units, RandomStreams,
                         testing::Values(std::vector<std::string>{
                             "int", "mem", "register", "bitfield", "multiply", "dsp", "fp"}));
