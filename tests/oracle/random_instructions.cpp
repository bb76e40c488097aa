/*
 * Draws random Thumb instructions from a table of bit patterns, and CPU states to run them from.
 * randomInstruction picks a pattern that suits the IT slot, fills its fields from a Choices source
 * and draws again while the pattern's check refuses the result. It also records which registers
 * serve as addresses, and fitRegisters then points those registers into the scratch window or near
 * the code. randomStream chains such draws while tracking the open IT block, and changes the
 * starting state it is given, so it has to run before runStream loads that state into both
 * engines. All randomness comes through Choices, so a seed or an input's bytes reproduce a case.
 */
#include "oracle/random_instructions.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace oracle {

namespace {

// A pattern's bits, most significant first (spaces ignored): 0 and 1 are
// fixed; a lower-case letter in a four-bit run is a register R0-R12, in a
// three-bit run R0-R7; N is a base register (into the window), M an index
// register (kept small), any other letter a field of random bits.
enum Flag : unsigned {
    kBranch = 1, // may write the PC: outside an IT block or its last slot only
    kNoIt = 2,   // UNPREDICTABLE in an IT block (CBZ, B<c>, CPS, IT itself)
    kIt = 4,     // the IT instruction
};

using Valid = bool (*)(uint32_t hw1, uint32_t hw2);

// One row of the encoding table. The category is what callers ask for, the name is what failure
// reports print, and the flags limit the IT slots the row may fill. A null valid accepts any
// filling of the fields.
struct Pattern {
    const char* category;
    const char* name;
    const char* bits;
    unsigned flags = 0;
    // Sees the finished halfwords, so it can relate fields that were drawn independently of each
    // other. A false makes randomInstruction draw afresh, pattern included.
    Valid valid = nullptr;
};

// Both ends are inclusive: bitsOf(0x2302, 15, 12) is 2. The width must stay below 32, or the shift
// that builds the mask is undefined.
uint32_t bitsOf(uint32_t v, unsigned hi, unsigned lo) {
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}
unsigned popcount(uint32_t v) {
    return static_cast<unsigned>(std::popcount(v));
}

// The checks the table needs beyond its fields, each named by what it keeps out.
bool shiftNotRor(uint32_t hw1, uint32_t) {
    return bitsOf(hw1, 12, 11) != 3;
}
bool revNot10(uint32_t hw1, uint32_t) {
    return bitsOf(hw1, 7, 6) != 2;
}
bool lowListNotEmpty(uint32_t hw1, uint32_t) {
    return (hw1 & 0xFF) != 0;
}
// LDM (16-bit): writeback unless the base is listed; STM: a listed base is the lowest
bool ldm16(uint32_t hw1, uint32_t) {
    return (hw1 & 0xFF) != 0;
}
// With the base in the list but not lowest, the value stored for it is UNKNOWN, so two engines
// could differ and both be right. For base R1, the list {R1, R2} passes because no bit below bit 1
// is set, while {R0, R1} is refused.
bool stm16(uint32_t hw1, uint32_t) {
    unsigned n = bitsOf(hw1, 10, 8), list = hw1 & 0xFF;
    return list != 0 && (!(list >> n & 1) || (list & ((1u << n) - 1)) == 0);
}
// A zero mask is a hint encoding, not IT, and condition 15 does not exist. Under AL an "else" slot
// would need that condition 15, so the mask may hold only its terminating bit: 0100 (two AL slots)
// passes, 1100 does not.
bool itValid(uint32_t hw1, uint32_t) {
    unsigned cond = bitsOf(hw1, 7, 4), mask = hw1 & 0xF;
    return mask != 0 && cond != 15 && (cond != 14 || popcount(mask) == 1);
}
bool cpsValid(uint32_t hw1, uint32_t) {
    return (hw1 & 3) != 0;
}
// In this field 14 is UDF and 15 is SVC, both drawn from their own rows in "trap".
bool condNotAl(uint32_t hw1, uint32_t) {
    return bitsOf(hw1, 11, 8) < 14;
}
// Condition values 14 and 15 hold the system instructions here: YIELD.W's first halfword 0xF3AF
// has 14 in bits 9:6.
bool condNotAl32(uint32_t hw1, uint32_t) {
    return bitsOf(hw1, 9, 6) < 14;
}
// The opcodes that exist: AND, BIC, ORR, ORN, EOR (0 to 4), ADD (8), ADC (10), SBC (11), SUB (13)
// and RSB (14). Rd and Rn are drawn from R0-R12, so the forms that use 15 there to mean a compare
// or a move cannot arise here and have separate rows.
bool modifiedOp(uint32_t hw1, uint32_t) {
    unsigned op = bitsOf(hw1, 8, 5);
    return op <= 4 || op == 8 || op == 10 || op == 11 || op == 13 || op == 14;
}
// TST, TEQ, CMN and CMP: the opcodes that turn into a compare when Rd is 15 and S is set.
bool compareOp(uint32_t hw1, uint32_t) {
    unsigned op = bitsOf(hw1, 8, 5);
    return op == 0 || op == 4 || op == 8 || op == 13;
}
// The start bit is split over two fields of hw2 and the width is stored less one. A start of 28
// with a stored 3 gives 28 + 4 = 32 and passes; a stored 7 gives 36, past the top of the register,
// which is UNPREDICTABLE.
bool bitfield(uint32_t, uint32_t hw2) {
    unsigned lsb = bitsOf(hw2, 14, 12) << 2 | bitsOf(hw2, 7, 6), w = (hw2 & 31) + 1;
    return lsb + w <= 32;
}
// BFI and BFC store the top bit itself, not a width, so the field only has to end at or above its
// start.
bool bitfieldInsert(uint32_t, uint32_t hw2) {
    unsigned lsb = bitsOf(hw2, 14, 12) << 2 | bitsOf(hw2, 7, 6), msb = hw2 & 31;
    return msb >= lsb;
}
bool saturateNot16(uint32_t hw1, uint32_t hw2) {
    // sh set with a zero shift is SSAT16/USAT16, drawn from patterns of their own
    return !(hw1 & 0x20) || bitsOf(hw2, 14, 12) || bitsOf(hw2, 7, 6);
}
// The first field selects the lane operation and the second the signed, saturating or halving
// variant. Values 3 and 7 are unallocated in both.
bool parallelOps(uint32_t hw1, uint32_t hw2) {
    unsigned op1 = bitsOf(hw1, 6, 4), op2 = bitsOf(hw2, 6, 4);
    return op1 != 3 && op1 != 7 && op2 != 3 && op2 != 7;
}
// CLZ and the REV family encode Rm in both halfwords, and the two copies are drawn as separate
// fields. They match about once in 13 draws, and the retry loop absorbs the rest.
bool sameM(uint32_t hw1, uint32_t hw2) {
    return (hw1 & 15) == (hw2 & 15);
}
// A 64-bit result with both halves in one register is UNPREDICTABLE.
bool longDistinct(uint32_t, uint32_t hw2) {
    return bitsOf(hw2, 15, 12) != bitsOf(hw2, 11, 8);
}
// writeback or post-index: the base is none of the transferred registers
// a byte or halfword store: its own group
bool narrowStore16(uint32_t hw1, uint32_t) {
    // In the 16-bit register-offset group, 1 is STRH and 2 is STRB. The remaining values are the
    // word store and the loads, which stay in "mem".
    unsigned op = bitsOf(hw1, 11, 9);
    return op == 1 || op == 2;
}
bool notNarrowStore16(uint32_t hw1, uint32_t hw2) {
    return !narrowStore16(hw1, hw2);
}
// Size 3 does not exist. Words pass in either direction, bytes and halfwords only as loads (bit 4
// set), since their stores belong to "narrow store".
bool wideOrLoad(uint32_t hw1, uint32_t) {
    unsigned size = bitsOf(hw1, 6, 5);
    return size != 3 && (size == 2 || (hw1 & 0x10));
}
bool extendOp(uint32_t hw1, uint32_t) {
    return bitsOf(hw1, 6, 4) < 6;
}
bool imm8Form(uint32_t hw1, uint32_t hw2) {
    if (bitsOf(hw1, 6, 5) == 3) return false;
    // P, U and W in that order. With P set and W clear nothing is written back, so the base may
    // also be the data register; with W set they must differ.
    unsigned puw = bitsOf(hw2, 10, 8);
    if (puw == 0 || puw == 2) return false; // P=0 W=0: other encodings
    bool wback = hw2 & 0x100;
    return !wback || bitsOf(hw1, 3, 0) != bitsOf(hw2, 15, 12);
}
// With P and W both clear the encoding space belongs to the exclusives and table branches. A load
// into one register twice is UNPREDICTABLE, and so is writeback to a transferred register. Traced
// on "strd r2, r3, [r1, #-8]!" (0xE961, 0x2302): P and W are set, n is 1, t is 2 and t2 is 3, so
// it passes.
bool dual(uint32_t hw1, uint32_t hw2) {
    bool p = hw1 & 0x100, w = hw1 & 0x20, load = hw1 & 0x10;
    unsigned n = hw1 & 15, t = hw2 >> 12, t2 = bitsOf(hw2, 11, 8);
    if (!p && !w) return false;
    if (load && t == t2) return false;
    return !w || (n != t && n != t2);
}
// The status register may be neither the base nor the stored register, as the write of the status
// would collide with them. The byte and halfword forms follow the same rule but keep the status
// register in bits 3:0 of hw2.
bool strex(uint32_t hw1, uint32_t hw2) {
    unsigned n = hw1 & 15, t = hw2 >> 12, d = bitsOf(hw2, 11, 8);
    return d != n && d != t;
}
bool strexSmall(uint32_t hw1, uint32_t hw2) {
    unsigned n = hw1 & 15, t = hw2 >> 12, d = hw2 & 15;
    return d != n && d != t;
}
// A list of fewer than two registers is UNPREDICTABLE in the 32-bit forms, and so is writeback to
// a base that is also in the list.
bool multiple32(uint32_t hw1, uint32_t hw2) {
    bool w = hw1 & 0x20, load = hw1 & 0x10;
    unsigned n = hw1 & 15, list = hw2 & 0x5FFF; // no SP, no PC
    if (popcount(list) < 2 || (hw2 & 0xA000)) return false;
    (void)load;
    return !w || !(list >> n & 1);
}
// The numbers with a register behind them: the PSR views (0 to 3 and 5 to 7), the two stack
// pointers (8, 9), and the mask registers with CONTROL (16 to 20). 4 is unassigned.
bool mrsSysm(uint32_t, uint32_t hw2) {
    unsigned s = hw2 & 0xFF;
    return s <= 3 || (s >= 5 && s <= 9) || (s >= 16 && s <= 20);
}
// The APSR forms (0 to 3) need at least one mask bit to say which flags are written; the other
// registers take exactly binary 10. "msr control, r7" (0xF387, 0x8814) gives s = 20 and mask = 2,
// and passes.
bool msrSysm(uint32_t, uint32_t hw2) {
    unsigned s = hw2 & 0xFF, mask = bitsOf(hw2, 11, 10);
    if (s <= 3) return mask != 0;
    return mask == 2 && ((s >= 8 && s <= 9) || (s >= 16 && s <= 20));
}
bool fpArith(uint32_t hw1, uint32_t hw2) {
    // Gathers the opcode from both halfwords: bit 7 of hw1, then bits 5:4, then bit 6 of hw2. VDIV
    // is 1, 00, 0, which makes 8. The values 14 and 15 are the moves, compares and conversions,
    // which have rows of their own.
    unsigned o = (hw1 >> 7 & 1) << 3 | bitsOf(hw1, 5, 4) << 1 | (hw2 >> 6 & 1);
    // VDIV is 1000 alone; 1001 and 11xx are other groups
    return o < 8 || o == 8 || (o >= 10 && o <= 13);
}
bool vcvtFixed(uint32_t hw1, uint32_t hw2) {
    // The fraction has 32 or 16 bits less imm, by sx, so an imm of 18 leaves 14 fraction bits in
    // the 32-bit form but would be negative in the 16-bit one.
    unsigned imm = (hw2 & 15) << 1 | (hw2 >> 5 & 1);
    bool sx = hw2 & 0x80;
    (void)hw1;
    return sx || imm <= 16;
}
bool vmovPair(uint32_t hw1, uint32_t hw2) {
    // Names the first of two consecutive S registers. 31 is refused because there is no S32 to
    // follow it, and a move to the core needs two different destinations.
    unsigned m = (hw2 & 15) << 1 | (hw2 >> 5 & 1);
    bool toCore = hw1 & 0x10;
    return m != 31 && (!toCore || bitsOf(hw2, 15, 12) != (hw1 & 15));
}
bool vldm(uint32_t hw1, uint32_t hw2) {
    // A single-precision number has its extra bit at the bottom: Vd = 15 with D = 0 is S30. Two
    // registers from there end at 32 and pass, three do not.
    unsigned d = bitsOf(hw2, 15, 12) << 1 | (hw1 >> 6 & 1), n = hw2 & 0xFF;
    return n >= 1 && d + n <= 32;
}
bool vldmDouble(uint32_t hw1, uint32_t hw2) {
    // Here the extra bit is the top one, and only D0-D15 exist. The count is in words, two for
    // each double, so it must be even: D14 with n = 4 ends at 16 and passes.
    unsigned d = (hw1 >> 6 & 1) << 4 | bitsOf(hw2, 15, 12), n = hw2 & 0xFF;
    return n >= 2 && !(n & 1) && n <= 32 && d + n / 2 <= 16;
}

// clang-format off
const Pattern kPatterns[] = {
    // 16-bit integer
    {"int", "shift imm", "000ooiiiiimmmddd", 0, shiftNotRor},
    {"int", "add/sub reg", "0001100mmmnnnddd"},
    {"int", "add/sub reg", "0001101mmmnnnddd"},
    {"int", "add/sub imm3", "000111oiiinnnddd"},
    {"int", "mov/cmp/add/sub imm8", "001ooddd iiiiiiii"},
    {"int", "data processing", "010000oooommmddd"},
    {"int", "add high", "010001000mmmmddd"},
    {"int", "mov high", "010001100mmmmddd"},
    {"int", "adr", "10100dddiiiiiiii"},
    {"int", "add sp imm", "10101dddiiiiiiii"},
    {"int", "add/sub sp", "10110000oiiiiiii"},
    {"int", "extend", "10110010oommmddd"},
    {"int", "rev", "10111010oommmddd", 0, revNot10},
    // 16-bit loads and stores
    {"mem", "ldr literal", "01001tttiiiiiiii"},
    {"mem", "ld/st reg", "0101oooMMMNNNttt", 0, notNarrowStore16},
    {"narrow store", "strh/strb reg", "010100oMMMNNNttt", 0, narrowStore16},
    {"mem", "ld/st word imm", "0110LiiiiiNNNttt"},
    {"mem", "ldrb imm", "01111iiiiiNNNttt"},
    {"mem", "ldrh imm", "10001iiiiiNNNttt"},
    {"narrow store", "strb imm", "01110iiiiiNNNttt"},
    {"narrow store", "strh imm", "10000iiiiiNNNttt"},
    {"mem", "ld/st sp", "1001Ltttiiiiiiii"},
    {"mem", "push", "1011010Mrrrrrrrr", 0, [](uint32_t hw1, uint32_t) { return (hw1 & 0x1FF) != 0; }},
    {"mem", "pop", "10111100rrrrrrrr", 0, lowListNotEmpty},
    {"mem", "ldm", "11001NNNrrrrrrrr", 0, ldm16},
    {"mem", "stm", "11000NNNrrrrrrrr", 0, stm16},
    // 16-bit control
    {"branch", "bx", "010001110XXXX000", kBranch},
    {"branch", "blx", "010001111XXXX000", kBranch},
    {"branch", "cbz/cbnz", "1011o0i1iiiiinnn", kBranch | kNoIt},
    {"branch", "b cond", "1101cccciiiiiiii", kBranch | kNoIt, condNotAl},
    {"branch", "b", "11100iiiiiiiiiii", kBranch},
    {"it", "it", "10111111cccckkkk", kIt | kNoIt, itValid},
    {"hint", "nop", "1011111100000000"},
    {"hint", "yield", "1011111100010000"},
    {"hint", "wfe", "1011111100100000"},
    {"hint", "wfi", "1011111100110000"},
    {"hint", "sev", "1011111101000000"},
    {"trap", "svc", "11011111iiiiiiii"},
    {"bkpt", "bkpt", "10111110iiiiiiii"},
    {"trap", "udf", "11011110iiiiiiii"},
    {"cps", "cps", "10110110011o00if", kNoIt, cpsValid},
    // 32-bit data processing
    {"int", "modified imm", "11110i0ooooSnnnn 0iiiddddiiiiiiii", 0, modifiedOp},
    {"int", "compare imm", "11110i0oooo1nnnn 0iii1111iiiiiiii", 0, compareOp},
    {"int", "mov/mvn imm", "11110i0001oS1111 0iiiddddiiiiiiii"},
    {"int", "addw", "11110i100000nnnn 0iiiddddiiiiiiii"},
    {"int", "subw", "11110i101010nnnn 0iiiddddiiiiiiii"},
    {"int", "movw", "11110i100100iiii 0iiiddddiiiiiiii"},
    {"int", "movt", "11110i101100iiii 0iiiddddiiiiiiii"},
    {"int", "shifted reg", "1110101ooooSnnnn 0iiiddddiittmmmm", 0, modifiedOp},
    {"int", "compare reg", "1110101oooo1nnnn 0iii1111iittmmmm", 0, compareOp},
    {"int", "mov shifted", "11101010010S1111 0iiiddddiittmmmm"},
    {"int", "mvn shifted", "11101010011S1111 0iiiddddiittmmmm"},
    {"register", "shift by reg", "111110100ooSnnnn 1111dddd0000mmmm"},
    {"bitfield", "sbfx", "111100110100nnnn 0iiiddddii0wwwww", 0, bitfield},
    {"bitfield", "ubfx", "111100111100nnnn 0iiiddddii0wwwww", 0, bitfield},
    {"bitfield", "bfi", "111100110110nnnn 0iiiddddii0wwwww", 0, bitfieldInsert},
    {"bitfield", "bfc", "1111001101101111 0iiiddddii0wwwww", 0, bitfieldInsert},
    {"register", "clz", "111110101011mmmm 1111dddd1000mmmm", 0, sameM},
    {"register", "rev32", "111110101001mmmm 1111dddd10oommmm", 0, sameM},
    {"multiply", "mul/mla/mls", "111110110000nnnn aaaadddd000ommmm"},
    {"multiply", "mul", "111110110000nnnn 1111dddd0000mmmm"},
    {"multiply", "long multiply", "111110111o00nnnn llllhhhh0000mmmm", 0, longDistinct},
    {"multiply", "long multiply acc", "111110111o10nnnn llllhhhh0000mmmm", 0, longDistinct},
    {"multiply", "umaal", "111110111110nnnn llllhhhh0110mmmm", 0, longDistinct},
    {"multiply", "divide", "1111101110o1nnnn 1111dddd1111mmmm"},
    // DSP
    {"dsp", "ssat/usat", "11110011o0s0nnnn 0iiiddddii0sssss", 0, saturateNot16},
    {"dsp", "ssat16/usat16", "11110011o010nnnn 0000dddd0000ssss"},
    {"dsp", "extend add", "111110100ooonnnn 1111dddd10rrmmmm", 0, extendOp},
    {"dsp", "extend", "111110100ooo1111 1111dddd10rrmmmm", 0, extendOp},
    {"dsp", "parallel", "111110101ooonnnn 1111dddd0ooommmm", 0, parallelOps},
    {"dsp", "saturating add", "111110101000nnnn 1111dddd10oommmm"},
    {"dsp", "sel", "111110101010nnnn 1111dddd1000mmmm"},
    {"dsp", "pkh", "111010101100nnnn 0iiiddddiio0mmmm"},
    {"dsp", "smlaxy/smulxy", "111110110001nnnn AAAAdddd00oommmm"},
    {"dsp", "smlad/smuad", "111110110010nnnn AAAAdddd000ommmm"},
    {"dsp", "smlaw/smulw", "111110110011nnnn AAAAdddd000ommmm"},
    {"dsp", "smlsd/smusd", "111110110100nnnn AAAAdddd000ommmm"},
    {"dsp", "smmla/smmul", "111110110101nnnn AAAAdddd000ommmm"},
    {"dsp", "smmls", "111110110110nnnn aaaadddd000ommmm"},
    {"dsp", "usada8/usad8", "111110110111nnnn AAAAdddd0000mmmm"},
    {"dsp", "smlal xy", "111110111100nnnn llllhhhh10oommmm", 0, longDistinct},
    {"dsp", "smlald/smlsld", "11111011110onnnn llllhhhh110ommmm", 0, longDistinct},
    // 32-bit loads and stores
    {"mem", "ld/st imm12", "111110001ooLNNNN ttttiiiiiiiiiiii", 0, wideOrLoad},
    {"narrow store", "strb/strh imm12", "1111100010o0NNNN ttttiiiiiiiiiiii"},
    {"mem", "ldrs imm12", "111110011o01NNNN ttttiiiiiiiiiiii"},
    {"mem", "ld/st imm8", "111110000ooLNNNN tttt1oooiiiiiiii", 0,
     [](uint32_t hw1, uint32_t hw2) { return imm8Form(hw1, hw2) && wideOrLoad(hw1, hw2); }},
    {"narrow store", "strb/strh imm8", "1111100000o0NNNN tttt1oooiiiiiiii", 0, imm8Form},
    {"mem", "ldrs imm8", "111110010o01NNNN tttt1oooiiiiiiii", 0, imm8Form},
    {"mem", "ld/st reg", "111110000ooLNNNN tttt000000iiMMMM", 0, wideOrLoad},
    {"narrow store", "strb/strh reg", "1111100000o0NNNN tttt000000iiMMMM"},
    {"mem", "ldrs reg", "111110010o01NNNN tttt000000iiMMMM"},
    {"mem", "ldrd/strd", "1110100oo1oLNNNN ttttuuuuiiiiiiii", 0, dual},
    {"exclusive", "ldrex", "111010000101NNNN tttt1111iiiiiiii"},
    {"exclusive", "strex", "111010000100NNNN ttttddddiiiiiiii", 0, strex},
    {"exclusive", "ldrexb/h", "111010001101NNNN tttt1111010o1111"},
    {"narrow store", "strexb/h", "111010001100NNNN tttt1111010odddd", 0, strexSmall},
    {"exclusive", "clrex", "1111001110111111 1000111100101111"},
    {"mem", "ldm/stm ia", "1110100010oLNNNN 0o0rrrrrrrrrrrrr", 0, multiple32},
    {"mem", "ldm/stm db", "1110100100oLNNNN 0o0rrrrrrrrrrrrr", 0, multiple32},
    // 32-bit control and system
    {"branch", "b.w", "11110Siiiiiiiiii 10J1Jiiiiiiiiiii", kBranch},
    {"branch", "bl", "11110Siiiiiiiiii 11J1Jiiiiiiiiiii", kBranch},
    {"branch", "b cond.w", "11110Scccciiiiii 10J0Jiiiiiiiiiii", kBranch | kNoIt, condNotAl32},
    {"branch", "tbb/tbh", "111010001101NNNN 11110000000oMMMM", kBranch},
    {"sys", "mrs", "1111001111101111 1000ddddssssssss", 0, mrsSysm},
    {"sys", "msr", "111100111000nnnn 1000oo00ssssssss", 0, msrSysm},
    {"sys", "barrier", "1111001110111111 100011110ooo1111", 0,
     [](uint32_t, uint32_t hw2) { unsigned o = bitsOf(hw2, 6, 4); return o >= 4 && o <= 6; }},
    {"hint", "hint.w", "1111001110101111 1000000000000ooo", 0,
     [](uint32_t, uint32_t hw2) { return (hw2 & 7) <= 4; }},
    // FPv4-SP
    {"fp", "arith", "11101110oDoovvvv vvvv1010NoM0vvvv", 0, fpArith},
    {"fp", "vmov imm", "111011101D11iiii vvvv10100000iiii"},
    {"fp", "vmov/vabs", "111011101D110000 vvvv1010o1M0vvvv"},
    {"fp", "vneg/vsqrt", "111011101D110001 vvvv1010o1M0vvvv"},
    {"fp", "vcmp", "111011101D110100 vvvv1010o1M0vvvv"},
    {"fp", "vcmp zero", "111011101D110101 vvvv1010o1000000"},
    {"fp", "vcvt from int", "111011101D111000 vvvv1010o1M0vvvv"},
    {"fp", "vcvt to int", "111011101D11110o vvvv1010o1M0vvvv"},
    {"fp", "vcvt fixed", "111011101D111o1o vvvv1010o1i0iiii", 0, vcvtFixed},
    {"fp", "vcvt half", "111011101D11001o vvvv1010o1M0vvvv"},
    {"fp", "vmov core", "11101110000ovvvv tttt1010N0010000"},
    {"fp", "vmov pair", "11101100010ouuuu tttt101000M1vvvv", 0, vmovPair},
    {"fp", "vmrs", "1110111011110001 tttt101000010000"},
    {"fp", "vmrs apsr", "1110111011110001 1111101000010000"},
    {"fp", "vmsr", "1110111011100001 tttt101000010000"},
    {"fp", "vldr/vstr", "11101101oD0LNNNN vvvv1010iiiiiiii"},
    {"fp", "vldr/vstr.64", "11101101oD0LNNNN vvvv1011iiiiiiii"},
    {"fp", "vldm/vstm", "111011001D0LNNNN vvvv1010iiiiiiii", 0, vldm},
    {"fp", "vldm/vstm!", "111011001D1LNNNN vvvv1010iiiiiiii", 0, vldm},
    {"fp", "vldmdb/vstmdb!", "111011010D1LNNNN vvvv1010iiiiiiii", 0, vldm},
    {"fp", "vldm.64", "111011001D0LNNNN vvvv1011iiiiiiii", 0, vldmDouble},
};
// clang-format on

struct Field {
    char letter;
    unsigned width;
    // A 16-bit pattern uses bits 15 to 0 of that word, with nothing above them.
    std::vector<unsigned> positions; // bit numbers in the 32-bit word, most significant first
};

// A pattern's runs of one letter, each run a field of its own.
std::vector<Field> fieldsOf(const std::string& bits) {
    std::vector<Field> fields;
    unsigned n = static_cast<unsigned>(bits.size());
    for (unsigned i = 0; i < n;) {
        char ch = bits[i];
        unsigned j = i;
        while (j < n && bits[j] == ch) ++j;
        if (ch != '0' && ch != '1') {
            Field f{ch, j - i, {}};
            for (unsigned k = i; k < j; ++k) f.positions.push_back(n - 1 - k);
            fields.push_back(f);
        }
        i = j;
    }
    return fields;
}

// Insists on 16 or 32 characters, because the length later gives both the bit positions and the
// instruction's size: a mistyped row throws when it is drawn instead of producing a shifted
// encoding.
std::string squeeze(const char* bits) {
    std::string s;
    for (const char* p = bits; *p; ++p)
        if (*p != ' ') s += *p;
    if (s.size() != 16 && s.size() != 32) throw std::logic_error(std::string("pattern ") + bits);
    return s;
}

// d n m t u a l h: Rd, Rn, Rm, Rt, Rt2, Ra, RdLo, RdHi; A an Ra that may be
// PC (the accumulating forms' plain ones); N, M and X as above
bool isRegister(char ch) {
    return std::strchr("dnmtualhNMXA", ch) != nullptr;
}

// The low byte of IT is the condition followed by the mask, the same layout as ITSTATE: 0xBF08 (IT
// EQ) gives 0x08.
uint8_t itStateOf(uint16_t hw1) {
    return static_cast<uint8_t>(hw1 & 0xFF);
}

// Leans toward values where flags, carries, saturation and shift counts change behaviour, which
// uniform 32-bit draws would seldom hit. The OR with 0xFFFFFF00 gives small negative numbers, -256
// to -1.
uint32_t interesting(Choices& c) {
    static const uint32_t values[] = {0,          1,          2,          0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF, 0xFFFFFFFE, 0x80000001, 0x0000FFFF, 0xFFFF0000,
                                      0x00008000, 0x7FFF8000, 0x000000FF, 0x00000080, 31,
                                      32,         33,         0x01010101, 0x7F7F7F7F, 0x80808080};
    switch (c.below(4)) {
    case 0:
        return values[c.below(std::size(values))];
    case 1:
        return c.bits(8);
    case 2:
        return c.bits(32) | (c.chance(50) ? 0 : 0xFFFFFF00);
    default:
        return c.bits(32);
    }
}

uint32_t interestingFloat(Choices& c) {
    static const uint32_t values[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000,
                                      0xFF800000, 0x7FC00000, 0xFFC00001, 0x7F800001, 0x7FA00000,
                                      0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0x4F000000,
                                      0xCF000000, 0x4F800000, 0x3F000000, 0x40490FDB, 0x47000000,
                                      0x477FE000, 0x33800000, 0x38800000, 0xC7000001};
    switch (c.below(3)) {
    case 0:
        return values[c.below(std::size(values))];
    case 1: { // a modest number, positive or not
        // A biased exponent of 100 to 159 spans magnitudes from 2^-27 to just under 2^33, so
        // conversions to a 32-bit integer meet both fractions and overflow.
        uint32_t e = 100 + c.below(60);
        return (c.bits(1) << 31) | (e << 23) | c.bits(23);
    }
    default:
        return c.bits(32);
    }
}

} // namespace

// SplitMix64: the state steps by a constant and the output is a mix of it, so one seed gives one
// sequence. Each call advances the state once, whatever n is. A full 32 bits is handled apart
// because shifting 1u by 32 is undefined.
uint32_t SeededChoices::bits(unsigned n) {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return n >= 32 ? static_cast<uint32_t>(z) : static_cast<uint32_t>(z) & ((1u << n) - 1);
}

// Takes whole bytes, lowest first: 5 bits use up one byte and 9 bits two, and the surplus bits are
// dropped. Past the end of the input it supplies zeros instead of failing, so a short input still
// gives a complete case.
uint32_t ByteChoices::bits(unsigned n) {
    uint32_t v = 0;
    for (unsigned got = 0; got < n; got += 8) {
        uint32_t b = at_ < bytes_.size() ? bytes_[at_] : 0;
        ++at_;
        v |= b << got;
    }
    return n >= 32 ? v : v & ((1u << n) - 1);
}

std::vector<uint8_t> Instruction::bytes() const {
    // Memory order: the first halfword comes first, each low byte first, so 0xE961, 0x2302 becomes
    // 61 E9 02 23.
    std::vector<uint8_t> b = {static_cast<uint8_t>(hw1), static_cast<uint8_t>(hw1 >> 8)};
    if (size == 4) {
        b.push_back(static_cast<uint8_t>(hw2));
        b.push_back(static_cast<uint8_t>(hw2 >> 8));
    }
    return b;
}

// Keeps the order of first appearance. Looking only at the preceding row would not do, because
// "mem" and "narrow store" rows alternate in the table.
std::vector<std::string> categories() {
    std::vector<std::string> out;
    for (const Pattern& p : kPatterns) {
        bool seen = false;
        for (const std::string& s : out) seen |= s == p.category;
        if (!seen) out.push_back(p.category);
    }
    return out;
}

// An empty category means the whole table. Throws std::logic_error when no row of the category may
// stand in the slot, which callers catch to try something else.
Instruction randomInstruction(Choices& c, const Slot& slot, const std::string& category) {
    std::vector<const Pattern*> allowed;
    for (const Pattern& p : kPatterns) {
        if (!category.empty() && category != p.category) continue;
        // A write to the PC is UNPREDICTABLE inside an IT block except in its last slot, so
        // inItBlock stands for the slots before the last.
        if ((p.flags & kBranch) && (!slot.allowBranches || slot.inItBlock)) continue;
        if ((p.flags & kNoIt) && (slot.inItBlock || slot.lastInIt)) continue;
        if ((p.flags & kIt) && !slot.allowIt) continue;
        allowed.push_back(&p);
    }
    if (allowed.empty()) throw std::logic_error("no pattern for " + category);
    // A fuzzer's bytes run out into zeros: past a bound the draws go on from a
    // generator of their own, so that every input ends.
    SeededChoices fallback(0x5EED);
    for (int attempt = 0;; ++attempt) {
        // A check may refuse the all-zero filling that an exhausted input keeps repeating: a zero
        // register list never becomes valid. After 64 tries the fixed-seed generator takes over,
        // which keeps the result reproducible.
        Choices& from = attempt < 64 ? c : fallback;
        const Pattern& p = *allowed[from.below(static_cast<uint32_t>(allowed.size()))];
        std::string bits = squeeze(p.bits);
        uint32_t word = 0;
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1') word |= 1u << (bits.size() - 1 - i);
        Instruction ins;
        ins.pattern = p.name;
        ins.size = static_cast<unsigned>(bits.size() / 8);
        ins.branches = p.flags & kBranch;
        for (const Field& f : fieldsOf(bits)) {
            uint32_t v;
            bool reg = isRegister(f.letter) && f.width >= 3;
            if (reg && f.width == 4)
                // R0-R12: SP and PC are UNPREDICTABLE in most places
                v = f.letter == 'A' && from.chance(30) ? 15 : from.below(13);
            else
                v = from.bits(f.width);
            // Lays v over the field from its top bit down: 5 in a ddd run at bits 10:8 sets bits
            // 10 and 8.
            for (unsigned k = 0; k < f.width; ++k)
                if (v >> (f.width - 1 - k) & 1) word |= 1u << f.positions[k];
            if (reg && f.letter == 'N') ins.bases.push_back(v);
            if (reg && f.letter == 'M') ins.indexes.push_back(v);
            // Bit 8 marks the entry as a branch target, out of reach of a register number, so that
            // fitRegisters gives it a code address and not one in the window.
            if (reg && f.letter == 'X') ins.bases.push_back(v | 0x100); // a branch target
        }
        if (ins.size == 4) {
            ins.hw1 = static_cast<uint16_t>(word >> 16);
            ins.hw2 = static_cast<uint16_t>(word);
        } else {
            ins.hw1 = static_cast<uint16_t>(word);
        }
        if (p.valid && !p.valid(ins.hw1, ins.hw2)) continue;
        if (p.flags & kIt) ins.itState = itStateOf(ins.hw1);
        return ins;
    }
}

Stream randomStream(Choices& c, CoreState& s, const std::vector<std::string>& groups, int length) {
    Stream stream;
    // The slots below are planned from no open block. A block left over from randomState would put
    // conditions on instructions drawn as unconditional.
    s.setItState(0);
    unsigned itLeft = 0; // slots still to come in the IT block
    for (int k = 0; k < length; ++k) {
        Slot slot;
        // A branch comes last only, since the instructions after it in the stream might not be the
        // ones executed.
        slot.allowBranches = k == length - 1;
        slot.inItBlock = itLeft > 1;
        slot.lastInIt = itLeft == 1;
        // An IT needs a following instruction to govern, so it is never last. Its block may still
        // reach beyond the stream's end; the final slot then counts as inside the block and takes
        // no branch.
        slot.allowIt = itLeft == 0 && k < length - 1;
        std::string group = groups[c.below(static_cast<uint32_t>(groups.size()))];
        // IT blocks are mixed in even when the caller's groups do not list "it".
        if (slot.allowIt && c.chance(25)) group = "it";
        if (group == "it" && !slot.allowIt) group = "int";
        Instruction ins;
        try {
            ins = randomInstruction(c, slot, group);
        } catch (const std::logic_error&) { // nothing of the group fits the slot
            ins = randomInstruction(c, slot, "int");
        }
        // Adjusts the state the whole stream starts from, not the one at this instruction. A later
        // draw may overwrite an earlier fit, and executed instructions may move a base, so
        // addresses inside a stream are only likely to be in the window.
        fitRegisters(s, ins, c);
        if (itLeft) --itLeft;
        // The lowest set bit of the mask ends the block: mask 1000 has three zeros below it and
        // gives 1 slot, mask 0001 gives 4. The count is set after the decrement above, so the IT
        // does not use up a slot of its own block.
        if (ins.itState) itLeft = 4 - static_cast<unsigned>(std::countr_zero(ins.itState & 0xFu));
        std::vector<uint8_t> b = ins.bytes();
        stream.bytes.insert(stream.bytes.end(), b.begin(), b.end());
        stream.instructions.push_back(ins);
    }
    return stream;
}

// Empty differences mean the engines agreed as far as the stream ran. Stops at the first
// difference, since from there on the two states have parted and later reports would only repeat
// it.
StreamRun runStream(Lockstep& l, const CoreState& s, const Stream& stream) {
    l.write(s.r[15], stream.bytes);
    l.setState(s);
    StreamRun run;
    for (size_t k = 0; k < stream.instructions.size(); ++k) {
        // Taken before the step, so that a report can show the state the failing instruction
        // started from as well as the stream's.
        CoreState at = l.oursState();
        run.differences = l.step();
        if (!run.differences.empty()) {
            run.context = "stream of";
            for (const Instruction& i : stream.instructions)
                run.context += " " + encodingText(i.hw1, i.hw2, i.size);
            run.context += " from\n" + describe(s) + "\nat instruction " + std::to_string(k) +
                           ", from\n" + describe(at);
            break;
        }
        // a trap ends the stream, on either side (one the comparison let be too);
        // otherwise each engine goes on from its own state: they agreed
        if (l.oursStep().ending != Ending::Ran || l.oracleStep().ending != Ending::Ran) break;
    }
    return run;
}

// The result is self-consistent: R13 mirrors the active stack pointer and handler mode excludes
// the process stack. Addresses are not arranged here, which is why fitRegisters has to follow once
// the instruction is known.
CoreState randomState(Choices& c, uint32_t pc) {
    CoreState s;
    for (unsigned i = 0; i < 13; ++i) s.r[i] = interesting(c);
    s.r[14] = c.chance(80) ? interesting(c) : 0xFFFFFFF9;
    s.r[15] = pc;
    // N, Z, C, V and Q in bits 31:27, and the four GE bits in 19:16, which SEL reads.
    uint32_t flags = c.bits(5) << 27 | c.bits(4) << 16;
    // Bit 24 is the Thumb bit; with it clear, the first instruction would fault instead of
    // executing.
    s.xpsr = flags | 1u << 24;
    if (c.chance(30)) {
        // a block in progress: firstcond (not AL with more to come) and a mask
        unsigned cond = c.below(14), mask = 1 + c.below(15);
        // The mask is 1 to 15 because a zero mask means no block at all.
        s.setItState(static_cast<uint8_t>(cond << 4 | mask));
    }
    // Both stacks stay 8-byte aligned and apart: MSP lies 0x400 to 0x4F8 above the window's middle
    // and PSP 0x600 to 0x6F8.
    s.msp = kWindowMiddle + 0x400 + 8 * c.below(32);
    s.psp = kWindowMiddle + 0x600 + 8 * c.below(32);
    s.control = c.chance(20) ? 2 : 0;
    // mostly an FP context already made (CONTROL.FPCA), so that FPSCR's modes
    // reach the FP instructions; without one the first starts a context
    if (c.chance(75)) s.control |= 4;
    // handler mode: SPSEL is clear there (an exception entry clears it, MSR
    // cannot set it in a handler)
    if (c.chance(20)) {
        s.xpsr |= 1 + c.below(60);
        s.control &= 4;
    }
    // Has to come after the mode and CONTROL are settled: the process stack is active only with
    // SPSEL set and a zero exception number.
    s.r[13] = (s.control & 2) && !(s.xpsr & 0x1FF) ? s.psp : s.msp;
    s.primask = c.chance(20);
    s.faultmask = c.chance(10);
    s.basepri = c.chance(20) ? c.bits(3) << 5 : 0;
    for (unsigned i = 0; i < 32; ++i) s.s[i] = interestingFloat(c);
    uint32_t fpscr = c.bits(32) & board::arm::fpscr::kWritable;
    // Clears both modes in half the cases, so that subnormals and NaN payloads get through
    // unflushed often enough to be compared.
    if (c.chance(50)) fpscr &= ~(board::arm::fpscr::FZ | board::arm::fpscr::DN);
    if (c.chance(50)) fpscr &= ~board::arm::fpscr::RMODE_MASK;
    s.fpscr = fpscr;
    return s;
}

// Must run after the state is drawn and before it is loaded. Indexes are set after bases, so a
// register drawn as both ends up with the small index value.
void fitRegisters(CoreState& s, const Instruction& ins, Choices& c) {
    for (unsigned b : ins.bases) {
        if (b & 0x100) { // BX/BLX: a target near the code, Thumb or not
            unsigned r = b & 0xFF;
            if (r == 13 || r == 15) continue;
            // An even address 0x40 to 0xBE beyond the PC, with bit 0 set nine times in ten.
            // Without that bit the branch leaves Thumb state, which covers the fault path.
            s.r[r] = (s.r[15] + 0x40 + 2 * c.below(64)) | (c.chance(90) ? 1 : 0);
            if (r == 14 && c.chance(30)) s.r[14] = 0xFFFFFFF1 | (c.below(4) << 2);
            continue;
        }
        // Word-aligned, from the window's middle up to 508 bytes above it, which leaves room for
        // negative offsets as well as positive ones.
        s.r[b] = kWindowMiddle + 4 * c.below(128);
    }
    // At most 255, so even shifted left by 3 the index adds no more than 2040 bytes to the base.
    for (unsigned m : ins.indexes) s.r[m] = c.below(256);
    // SP relative forms and PUSH/POP: R13 is in the window already
}

} // namespace oracle
