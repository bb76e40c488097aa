// The counted wait's proof: which instructions touch the counter, and for how
// many rounds its step keeps its flags.
#include "core/counted_wait.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <vector>

using namespace board::counted;

namespace {

// Each row names R4 somewhere. What matters is that no read or write of it is
// missed: a missed one would let a skip run rounds that differ.
struct Row {
    // first and second are the instruction's halfwords in the order they are fetched; second is 0
    // for the 2-byte encodings.
    const char* text;
    uint32_t first, second;
    unsigned size;
    // In a row with known false the two R4 flags are placeholders, as the test returns before it
    // looks at them.
    bool known, readsR4, writesR4;
    // Nonzero only for an add or subtract of an immediate that has R4 as both source and
    // destination and sets the flags. "sub.w r4, r4, #1 (no flags)" reads and writes R4 too, yet
    // its count stays 0.
    int counts = 0; // the step on R4: +imm, -imm, or 0 for none
};

// GoogleTest finds this overload by the argument's type and prints the instruction text in a
// failure instead of the struct's raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.text;
}

// Short names keep the table in columns: R and W stand in the reads and writes columns, and _ is
// the "no" for either.
constexpr bool R = true, W = true, _ = false;

// Near twins show what decides a row. 0x1EE4 and 0x1EE1 both subtract 3 from r4, but only the
// first has r4 as its destination and so counts. subs.w and cmp.w share the first halfword 0xF1B4;
// destination 4 in 0x0401 makes a step, destination 15 in 0x0F01 a compare. In adds.w 0xF514
// 0x3480 the immediate is 0x80 rotated right by 23, which is 0x10000.
const Row kRows[] = {
    {"lsls r1, r4, #3", 0x00E1, 0, 2, true, R, _},
    {"adds r1, r4, r2", 0x18A1, 0, 2, true, R, _},
    {"subs r4, #3", 0x3C03, 0, 2, true, R, W, -3},
    {"subs r1, r4, #3", 0x1EE1, 0, 2, true, R, _},
    {"subs r4, r4, #3 (imm3)", 0x1EE4, 0, 2, true, R, W, -3},
    {"movs r4, #7", 0x2407, 0, 2, true, _, W},
    {"cmp r4, #9", 0x2C09, 0, 2, true, R, _},
    {"adds r4, #200", 0x34C8, 0, 2, true, R, W, 200},
    {"ands r1, r4", 0x4021, 0, 2, true, R, _},
    {"negs r1, r4", 0x4261, 0, 2, true, R, _},
    {"mvns r4, r1", 0x43CC, 0, 2, true, _, W},
    {"tst r1, r4", 0x4221, 0, 2, true, R, _},
    {"muls r1, r4", 0x4361, 0, 2, true, R, _},
    {"add r8, r4", 0x44A0, 0, 2, true, R, _},
    {"cmp r4, r9", 0x454C, 0, 2, true, R, _},
    {"mov r4, r9", 0x464C, 0, 2, true, _, W},
    {"bx r4", 0x4720, 0, 2, true, R, _},
    {"blx r4", 0x47A0, 0, 2, true, R, _},
    {"ldr r4, [pc, #8]", 0x4C02, 0, 2, true, _, W},
    {"ldr r1, [r4, r2]", 0x58A1, 0, 2, true, R, _},
    {"str r4, [r1, r2]", 0x508C, 0, 2, true, R, _},
    {"ldr r1, [r4, #4]", 0x6861, 0, 2, true, R, _},
    {"str r4, [r1, #4]", 0x604C, 0, 2, true, R, _},
    {"strh r4, [r1, #2]", 0x804C, 0, 2, true, R, _},
    {"ldr r4, [sp, #4]", 0x9C01, 0, 2, true, _, W},
    {"str r4, [sp, #4]", 0x9401, 0, 2, true, R, _},
    {"add r4, sp, #8", 0xAC02, 0, 2, true, _, W},
    {"cbz r4", 0xB144, 0, 2, true, R, _},
    {"uxtb r1, r4", 0xB2E1, 0, 2, true, R, _},
    {"push {r4, lr}", 0xB510, 0, 2, true, R, _},
    {"rev r1, r4", 0xBA21, 0, 2, true, R, _},
    {"pop {r4, pc}", 0xBD10, 0, 2, true, _, W},
    {"stmia r1!, {r2, r4}", 0xC114, 0, 2, true, R, _},
    {"ldmia r4!, {r1, r2}", 0xCC06, 0, 2, true, R, W},
    {"beq", 0xD000, 0, 2, true, _, _},
    {"b", 0xE7FF, 0, 2, true, _, _},
    {"nop", 0xBF00, 0, 2, true, _, _},
    {"bl", 0xF7FF, 0xFFFE, 4, true, _, _},
    {"b.w", 0xF7FF, 0xBFFC, 4, true, _, _},
    {"beq.w", 0xF43F, 0xAFFA, 4, true, _, _},
    {"subw r4, pc, #2", 0xF2AF, 0x0402, 4, true, _, W},
    {"and.w r1, r4, #1", 0xF004, 0x0101, 4, true, R, _},
    {"tst.w r4, #1", 0xF014, 0x0F01, 4, true, R, _},
    {"orr.w r1, r4, #0xff00", 0xF444, 0x417F, 4, true, R, _},
    {"mov.w r4, #0x10001", 0xF04F, 0x1401, 4, true, _, W},
    {"subs.w r4, r4, #1", 0xF1B4, 0x0401, 4, true, R, W, -1},
    {"adds.w r4, r4, #0x10000", 0xF514, 0x3480, 4, true, R, W, 0x10000},
    {"sub.w r4, r4, #1 (no flags)", 0xF1A4, 0x0401, 4, true, R, W},
    {"cmp.w r4, #1", 0xF1B4, 0x0F01, 4, true, R, _},
    {"addw r1, r4, #0xfff", 0xF604, 0x71FF, 4, true, R, _},
    {"movw r4, #0x1234", 0xF241, 0x2434, 4, true, _, W},
    {"movt r4, #0x1234", 0xF2C1, 0x2434, 4, true, R, W},
    {"ubfx r1, r4, #2, #3", 0xF3C4, 0x0182, 4, true, R, _},
    {"bfi r1, r4, #2, #3", 0xF364, 0x0184, 4, true, R, _},
    {"add.w r1, r2, r4, lsl #2", 0xEB02, 0x0184, 4, true, R, _},
    {"mov.w r1, r4, lsr #1", 0xEA4F, 0x0154, 4, true, R, _},
    {"ldr.w r0, [r4, #2052]", 0xF8D4, 0x0804, 4, true, R, _},
    {"ldr.w r1, [r4, #-4]!", 0xF854, 0x1D04, 4, true, R, W},
    {"ldr.w r1, [r2, r4, lsl #2]", 0xF852, 0x1024, 4, true, R, _},
    {"str.w r4, [r1, #8]", 0xF8C1, 0x4008, 4, true, R, _},
    {"ldrd r1, r4, [r2, #8]", 0xE9D2, 0x1402, 4, true, _, W},
    {"strd r1, r4, [r2]", 0xE9C2, 0x1400, 4, true, R, _},
    {"tbb [r2, r4]", 0xE8D2, 0xF004, 4, true, R, _},
    {"ldmia.w r1, {r4, r5, r6, r8}", 0xE891, 0x0170, 4, true, _, W},
    {"stmdb sp!, {r4, r5, r6, r8}", 0xE92D, 0x0170, 4, true, R, _},
    {"lsl.w r1, r2, r4", 0xFA02, 0xF104, 4, true, R, _},
    {"mul.w r1, r2, r4", 0xFB02, 0xF104, 4, true, R, _},
    {"mla r1, r2, r3, r4", 0xFB02, 0x4103, 4, true, R, _},
    {"umull r1, r4, r2, r3 (its halves counted as read too)", 0xFBA2, 0x1403, 4, true, R, W},
    {"udiv r1, r2, r4", 0xFBB2, 0xF1F4, 4, true, R, _},
    // what the proof cannot see through
    {"it eq", 0xBF08, 0, 2, false, _, _},
    {"wfi", 0xBF30, 0, 2, false, _, _},
    {"svc #0", 0xDF00, 0, 2, false, _, _},
    {"bkpt #0", 0xBE00, 0, 2, false, _, _},
    {"udf #0", 0xDE00, 0, 2, false, _, _},
    {"vadd.f32 s0, s0, s1", 0xEE30, 0x0A20, 4, false, _, _},
    {"mrs r4, primask", 0xF3EF, 0x8410, 4, false, _, _},
    {"dmb sy", 0xF3BF, 0x8F5F, 4, false, _, _},
};

class Decoding : public ::testing::TestWithParam<Row> {};

} // namespace

TEST_P(Decoding, SeesEveryUseOfTheCounter) {
    const Row& r = GetParam();
    Effects e = effectsOf(r.first, r.second, r.size);
    ASSERT_EQ(e.known, r.known);
    // An instruction the decoder does not know has no effects worth checking; being reported as
    // unknown is the whole expectation.
    if (!r.known) return;
    // reads and writes are bit masks indexed by register number, so R4 is bit 4.
    EXPECT_EQ(bool(e.reads & (1u << 4)), r.readsR4);
    EXPECT_EQ(bool(e.writes & (1u << 4)), r.writesR4);
    EXPECT_EQ(e.counts, r.counts != 0);
    // The counter, direction and immediate are compared only for a real step; for other rows the
    // test makes no demand on them.
    if (r.counts == 0) return;
    EXPECT_EQ(e.counter, 4);
    EXPECT_EQ(e.subtract, r.counts < 0);
    // The table's signed count is split into a direction and a magnitude: -3 must come back as
    // subtract true with imm 3.
    EXPECT_EQ(e.imm, uint32_t(r.counts < 0 ? -r.counts : r.counts));
}

INSTANTIATE_TEST_SUITE_P(Thumb, Decoding, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             // Test names may hold only letters, digits and underscores, which
                             // rules out texts such as "subs r4, #3", so the row's index names the
                             // test and PrintTo supplies the text.
                             return "row" + std::to_string(row.index);
                         });

// The firmware's bus wait: the read, its function's return, the test, the count.
TEST(ProvenStep, TakesACounterThatFeedsOnlyItsOwnStep) {
    // Only the subs touches r4 here. The bne after it uses the flags and not the register, so the
    // value of the count cannot steer the round except through those flags.
    std::vector<Effects> round = {
        effectsOf(0x6840, 0, 2),      // ldr r0, [r0, #4]
        effectsOf(0xF000, 0x0001, 4), // and.w r0, r0, #1
        effectsOf(0x4770, 0, 2),      // bx lr
        effectsOf(0xB168, 0, 2),      // cbz r0
        effectsOf(0x3C01, 0, 2),      // subs r4, #1
        effectsOf(0xD1F8, 0, 2),      // bne
        effectsOf(0x4610, 0, 2),      // mov r0, r2
        effectsOf(0xB963, 0, 2),      // cbnz r3
        effectsOf(0xF000, 0xF95D, 4), // bl
    };
    std::optional<Step> step = provenStep(round, 4);
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->subtract);
    EXPECT_EQ(step->imm, 1u);
    EXPECT_FALSE(provenStep(round, 0)) << "r0 is loaded, not counted";

    // Each call adds one instruction to a fresh copy of the round, so a refusal below is due to
    // that instruction alone.
    auto with = [&](Effects extra) {
        std::vector<Effects> r = round;
        r.push_back(extra);
        return provenStep(r, 4);
    };
    // A compare only reads r4, but its result depends on the count, so rounds with different
    // counts could take different paths.
    EXPECT_FALSE(with(effectsOf(0x2C32, 0, 2))) << "cmp r4, #50";
    EXPECT_FALSE(with(effectsOf(0x3C01, 0, 2))) << "a second step";
    EXPECT_FALSE(with(effectsOf(0x2407, 0, 2))) << "movs r4, #7";
    // The wfi names no register, so its masks could not give it away; being unknown has to be
    // enough to refuse the proof.
    EXPECT_FALSE(with(effectsOf(0xBF30, 0, 2))) << "wfi: unknown, whatever register";
    EXPECT_FALSE(provenStep(std::vector<Effects>{effectsOf(0x6840, 0, 2)}, 4)) << "no step";
}

namespace {

// NZCV of the step's instruction on the input `v`, as the architecture's
// AddWithCarry gives them: what the counted rounds are checked against.
unsigned flagsOf(const Step& step, uint32_t v) {
    // A subtraction is done as v + ~imm + 1, as the processor's adder does it. For subs #1 on
    // input 1, b is 0xFFFFFFFE and the sum is 0x100000000: the result is 0 with Z and C set, so
    // the function returns 6. Input 2 leaves 1 with only C set, which is 2.
    uint32_t b = step.subtract ? ~step.imm : step.imm;
    // The sum needs 64 bits because the carry is its bit 32; in 32 bits it would be lost.
    uint64_t wide = uint64_t{v} + b + (step.subtract ? 1 : 0);
    auto r = static_cast<uint32_t>(wide);
    unsigned n = r >> 31, z = r == 0, c = static_cast<unsigned>(wide >> 32);
    // Signed overflow: both addends have the same sign and the result has the other. 0x80000000 -
    // 1 adds two negative values and gives 0x7FFFFFFF, so V is 1.
    unsigned ov = ((~(v ^ b) & (v ^ r)) >> 31) & 1;
    return n << 3 | z << 2 | c << 1 | ov;
}

} // namespace

// watched is the counter's value going into the step of a round already seen, now the value going
// into the next one, and rounds how many rounds from now on must repeat the watched flags.
struct FlagCase {
    const char* name;
    Step step;
    uint32_t watched, now;
    uint64_t rounds;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name;
}

class SameFlags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(SameFlags, CountsTheRoundsBeforeTheFlagsChange) {
    const FlagCase& c = GetParam();
    EXPECT_EQ(roundsWithSameFlags(c.step, c.watched, c.now), c.rounds);
}

// The count includes the round that starts at now. By threes from 97 down to 4 that is (97 - 4) /
// 3 + 1 = 32. The last three rows must allow nothing: 998 is not one step below 1000; 2 - 5
// borrows but the next subtraction does not; and input 1 gives Z at once.
INSTANTIATE_TEST_SUITE_P(Steps, SameFlags,
                         ::testing::Values(
                             // inputs 999 down to 2; 1 gives Z
                             FlagCase{"DownByOne", {true, 1}, 1000, 999, 998},
                             // inputs 97 down to 4; 3 gives Z
                             FlagCase{"DownByThree", {true, 3}, 100, 97, 32},
                             // inputs up to 0xFFFFFFFE; 0xFFFFFFFF wraps to 0
                             FlagCase{"UpByOne", {false, 1}, 0xFFFFFF00, 0xFFFFFF01, 254},
                             // from just above 2^31 down: the input's sign is an edge
                             FlagCase{"DownAcrossTheSign", {true, 1}, 0x80000002, 0x80000001, 1},
                             FlagCase{"NotOneStepOn", {true, 1}, 1000, 998, 0},
                             FlagCase{"Wrapped", {true, 5}, 2, 0xFFFFFFFD, 0},
                             FlagCase{"AtTheEdge", {true, 1}, 2, 1, 0}),
                         [](const ::testing::TestParamInfo<FlagCase>& c) {
                             return std::string(c.param.name);
                         });

// Whatever the step and start, every round the count allows gives the watched
// round's flags; and most starts allow some (a count of none is always safe).
TEST(SameFlags, NeverAllowsARoundWithOtherFlags) {
    // The fixed seed makes each run draw the same starts, so a failure can be repeated.
    std::mt19937 random(12345);
    int samples = 0, allowing = 0;
    // Small steps sit beside those at the sign bit and the top of the range; 0xFFFFFFFF moves the
    // counter by one in the opposite direction, modulo 2^32.
    const uint32_t imms[] = {1, 2, 3, 200, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (bool subtract : {true, false}) {
        for (uint32_t imm : imms) {
            Step step{subtract, imm};
            for (int i = 0; i < 2000; ++i) {
                uint32_t watched = static_cast<uint32_t>(random());
                // Every fourth start lies zero to six whole steps before 0, close to where Z and
                // the carry change. Subtracting 1 with i = 4 gives watched = 4.
                if (i % 4 == 0) watched = 0u - step.delta() * static_cast<uint32_t>(i % 7);
                // Another quarter starts between 0x7FFFFFFE and 0x80000002, on both sides of the
                // sign change where N and V turn.
                if (i % 4 == 1) watched = 0x80000000u + static_cast<uint32_t>(i % 5) - 2;
                uint32_t now = watched + step.delta();
                uint64_t k = roundsWithSameFlags(step, watched, now);
                ++samples;
                allowing += k > 0;
                unsigned flags = flagsOf(step, watched);
                // Checks the first, middle and last allowed round instead of each one, as k can be
                // very large. With k = 0 the last entry wraps to a huge number, so the loop must
                // break before using it.
                for (uint64_t j : {uint64_t{0}, k / 2, k - 1}) {
                    if (k == 0) break;
                    // Cutting j to 32 bits loses nothing, since the counter itself wraps modulo
                    // 2^32.
                    uint32_t input = now + static_cast<uint32_t>(j) * step.delta();
                    ASSERT_EQ(flagsOf(step, input), flags)
                        << (subtract ? "subs " : "adds ") << imm << " from " << watched
                        << ", round " << j << " of " << k;
                }
            }
        }
    }
    // A function that returned 0 every time would pass the loop above without a single comparison;
    // this makes it allow rounds for more than half of the starts.
    EXPECT_GT(allowing, samples / 2);
}
