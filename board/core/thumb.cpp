// The instructions: Thumb and Thumb-2 decoded once per address from their
// halfwords, as the ARMv7-M manual lays the encodings out, into an operation and
// its fields, then executed on the engine's state. Every instruction makes all
// its accesses before it writes a register, so that a fault part-way leaves the
// registers as they were (a precise fault). The DSP and multiply groups and the
// FP unit are in dsp.cpp and fpu.cpp.
#include "core/dsp.hpp"
#include "core/engine.hpp"
#include "core/fpu.hpp"

#include <bit>

namespace board {

using namespace arm;

namespace {

struct ShiftResult {
    uint32_t value;
    bool carry;
};

enum Shift : unsigned { Lsl, Lsr, Asr, Ror, Rrx };

// Shift_C
[[gnu::always_inline]] inline ShiftResult shiftC(uint32_t x, unsigned type, unsigned n,
                                                 bool carry) {
    if (type == Rrx) return {(carry ? 1u << 31 : 0) | x >> 1, (x & 1) != 0};
    if (n == 0) return {x, carry};
    switch (type) {
    case Lsl:
        if (n < 32) return {x << n, ((x >> (32 - n)) & 1) != 0};
        return {0, n == 32 && (x & 1)};
    case Lsr:
        if (n < 32) return {x >> n, ((x >> (n - 1)) & 1) != 0};
        return {0, n == 32 && (x >> 31)};
    case Asr:
        if (n < 32)
            return {static_cast<uint32_t>(static_cast<int32_t>(x) >> n), ((x >> (n - 1)) & 1) != 0};
        return {(x >> 31) ? 0xFFFFFFFFu : 0, (x >> 31) != 0};
    default: { // Ror
        unsigned r = n % 32;
        uint32_t v = r ? (x >> r) | (x << (32 - r)) : x;
        return {v, (v >> 31) != 0};
    }
    }
}

// DecodeImmShift: the type and amount an immediate shift field means
struct ImmShift {
    unsigned type, n;
};
ImmShift decodeImmShift(unsigned type, unsigned imm5) {
    switch (type) {
    case 0:
        return {Lsl, imm5};
    case 1:
        return {Lsr, imm5 ? imm5 : 32};
    case 2:
        return {Asr, imm5 ? imm5 : 32};
    default:
        return imm5 ? ImmShift{Ror, imm5} : ImmShift{Rrx, 1};
    }
}

struct Sum {
    uint32_t value;
    bool carry, overflow;
};
// AddWithCarry
[[gnu::always_inline]] inline Sum addWithCarry(uint32_t x, uint32_t y, bool carry) {
    uint64_t unsignedSum = uint64_t{x} + y + carry;
    int64_t signedSum = int64_t{static_cast<int32_t>(x)} + static_cast<int32_t>(y) + carry;
    auto result = static_cast<uint32_t>(unsignedSum);
    return {result, (unsignedSum >> 32) != 0, static_cast<int32_t>(result) != signedSum};
}

// ThumbExpandImm_C
ShiftResult expandImm(uint32_t imm12, bool carry) {
    uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0:
            return {imm8, carry};
        case 1:
            return {imm8 << 16 | imm8, carry};
        case 2:
            return {imm8 << 24 | imm8 << 8, carry};
        default:
            return {imm8 * 0x01010101u, carry};
        }
    }
    return shiftC(0x80 | (imm12 & 0x7F), Ror, imm12 >> 7, carry);
}

uint32_t signExtend(uint32_t v, unsigned bits) {
    uint32_t m = 1u << (bits - 1);
    return (v ^ m) - m;
}

uint32_t loadExtend(uint32_t v, unsigned size, bool sign) {
    if (!sign || size == 4) return v;
    return signExtend(v, 8 * size);
}

// A load's value, sign-extended from bit 31 - `ext` (0: as loaded)
[[gnu::always_inline]] inline uint32_t extended(uint32_t v, unsigned ext) {
    return static_cast<uint32_t>(static_cast<int32_t>(v << ext) >> ext);
}

// The Thumb-2 branch offset fields: S, J1, J2 and the immediates (T4/BL: I1 = NOT(J1 EOR S))
uint32_t branchOffset24(uint32_t hw1, uint32_t hw2) {
    uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t v = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
    return signExtend(v, 25);
}

// The data-processing operations, the 16-bit and the 32-bit forms alike; the
// last four write no register.
enum DpOp : unsigned {
    And,
    Bic,
    Orr,
    Orn,
    Eor,
    Add,
    Adc,
    Sbc,
    Sub,
    Rsb,
    Mov,
    Mvn,
    Tst,
    Teq,
    Cmn,
    Cmp
};
constexpr unsigned kDpOps = 16;
// How their second operand is made: an immediate, a register, or a register
// shifted by an amount the encoding holds (Lsl 1-31, Lsr and Asr 1-32, Ror 1-31).
enum Form : unsigned { Immediate, Register, ShiftLsl, ShiftLsr, ShiftAsr, ShiftRor, ShiftRrx };
constexpr unsigned kForms = 7;

// Decoded::x of a data-processing operation
constexpr uint8_t kS = 1;          // sets the flags
constexpr uint8_t kS16 = 2;        // ... but only outside an IT block (the 16-bit forms)
constexpr uint8_t kSp = 4;         // writes SP: bits 1:0 cleared
constexpr uint8_t kCarryFixed = 8; // a modified immediate's own carry, ...
constexpr uint8_t kCarryOne = 16;  // ... which is 1

// What runs an instruction. Those before IfThen touch the registers and the
// flags alone; from IfThen on they may call the client (an access, a trap of
// the FP unit, a special register) or set ITSTATE, and go on as a branch does
// (goOn), so that the run looks at its lane and its hot page again; a load
// read in place has called nothing and goes straight on.
enum Op : uint8_t {
    Undecoded,
    kDp, // kForms * kDpOps of them: kDp + form * kDpOps + operation
    ShiftRegister = kDp + kForms * kDpOps, // x: the type
    Multiply16,
    Sxth,
    Sxtb,
    Uxth,
    Uxtb,
    Rev,
    Rev16,
    Revsh,
    Movt,
    PackHalfword,
    DataRegister,
    SaturateBitfield,
    HighRegisters, // x: ADD, CMP or MOV, with PC among the registers
    Branch,
    BranchCond, // x: the condition
    BranchLink,
    BranchExchange,
    BranchLinkExchange,
    CompareZero,
    CompareNonZero,
    Hint, // x: the hint
    ChangeState,
    Supervisor,
    Breakpoint,
    Undefined,
    IfThen,
    // x: the size, y: the sign extension (extended's ext), d: the register loaded or stored
    LoadImmediate, // [n + imm]
    LoadRegister,  // [n + (m << imm)]
    LoadPre,       // [n + imm], n written back
    LoadPost,      // [n], n + imm written back
    LoadLiteral,   // [imm]
    StoreImmediate,
    StoreRegister,
    StorePre,
    StorePost,
    Push,
    Pop,
    StoreMultiple16,
    LoadMultiple16,
    // the groups decoded as they run
    LoadStoreMultiple,
    DualExclusive,
    SystemMisc,
    LoadStoreSingle,
    Coprocessor,
};

constexpr uint8_t dpOp(unsigned form, unsigned op) {
    return static_cast<uint8_t>(kDp + form * kDpOps + op);
}

void setDp(auto& d, unsigned form, unsigned op, unsigned rd, unsigned rn, unsigned rm, unsigned x,
           uint32_t imm = 0, unsigned amount = 0) {
    d.op = dpOp(form, op);
    d.d = static_cast<uint8_t>(rd);
    d.n = static_cast<uint8_t>(rn);
    d.m = static_cast<uint8_t>(rm);
    d.x = static_cast<uint8_t>(x);
    d.y = static_cast<uint8_t>(amount);
    d.imm = imm;
}

// The form of a register shifted by an immediate (LSL #0 is the register itself)
unsigned shiftForm(ImmShift sh) {
    switch (sh.type) {
    case Lsl:
        return sh.n ? ShiftLsl : Register;
    case Lsr:
        return ShiftLsr;
    case Asr:
        return ShiftAsr;
    case Ror:
        return ShiftRor;
    default:
        return ShiftRrx;
    }
}

void setOp(auto& d, Op op, unsigned rd = 0, unsigned rn = 0, unsigned rm = 0, uint32_t imm = 0,
           unsigned x = 0, unsigned y = 0) {
    d.op = op;
    d.d = static_cast<uint8_t>(rd);
    d.n = static_cast<uint8_t>(rn);
    d.m = static_cast<uint8_t>(rm);
    d.imm = imm;
    d.x = static_cast<uint8_t>(x);
    d.y = static_cast<uint8_t>(y);
}

// An operation that decodes its halfwords as it runs.
void setGroup(auto& d, Op op, uint32_t hw1, uint32_t hw2) {
    setOp(d, op, 0, 0, 0, hw1 | hw2 << 16);
}

// A load or store of `size` bytes, sign-extended or not.
void setAccess(auto& d, Op op, unsigned rt, unsigned rn, unsigned rm, uint32_t imm, unsigned size,
               bool sign = false) {
    setOp(d, op, rt, rn, rm, imm, size, sign ? 32 - 8 * size : 0);
}

// The 32-bit data-processing forms (shifted register, modified immediate): the
// operation their op field and registers make, or UNDEFINED.
void setDp32(auto& d, unsigned op, unsigned rn, unsigned rd, bool setflags, unsigned form,
             unsigned rm, unsigned amount, uint32_t imm, unsigned carry) {
    bool test = rd == 15 && setflags; // TST, TEQ, CMN, CMP: the flags alone
    unsigned dp;
    switch (op) {
    case 0:
        dp = test ? Tst : And;
        break;
    case 1:
        dp = Bic;
        break;
    case 2:
        dp = rn == 15 ? Mov : Orr;
        break;
    case 3:
        dp = rn == 15 ? Mvn : Orn;
        break;
    case 4:
        dp = test ? Teq : Eor;
        break;
    case 8:
        dp = test ? Cmn : Add;
        break;
    case 10:
        dp = Adc;
        break;
    case 11:
        dp = Sbc;
        break;
    case 13:
        dp = test ? Cmp : Sub;
        break;
    case 14:
        dp = Rsb;
        break;
    default:
        return setOp(d, Undefined);
    }
    bool writes = dp < Tst;
    if (writes && rd == 15) return setOp(d, Undefined);
    unsigned x = (setflags ? kS : 0) | (writes && rd == 13 ? kSp : 0) | carry;
    setDp(d, form, dp, rd, rn, rm, x, imm, amount);
}

} // namespace

// ---- decoding ----

void Engine::decode(Decoded& d, uint32_t pc, uint32_t hw1, uint32_t hw2) {
    if (d.size == 2)
        decode16(d, pc, hw1);
    else
        decode32(d, pc, hw1, hw2);
}

void Engine::decode16(Decoded& d, uint32_t pc, uint32_t hw) {
    unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
    uint32_t imm8 = hw & 0xFF;
    uint32_t readPc = pc + 4, literalBase = (pc + 4) & ~3u;
    constexpr unsigned flags16 = kS | kS16;
    switch (hw >> 11) {
    case 0x00:
    case 0x01:
    case 0x02: { // LSL, LSR, ASR (immediate); LSL #0 is MOVS
        ImmShift sh = decodeImmShift((hw >> 11) & 3, (hw >> 6) & 31);
        return setDp(d, shiftForm(sh), Mov, lo0, 0, lo3, flags16, 0, sh.n);
    }
    case 0x03: // ADD, SUB (register or 3-bit immediate)
        return setDp(d, (hw & 0x400) ? Immediate : Register, (hw & 0x200) ? Sub : Add, lo0, lo3,
                     lo6, flags16, lo6);
    case 0x04: // MOV immediate
        return setDp(d, Immediate, Mov, hi8, 0, 0, flags16, imm8);
    case 0x05: // CMP immediate
        return setDp(d, Immediate, Cmp, 0, hi8, 0, kS, imm8);
    case 0x06:
    case 0x07: // ADD, SUB immediate
        return setDp(d, Immediate, (hw & 0x800) ? Sub : Add, hi8, hi8, 0, flags16, imm8);
    case 0x08: {
        if (hw & 0x400) { // special data processing and branch/exchange
            unsigned m = (hw >> 3) & 15, rd = (hw & 7) | ((hw >> 4) & 8);
            unsigned op = (hw >> 8) & 3;
            if (op == 3) { // BX, BLX
                if (hw & 7) return setOp(d, Undefined);
                if (hw & 0x80) return setOp(d, m == 15 ? Undefined : BranchLinkExchange, 0, 0, m);
                return setOp(d, BranchExchange, 0, 0, m);
            }
            // PC as an operand reads as the instruction's address + 4; as the
            // destination of ADD or MOV it branches
            if (rd == 15 || m == 15) return setOp(d, HighRegisters, rd, 0, m, 0, op);
            if (op == 0) return setDp(d, Register, Add, rd, rd, m, rd == 13 ? kSp : 0);
            if (op == 1) return setDp(d, Register, Cmp, 0, rd, m, kS);
            return setDp(d, Register, Mov, rd, 0, m, rd == 13 ? kSp : 0);
        }
        unsigned rd = lo0, m = lo3;
        switch ((hw >> 6) & 15) {
        case 0x0:
            return setDp(d, Register, And, rd, rd, m, flags16);
        case 0x1:
            return setDp(d, Register, Eor, rd, rd, m, flags16);
        case 0x2:
            return setOp(d, ShiftRegister, rd, 0, m, 0, Lsl);
        case 0x3:
            return setOp(d, ShiftRegister, rd, 0, m, 0, Lsr);
        case 0x4:
            return setOp(d, ShiftRegister, rd, 0, m, 0, Asr);
        case 0x5:
            return setDp(d, Register, Adc, rd, rd, m, flags16);
        case 0x6:
            return setDp(d, Register, Sbc, rd, rd, m, flags16);
        case 0x7:
            return setOp(d, ShiftRegister, rd, 0, m, 0, Ror);
        case 0x8:
            return setDp(d, Register, Tst, 0, rd, m, kS);
        case 0x9: // RSB #0 (NEG)
            return setDp(d, Immediate, Rsb, rd, m, 0, flags16, 0);
        case 0xA:
            return setDp(d, Register, Cmp, 0, rd, m, kS);
        case 0xB:
            return setDp(d, Register, Cmn, 0, rd, m, kS);
        case 0xC:
            return setDp(d, Register, Orr, rd, rd, m, flags16);
        case 0xD:
            return setOp(d, Multiply16, rd, rd, m);
        case 0xE:
            return setDp(d, Register, Bic, rd, rd, m, flags16);
        default:
            return setDp(d, Register, Mvn, rd, 0, m, flags16);
        }
    }
    case 0x09: // LDR (literal)
        return setAccess(d, LoadLiteral, hi8, 0, 0, literalBase + imm8 * 4, 4);
    case 0x0A:
    case 0x0B: { // loads and stores, register offset
        unsigned op = (hw >> 9) & 7;
        static constexpr uint8_t kSize[] = {4, 2, 1, 1, 4, 2, 1, 2};
        unsigned size = kSize[op];
        if (op < 3) return setAccess(d, StoreRegister, lo0, lo3, lo6, 0, size);
        return setAccess(d, LoadRegister, lo0, lo3, lo6, 0, size, op == 3 || op == 7);
    }
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11: { // loads and stores, 5-bit immediate: word, byte, halfword
        unsigned group = (hw >> 11) - 0x0C; // 0-1 word, 2-3 byte, 4-5 halfword
        unsigned size = group < 2 ? 4 : group < 4 ? 1 : 2;
        uint32_t offset = ((hw >> 6) & 31) * size;
        return setAccess(d, (hw & 0x800) ? LoadImmediate : StoreImmediate, lo0, lo3, 0, offset,
                         size);
    }
    case 0x12:
    case 0x13: // STR, LDR (SP-relative)
        return setAccess(d, (hw & 0x800) ? LoadImmediate : StoreImmediate, hi8, 13, 0, imm8 * 4, 4);
    case 0x14: // ADR
        return setDp(d, Immediate, Mov, hi8, 0, 0, 0, literalBase + imm8 * 4);
    case 0x15: // ADD Rd, SP, #imm
        return setDp(d, Immediate, Add, hi8, 13, 0, 0, imm8 * 4);
    case 0x16:
    case 0x17: // 1011 xxxx: miscellaneous
        switch ((hw >> 8) & 15) {
        case 0x0: // ADD, SUB SP, SP, #imm7
            return setDp(d, Immediate, (hw & 0x80) ? Sub : Add, 13, 13, 0, 0, (hw & 0x7F) * 4);
        case 0x1:
        case 0x3:
        case 0x9:
        case 0xB: // CBZ, CBNZ
            return setOp(d, (hw & 0x800) ? CompareNonZero : CompareZero, 0, lo0, 0,
                         readPc + (((hw >> 9) & 1) << 6 | ((hw >> 3) & 31) << 1));
        case 0x2: { // SXTH, SXTB, UXTH, UXTB
            static constexpr Op kExtend[] = {Sxth, Sxtb, Uxth, Uxtb};
            return setOp(d, kExtend[(hw >> 6) & 3], lo0, 0, lo3);
        }
        case 0x4:
        case 0x5: { // PUSH
            uint32_t list = imm8 | ((hw & 0x100) ? 1u << 14 : 0);
            return setOp(d, list ? Push : Undefined, 0, 0, 0, list);
        }
        case 0x6: // CPS
            return setOp(d, (hw & 0xFFE8) == 0xB660 ? ChangeState : Undefined, 0, 0, 0, hw);
        case 0xA: { // REV, REV16, REVSH
            static constexpr Op kReverse[] = {Rev, Rev16, Undefined, Revsh};
            return setOp(d, kReverse[(hw >> 6) & 3], lo0, 0, lo3);
        }
        case 0xC:
        case 0xD: { // POP
            uint32_t list = imm8 | ((hw & 0x100) ? 1u << 15 : 0);
            return setOp(d, list ? Pop : Undefined, 0, 0, 0, list);
        }
        case 0xE: // BKPT: the debug event happens before it executes
            return setOp(d, Breakpoint);
        case 0xF:
            if (hw & 0xF) // IT
                return setOp(d, (hw & 0xF0) == 0xF0 ? Undefined : IfThen, 0, 0, 0, imm8);
            return setOp(d, Hint, 0, 0, 0, 0, (hw >> 4) & 0xF);
        default:
            return setOp(d, Undefined);
        }
    case 0x18:
    case 0x19: // STM, LDM
        return setOp(d,
                     imm8 == 0      ? Undefined
                     : (hw & 0x800) ? LoadMultiple16
                                    : StoreMultiple16,
                     0, hi8, 0, imm8);
    case 0x1A:
    case 0x1B: { // B<c>, UDF, SVC
        unsigned cond = (hw >> 8) & 15;
        if (cond == 14) return setOp(d, Undefined); // UDF
        if (cond == 15) return setOp(d, Supervisor);
        return setOp(d, BranchCond, 0, 0, 0, readPc + signExtend(imm8 << 1, 9), cond);
    }
    case 0x1C: // B
        return setOp(d, Branch, 0, 0, 0, readPc + signExtend((hw & 0x7FF) << 1, 12));
    default:
        return setOp(d, Undefined);
    }
}

void Engine::decode32(Decoded& d, uint32_t pc, uint32_t hw1, uint32_t hw2) {
    uint32_t readPc = pc + 4, literalBase = (pc + 4) & ~3u;
    unsigned n = hw1 & 15;
    if ((hw1 & 0xFE40) == 0xE800) return setGroup(d, LoadStoreMultiple, hw1, hw2);
    if ((hw1 & 0xFE40) == 0xE840) return setGroup(d, DualExclusive, hw1, hw2);
    if ((hw1 & 0xFE00) == 0xEA00) { // data processing, shifted register
        unsigned op = (hw1 >> 5) & 15, rd = (hw2 >> 8) & 15, m = hw2 & 15;
        bool setflags = hw1 & 0x10;
        unsigned imm5 = ((hw2 >> 12) & 7) << 2 | ((hw2 >> 6) & 3);
        if (op == 6) // PKHBT, PKHTB
            return setGroup(d, setflags || (hw2 & 0x10) ? Undefined : PackHalfword, hw1, hw2);
        ImmShift sh = decodeImmShift((hw2 >> 4) & 3, imm5);
        return setDp32(d, op, n, rd, setflags, shiftForm(sh), m, sh.n, 0, 0);
    }
    if ((hw1 & 0xEC00) == 0xEC00) return setGroup(d, Coprocessor, hw1, hw2);
    if ((hw1 & 0xF800) == 0xF000) {
        uint32_t imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
        unsigned rd = (hw2 >> 8) & 15;
        if (hw2 & 0x8000) { // branches and miscellaneous control
            unsigned op1 = (hw2 >> 12) & 7, op = (hw1 >> 4) & 0x7F;
            if (op1 & 1) // B.W (T4) and BL
                return setOp(d, (op1 & 4) ? BranchLink : Branch, 0, 0, 0,
                             readPc + branchOffset24(hw1, hw2));
            if (op1 & 4) return setOp(d, Undefined); // BLX (immediate): not on this core
            if ((op & 0x38) != 0x38) {               // B<c>.W (T3); hw2 bit 13 is J1
                uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
                uint32_t v =
                    s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3F) << 12 | (hw2 & 0x7FF) << 1;
                return setOp(d, BranchCond, 0, 0, 0, readPc + signExtend(v, 21), (hw1 >> 6) & 15);
            }
            if (op1 & 2) return setOp(d, Undefined); // UDF.W and the unallocated
            return setGroup(d, SystemMisc, hw1, hw2);
        }
        if (hw1 & 0x0200) { // data processing, plain binary immediate
            unsigned op = (hw1 >> 4) & 31;
            uint32_t imm16 = (hw1 & 15) << 12 | imm12;
            if (op >= 16) return setGroup(d, SaturateBitfield, hw1, hw2);
            if (rd == 15) return setOp(d, Undefined);
            uint32_t sp = rd == 13 ? ~3u : ~0u; // what of a constant SP keeps
            switch (op) {
            case 0: // ADDW, ADR
                if (n == 15)
                    return setDp(d, Immediate, Mov, rd, 0, 0, 0, (literalBase + imm12) & sp);
                return setDp(d, Immediate, Add, rd, n, 0, rd == 13 ? kSp : 0, imm12);
            case 10: // SUBW, ADR
                if (n == 15)
                    return setDp(d, Immediate, Mov, rd, 0, 0, 0, (literalBase - imm12) & sp);
                return setDp(d, Immediate, Sub, rd, n, 0, rd == 13 ? kSp : 0, imm12);
            case 4: // MOVW
                return setDp(d, Immediate, Mov, rd, 0, 0, 0, imm16 & sp);
            case 12: // MOVT
                return setOp(d, Movt, rd, 0, 0, imm16 << 16, rd == 13 ? kSp : 0);
            default:
                return setOp(d, Undefined);
            }
        }
        // data processing, modified immediate
        ShiftResult imm = expandImm(imm12, false);
        unsigned carry = (imm12 >> 10) == 0 ? 0 : kCarryFixed | (imm.carry ? kCarryOne : 0);
        return setDp32(d, (hw1 >> 5) & 15, n, rd, hw1 & 0x10, Immediate, 0, 0, imm.value, carry);
    }
    if ((hw1 & 0xFE00) == 0xF800) { // loads and stores, single
        bool sign = hw1 & 0x100, isLoad = hw1 & 0x10;
        unsigned sizeField = (hw1 >> 5) & 3, t = hw2 >> 12;
        if (sizeField == 3 || (sign && (!isLoad || sizeField == 2))) return setOp(d, Undefined);
        unsigned size = 1u << sizeField;
        if (isLoad && (t == 13 || t == 15)) // SP's bits 1:0, a load to PC, the hints
            return setGroup(d, LoadStoreSingle, hw1, hw2);
        if (!isLoad && (t == 15 || n == 15)) return setOp(d, Undefined);
        if (n == 15) { // literal
            uint32_t imm = hw2 & 0xFFF;
            uint32_t address = (hw1 & 0x80) ? literalBase + imm : literalBase - imm;
            return setAccess(d, LoadLiteral, t, 0, 0, address, size, sign);
        }
        if (hw1 & 0x80) // 12-bit immediate
            return setAccess(d, isLoad ? LoadImmediate : StoreImmediate, t, n, 0, hw2 & 0xFFF, size,
                             sign);
        if (hw2 & 0x800) { // 8-bit immediate: offset, pre- or post-indexed, unprivileged
            bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
            if (!p && !w) return setOp(d, Undefined);
            uint32_t imm = u ? hw2 & 0xFF : 0u - (hw2 & 0xFF);
            Op op = !w  ? (isLoad ? LoadImmediate : StoreImmediate)
                    : p ? (isLoad ? LoadPre : StorePre)
                        : (isLoad ? LoadPost : StorePost);
            return setAccess(d, op, t, n, 0, imm, size, sign);
        }
        if ((hw2 & 0xFC0) == 0) { // register, shifted left by 0 to 3
            unsigned m = hw2 & 15;
            if (m == 13 || m == 15) return setOp(d, Undefined);
            return setAccess(d, isLoad ? LoadRegister : StoreRegister, t, n, m, (hw2 >> 4) & 3,
                             size, sign);
        }
        return setOp(d, Undefined);
    }
    if ((hw1 & 0xFE00) == 0xFA00) return setGroup(d, DataRegister, hw1, hw2);
    return setOp(d, Undefined);
}

// ---- execution ----

Outcome Engine::branchTo(uint32_t address) {
    st_.r[15] = address & ~1u;
    return Outcome::Branched;
}

// BXWritePC and LoadWritePC: bit 0 is EPSR.T; in handler mode an EXC_RETURN
// value ends the run for the exception model (in thread mode it is a branch
// whose fetch faults).
Outcome Engine::bxTo(uint32_t address) {
    if ((address & 0xF0000000u) == 0xF0000000u && st_.ipsr != 0) {
        st_.r[15] = address & ~1u;
        trap_ = EngineStop::Trap::ExceptionReturn;
        return Outcome::Trapped;
    }
    st_.thumb = address & 1;
    if (!st_.thumb) forgetHotPage(); // the next fetch sees it
    st_.r[15] = address & ~1u;
    return Outcome::Branched;
}

// One data-processing operation on its second operand as `form` makes it.
template <unsigned form, unsigned op, bool anyIt>
inline Outcome Engine::dataProcessing(const Decoded& d) {
    auto& r = st_.r;
    uint32_t apsr = st_.apsr;
    uint32_t carryIn = (apsr >> 29) & 1;
    uint32_t b, shifterCarry;
    if constexpr (form == Immediate) {
        b = d.imm;
        shifterCarry = (d.x & kCarryFixed) ? (d.x & kCarryOne) != 0 : carryIn;
    } else if constexpr (form == Register) {
        b = r[d.m];
        shifterCarry = carryIn;
    } else {
        uint32_t v = r[d.m];
        unsigned n = d.y;
        if constexpr (form == ShiftLsl) {
            b = v << n;
            shifterCarry = (v >> (32 - n)) & 1;
        } else if constexpr (form == ShiftLsr) {
            b = static_cast<uint32_t>(uint64_t{v} >> n);
            shifterCarry = (v >> (n - 1)) & 1;
        } else if constexpr (form == ShiftAsr) {
            b = static_cast<uint32_t>(static_cast<int32_t>(v) >> (n - (n >> 5))); // 32 as 31
            shifterCarry = (v >> (n - 1)) & 1;
        } else if constexpr (form == ShiftRor) {
            b = std::rotr(v, static_cast<int>(n));
            shifterCarry = b >> 31;
        } else {
            b = carryIn << 31 | v >> 1;
            shifterCarry = v & 1;
        }
    }
    uint32_t a = (op == Mov || op == Mvn) ? 0 : r[d.n];
    uint32_t result, carry = 0, overflow = 0;
    constexpr bool logical = op <= Eor || op == Mov || op == Mvn || op == Tst || op == Teq;
    if constexpr (op == And || op == Tst) {
        result = a & b;
    } else if constexpr (op == Bic) {
        result = a & ~b;
    } else if constexpr (op == Orr) {
        result = a | b;
    } else if constexpr (op == Orn) {
        result = a | ~b;
    } else if constexpr (op == Eor || op == Teq) {
        result = a ^ b;
    } else if constexpr (op == Mov) {
        result = b;
    } else if constexpr (op == Mvn) {
        result = ~b;
    } else if constexpr (op == Add || op == Cmn) {
        result = a + b;
        carry = result < a;
        overflow = ((a ^ result) & (b ^ result)) >> 31;
    } else if constexpr (op == Sub || op == Cmp) {
        result = a - b;
        carry = a >= b;
        overflow = ((a ^ b) & (a ^ result)) >> 31;
    } else if constexpr (op == Rsb) {
        result = b - a;
        carry = b >= a;
        overflow = ((a ^ b) & (b ^ result)) >> 31;
    } else { // Adc, Sbc
        Sum sum = addWithCarry(a, op == Adc ? b : ~b, carryIn);
        result = sum.value;
        carry = sum.carry;
        overflow = sum.overflow;
    }
    if constexpr (op < Tst) r[d.d] = (d.x & kSp) ? result & ~3u : result;
    bool setflags = op >= Tst || (d.x & kS);
    if constexpr (anyIt && op < Tst) setflags = setflags && !((d.x & kS16) && st_.inItBlock());
    if (setflags) {
        uint32_t nz = (result & kN) | (result == 0 ? kZ : 0);
        if constexpr (logical)
            st_.apsr = (apsr & ~(kN | kZ | kC)) | nz | shifterCarry << 29;
        else
            st_.apsr = (apsr & ~(kN | kZ | kC | kV)) | nz | carry << 29 | overflow << 28;
    }
    return Outcome::Done;
}

// As load() reads SRAM, flash and ROM when nothing watches the access; false:
// nothing read.
inline bool Engine::loadInPlace(uint32_t address, unsigned size, uint32_t& v) {
    if (!plainLoads_) return false;
    if (address - kSramBase <= kSramSize - size)
        v = littleEndian(sram_.get() + (address - kSramBase), size) ^
            (sramMask32_ >> (32 - 8 * size));
    else if (address <= kFlashSize - size && flashPageErased_[address / kFlashPage])
        v = littleEndian(flash_.get() + address, size);
    else if (romSize_ && address - kRomBaseAddress <= romSize_ - size)
        v = littleEndian(rom_.data() + (address - kRomBaseAddress), size);
    else
        return false;
    return true;
}

// A load to a register: straight on where it was read in place, else as after
// a call of the client.
inline Outcome Engine::loadTo(const Decoded& d, uint32_t address, uint32_t next) {
    unsigned t = d.d, ext = d.y; // d is not read after the access
    uint32_t v;
    if (loadInPlace(address, d.x, v)) {
        st_.r[t] = extended(v, ext);
        return Outcome::Done;
    }
    if (plainLoads_ && inRegisterSpace(address)) // as load() takes it, its other ways tried
        v = client_.onMmioRead(address, d.x);
    else if (!load(address, d.x, v))
        return goOn(Outcome::Faulted, 0);
    st_.r[t] = extended(v, ext);
    return goOn(Outcome::Done, next);
}

// A load whose base register is written back, before the register loaded
// (which may be the base); d is not read after the access.
inline Outcome Engine::loadBack(const Decoded& d, uint32_t address, uint32_t base, uint32_t next) {
    unsigned t = d.d, n = d.n, ext = d.y;
    uint32_t v;
    bool inPlace = loadInPlace(address, d.x, v);
    if (!inPlace && !load(address, d.x, v)) return goOn(Outcome::Faulted, 0);
    st_.r[n] = base;
    st_.r[t] = extended(v, ext);
    return inPlace ? Outcome::Done : goOn(Outcome::Done, next);
}

// A store whose base register is written back.
inline Outcome Engine::storeBack(const Decoded& d, uint32_t address, uint32_t base, uint32_t next) {
    unsigned n = d.n;
    if (!store(address, d.x, st_.r[d.d])) return goOn(Outcome::Faulted, 0);
    st_.r[n] = base;
    return goOn(Outcome::Done, next);
}

// The 16-bit forms set the flags only outside an IT block; `anyIt` false: known outside.
#define CORVALE_DP(form, op)                                                                       \
    case dpOp(form, op):                                                                           \
        return dataProcessing<form, op, anyIt>(d);
#define CORVALE_DP_FORM(form)                                                                      \
    CORVALE_DP(form, And)                                                                          \
    CORVALE_DP(form, Bic)                                                                          \
    CORVALE_DP(form, Orr)                                                                          \
    CORVALE_DP(form, Orn)                                                                          \
    CORVALE_DP(form, Eor)                                                                          \
    CORVALE_DP(form, Add)                                                                          \
    CORVALE_DP(form, Adc)                                                                          \
    CORVALE_DP(form, Sbc)                                                                          \
    CORVALE_DP(form, Sub)                                                                          \
    CORVALE_DP(form, Rsb)                                                                          \
    CORVALE_DP(form, Mov)                                                                          \
    CORVALE_DP(form, Mvn)                                                                          \
    CORVALE_DP(form, Tst)                                                                          \
    CORVALE_DP(form, Teq)                                                                          \
    CORVALE_DP(form, Cmn)                                                                          \
    CORVALE_DP(form, Cmp)

// `at`: the instruction's address, where st_.r[15] is too. Where an operation
// may have called the client, `d` is not read after: its page may go.
template <bool anyIt> inline Outcome Engine::execute(const Decoded& d, uint32_t at) {
    auto& r = st_.r;
    uint32_t next = at + d.size;
    bool setflags16 = !anyIt || !st_.inItBlock();
    auto setNZ = [this](uint32_t v) {
        st_.apsr = (st_.apsr & ~(kN | kZ)) | (v & kN) | (v == 0 ? kZ : 0);
    };
    switch (d.op) {
        CORVALE_DP_FORM(Immediate)
        CORVALE_DP_FORM(Register)
        CORVALE_DP_FORM(ShiftLsl)
        CORVALE_DP_FORM(ShiftLsr)
        CORVALE_DP_FORM(ShiftAsr)
        CORVALE_DP_FORM(ShiftRor)
        CORVALE_DP_FORM(ShiftRrx)
    case ShiftRegister: { // LSL, LSR, ASR, ROR (register)
        ShiftResult res = shiftC(r[d.d], d.x, r[d.m] & 0xFF, st_.flag(kC));
        r[d.d] = res.value;
        if (setflags16)
            st_.apsr = (st_.apsr & ~(kN | kZ | kC)) | (res.value & kN) | (res.value == 0 ? kZ : 0) |
                       (res.carry ? kC : 0);
        return Outcome::Done;
    }
    case Multiply16:
        r[d.d] = r[d.n] * r[d.m];
        if (setflags16) setNZ(r[d.d]);
        return Outcome::Done;
    case Sxth:
        r[d.d] = signExtend(r[d.m] & 0xFFFF, 16);
        return Outcome::Done;
    case Sxtb:
        r[d.d] = signExtend(r[d.m] & 0xFF, 8);
        return Outcome::Done;
    case Uxth:
        r[d.d] = r[d.m] & 0xFFFF;
        return Outcome::Done;
    case Uxtb:
        r[d.d] = r[d.m] & 0xFF;
        return Outcome::Done;
    case Rev:
        r[d.d] = __builtin_bswap32(r[d.m]);
        return Outcome::Done;
    case Rev16: {
        uint32_t m = r[d.m];
        r[d.d] = (m & 0xFF00FF00u) >> 8 | (m & 0x00FF00FFu) << 8;
        return Outcome::Done;
    }
    case Revsh: {
        uint32_t m = r[d.m];
        r[d.d] = signExtend((m & 0xFF) << 8 | ((m >> 8) & 0xFF), 16);
        return Outcome::Done;
    }
    case Movt: {
        uint32_t v = (r[d.d] & 0xFFFF) | d.imm;
        r[d.d] = (d.x & kSp) ? v & ~3u : v;
        return Outcome::Done;
    }
    case PackHalfword:
        return packHalfword(d.imm & 0xFFFF, d.imm >> 16);
    case DataRegister:
        return executeDataRegister(d.imm & 0xFFFF, d.imm >> 16, st_);
    case SaturateBitfield:
        return executeSaturateBitfield(d.imm & 0xFFFF, d.imm >> 16, st_);
    case HighRegisters:
        return highRegisters(d);
    case Branch:
        return branchTo(d.imm);
    case BranchCond:
        if (!conditionHolds(d.x)) return Outcome::Done;
        return branchTo(d.imm);
    case BranchLink:
        r[14] = (r[15] + 4) | 1;
        return branchTo(d.imm);
    case BranchExchange:
        return bxTo(regOrPc(d.m));
    case BranchLinkExchange: { // BLXWritePC: no exception return, a plain interworking branch
        uint32_t target = r[d.m];
        r[14] = (r[15] + 2) | 1;
        st_.thumb = target & 1;
        if (!st_.thumb) forgetHotPage();
        return branchTo(target);
    }
    case CompareZero:
        if (r[d.n] != 0) return Outcome::Done;
        return branchTo(d.imm);
    case CompareNonZero:
        if (r[d.n] == 0) return Outcome::Done;
        return branchTo(d.imm);
    case Hint:
        return hint(d.x);
    case ChangeState:
        return changeProcessorState(d.imm);
    case Supervisor:
        trap_ = EngineStop::Trap::Svc;
        return Outcome::Trapped;
    case Breakpoint:
        trap_ = EngineStop::Trap::Bkpt;
        return Outcome::Trapped;
    // from here on, each goes on as a branch does
    case IfThen:
        st_.itState = static_cast<uint8_t>(d.imm);
        return goOn(Outcome::Done, at + 2);
    case LoadImmediate:
        return loadTo(d, r[d.n] + d.imm, next);
    case LoadRegister:
        return loadTo(d, r[d.n] + (r[d.m] << d.imm), next);
    case LoadLiteral:
        return loadTo(d, d.imm, next);
    case LoadPre:
        return loadBack(d, r[d.n] + d.imm, r[d.n] + d.imm, next);
    case LoadPost:
        return loadBack(d, r[d.n], r[d.n] + d.imm, next);
    case StoreImmediate:
        return goOn(store(r[d.n] + d.imm, d.x, r[d.d]) ? Outcome::Done : Outcome::Faulted, next);
    case StoreRegister:
        return goOn(store(r[d.n] + (r[d.m] << d.imm), d.x, r[d.d]) ? Outcome::Done
                                                                   : Outcome::Faulted,
                    next);
    case StorePre:
        return storeBack(d, r[d.n] + d.imm, r[d.n] + d.imm, next);
    case StorePost:
        return storeBack(d, r[d.n], r[d.n] + d.imm, next);
    case Push:
        return goOn(push(d.imm), next);
    case Pop:
        return goOn(pop(d.imm), next);
    case StoreMultiple16:
        return goOn(storeMultiple16(d.n, d.imm), next);
    case LoadMultiple16:
        return goOn(loadMultiple16(d.n, d.imm), next);
    case LoadStoreMultiple:
        return goOn(loadStoreMultiple(d.imm & 0xFFFF, d.imm >> 16), next);
    case DualExclusive:
        return goOn(loadStoreDualExclusive(d.imm & 0xFFFF, d.imm >> 16), next);
    case SystemMisc:
        return goOn(systemMisc(d.imm & 0xFFFF, d.imm >> 16), next);
    case LoadStoreSingle:
        return goOn(loadStoreSingle(d.imm & 0xFFFF, d.imm >> 16), next);
    case Coprocessor:
        return goOn(coprocessor(d.imm & 0xFFFF, d.imm >> 16), next);
    case Undecoded:
    case Undefined:
        return Outcome::Undefined;
    }
    __builtin_unreachable();
}

#undef CORVALE_DP_FORM
#undef CORVALE_DP

Outcome Engine::executeAnywhere(const Decoded& d, uint32_t at) {
    return execute<true>(d, at);
}

// ADD, CMP and MOV (high registers) with PC as an operand (its address + 4) or
// as the destination of ADD or MOV (a branch).
Outcome Engine::highRegisters(const Decoded& d) {
    auto& r = st_.r;
    unsigned rd = d.d, m = d.m;
    switch (d.x) {
    case 0: { // ADD
        uint32_t v = regOrPc(rd) + regOrPc(m);
        if (rd == 15) return branchTo(v);
        r[rd] = rd == 13 ? v & ~3u : v;
        return Outcome::Done;
    }
    case 1: { // CMP
        Sum sum = addWithCarry(regOrPc(rd), ~regOrPc(m), true);
        st_.apsr = (st_.apsr & ~(kN | kZ | kC | kV)) | (sum.value & kN) |
                   (sum.value == 0 ? kZ : 0) | (sum.carry ? kC : 0) | (sum.overflow ? kV : 0);
        return Outcome::Done;
    }
    default: { // MOV
        uint32_t v = regOrPc(m);
        if (rd == 15) return branchTo(v);
        r[rd] = rd == 13 ? v & ~3u : v;
        return Outcome::Done;
    }
    }
}

Outcome Engine::push(uint32_t list) {
    auto& r = st_.r;
    uint32_t start = r[13] - 4 * static_cast<uint32_t>(__builtin_popcount(list));
    uint32_t address = start;
    for (unsigned i = 0; i < 15; ++i)
        if (list & (1u << i)) {
            if (!store(address, 4, r[i])) return Outcome::Faulted;
            address += 4;
        }
    r[13] = start;
    return Outcome::Done;
}

Outcome Engine::pop(uint32_t list) {
    auto& r = st_.r;
    uint32_t address = r[13];
    std::array<uint32_t, 16> v{};
    for (unsigned i = 0; i < 16; ++i)
        if (list & (1u << i)) {
            if (!load(address, 4, v[i])) return Outcome::Faulted;
            address += 4;
        }
    r[13] = address;
    for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) r[i] = v[i];
    if (list & 0x8000) return bxTo(v[15]);
    return Outcome::Done;
}

// STM (increment after, writeback)
Outcome Engine::storeMultiple16(unsigned n, uint32_t list) {
    auto& r = st_.r;
    uint32_t address = r[n];
    if (!aligned(address, 3)) return Outcome::Faulted;
    for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) {
            if (!store(address, 4, r[i])) return Outcome::Faulted;
            address += 4;
        }
    r[n] = address;
    return Outcome::Done;
}

// LDM (increment after; writeback unless the base is loaded)
Outcome Engine::loadMultiple16(unsigned n, uint32_t list) {
    auto& r = st_.r;
    uint32_t address = r[n];
    if (!aligned(address, 3)) return Outcome::Faulted;
    std::array<uint32_t, 8> v{};
    for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) {
            if (!load(address, 4, v[i])) return Outcome::Faulted;
            address += 4;
        }
    if (!(list & (1u << n))) r[n] = address;
    for (unsigned i = 0; i < 8; ++i)
        if (list & (1u << i)) r[i] = v[i];
    return Outcome::Done;
}

// CPS
Outcome Engine::changeProcessorState(uint32_t hw) {
    if (st_.privileged()) {
        bool disable = hw & 0x10;
        if (hw & 2) st_.primask = disable;
        // FAULTMASK is set only above priority -1: not in the NMI or HardFault handler
        if ((hw & 1) && (!disable || (st_.ipsr != 2 && st_.ipsr != 3))) st_.faultmask = disable;
    }
    return Outcome::Done;
}

// PKHBT, PKHTB
Outcome Engine::packHalfword(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    unsigned n = hw1 & 15, d = (hw2 >> 8) & 15, m = hw2 & 15;
    unsigned imm5 = ((hw2 >> 12) & 7) << 2 | ((hw2 >> 6) & 3);
    ImmShift sh = decodeImmShift((hw2 >> 4) & 3, imm5);
    uint32_t operand = shiftC(r[m], sh.type, sh.n, st_.flag(kC)).value;
    bool tb = hw2 & 0x20;
    r[d] =
        tb ? (r[n] & 0xFFFF0000u) | (operand & 0xFFFF) : (operand & 0xFFFF0000u) | (r[n] & 0xFFFF);
    return Outcome::Done;
}

// ---- the groups decoded as they run, and the hints ----

// NOP, YIELD, WFE, WFI, SEV. The core sleeps in WFI, and in WFE unless an
// event is already registered: the run ends for the client to decide how long.
Outcome Engine::hint(uint32_t op) {
    switch (op) {
    case 2: // WFE
        if (st_.eventRegister) {
            st_.eventRegister = false;
            return Outcome::Done;
        }
        trap_ = EngineStop::Trap::Sleep;
        return Outcome::Trapped;
    case 3: // WFI
        trap_ = EngineStop::Trap::Sleep;
        return Outcome::Trapped;
    case 4: // SEV
        st_.eventRegister = true;
        return Outcome::Done;
    default: // NOP, YIELD and the hints the core takes as NOP
        return Outcome::Done;
    }
}

Outcome Engine::loadStoreMultiple(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    unsigned op = (hw1 >> 7) & 3, n = hw1 & 15;
    bool wback = hw1 & 0x20, isLoad = hw1 & 0x10;
    if (op == 0 || op == 3) return Outcome::Undefined; // SRS, RFE: not on this core
    uint32_t list = hw2;
    unsigned count = static_cast<unsigned>(__builtin_popcount(list));
    if (n == 15 || count < 2 || (list & 0x2000)) return Outcome::Undefined;
    if (isLoad && (list & 0xC000) == 0xC000) return Outcome::Undefined;
    if (!isLoad && (list & 0x8000)) return Outcome::Undefined;
    uint32_t base = r[n];
    uint32_t start = op == 1 ? base : base - 4 * count;
    uint32_t end = op == 1 ? base + 4 * count : base - 4 * count;
    uint32_t address = start;
    if (!aligned(address, 3)) return Outcome::Faulted;
    if (!isLoad) {
        for (unsigned i = 0; i < 15; ++i)
            if (list & (1u << i)) {
                if (!store(address, 4, r[i])) return Outcome::Faulted;
                address += 4;
            }
        if (wback) r[n] = end;
        return Outcome::Done;
    }
    std::array<uint32_t, 16> v{};
    for (unsigned i = 0; i < 16; ++i)
        if (list & (1u << i)) {
            if (!load(address, 4, v[i])) return Outcome::Faulted;
            address += 4;
        }
    if (wback && !(list & (1u << n))) r[n] = end;
    for (unsigned i = 0; i < 15; ++i)
        if (list & (1u << i)) r[i] = i == 13 ? v[i] & ~3u : v[i];
    if (list & 0x8000) return bxTo(v[15]);
    return Outcome::Done;
}

Outcome Engine::loadStoreDualExclusive(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    bool p = hw1 & 0x100, u = hw1 & 0x80, w = hw1 & 0x20, isLoad = hw1 & 0x10;
    unsigned n = hw1 & 15, t = hw2 >> 12, t2 = (hw2 >> 8) & 15;
    if (!p && !w) {
        if (!u) { // STREX, LDREX
            uint32_t address = r[n] + (hw2 & 0xFF) * 4;
            if (!aligned(address, 3)) return Outcome::Faulted;
            if (isLoad) {
                uint32_t v;
                if (!load(address, 4, v)) return Outcome::Faulted;
                st_.exclusive = true;
                st_.exclusiveAddress = address;
                st_.exclusiveSize = 4;
                r[t] = v;
                return Outcome::Done;
            }
            unsigned d = t2;
            bool pass = st_.exclusive && st_.exclusiveAddress == address && st_.exclusiveSize == 4;
            if (pass && !store(address, 4, r[t])) return Outcome::Faulted;
            st_.exclusive = false;
            r[d] = pass ? 0 : 1;
            return Outcome::Done;
        }
        unsigned op3 = (hw2 >> 4) & 15, m = hw2 & 15;
        if (isLoad && (op3 == 0 || op3 == 1)) { // TBB, TBH
            uint32_t base = regOrPc(n);
            uint32_t v;
            if (op3 == 0 ? !load(base + r[m], 1, v) : !load(base + 2 * r[m], 2, v))
                return Outcome::Faulted;
            return branchTo(readPc() + 2 * v);
        }
        if (op3 != 4 && op3 != 5) return Outcome::Undefined;
        unsigned size = op3 == 4 ? 1 : 2;
        uint32_t address = r[n];
        if (!aligned(address, size - 1)) return Outcome::Faulted;
        if (isLoad) { // LDREXB, LDREXH
            uint32_t v;
            if (!load(address, size, v)) return Outcome::Faulted;
            st_.exclusive = true;
            st_.exclusiveAddress = address;
            st_.exclusiveSize = static_cast<uint8_t>(size);
            r[t] = v;
            return Outcome::Done;
        }
        unsigned d = m; // STREXB, STREXH
        bool pass = st_.exclusive && st_.exclusiveAddress == address && st_.exclusiveSize == size;
        if (pass && !store(address, size, r[t])) return Outcome::Faulted;
        st_.exclusive = false;
        r[d] = pass ? 0 : 1;
        return Outcome::Done;
    }
    // LDRD, STRD (immediate; LDRD literal from the word-aligned PC)
    uint32_t imm = (hw2 & 0xFF) * 4;
    uint32_t base = n == 15 ? (r[15] + 4) & ~3u : r[n];
    uint32_t offsetAddress = u ? base + imm : base - imm;
    uint32_t address = p ? offsetAddress : base;
    if (!aligned(address, 3)) return Outcome::Faulted;
    if (isLoad) {
        uint32_t lo, hi;
        if (!load(address, 4, lo) || !load(address + 4, 4, hi)) return Outcome::Faulted;
        if (w) r[n] = offsetAddress;
        r[t] = lo;
        r[t2] = hi;
        return Outcome::Done;
    }
    if (!store(address, 4, r[t]) || !store(address + 4, 4, r[t2])) return Outcome::Faulted;
    if (w) r[n] = offsetAddress;
    return Outcome::Done;
}

// MRS: the special registers by SYSm. EPSR reads as zero; the stack pointers
// and the masks read as zero from unprivileged code.
uint32_t Engine::moveFromSpecial(uint32_t sysm) const {
    bool privileged = st_.privileged();
    switch (sysm) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 7: {
        uint32_t v = 0;
        if (sysm & 1) v |= st_.ipsr;
        if (!(sysm & 4)) v |= st_.apsr;
        return v;
    }
    case 8:
        return privileged ? reg(Reg::Msp) : 0;
    case 9:
        return privileged ? reg(Reg::Psp) : 0;
    case 16:
        return privileged ? st_.primask : 0;
    case 17:
    case 18:
        return privileged ? st_.basepri : 0;
    case 19:
        return privileged ? st_.faultmask : 0;
    case 20:
        return st_.control;
    default:
        return 0;
    }
}

// MSR: APSR's flags from any mode; the rest only privileged, ignored otherwise.
Outcome Engine::moveToSpecial(uint32_t sysm, uint32_t mask, uint32_t value) {
    if (sysm <= 7) {
        if (sysm & 4) return Outcome::Done; // the IPSR and EPSR parts ignore writes
        if (mask & 2) st_.apsr = (st_.apsr & ~0xF8000000u) | (value & 0xF8000000u);
        if (mask & 1) st_.apsr = (st_.apsr & ~kGeMask) | (value & kGeMask);
        return Outcome::Done;
    }
    if (!st_.privileged()) return Outcome::Done;
    switch (sysm) {
    case 8:
        setReg(Reg::Msp, value);
        break;
    case 9:
        setReg(Reg::Psp, value);
        break;
    case 16:
        st_.primask = value & 1;
        break;
    case 17:
        st_.basepri = value & 0xE0;
        break;
    case 18: { // BASEPRI_MAX: compared as written (8 bits), kept as implemented
        uint32_t v = value & 0xFF;
        if (v != 0 && (v < st_.basepri || st_.basepri == 0)) st_.basepri = v & 0xE0;
        break;
    }
    case 19: // FAULTMASK: set only above priority -1 (not in the NMI or HardFault handler)
        if (!(value & 1) || (st_.ipsr != 2 && st_.ipsr != 3)) st_.faultmask = value & 1;
        break;
    case 20: {
        bool wasPsp = usingPsp();
        uint32_t keep = st_.ipsr != 0 ? 2u : 0u; // SPSEL changes only in thread mode
        st_.control = (st_.control & keep) | (value & 5u) | (value & 2u & ~keep);
        rebank(wasPsp);
        break;
    }
    default:
        break;
    }
    return Outcome::Done;
}

// MSR, MRS, the 32-bit hints and the barriers.
Outcome Engine::systemMisc(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    unsigned op = (hw1 >> 4) & 0x7F;
    switch (op) {
    case 0x38:
    case 0x39: { // MSR
        unsigned n = hw1 & 15, mask = (hw2 >> 10) & 3;
        if (n == 13 || n == 15) return Outcome::Undefined;
        return moveToSpecial(hw2 & 0xFF, mask, r[n]);
    }
    case 0x3A: // hints
        if (hw2 & 0x0700) return Outcome::Undefined;
        if ((hw2 & 0xF0) == 0xF0) return Outcome::Done; // DBG
        return hint(hw2 & 0xFF);
    case 0x3B: // CLREX, DSB, DMB, ISB
        switch ((hw2 >> 4) & 15) {
        case 2:
            st_.exclusive = false;
            return Outcome::Done;
        case 4:
        case 5:
        case 6:
            return Outcome::Done;
        default:
            return Outcome::Undefined;
        }
    case 0x3E:
    case 0x3F: { // MRS
        unsigned d = (hw2 >> 8) & 15;
        if (d == 13 || d == 15) return Outcome::Undefined;
        r[d] = moveFromSpecial(hw2 & 0xFF);
        return Outcome::Done;
    }
    default:
        return Outcome::Undefined;
    }
}

Outcome Engine::loadStoreSingle(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    bool sign = hw1 & 0x100, isLoad = hw1 & 0x10;
    unsigned sizeField = (hw1 >> 5) & 3, n = hw1 & 15, t = hw2 >> 12;
    if (sizeField == 3 || (sign && (!isLoad || sizeField == 2))) return Outcome::Undefined;
    unsigned size = 1u << sizeField;
    uint32_t address, offsetAddress;
    bool wback = false;
    if (n == 15) { // literal
        if (!isLoad) return Outcome::Undefined;
        uint32_t base = (r[15] + 4) & ~3u;
        address = offsetAddress = (hw1 & 0x80) ? base + (hw2 & 0xFFF) : base - (hw2 & 0xFFF);
    } else if (hw1 & 0x80) { // 12-bit immediate
        address = offsetAddress = r[n] + (hw2 & 0xFFF);
    } else if (hw2 & 0x800) { // 8-bit immediate: offset, pre- or post-indexed, unprivileged
        bool p = hw2 & 0x400, u = hw2 & 0x200, w = hw2 & 0x100;
        if (!p && !w) return Outcome::Undefined;
        uint32_t imm = hw2 & 0xFF;
        offsetAddress = u ? r[n] + imm : r[n] - imm;
        address = p ? offsetAddress : r[n];
        wback = w;
    } else if ((hw2 & 0xFC0) == 0) { // register, shifted left by 0 to 3
        unsigned m = hw2 & 15;
        if (m == 13 || m == 15) return Outcome::Undefined;
        address = offsetAddress = r[n] + (r[m] << ((hw2 >> 4) & 3));
    } else {
        return Outcome::Undefined;
    }
    if (!isLoad) {
        if (t == 15) return Outcome::Undefined;
        if (!store(address, size, r[t])) return Outcome::Faulted;
        if (wback) r[n] = offsetAddress;
        return Outcome::Done;
    }
    if (t == 15 && size != 4) { // PLD, PLI and the memory hints: no access
        return Outcome::Done;
    }
    uint32_t v;
    if (!load(address, size, v)) return Outcome::Faulted;
    if (wback) r[n] = offsetAddress;
    v = loadExtend(v, size, sign);
    if (t == 15) return bxTo(v);
    r[t] = t == 13 ? v & ~3u : v;
    return Outcome::Done;
}

namespace {

// The FP unit's loads and stores go the engine's way.
class EnginePort final : public MemoryPort {
  public:
    explicit EnginePort(Engine& e) : e_(e) {}
    bool load(uint32_t address, unsigned size, uint32_t& value) override {
        return e_.load(address, size, value);
    }
    bool store(uint32_t address, unsigned size, uint32_t value) override {
        return e_.store(address, size, value);
    }

  private:
    Engine& e_;
};

} // namespace

// Coprocessors 10 and 11 are the FPU; any other is absent (NOCP, before the
// instruction runs).
Outcome Engine::coprocessor(uint32_t hw1, uint32_t hw2) {
    unsigned cp = (hw2 >> 8) & 15;
    if ((cp & 0xE) != 0xA) {
        trap_ = EngineStop::Trap::NoCoprocessor;
        return Outcome::Trapped;
    }
    if (hw1 & 0x1000) return Outcome::Undefined;
    // ExecuteFPCheck: the first FP instruction of a context starts its FP state,
    // FPSCR as FPDSCR gives it (no flags of an earlier context)
    State before = st_;
    if (fpAspen_ && !(st_.control & 4u)) {
        st_.fpscr = fpDefaults_;
        st_.control |= 4u; // CONTROL.FPCA
    }
    EnginePort port(*this);
    Outcome o = executeFp(hw1, hw2, st_, port);
    if (o == Outcome::Undefined || o == Outcome::Faulted) st_ = before; // nothing happened
    return o;
}

// The run loop sits here, with the operations it runs inlined. An instruction
// that needs nothing of the client is counted and run on the short way: after
// one that went straight on, the next one's entry is the one after it on the
// page; after a branch (or a call of the client) it is looked up, and the
// short way is for it unless it is the branch's own address (a branch to
// itself, which the client hears of). stepFully takes every other instruction.
EngineStop Engine::run(uint32_t pc) {
    ++runs_;
    stop_ = false;
    trap_ = EngineStop::Trap::None;
    EngineStop s;
    uint32_t at = pc & ~1u;
    refreshLane();
    const Decoded* d = entryAt(at);
    for (;;) {
        if (at == lane_.previous) goto fully;
        for (;;) { // the short way, straight on
            st_.r[15] = at;
            if ((d->gate & gateChecks_) || lane_.cycles >= lane_.deadline) goto fully;
            lane_.previous = lane_.current = at;
            ++lane_.cycles;
            unsigned size = d->size;
            Outcome o = execute<false>(*d, at);
            if (o == Outcome::Done) { // an entry a halfword: size * 8 bytes on
                at += size;
                d = reinterpret_cast<const Decoded*>(reinterpret_cast<const char*>(d) +
                                                     size * (sizeof(Decoded) / 2));
                continue;
            }
            if (o != Outcome::Branched) {
                ended(o, at + size, false, s);
                return s;
            }
            at = st_.r[15];
            d = entryAt(at);
            break;
        }
        continue;
    fully:
        if (!stepFully(at, s)) return s;
        at = st_.r[15];
        d = entryAt(at);
    }
}

bool Engine::stepFully(uint32_t at, EngineStop& s) {
    st_.r[15] = at;
    if (stop_) return false;
    const Decoded* d = fetchFast(at);
    if (!d) {
        if (!st_.thumb) { // EPSR.T clear: the instruction faults before it starts
            s.kind = EngineStop::Kind::InvalidInstruction;
            return false;
        }
        // a fetch from nothing (a refusal the MPU made is reported already)
        if (!fetchRefused_) client_.onBadAccess(BadAccess::Fetch, at);
        s.kind = EngineStop::Kind::MemoryError;
        return false;
    }
    // kept: a store to the instruction's own SRAM code drops its page while it runs
    unsigned size = d->size;
    bool inIt = st_.inItBlock();
    bool passes = true;
    if (inIt) // BKPT runs whatever the condition of its slot
        passes = conditionHolds(st_.itState >> 4) || d->op == Breakpoint;
    if (lane_.open && !(d->marks() & lane_.checks) && at != lane_.previous &&
        lane_.cycles < lane_.deadline) {
        lane_.previous = lane_.current = at;
        ++lane_.cycles;
    } else {
        conditionPasses_ = passes;
        client_.onInstruction(at, size);
        if (stop_) return false; // before the instruction
        // the client may have changed code (a planted flip): fetched again
        d = fetchFast(at);
        if (!d) {
            refreshLane();
            return true;
        }
        size = d->size;
    }
    if (!passes) {
        st_.itAdvance();
        st_.r[15] = at + size;
        refreshLane();
        return true;
    }
    Outcome o = executeAnywhere(*d, at); // d is not read after: its page may go
    if (o == Outcome::Done) {
        st_.r[15] = at + size;
    } else if (o != Outcome::Branched) {
        ended(o, at + size, inIt, s);
        return false;
    }
    // the IT instruction itself sets the state the next one runs under
    if (inIt) st_.itAdvance();
    refreshLane();
    return true;
}

void Engine::ended(Outcome o, uint32_t next, bool inIt, EngineStop& s) {
    switch (o) {
    case Outcome::Trapped: {
        using enum EngineStop::Trap;
        // SVC and a sleep complete (PC after them); an EXC_RETURN has set PC;
        // BKPT and an absent coprocessor stop before their instruction
        bool completed = trap_ == Svc || trap_ == Sleep || trap_ == ExceptionReturn;
        if (trap_ == Svc || trap_ == Sleep) st_.r[15] = next;
        if (completed && inIt) st_.itAdvance();
        s.trap = trap_;
        trap_ = None;
        return;
    }
    case Outcome::Undefined:
        s.kind = EngineStop::Kind::InvalidInstruction;
        return;
    default:
        s.kind = EngineStop::Kind::MemoryError;
        return;
    }
}

} // namespace board
