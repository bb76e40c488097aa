// The interpreter's DSP, multiply/divide, saturate and bit-field unit, one
// instruction at a time. The expected values are worked from the ARMv7-M
// pseudocode; where the cases sit on an edge (a saturation boundary, a carry
// between the halves of a 64-bit result, a shift of 32) the name says which.
#include "core/dsp.hpp"

#include <gtest/gtest.h>

#include <ostream>

using namespace board::arm;

namespace {

// Every case uses the same registers: Rn r1, Rm r2, Ra r3, Rd (RdLo) r4, RdHi r5.
namespace reg {
// The builders below use these numbers as default fields and stateOf loads the operands by the
// same numbers, so a change here moves the encodings and the register setup together. The five
// must stay distinct, or a case would overwrite its own operands.
constexpr unsigned n = 1, m = 2, a = 3, d = 4, hi = 5;
}
// 15 also serves as a field value with a meaning of its own: as Ra it selects the multiply without
// accumulator, as Rn the plain extend, and as Rn of BFI it makes BFC.
constexpr unsigned SP = 13, PC = 15;

// The halfwords sit in 32-bit members because the builders compute them in unsigned arithmetic,
// and brace initialisation refuses to narrow such a result to 16 bits.
struct Enc {
    uint32_t hw1, hw2;
};

// data-processing (register): hw1[7:4] op1, hw2[7:4] op2
constexpr Enc fa(unsigned op1, unsigned op2, unsigned n = reg::n, unsigned d = reg::d,
                 unsigned m = reg::m) {
    // Shifts bind tighter than the ORs, so no parentheses are needed. LSLS is fa(1, 0): hw1 =
    // 0xFA00 | 0x10 | 1 = 0xFA11 and hw2 = 0xF000 | 0x400 | 0 | 2 = 0xF402. The fields are not
    // masked, so an argument wider than its field would spill into its neighbour.
    return {0xFA00 | op1 << 4 | n, 0xF000 | d << 8 | op2 << 4 | m};
}
// multiply, multiply-accumulate: Ra 15 is the form without the accumulator
constexpr Enc fb(unsigned op1, unsigned op2, unsigned a = reg::a, unsigned n = reg::n,
                 unsigned d = reg::d, unsigned m = reg::m) {
    // MLA gives 0xFB01 0x3402, with Ra 3 in the top nibble of hw2. MUL has the same hw1 and
    // 0xF402.
    return {0xFB00 | op1 << 4 | n, a << 12 | d << 8 | op2 << 4 | m};
}
// long multiply
constexpr Enc fbl(unsigned op1, unsigned op2, unsigned lo = reg::d, unsigned hi = reg::hi,
                  unsigned n = reg::n, unsigned m = reg::m) {
    // Bit 7 of hw1 is what sets this group apart from fb. SMULL gives 0xFB81 0x4502: RdLo 4 in the
    // top nibble, RdHi 5 in the next.
    return {0xFB80 | op1 << 4 | n, lo << 12 | hi << 8 | op2 << 4 | m};
}
// SDIV (op1 1), UDIV (op1 3)
constexpr Enc dv(unsigned op1, unsigned d = reg::d, unsigned n = reg::n, unsigned m = reg::m) {
    // Shares hw1 with the long multiplies; the odd op1 and op2 1111 make it a division. SDIV is
    // 0xFB91 0xF4F2, and two entries of kRefused spoil one nibble each of exactly that word.
    return {0xFB80 | op1 << 4 | n, 0xF000 | d << 8 | 0xF0 | m};
}
// saturate and bit-field: hw1[7:4] op, imm5 = imm3:imm2, low5 = hw2[4:0]
constexpr Enc f3(unsigned op, unsigned imm5, unsigned low5, unsigned n = reg::n,
                 unsigned d = reg::d) {
    // imm5 is cut in two: its upper three bits go to hw2[14:12], its lower two to hw2[7:6]. For
    // SBFX(4, 8), imm5 4 is 001:00 and low5 is 7, so hw2 = 0x1000 | 0x400 | 0 | 7 = 0x1407.
    return {0xF300 | op << 4 | n, (imm5 >> 2) << 12 | d << 8 | (imm5 & 3) << 6 | low5};
}

// Bit 0 of op1 is the S bit, so LSL and LSLS differ in that bit alone; the two bits above it
// choose the kind of shift. op2 must be 0 here, since bit 3 of op2 turns the same op1 values into
// extends.
constexpr Enc LSL = fa(0x0, 0), LSLS = fa(0x1, 0), LSRS = fa(0x3, 0), ASRS = fa(0x5, 0),
              RORS = fa(0x7, 0);
// rot counts bytes, 0 to 3, in the low two bits of op2. A rot of 4 would set hw2 bit 6, an
// encoding that kRefused expects to be undefined.
constexpr Enc SXTAH(unsigned rot, unsigned n = reg::n) {
    return fa(0x0, 8 | rot, n);
}
// The odd op1 of each extend pair zero-extends and the even one sign-extends, here and in the two
// pairs below.
constexpr Enc UXTAH(unsigned rot, unsigned n = reg::n) {
    return fa(0x1, 8 | rot, n);
}
// The 16-bit-lane forms extend bytes 0 and 2 of the rotated Rm, each into its own half, which is
// why a rotation by 8 reaches the other two bytes.
constexpr Enc SXTAB16(unsigned rot, unsigned n = reg::n) {
    return fa(0x2, 8 | rot, n);
}
constexpr Enc UXTAB16(unsigned rot, unsigned n = reg::n) {
    return fa(0x3, 8 | rot, n);
}
constexpr Enc SXTAB(unsigned rot, unsigned n = reg::n) {
    return fa(0x4, 8 | rot, n);
}
constexpr Enc UXTAB(unsigned rot, unsigned n = reg::n) {
    return fa(0x5, 8 | rot, n);
}
// parallel add/subtract: op1 hw1[6:4], and hw2[6:4] = unsigned, then 0 plain, 1 Q, 2 H
enum : unsigned { ADD8 = 0, ADD16 = 1, ASX = 2, SUB8 = 4, SUB16 = 5, SAX = 6 };
// 8 sets bit 7 of hw1, which separates the parallel group from the shifts and extends. S(ADD16) is
// fa(9, 0), that is 0xFA91 0xF402.
constexpr Enc S(unsigned op) {
    return fa(8 | op, 0);
}
constexpr Enc Q(unsigned op) {
    return fa(8 | op, 1);
}
constexpr Enc SH(unsigned op) {
    return fa(8 | op, 2);
}
constexpr Enc U(unsigned op) {
    return fa(8 | op, 4);
}
// Bit 2 of op2 means unsigned and adds to the variant: 4 | 1 saturates and 4 | 2 halves, mirroring
// Q and SH.
constexpr Enc UQ(unsigned op) {
    return fa(8 | op, 5);
}
constexpr Enc UH(unsigned op) {
    return fa(8 | op, 6);
}
// These share op1 8 with the parallel ADD8 forms, so only bit 3 of op2 tells QADD from SADD8.
// Within the four, bit 0 of op2 doubles Rn first and bit 1 subtracts.
constexpr Enc QADD = fa(0x8, 0x8), QDADD = fa(0x8, 0x9), QSUB = fa(0x8, 0xA), QDSUB = fa(0x8, 0xB);
// Rm goes in both register fields
constexpr Enc REV = fa(0x9, 0x8, reg::m), REV16 = fa(0x9, 0x9, reg::m), RBIT = fa(0x9, 0xA, reg::m),
              REVSH = fa(0x9, 0xB, reg::m), SEL = fa(0xA, 0x8), CLZ = fa(0xB, 0x8, reg::m);

// MLS has no form without Ra; the same word with Ra 15 stands in kRefused.
constexpr Enc MUL = fb(0, 0, PC), MLA = fb(0, 0), MLS = fb(0, 1);
// Bit 1 of op2 picks the top half of Rn and bit 0 the top half of Rm. With a = PC this is SMULxy,
// so one builder covers all eight instructions.
constexpr Enc SMLAxy(unsigned nTop, unsigned mTop, unsigned a = reg::a) {
    return fb(1, nTop << 1 | mTop, a);
}
// In the dual multiplies bit 0 of op2 is the X form, which swaps the halves of Rm before
// multiplying.
constexpr Enc SMLAD = fb(2, 0), SMLADX = fb(2, 1), SMUAD = fb(2, 0, PC), SMUADX = fb(2, 1, PC);
// Here bit 0 of op2 chooses the bottom or top half of Rm instead; Rn is used as a full 32-bit
// operand.
constexpr Enc SMLAWB = fb(3, 0), SMLAWT = fb(3, 1), SMULWB = fb(3, 0, PC), SMULWT = fb(3, 1, PC);
constexpr Enc SMLSD = fb(4, 0), SMLSDX = fb(4, 1), SMUSD = fb(4, 0, PC), SMUSDX = fb(4, 1, PC);
// Bit 0 of op2 is the rounding form: 0x80000000 is added to the 64-bit value before its high word
// is taken.
constexpr Enc SMMLA = fb(5, 0), SMMLAR = fb(5, 1), SMMUL = fb(5, 0, PC), SMMULR = fb(5, 1, PC);
constexpr Enc SMMLS = fb(6, 0), SMMLSR = fb(6, 1);
constexpr Enc USADA8 = fb(7, 0), USAD8 = fb(7, 0, PC);

// UMAAL shares op1 6 with UMLAL and differs only in op2, so the executor has to look at both
// fields.
constexpr Enc SMULL = fbl(0, 0), UMULL = fbl(2, 0), SMLAL = fbl(4, 0), UMLAL = fbl(6, 0),
              UMAAL = fbl(6, 6);
// Takes op2 8 to 11 under the same op1 as SMLAL (op2 0) and SMLALD (op2 12 and 13).
constexpr Enc SMLALxy(unsigned nTop, unsigned mTop) {
    return fbl(4, 8 | nTop << 1 | mTop);
}
constexpr Enc SMLALD = fbl(4, 0xC), SMLALDX = fbl(4, 0xD), SMLSLD = fbl(5, 0xC),
              SMLSLDX = fbl(5, 0xD);
constexpr Enc SDIV = dv(1), UDIV = dv(3);

// The field holds the width less one, so to runs from 1 to 32. A width of 0 would wrap to
// 0xFFFFFFFF and fill the whole of hw2.
constexpr Enc SSAT(unsigned to, unsigned lsl = 0) {
    return f3(0x0, lsl, to - 1);
}
// asr must not be 0: op 2 with a zero shift is the encoding of SSAT16 below.
constexpr Enc SSAT_ASR(unsigned to, unsigned asr) {
    return f3(0x2, asr, to - 1);
}
// Widths 1 to 16 only. 17 would store 0x10, setting hw2 bit 4, which kRefused lists as undefined.
constexpr Enc SSAT16(unsigned to) {
    return f3(0x2, 0, to - 1);
}
// Unlike SSAT the width is stored as it is, so 0 to 31 are possible and USAT(0) clamps everything
// to 0.
constexpr Enc USAT(unsigned to, unsigned lsl = 0) {
    return f3(0x8, lsl, to);
}
constexpr Enc USAT_ASR(unsigned to, unsigned asr) {
    return f3(0xA, asr, to);
}
// Four bits of width, 0 to 15, and a zero shift as the mark that separates it from USAT_ASR.
constexpr Enc USAT16(unsigned to) {
    return f3(0xA, 0, to);
}
// The last bit of the field is lsb + width - 1 and must not pass 31: SBFX(31, 1) executes,
// SBFX(31, 2) is refused.
constexpr Enc SBFX(unsigned lsb, unsigned width) {
    return f3(0x4, lsb, width - 1);
}
constexpr Enc UBFX(unsigned lsb, unsigned width) {
    return f3(0xC, lsb, width - 1);
}
// Takes the top bit of the field, not its width as SBFX does: BFI(8, 15) inserts 8 bits.
constexpr Enc BFI(unsigned lsb, unsigned msb) {
    return f3(0x6, lsb, msb);
}
// The same word as BFI with 15 in the Rn field, which stands for zero bits rather than for the PC.
constexpr Enc BFC(unsigned lsb, unsigned msb) {
    return f3(0x6, lsb, msb, PC);
}

// One bit per byte lane, bit 0 for the lowest byte. A halfword lane sets two bits at once, so 0xC
// means the high half and 0x3 the low half.
constexpr uint32_t ge(uint32_t bits) {
    return bits << kGeShift;
}

// The registers of a case: before, and the results after (n, m and a must stay).
struct Regs {
    // Members a case leaves out are zero, in the expected results too. A case that starts with
    // flags or RdHi set must therefore repeat them in out if they are to survive; the test does
    // not read n, m and a of out.
    uint32_t n = 0, m = 0, a = 0, d = 0, hi = 0, apsr = 0;
};
// in loads the state before the instruction and out gives the expected Rd, RdHi and APSR. The name
// is printed when the case fails.
struct Case {
    const char* name;
    Enc e;
    Regs in, out;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for the parameter, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Added to the register number, it gives each register without a role its own value, so a stray
// write or a copy from the wrong register shows up.
constexpr uint32_t kFiller = 0x5EED0000;

// The filler goes in first and the registers of the case over it, so the order of these steps
// matters.
State stateOf(const Regs& in) {
    State s;
    for (unsigned i = 0; i < 16; ++i) s.r[i] = kFiller + i;
    // The tests compare r15 as well, so executing an instruction must leave the PC alone.
    s.r[15] = 0x1000;
    s.r[reg::n] = in.n;
    s.r[reg::m] = in.m;
    s.r[reg::a] = in.a;
    s.r[reg::d] = in.d;
    s.r[reg::hi] = in.hi;
    s.apsr = in.apsr;
    return s;
}

Outcome run(Enc e, State& s) {
    // The mask 0xFB00 ignores bit 10 of hw1, so 0xF741 still reaches the saturate and bit-field
    // decoder, which has to refuse it. 0xFA and 0xFB words go to the other decoder.
    return (e.hw1 & 0xFB00) == 0xF300 ? executeSaturateBitfield(e.hw1, e.hw2, s)
                                      : executeDataRegister(e.hw1, e.hw2, s);
}

// Each table below is bound to this fixture by its own instantiation, so a new table needs one too
// or its cases do not run.
class Executes : public ::testing::TestWithParam<Case> {};

// Runs one instruction on a prepared state and compares all sixteen registers and the APSR with a
// prediction made beforehand.
TEST_P(Executes, WritesTheDestinationAndFlagsOnly) {
    const Case& c = GetParam();
    State s = stateOf(c.in);
    // Copied before the instruction runs, so every register the case does not name is expected to
    // keep its input value. Rd, RdHi and the APSR are then replaced from out.
    State want = s;
    want.r[reg::d] = c.out.d;
    want.r[reg::hi] = c.out.hi;
    want.apsr = c.out.apsr;
    // Stops here on a refusal, since the comparisons below would only repeat that nothing was
    // written.
    ASSERT_EQ(run(c.e, s), Outcome::Done);
    // Non-fatal checks, so one run lists every register that is wrong.
    for (unsigned i = 0; i < 16; ++i) EXPECT_EQ(s.r[i], want.r[i]) << "r" << i;
    EXPECT_EQ(s.apsr, want.apsr) << std::hex << "APSR 0x" << s.apsr << ", want 0x" << want.apsr;
}

// Shift_C by the bottom byte of Rm: 0 keeps C, 32 and more empty the register.
const Case kShifts[] = {
    {"LSLS by 0 (Rm 0x100) keeps C",
     LSLS,
     {.n = 0x80000001, .m = 0x100, .apsr = kC},
     {.d = 0x80000001, .apsr = kN | kC}},
    {"LSLS by 1: C from bit 31", LSLS, {.n = 0x80000001, .m = 1}, {.d = 2, .apsr = kC}},
    {"LSLS by 32: C from bit 0", LSLS, {.n = 1, .m = 32}, {.d = 0, .apsr = kZ | kC}},
    {"LSLS by 33: C clear", LSLS, {.n = 0xFFFFFFFF, .m = 33, .apsr = kC}, {.d = 0, .apsr = kZ}},
    {"LSLS by 255 keeps V",
     LSLS,
     {.n = 0xFFFFFFFF, .m = 0xFF, .apsr = kV | kC},
     {.d = 0, .apsr = kZ | kV}},
    {"LSL without S leaves the flags",
     LSL,
     {.n = 0x12345678, .m = 0xFFFFFF04, .apsr = kZ | kC},
     {.d = 0x23456780, .apsr = kZ | kC}},
    {"LSRS by 1", LSRS, {.n = 3, .m = 1}, {.d = 1, .apsr = kC}},
    {"LSRS by 32: C from bit 31", LSRS, {.n = 0x80000000, .m = 32}, {.d = 0, .apsr = kZ | kC}},
    {"LSRS by 33: C clear", LSRS, {.n = 0x80000000, .m = 33, .apsr = kC}, {.d = 0, .apsr = kZ}},
    {"ASRS by 31", ASRS, {.n = 0x80000000, .m = 31, .apsr = kC}, {.d = 0xFFFFFFFF, .apsr = kN}},
    {"ASRS by 32: the sign everywhere and in C",
     ASRS,
     {.n = 0x80000000, .m = 32},
     {.d = 0xFFFFFFFF, .apsr = kN | kC}},
    {"ASRS by 200 of a positive value",
     ASRS,
     {.n = 0x7FFFFFFF, .m = 200, .apsr = kC},
     {.d = 0, .apsr = kZ}},
    {"RORS by 8: C from the result's bit 31",
     RORS,
     {.n = 0x12345678, .m = 8, .apsr = kC},
     {.d = 0x78123456, .apsr = 0}},
    {"RORS by 32: value kept, C from bit 31",
     RORS,
     {.n = 0x80000001, .m = 32},
     {.d = 0x80000001, .apsr = kN | kC}},
    {"RORS by 36 rotates by 4", RORS, {.n = 0xF, .m = 36}, {.d = 0xF0000000, .apsr = kN | kC}},
    {"RORS by 0 keeps C", RORS, {.n = 0, .m = 0x100, .apsr = kC}, {.d = 0, .apsr = kZ | kC}},
};
// The amount is the bottom byte of Rm, not reduced modulo 32 except by a rotation: LSLS by 33
// gives 0 with C clear, while RORS by 36 turns 0xF by 4 into 0xF0000000 and copies bit 31 to C.
INSTANTIATE_TEST_SUITE_P(Shifts, Executes, ::testing::ValuesIn(kShifts));

// Rotations 0, 8, 16, 24 before the extension; Rn = PC is the form without the add.
// The flags (all of them set here) stay as they are.
constexpr uint32_t kAll = kApsrMask;
// In the case without carry between halves, 0x11802233 rotated by 8 is 0x33118022. Bytes 0x11 and
// 0x22 are added separately: 0x7FFF + 0x11 = 0x8010 and 0xFFFF + 0x22 = 0x0021, with the carry
// dropped.
const Case kExtends[] = {
    {"SXTH", SXTAH(0, PC), {.m = 0x12348765, .apsr = kAll}, {.d = 0xFFFF8765, .apsr = kAll}},
    {"SXTH ROR 8", SXTAH(1, PC), {.m = 0x12348765, .apsr = kAll}, {.d = 0x3487, .apsr = kAll}},
    {"SXTAH ROR 16",
     SXTAH(2),
     {.n = 0x10, .m = 0x80001234, .apsr = kAll},
     {.d = 0xFFFF8010, .apsr = kAll}},
    {"UXTAH ROR 24",
     UXTAH(3),
     {.n = 0x10000, .m = 0x11223344, .apsr = kAll},
     {.d = 0x14411, .apsr = kAll}},
    {"UXTH", UXTAH(0, PC), {.m = 0xFFFF8000, .apsr = kAll}, {.d = 0x8000, .apsr = kAll}},
    {"SXTB16", SXTAB16(0, PC), {.m = 0xAA80BB7F, .apsr = kAll}, {.d = 0xFF80007F, .apsr = kAll}},
    {"SXTAB16 ROR 8: no carry between the halves",
     SXTAB16(1),
     {.n = 0x7FFFFFFF, .m = 0x11802233, .apsr = kAll},
     {.d = 0x80100021, .apsr = kAll}},
    {"UXTAB16 ROR 16",
     UXTAB16(2),
     {.n = 0x00010001, .m = 0x80FF7F80, .apsr = kAll},
     {.d = 0x00810100, .apsr = kAll}},
    {"UXTB16 ROR 24",
     UXTAB16(3, PC),
     {.m = 0x11223344, .apsr = kAll},
     {.d = 0x00330011, .apsr = kAll}},
    {"SXTB ROR 24", SXTAB(3, PC), {.m = 0x80FFFFFF, .apsr = kAll}, {.d = 0xFFFFFF80, .apsr = kAll}},
    {"SXTAB", SXTAB(0), {.n = 0x100, .m = 0xFE, .apsr = kAll}, {.d = 0xFE, .apsr = kAll}},
    {"UXTAB ROR 8 wraps",
     UXTAB(1),
     {.n = 0xFFFFFFFF, .m = 0xFF00, .apsr = kAll},
     {.d = 0xFE, .apsr = kAll}},
    {"UXTB ROR 16", UXTAB(2, PC), {.m = 0x00AB0000, .apsr = kAll}, {.d = 0xAB, .apsr = kAll}},
};
// A rotation by 24 makes the halfword straddle the ends of Rm: 0x11223344 becomes 0x22334411,
// whose low half 0x4411 plus 0x10000 is 0x14411.
INSTANTIATE_TEST_SUITE_P(Extends, Executes, ::testing::ValuesIn(kExtends));

// GE comes from each lane's true result: signed, not negative; unsigned, an add's
// carry or a subtract's absence of borrow. Only the modular forms write GE, and
// none writes Q (set on entry where it must survive).
const Case kParallel[] = {
    {"SADD16",
     S(ADD16),
     {.n = 0x7FFF0001, .m = 0x00018000, .apsr = kQ | ge(0xF)},
     {.d = 0x80008001, .apsr = kQ | ge(0xC)}},
    {"SSUB16 wraps, GE from the true difference",
     S(SUB16),
     {.n = 0x80000000, .m = 0x00010001, .apsr = ge(0xF)},
     {.d = 0x7FFFFFFF, .apsr = 0}},
    {"SASX", S(ASX), {.n = 0x00050003, .m = 0x00040002}, {.d = 0x0007FFFF, .apsr = ge(0xC)}},
    {"SSAX", S(SAX), {.n = 0x00050003, .m = 0x00040006}, {.d = 0xFFFF0007, .apsr = ge(0x3)}},
    {"SADD8", S(ADD8), {.n = 0x7F80FF01, .m = 0x01FF0180}, {.d = 0x807F0081, .apsr = ge(0xA)}},
    {"SSUB8", S(SUB8), {.n = 0x00807F01, .m = 0x01017F02}, {.d = 0xFF7F00FF, .apsr = ge(0x2)}},
    {"QADD16",
     Q(ADD16),
     {.n = 0x7FFF8000, .m = 0x00018000, .apsr = ge(0x5)},
     {.d = 0x7FFF8000, .apsr = ge(0x5)}},
    {"QSUB16", Q(SUB16), {.n = 0x80007FFF, .m = 0x0001FFFF}, {.d = 0x80007FFF}},
    {"QASX", Q(ASX), {.n = 0x7FFF8000, .m = 0x7FFF8000}, {.d = 0xFFFF8000}},
    {"QSAX", Q(SAX), {.n = 0x80007FFF, .m = 0x00017FFF}, {.d = 0x80007FFF}},
    {"QADD8", Q(ADD8), {.n = 0x7F80FF10, .m = 0x01FF0120}, {.d = 0x7F800030}},
    {"QSUB8", Q(SUB8), {.n = 0x807F0010, .m = 0x01FF0120}, {.d = 0x807FFFF0}},
    {"SHADD16 rounds down",
     SH(ADD16),
     {.n = 0x7FFFFFFF, .m = 0x7FFF0000, .apsr = ge(0x5)},
     {.d = 0x7FFFFFFF, .apsr = ge(0x5)}},
    {"SHSUB16", SH(SUB16), {.n = 0x80007FFF, .m = 0x7FFF8000}, {.d = 0x80007FFF}},
    {"SHASX", SH(ASX), {.n = 0x00010003, .m = 0x00050002}, {.d = 0x0001FFFF}},
    {"SHSAX", SH(SAX), {.n = 0x00010003, .m = 0x00050002}, {.d = 0xFFFF0004}},
    {"SHADD8", SH(ADD8), {.n = 0x7F80FF01, .m = 0x7F80FF02}, {.d = 0x7F80FF01}},
    {"SHSUB8", SH(SUB8), {.n = 0x7F800001, .m = 0x807F0102}, {.d = 0x7F80FFFF}},
    {"UADD16",
     U(ADD16),
     {.n = 0xFFFF0001, .m = 0x00010002, .apsr = kQ},
     {.d = 0x00000003, .apsr = kQ | ge(0xC)}},
    {"USUB16", U(SUB16), {.n = 0x00010001, .m = 0x00020001}, {.d = 0xFFFF0000, .apsr = ge(0x3)}},
    {"UASX: no borrow, no carry",
     U(ASX),
     {.n = 0x00010005, .m = 0x00030001},
     {.d = 0x00020002, .apsr = ge(0x3)}},
    {"UASX: borrow and carry",
     U(ASX),
     {.n = 0xFFFF0001, .m = 0x00030001, .apsr = ge(0x3)},
     {.d = 0x0000FFFE, .apsr = ge(0xC)}},
    {"USAX: no carry, no borrow",
     U(SAX),
     {.n = 0x00010005, .m = 0x00030001},
     {.d = 0x00000008, .apsr = ge(0xC)}},
    {"USAX: carry and borrow",
     U(SAX),
     {.n = 0x0000FFFF, .m = 0x00010001},
     {.d = 0xFFFF0000, .apsr = ge(0x3)}},
    {"UADD8", U(ADD8), {.n = 0xFF80017F, .m = 0x01800081}, {.d = 0x00000100, .apsr = ge(0xD)}},
    {"USUB8", U(SUB8), {.n = 0x00800102, .m = 0x01800201}, {.d = 0xFF00FF01, .apsr = ge(0x5)}},
    {"UQADD16",
     UQ(ADD16),
     {.n = 0xFFFF0001, .m = 0x00020002, .apsr = ge(0xA)},
     {.d = 0xFFFF0003, .apsr = ge(0xA)}},
    {"UQSUB16", UQ(SUB16), {.n = 0x00050001, .m = 0x00030002}, {.d = 0x00020000}},
    {"UQASX", UQ(ASX), {.n = 0xFFFF0001, .m = 0x00020003}, {.d = 0xFFFF0000}},
    {"UQSAX", UQ(SAX), {.n = 0x0001FFFF, .m = 0x00020003}, {.d = 0x0000FFFF}},
    {"UQADD8", UQ(ADD8), {.n = 0xFF807F01, .m = 0x01808001}, {.d = 0xFFFFFF02}},
    {"UQSUB8", UQ(SUB8), {.n = 0x00807F05, .m = 0x01808001}, {.d = 0x00000004}},
    {"UHADD16", UH(ADD16), {.n = 0xFFFF0001, .m = 0xFFFF0002}, {.d = 0xFFFF0001}},
    {"UHSUB16 of negative differences",
     UH(SUB16),
     {.n = 0x00000003, .m = 0xFFFF0001},
     {.d = 0x80000001}},
    {"UHASX", UH(ASX), {.n = 0x00010001, .m = 0x00030001}, {.d = 0x0001FFFF}},
    {"UHSAX", UH(SAX), {.n = 0xFFFF0001, .m = 0x00030001}, {.d = 0x7FFF0002}},
    {"UHADD8", UH(ADD8), {.n = 0xFFFF0101, .m = 0xFF010102}, {.d = 0xFF800101}},
    {"UHSUB8", UH(SUB8), {.n = 0x00FF0003, .m = 0xFF000001}, {.d = 0x807F0001}},
};
// SADD16 shows why GE cannot be read off the result: 0x7FFF + 1 is 32768, not negative, so GE is
// set although the lane reads 0x8000. The exchange forms cross the halves of Rm: SASX has 5 + 2 =
// 7 on top and 3 - 4 = -1 below. Halving keeps the borrow: in UHSUB16, 0 - 0xFFFF = -65535 halves,
// rounding down, to -32768, or 0x8000.
INSTANTIATE_TEST_SUITE_P(Parallel, Executes, ::testing::ValuesIn(kParallel));

// Q may come from either step of the doubling forms. In QDADD, 2 * 0x40000000 clamps to 0x7FFFFFFF
// and sets Q, and adding -1 then fits. In QDSUB the doubled 0xC0000000 is exactly INT_MIN, and 0 -
// INT_MIN is what clamps.
const Case kMiscellaneous[] = {
    {"QADD saturates high, sets Q", QADD, {.n = 1, .m = 0x7FFFFFFF}, {.d = 0x7FFFFFFF, .apsr = kQ}},
    {"QADD reaching INT_MIN exactly", QADD, {.n = 0xFFFFFFFF, .m = 0x80000001}, {.d = 0x80000000}},
    {"QSUB is Rm - Rn", QSUB, {.n = 1, .m = 0x80000000}, {.d = 0x80000000, .apsr = kQ}},
    {"QSUB leaves Q set", QSUB, {.n = 2, .m = 5, .apsr = kQ}, {.d = 3, .apsr = kQ}},
    {"QDADD: the doubling saturates",
     QDADD,
     {.n = 0x40000000, .m = 0xFFFFFFFF},
     {.d = 0x7FFFFFFE, .apsr = kQ}},
    {"QDADD", QDADD, {.n = 0x20000000, .m = 0x10000000}, {.d = 0x50000000}},
    {"QDSUB: the doubling fits, the difference saturates",
     QDSUB,
     {.n = 0xC0000000, .m = 0},
     {.d = 0x7FFFFFFF, .apsr = kQ}},
    {"REV", REV, {.m = 0x11223344}, {.d = 0x44332211}},
    {"REV16", REV16, {.m = 0x11223344}, {.d = 0x22114433}},
    {"RBIT", RBIT, {.m = 0x12345678}, {.d = 0x1E6A2C48}},
    {"RBIT of bit 0", RBIT, {.m = 1}, {.d = 0x80000000}},
    {"REVSH negative", REVSH, {.m = 0x00001280}, {.d = 0xFFFF8012}},
    {"REVSH positive", REVSH, {.m = 0xFFFF7F00}, {.d = 0x0000007F}},
    {"SEL by GE",
     SEL,
     {.n = 0x11223344, .m = 0xAABBCCDD, .apsr = ge(0x5)},
     {.d = 0xAA22CC44, .apsr = ge(0x5)}},
    {"CLZ of 0", CLZ, {.m = 0}, {.d = 32}},
    {"CLZ", CLZ, {.m = 0x00010000}, {.d = 15}},
    {"CLZ of bit 31", CLZ, {.m = 0x80000000}, {.d = 0}},
};
// SEL with GE 0x5 takes bytes 0 and 2 from Rn (0x44, 0x22) and bytes 1 and 3 from Rm (0xCC, 0xAA),
// giving 0xAA22CC44. CLZ of 0 must give 32, an input for which some host intrinsics have no
// defined result.
INSTANTIATE_TEST_SUITE_P(Miscellaneous, Executes, ::testing::ValuesIn(kMiscellaneous));

// The four SMULxy cases share operands so that a wrong half shows: Rn holds 3 and -32768, Rm 32767
// and -32768. BB is 2^30, BT -32768 * 32767, TB 3 * -32768 and TT 3 * 32767 = 0x17FFD.
const Case kMultiply[] = {
    {"MUL keeps the low word and the flags",
     MUL,
     {.n = 0x00010001, .m = 0x00010001, .apsr = kN | kZ | kC | kV},
     {.d = 0x00020001, .apsr = kN | kZ | kC | kV}},
    {"MLA", MLA, {.n = 0xFFFFFFFF, .m = 2, .a = 3}, {.d = 1}},
    {"MLS", MLS, {.n = 3, .m = 4, .a = 10}, {.d = 0xFFFFFFFE}},
    {"SMULBB", SMLAxy(0, 0, PC), {.n = 0x00038000, .m = 0x7FFF8000}, {.d = 0x40000000}},
    {"SMULBT", SMLAxy(0, 1, PC), {.n = 0x00038000, .m = 0x7FFF8000}, {.d = 0xC0008000}},
    {"SMULTB", SMLAxy(1, 0, PC), {.n = 0x00038000, .m = 0x7FFF8000}, {.d = 0xFFFE8000}},
    {"SMULTT", SMLAxy(1, 1, PC), {.n = 0x00038000, .m = 0x7FFF8000}, {.d = 0x00017FFD}},
    {"SMLABB overflows, sets Q",
     SMLAxy(0, 0),
     {.n = 0x8000, .m = 0x8000, .a = 0x40000000},
     {.d = 0x80000000, .apsr = kQ}},
    {"SMLABT", SMLAxy(0, 1), {.n = 2, .m = 0x00030000, .a = 0x7FFFFFF0}, {.d = 0x7FFFFFF6}},
    {"SMLATT", SMLAxy(1, 1), {.n = 0xFFFF0000, .m = 0x00020000, .a = 5}, {.d = 3}},
    {"SMUAD of two 0x8000 squares sets Q",
     SMUAD,
     {.n = 0x80008000, .m = 0x80008000},
     {.d = 0x80000000, .apsr = kQ}},
    {"SMUADX", SMUADX, {.n = 0x00020003, .m = 0x00050007}, {.d = 29}},
    {"SMLAD", SMLAD, {.n = 0x00020003, .m = 0x00050007, .a = 100}, {.d = 131}},
    // the products' sum alone leaves 32 bits, the whole sum does not: no Q
    {"SMLADX: Q from the whole sum only",
     SMLADX,
     {.n = 0x80008000, .m = 0x80008000, .a = 0x80000000},
     {.d = 0}},
    {"SMLAD overflows",
     SMLAD,
     {.n = 0x80008000, .m = 0x80008000, .a = 1},
     {.d = 0x80000001, .apsr = kQ}},
    {"SMLAWB overflows",
     SMLAWB,
     {.n = 0x80000000, .m = 0x8000, .a = 0x40000000},
     {.d = 0x80000000, .apsr = kQ}},
    {"SMLAWT", SMLAWT, {.n = 0x00012345, .m = 0xFFFF0000, .a = 0x10}, {.d = 14}},
    {"SMULWB rounds down", SMULWB, {.n = 0xFFFFFFFF, .m = 1}, {.d = 0xFFFFFFFF}},
    {"SMULWT", SMULWT, {.n = 0x7FFFFFFF, .m = 0x7FFF0000}, {.d = 0x3FFF7FFF}},
    {"SMLSD", SMLSD, {.n = 0x00020003, .m = 0x00050007, .a = 100}, {.d = 111}},
    {"SMLSDX", SMLSDX, {.n = 0x00020003, .m = 0x00050007, .a = 100}, {.d = 101}},
    {"SMLSD overflows",
     SMLSD,
     {.n = 0x80000001, .m = 0x7FFF0001, .a = 0x7FFFFFFF},
     {.d = 0xBFFF8000, .apsr = kQ}},
    {"SMUSD", SMUSD, {.n = 0x00018000, .m = 0x80008000}, {.d = 0x40008000}},
    {"SMUSDX", SMUSDX, {.n = 0x00020003, .m = 0x00050007}, {.d = 1}},
    {"SMMUL truncates", SMMUL, {.n = 0x40000000, .m = 3}, {.d = 0}},
    {"SMMULR rounds up", SMMULR, {.n = 0x40000000, .m = 3}, {.d = 1}},
    {"SMMUL of -1", SMMUL, {.n = 0xFFFFFFFF, .m = 1}, {.d = 0xFFFFFFFF}},
    {"SMMULR of -1", SMMULR, {.n = 0xFFFFFFFF, .m = 1}, {.d = 0}},
    {"SMMLA", SMMLA, {.n = 0x40000000, .m = 4, .a = 0x10}, {.d = 0x11}},
    {"SMMLAR", SMMLAR, {.n = 0x40000000, .m = 2, .a = 0x10}, {.d = 0x11}},
    {"SMMLS", SMMLS, {.n = 1, .m = 1, .a = 0x10}, {.d = 0xF}},
    {"SMMLSR", SMMLSR, {.n = 1, .m = 1, .a = 0x10}, {.d = 0x10}},
    {"SMMLS beyond 64 bits",
     SMMLS,
     {.n = 0x7FFFFFFF, .m = 0x7FFFFFFF, .a = 0x80000000},
     {.d = 0x40000000}},
    {"USAD8", USAD8, {.n = 0x01FF0080, .m = 0xFF010080}, {.d = 0x1FC}},
    {"USADA8 wraps", USADA8, {.n = 0x01FF0080, .m = 0xFF010080, .a = 0xFFFFFFFF}, {.d = 0x1FB}},
};
// The rounding pairs differ only by the added 0x80000000: 0x40000000 * 3 = 0xC0000000 has high
// word 0, and with rounding it carries to 1. SMMLS takes the product from Ra:00000000 before
// cutting, so 0x10 less a product of 1 leaves 0xF, not 0x10. The case beyond 64 bits must wrap,
// which in C++ calls for unsigned arithmetic.
INSTANTIATE_TEST_SUITE_P(Multiply, Executes, ::testing::ValuesIn(kMultiply));

// RdLo in d, RdHi in hi; none of these writes a flag (all set on entry).
const Case kLong[] = {
    {"SMULL of INT_MIN squared",
     SMULL,
     {.n = 0x80000000, .m = 0x80000000, .apsr = kAll},
     {.d = 0, .hi = 0x40000000, .apsr = kAll}},
    {"SMULL negative", SMULL, {.n = 0xFFFFFFFF, .m = 2}, {.d = 0xFFFFFFFE, .hi = 0xFFFFFFFF}},
    {"UMULL at its maximum",
     UMULL,
     {.n = 0xFFFFFFFF, .m = 0xFFFFFFFF},
     {.d = 0x00000001, .hi = 0xFFFFFFFE}},
    {"SMLAL carries into RdHi",
     SMLAL,
     {.n = 1, .m = 1, .d = 0xFFFFFFFF, .hi = 0},
     {.d = 0, .hi = 1}},
    {"SMLAL of a negative product",
     SMLAL,
     {.n = 0xFFFFFFFF, .m = 1, .d = 5, .hi = 0},
     {.d = 4, .hi = 0}},
    {"SMLAL borrows from RdHi",
     SMLAL,
     {.n = 0xFFFFFFFF, .m = 1, .d = 0, .hi = 1},
     {.d = 0xFFFFFFFF, .hi = 0}},
    {"UMLAL wraps", UMLAL, {.n = 1, .m = 1, .d = 0xFFFFFFFF, .hi = 0xFFFFFFFF}, {.d = 0, .hi = 0}},
    {"UMAAL at its maximum",
     UMAAL,
     {.n = 0xFFFFFFFF, .m = 0xFFFFFFFF, .d = 0xFFFFFFFF, .hi = 0xFFFFFFFF},
     {.d = 0xFFFFFFFF, .hi = 0xFFFFFFFF}},
    {"UMAAL adds both halves",
     UMAAL,
     {.n = 2, .m = 3, .d = 0xFFFFFFFF, .hi = 0xFFFFFFFF},
     {.d = 4, .hi = 2}},
    {"SMLALBB carries",
     SMLALxy(0, 0),
     {.n = 0x8000, .m = 0x8000, .d = 0xC0000000, .hi = 0},
     {.d = 0, .hi = 1}},
    {"SMLALBT", SMLALxy(0, 1), {.n = 3, .m = 0x00020000, .d = 1, .hi = 0}, {.d = 7, .hi = 0}},
    {"SMLALTB goes negative",
     SMLALxy(1, 0),
     {.n = 0xFFFF0000, .m = 5, .d = 2, .hi = 0},
     {.d = 0xFFFFFFFD, .hi = 0xFFFFFFFF}},
    {"SMLALTT",
     SMLALxy(1, 1),
     {.n = 0x7FFF0000, .m = 0x80000000, .d = 0x40000000, .hi = 0},
     {.d = 0x8000, .hi = 0}},
    {"SMLALD of 2^31 carries",
     SMLALD,
     {.n = 0x80008000, .m = 0x80008000, .d = 0x80000000},
     {.d = 0, .hi = 1}},
    {"SMLALDX",
     SMLALDX,
     {.n = 0x00020003, .m = 0x00050007, .d = 0xFFFFFFFF, .hi = 0xFFFFFFFF},
     {.d = 28, .hi = 0}},
    {"SMLSLD", SMLSLD, {.n = 0x00020003, .m = 0x00050007, .d = 0xFFFFFFF0}, {.d = 0xFFFFFFFB}},
    {"SMLSLD negative",
     SMLSLD,
     {.n = 0x7FFF0000, .m = 0x7FFF0000},
     {.d = 0xC000FFFF, .hi = 0xFFFFFFFF}},
    {"SMLSLDX", SMLSLDX, {.n = 0x00020003, .m = 0x00050007}, {.d = 1}},
};
// UMAAL cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1. It adds RdLo and RdHi
// as two separate words, so 2 * 3 plus 0xFFFFFFFF twice is 0x200000004, giving RdHi 2 and RdLo 4.
INSTANTIATE_TEST_SUITE_P(LongMultiply, Executes, ::testing::ValuesIn(kLong));

// 7 / -2 gives -3, where rounding down would give -4. INT_MIN / -1 has no 32-bit quotient and
// wraps to INT_MIN; the same division on C++ ints is undefined, so it needs its own path. Division
// by 0 completes with 0, and the old Rd of 0x1234 proves that the zero was written.
const Case kDivide[] = {
    {"SDIV rounds towards zero", SDIV, {.n = 7, .m = 0xFFFFFFFE}, {.d = 0xFFFFFFFD}},
    {"SDIV of a negative dividend", SDIV, {.n = 0xFFFFFFF9, .m = 2}, {.d = 0xFFFFFFFD}},
    {"SDIV INT_MIN / -1",
     SDIV,
     {.n = 0x80000000, .m = 0xFFFFFFFF, .apsr = 0},
     {.d = 0x80000000, .apsr = 0}},
    {"SDIV by 0", SDIV, {.n = 0x80000000, .m = 0, .d = 0x1234}, {.d = 0}},
    {"UDIV", UDIV, {.n = 0xFFFFFFFF, .m = 2}, {.d = 0x7FFFFFFF}},
    {"UDIV by 0", UDIV, {.n = 5, .m = 0, .d = 0x1234, .apsr = kAll}, {.d = 0, .apsr = kAll}},
};
INSTANTIATE_TEST_SUITE_P(Divide, Executes, ::testing::ValuesIn(kDivide));

// The shift comes before the clamp: 0x800 LSL 4 is 0x8000, one above the 16-bit maximum. SSAT16
// clamps each half alone: 0x0080 is 128 and becomes 127, 0xFF7F is -129 and becomes -128, and
// either one sets Q.
const Case kSaturateBitfield[] = {
    {"SSAT #8 at the top", SSAT(8), {.n = 0x7F}, {.d = 0x7F}},
    {"SSAT #8 over the top", SSAT(8), {.n = 0x80}, {.d = 0x7F, .apsr = kQ}},
    {"SSAT #8 at the bottom", SSAT(8), {.n = 0xFFFFFF80}, {.d = 0xFFFFFF80}},
    {"SSAT #8 under the bottom",
     SSAT(8),
     {.n = 0xFFFFFF7F, .apsr = ge(0xF)},
     {.d = 0xFFFFFF80, .apsr = kQ | ge(0xF)}},
    {"SSAT #32 never saturates", SSAT(32), {.n = 0x80000000}, {.d = 0x80000000}},
    {"SSAT #1", SSAT(1), {.n = 1}, {.d = 0, .apsr = kQ}},
    {"SSAT #16 LSL #4", SSAT(16, 4), {.n = 0x800}, {.d = 0x7FFF, .apsr = kQ}},
    {"SSAT #16 ASR #31", SSAT_ASR(16, 31), {.n = 0x80000000}, {.d = 0xFFFFFFFF}},
    {"USAT #8 of a negative value", USAT(8), {.n = 0xFFFFFFFF}, {.d = 0, .apsr = kQ}},
    {"USAT #8 over the top", USAT(8), {.n = 0x100}, {.d = 0xFF, .apsr = kQ}},
    {"USAT #8 at the top", USAT(8), {.n = 0xFF}, {.d = 0xFF}},
    {"USAT #0", USAT(0), {.n = 1}, {.d = 0, .apsr = kQ}},
    {"USAT #31 of INT_MIN", USAT(31), {.n = 0x80000000}, {.d = 0, .apsr = kQ}},
    {"USAT #31 of INT_MAX", USAT(31), {.n = 0x7FFFFFFF}, {.d = 0x7FFFFFFF}},
    {"USAT #16 ASR #1", USAT_ASR(16, 1), {.n = 0x20000}, {.d = 0xFFFF, .apsr = kQ}},
    {"SSAT16 #8, both halves", SSAT16(8), {.n = 0x0080FF7F}, {.d = 0x007FFF80, .apsr = kQ}},
    {"SSAT16 #16", SSAT16(16), {.n = 0x80007FFF}, {.d = 0x80007FFF}},
    {"SSAT16 #1", SSAT16(1), {.n = 0xFFFF0000}, {.d = 0xFFFF0000}},
    {"USAT16 #8", USAT16(8), {.n = 0x80000100}, {.d = 0x000000FF, .apsr = kQ}},
    {"USAT16 #15: only the low half saturates",
     USAT16(15),
     {.n = 0x7FFFFFFF},
     {.d = 0x7FFF0000, .apsr = kQ}},
    {"USAT16 #0 of zeros", USAT16(0), {.n = 0}, {.d = 0}},
    {"SBFX", SBFX(4, 8), {.n = 0x00000F80}, {.d = 0xFFFFFFF8}},
    {"SBFX of all 32", SBFX(0, 32), {.n = 0x80000001}, {.d = 0x80000001}},
    {"SBFX bit 31", SBFX(31, 1), {.n = 0x80000000}, {.d = 0xFFFFFFFF}},
    {"UBFX", UBFX(8, 12), {.n = 0x12345678}, {.d = 0x456}},
    {"UBFX of all 32", UBFX(0, 32), {.n = 0xDEADBEEF}, {.d = 0xDEADBEEF}},
    {"UBFX bit 31", UBFX(31, 1), {.n = 0x80000000}, {.d = 1}},
    {"BFI", BFI(8, 15), {.n = 0xAB, .d = 0x11223344}, {.d = 0x1122AB44}},
    {"BFI of all 32", BFI(0, 31), {.n = 0xCAFEF00D, .d = 0x12345678}, {.d = 0xCAFEF00D}},
    {"BFI bit 31 set", BFI(31, 31), {.n = 1, .d = 0}, {.d = 0x80000000}},
    {"BFI bit 31 clear", BFI(31, 31), {.n = 0xFFFFFFFE, .d = 0xFFFFFFFF}, {.d = 0x7FFFFFFF}},
    {"BFC", BFC(4, 11), {.d = 0xFFFFFFFF}, {.d = 0xFFFFF00F}},
    {"BFC of all 32", BFC(0, 31), {.d = 0xFFFFFFFF}, {.d = 0}},
};
// SBFX(4, 8) takes 0xF8 out of 0xF80 and extends its top bit to 0xFFFFFFF8. The cases over all 32
// bits catch a mask built as 1 << 32, which C++ leaves undefined.
INSTANTIATE_TEST_SUITE_P(SaturateBitfield, Executes, ::testing::ValuesIn(kSaturateBitfield));

// UNDEFINED encodings, and the UNPREDICTABLE ones the board takes as UNDEFINED: SP
// or PC as an operand or destination, RdHi == RdLo, a bit field past bit 31, a
// should-be bit the other way. Nothing changes.
struct Refused {
    // No expected result is stored, because a refused instruction has to leave the state exactly
    // as it was.
    const char* name;
    Enc e;
};
void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.name;
}
// Entries written as raw halfwords need bits the builders fix, such as the top nibble of hw2 being
// 1110. The others go through a builder with one field out of range: UBFX(1, 32) would end at bit
// 1 + 31 = 32.
const Refused kRefused[] = {
    {"data-processing (register) with hw2[15:12] not 1111", {0xFA01, 0xE402}},
    {"shift with op2 0001", fa(0x0, 0x1)},
    {"extend with op1 0110", fa(0x6, 0x8)},
    {"extend with hw2 bit 6 set", fa(0x0, 0xC)},
    {"parallel op1 011", fa(0xB, 0x0)},
    {"parallel op2 xx11", fa(0x9, 0x3)},
    {"SEL with op2 1001", fa(0xA, 0x9)},
    {"op1 11xx with op2 10xx", fa(0xC, 0x8)},
    {"op2 11xx", fa(0x9, 0xC)},
    {"LSL to SP", fa(0x0, 0, reg::n, SP)},
    {"LSLS by PC", fa(0x1, 0, reg::n, reg::d, PC)},
    {"SXTAH with Rn SP", SXTAH(0, SP)},
    {"SADD16 from SP", fa(0x9, 0, SP)},
    {"QADD with Rn PC", fa(0x8, 0x8, PC)},
    {"REV of SP", fa(0x9, 0x8, SP, reg::d, SP)},
    {"CLZ to PC", fa(0xB, 0x8, reg::m, PC)},
    {"multiply with hw2[7:6] set", fb(0, 4)},
    {"SMLAD with hw2 bit 5 set", fb(2, 2)},
    {"USADA8 with op2 01", fb(7, 1)},
    {"MLS without Ra", fb(0, 1, PC)},
    {"SMMLS without Ra", fb(6, 0, PC)},
    {"MLA with Ra SP", fb(0, 0, SP)},
    {"MUL to PC", fb(0, 0, PC, reg::n, PC)},
    {"SMULBB of SP", fb(1, 0, PC, SP)},
    {"SMULL with op2 0001", fbl(0, 1)},
    {"long multiply op1 111", fbl(7, 0)},
    {"UMLAL op2 0111", fbl(6, 7)},
    {"SMLSLD op2 1000", fbl(5, 8)},
    {"SMULL with RdHi == RdLo", fbl(0, 0, reg::d, reg::d)},
    {"UMAAL to SP", fbl(6, 6, SP)},
    {"SMLAL by PC", fbl(4, 0, reg::d, reg::hi, reg::n, PC)},
    {"SDIV with op2 not 1111", {0xFB91, 0xF4E2}},
    {"SDIV with hw2[15:12] not 1111", {0xFB91, 0xE4F2}},
    {"SDIV to PC", dv(1, PC)},
    {"UDIV by SP", dv(3, reg::d, reg::n, SP)},
    {"bit-field op 0001", f3(0x1, 0, 0)},
    {"bit-field op 1110", f3(0xE, 0, 0)},
    {"SBFX with hw1 bit 10 set", {0xF741, 0x0405}},
    {"UBFX with hw2 bit 5 set", {0xF3C1, 0x0425}},
    {"SSAT16 with hw2 bit 4 set", f3(0x2, 0, 0x10)},
    {"BFI with msb below lsb", BFI(8, 7)},
    {"SBFX past bit 31", SBFX(31, 2)},
    {"UBFX of 32 from bit 1", UBFX(1, 32)},
    {"BFI from SP", f3(0x6, 0, 7, SP)},
    {"SSAT to PC", f3(0x0, 0, 7, reg::n, PC)},
    {"UBFX of PC", f3(0xC, 0, 7, PC)},
    {"USAT to SP", f3(0x8, 0, 7, reg::n, SP)},
};

// Kept apart from Executes because its parameter has no input or output registers.
class Refuses : public ::testing::TestWithParam<Refused> {};

// Expects Outcome::Undefined and then compares the whole state, which catches an executor that
// writes a result before it has finished checking the encoding.
TEST_P(Refuses, AsUndefinedChangingNothing) {
    const Refused& c = GetParam();
    // Operands that would give visible results if executed, with Q set, so that both a stray write
    // and a cleared flag are noticed.
    State s = stateOf({.n = 0x80008000, .m = 0x7FFF0001, .a = 3, .d = 4, .hi = 5, .apsr = kQ});
    const State before = s;
    EXPECT_EQ(run(c.e, s), Outcome::Undefined);
    // Compares the full register file, PC and SP included, since several cases name those as the
    // destination.
    EXPECT_EQ(s.r, before.r);
    EXPECT_EQ(s.apsr, before.apsr);
}
INSTANTIATE_TEST_SUITE_P(Dsp, Refuses, ::testing::ValuesIn(kRefused));

// The 32-bit shifts with S set their flags inside an IT block too.
TEST(Dsp, FlagSettingShiftSetsFlagsInsideAnItBlock) {
    // Shifting 0x80000000 left by 1 moves its only set bit into C and leaves 0. The flags start
    // clear, so both Z and C must come from this instruction.
    State s = stateOf({.n = 0x80000000, .m = 1});
    s.itState = 0x08; // the last instruction of a block
    // A 16-bit shift in the same place would leave the flags alone; in the 32-bit encoding the S
    // bit alone decides.
    ASSERT_EQ(run(LSLS, s), Outcome::Done);
    EXPECT_EQ(s.r[reg::d], 0u);
    EXPECT_EQ(s.apsr, kZ | kC);
}

} // namespace
