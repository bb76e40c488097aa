// The instructions: Thumb and Thumb-2 decoded from their halfwords as the
// ARMv7-M manual lays the encodings out, executed on the engine's state. Every
// instruction makes all its accesses before it writes a register, so that a
// fault part-way leaves the registers as they were (a precise fault). The DSP
// and multiply groups and the FP unit are in dsp.cpp and fpu.cpp.
#include "core/dsp.hpp"
#include "core/engine.hpp"
#include "core/fpu.hpp"

namespace board {

using namespace arm;

namespace {

enum Kind : uint8_t {
    Thumb16 = 1,
    LoadStoreMultiple,
    DualExclusive,
    DataShifted,
    Coprocessor,
    ModifiedImmediate,
    PlainImmediate,
    BranchesMisc,
    LoadStoreSingle,
    DataRegister,
    Undefined32,
};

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
[[gnu::always_inline]] inline ImmShift decodeImmShift(unsigned type, unsigned imm5) {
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
[[gnu::always_inline]] inline ShiftResult expandImm(uint32_t imm12, bool carry) {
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

// The Thumb-2 branch offset fields: S, J1, J2 and the immediates (T4/BL: I1 = NOT(J1 EOR S))
uint32_t branchOffset24(uint32_t hw1, uint32_t hw2) {
    uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t v = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
    return signExtend(v, 25);
}

} // namespace

uint8_t Engine::classify(uint32_t hw1, uint32_t hw2, unsigned size) {
    if (size == 2) return Thumb16;
    if ((hw1 & 0xFE40) == 0xE800) return LoadStoreMultiple;
    if ((hw1 & 0xFE40) == 0xE840) return DualExclusive;
    if ((hw1 & 0xFE00) == 0xEA00) return DataShifted;
    if ((hw1 & 0xEC00) == 0xEC00) return Coprocessor;
    if ((hw1 & 0xF800) == 0xF000) {
        if (hw2 & 0x8000) return BranchesMisc;
        return (hw1 & 0x0200) ? PlainImmediate : ModifiedImmediate;
    }
    if ((hw1 & 0xFE00) == 0xF800) return LoadStoreSingle;
    if ((hw1 & 0xFE00) == 0xFA00) return DataRegister;
    return Undefined32;
}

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
    if (!st_.thumb) hotPage_ = nullptr; // the next fetch sees it
    st_.r[15] = address & ~1u;
    return Outcome::Branched;
}

inline Outcome Engine::execute(const Decoded& d) {
    if (d.kind == Thumb16) return execute16(d.hw1);
    return execute32(d.hw1, d.hw2, d.kind);
}

// ---- 16-bit ----

inline Outcome Engine::execute16(uint32_t hw) {
    State& s = st_;
    auto& r = s.r;
    bool setflags = !s.inItBlock();
    auto setNZ = [&](uint32_t v) { s.apsr = (s.apsr & ~(kN | kZ)) | (v & kN) | (v == 0 ? kZ : 0); };
    auto setNZC = [&](uint32_t v, bool c) {
        setNZ(v);
        s.apsr = (s.apsr & ~kC) | (c ? kC : 0);
    };
    auto setNZCV = [&](const Sum& sum) {
        setNZC(sum.value, sum.carry);
        s.apsr = (s.apsr & ~kV) | (sum.overflow ? kV : 0);
    };
    bool carry = s.flag(kC);
    unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;

    switch (hw >> 11) {
    case 0x00:
    case 0x01:
    case 0x02: { // LSL, LSR, ASR (immediate); LSL #0 is MOVS
        ImmShift sh = decodeImmShift((hw >> 11) & 3, (hw >> 6) & 31);
        ShiftResult res = shiftC(r[lo3], sh.type, sh.n, carry);
        r[lo0] = res.value;
        if (setflags) setNZC(res.value, res.carry);
        return Outcome::Done;
    }
    case 0x03: { // ADD, SUB (register or 3-bit immediate)
        uint32_t operand = (hw & 0x400) ? lo6 : r[lo6];
        Sum sum = (hw & 0x200) ? addWithCarry(r[lo3], ~operand, true)
                               : addWithCarry(r[lo3], operand, false);
        r[lo0] = sum.value;
        if (setflags) setNZCV(sum);
        return Outcome::Done;
    }
    case 0x04: // MOV immediate
        r[hi8] = hw & 0xFF;
        if (setflags) setNZ(hw & 0xFF);
        return Outcome::Done;
    case 0x05: // CMP immediate
        setNZCV(addWithCarry(r[hi8], ~(hw & 0xFF), true));
        return Outcome::Done;
    case 0x06:
    case 0x07: { // ADD, SUB immediate
        Sum sum = (hw & 0x800) ? addWithCarry(r[hi8], ~(hw & 0xFF), true)
                               : addWithCarry(r[hi8], hw & 0xFF, false);
        r[hi8] = sum.value;
        if (setflags) setNZCV(sum);
        return Outcome::Done;
    }
    case 0x08: {
        if (hw & 0x400) { // special data processing and branch/exchange
            unsigned m = (hw >> 3) & 15, d = (hw & 7) | ((hw >> 4) & 8);
            switch ((hw >> 8) & 3) {
            case 0: { // ADD (high registers)
                uint32_t v = regOrPc(d) + regOrPc(m);
                if (d == 15) return branchTo(v);
                r[d] = d == 13 ? v & ~3u : v;
                return Outcome::Done;
            }
            case 1: // CMP (high registers)
                setNZCV(addWithCarry(regOrPc(d), ~regOrPc(m), true));
                return Outcome::Done;
            case 2: { // MOV (high registers)
                uint32_t v = regOrPc(m);
                if (d == 15) return branchTo(v);
                r[d] = d == 13 ? v & ~3u : v;
                return Outcome::Done;
            }
            default: { // BX, BLX
                if (hw & 7) return Outcome::Undefined;
                uint32_t target = regOrPc(m);
                if (hw & 0x80) { // BLXWritePC: no exception return, a plain interworking branch
                    if (m == 15) return Outcome::Undefined;
                    r[14] = (r[15] + 2) | 1;
                    st_.thumb = target & 1;
                    if (!st_.thumb) hotPage_ = nullptr;
                    return branchTo(target);
                }
                return bxTo(target);
            }
            }
        }
        unsigned d = lo0, m = lo3;
        uint32_t a = r[d], b = r[m];
        switch ((hw >> 6) & 15) {
        case 0x0: // AND
            r[d] = a & b;
            if (setflags) setNZ(r[d]);
            break;
        case 0x1: // EOR
            r[d] = a ^ b;
            if (setflags) setNZ(r[d]);
            break;
        case 0x2:
        case 0x3:
        case 0x4:
        case 0x7: { // LSL, LSR, ASR, ROR (register)
            static constexpr unsigned kType[] = {0, 0, Lsl, Lsr, Asr, 0, 0, Ror};
            ShiftResult res = shiftC(a, kType[(hw >> 6) & 7], b & 0xFF, carry);
            r[d] = res.value;
            if (setflags) setNZC(res.value, res.carry);
            break;
        }
        case 0x5: { // ADC
            Sum sum = addWithCarry(a, b, carry);
            r[d] = sum.value;
            if (setflags) setNZCV(sum);
            break;
        }
        case 0x6: { // SBC
            Sum sum = addWithCarry(a, ~b, carry);
            r[d] = sum.value;
            if (setflags) setNZCV(sum);
            break;
        }
        case 0x8: // TST
            setNZ(a & b);
            break;
        case 0x9: { // RSB #0 (NEG)
            Sum sum = addWithCarry(~b, 0, true);
            r[d] = sum.value;
            if (setflags) setNZCV(sum);
            break;
        }
        case 0xA: // CMP
            setNZCV(addWithCarry(a, ~b, true));
            break;
        case 0xB: // CMN
            setNZCV(addWithCarry(a, b, false));
            break;
        case 0xC: // ORR
            r[d] = a | b;
            if (setflags) setNZ(r[d]);
            break;
        case 0xD: // MUL
            r[d] = a * b;
            if (setflags) setNZ(r[d]);
            break;
        case 0xE: // BIC
            r[d] = a & ~b;
            if (setflags) setNZ(r[d]);
            break;
        default: // MVN
            r[d] = ~b;
            if (setflags) setNZ(r[d]);
            break;
        }
        return Outcome::Done;
    }
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
        return memory16(hw);
    case 0x16:
    case 0x17:
        return misc16(hw);
    case 0x18:
    case 0x19:
        return multiple16(hw);
    case 0x1A:
    case 0x1B: { // B<c>, UDF, SVC
        unsigned cond = (hw >> 8) & 15;
        if (cond == 14) return Outcome::Undefined; // UDF
        if (cond == 15) {
            trap_ = EngineStop::Trap::Svc;
            return Outcome::Trapped;
        }
        if (!conditionHolds(cond)) return Outcome::Done;
        return branchTo(readPc() + signExtend((hw & 0xFF) << 1, 9));
    }
    case 0x1C: // B
        return branchTo(readPc() + signExtend((hw & 0x7FF) << 1, 12));
    default:
        return Outcome::Undefined;
    }
}

// The 16-bit loads, stores and address forms.
Outcome Engine::memory16(uint32_t hw) {
    auto& r = st_.r;
    unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7, lo6 = (hw >> 6) & 7, hi8 = (hw >> 8) & 7;
    switch (hw >> 11) {
    case 0x09: { // LDR (literal)
        uint32_t v;
        if (!load(((r[15] + 4) & ~3u) + (hw & 0xFF) * 4, 4, v)) return Outcome::Faulted;
        r[hi8] = v;
        return Outcome::Done;
    }
    case 0x0A:
    case 0x0B: { // loads and stores, register offset
        uint32_t address = r[lo3] + r[lo6];
        unsigned op = (hw >> 9) & 7;
        static constexpr uint8_t kSize[] = {4, 2, 1, 1, 4, 2, 1, 2};
        unsigned size = kSize[op];
        if (op < 3) return store(address, size, r[lo0]) ? Outcome::Done : Outcome::Faulted;
        uint32_t v;
        if (!load(address, size, v)) return Outcome::Faulted;
        r[lo0] = loadExtend(v, size, op == 3 || op == 7);
        return Outcome::Done;
    }
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
    case 0x11: { // loads and stores, 5-bit immediate: word, byte, halfword
        unsigned group = (hw >> 11) - 0x0C; // 0-1 word, 2-3 byte, 4-5 halfword
        unsigned size = group < 2 ? 4 : group < 4 ? 1 : 2;
        uint32_t address = r[lo3] + ((hw >> 6) & 31) * size;
        if (!(hw & 0x800)) return store(address, size, r[lo0]) ? Outcome::Done : Outcome::Faulted;
        uint32_t v;
        if (!load(address, size, v)) return Outcome::Faulted;
        r[lo0] = v;
        return Outcome::Done;
    }
    case 0x12:
    case 0x13: { // STR, LDR (SP-relative)
        uint32_t address = r[13] + (hw & 0xFF) * 4;
        if (!(hw & 0x800)) return store(address, 4, r[hi8]) ? Outcome::Done : Outcome::Faulted;
        uint32_t v;
        if (!load(address, 4, v)) return Outcome::Faulted;
        r[hi8] = v;
        return Outcome::Done;
    }
    case 0x14: // ADR
        r[hi8] = ((r[15] + 4) & ~3u) + (hw & 0xFF) * 4;
        return Outcome::Done;
    case 0x15: // ADD Rd, SP, #imm
        r[hi8] = r[13] + (hw & 0xFF) * 4;
        return Outcome::Done;
    default:
        return Outcome::Undefined;
    }
}

// 1011 xxxx: miscellaneous. Apart from execute16, whose common cases then need
// no room for a register list.
Outcome Engine::misc16(uint32_t hw) {
    State& s = st_;
    auto& r = s.r;
    unsigned lo0 = hw & 7, lo3 = (hw >> 3) & 7;
    switch ((hw >> 8) & 15) {
    case 0x0: // ADD, SUB SP, SP, #imm7
        r[13] = (hw & 0x80) ? r[13] - (hw & 0x7F) * 4 : r[13] + (hw & 0x7F) * 4;
        return Outcome::Done;
    case 0x1:
    case 0x3:
    case 0x9:
    case 0xB: { // CBZ, CBNZ
        bool zero = r[lo0] == 0;
        if (zero == ((hw & 0x800) != 0)) return Outcome::Done;
        return branchTo(readPc() + (((hw >> 9) & 1) << 6 | ((hw >> 3) & 31) << 1));
    }
    case 0x2: { // SXTH, SXTB, UXTH, UXTB
        uint32_t m = r[lo3];
        switch ((hw >> 6) & 3) {
        case 0:
            r[lo0] = signExtend(m & 0xFFFF, 16);
            break;
        case 1:
            r[lo0] = signExtend(m & 0xFF, 8);
            break;
        case 2:
            r[lo0] = m & 0xFFFF;
            break;
        default:
            r[lo0] = m & 0xFF;
        }
        return Outcome::Done;
    }
    case 0x4:
    case 0x5: { // PUSH
        unsigned list = (hw & 0xFF) | ((hw & 0x100) ? 1u << 14 : 0);
        if (!list) return Outcome::Undefined;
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
    case 0x6: // CPS
        if ((hw & 0xFFE8) != 0xB660) return Outcome::Undefined;
        if (s.privileged()) {
            bool disable = hw & 0x10;
            if (hw & 2) s.primask = disable;
            // FAULTMASK is set only above priority -1: not in the NMI or HardFault handler
            if ((hw & 1) && (!disable || (s.ipsr != 2 && s.ipsr != 3))) s.faultmask = disable;
        }
        return Outcome::Done;
    case 0xA: { // REV, REV16, REVSH
        uint32_t m = r[lo3];
        switch ((hw >> 6) & 3) {
        case 0:
            r[lo0] = __builtin_bswap32(m);
            break;
        case 1:
            r[lo0] = (m & 0xFF00FF00u) >> 8 | (m & 0x00FF00FFu) << 8;
            break;
        case 3:
            r[lo0] = signExtend((m & 0xFF) << 8 | ((m >> 8) & 0xFF), 16);
            break;
        default:
            return Outcome::Undefined;
        }
        return Outcome::Done;
    }
    case 0xC:
    case 0xD: { // POP
        unsigned list = (hw & 0xFF) | ((hw & 0x100) ? 1u << 15 : 0);
        if (!list) return Outcome::Undefined;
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
    case 0xE: // BKPT: the debug event happens before it executes
        trap_ = EngineStop::Trap::Bkpt;
        return Outcome::Trapped;
    case 0xF:
        if (hw & 0xF) { // IT
            if ((hw & 0xF0) == 0xF0) return Outcome::Undefined;
            s.itState = static_cast<uint8_t>(hw & 0xFF);
            return Outcome::Done;
        }
        return hint((hw >> 4) & 0xF);
    default:
        return Outcome::Undefined;
    }
}

// STM and LDM (16-bit).
Outcome Engine::multiple16(uint32_t hw) {
    auto& r = st_.r;
    unsigned hi8 = (hw >> 8) & 7;
    switch (hw >> 11) {
    case 0x18: { // STM (increment after, writeback)
        unsigned list = hw & 0xFF;
        if (!list) return Outcome::Undefined;
        uint32_t address = r[hi8];
        if (!aligned(address, 3)) return Outcome::Faulted;
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) {
                if (!store(address, 4, r[i])) return Outcome::Faulted;
                address += 4;
            }
        r[hi8] = address;
        return Outcome::Done;
    }
    case 0x19: { // LDM (increment after; writeback unless the base is loaded)
        unsigned list = hw & 0xFF;
        if (!list) return Outcome::Undefined;
        uint32_t address = r[hi8];
        if (!aligned(address, 3)) return Outcome::Faulted;
        std::array<uint32_t, 8> v{};
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) {
                if (!load(address, 4, v[i])) return Outcome::Faulted;
                address += 4;
            }
        if (!(list & (1u << hi8))) r[hi8] = address;
        for (unsigned i = 0; i < 8; ++i)
            if (list & (1u << i)) r[i] = v[i];
        return Outcome::Done;
    }
    default:
        return Outcome::Undefined;
    }
}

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

// ---- 32-bit ----

inline Outcome Engine::execute32(uint32_t hw1, uint32_t hw2, uint8_t kind) {
    switch (kind) {
    case LoadStoreMultiple:
        return loadStoreMultiple(hw1, hw2);
    case DualExclusive:
        return loadStoreDualExclusive(hw1, hw2);
    case DataShifted:
        return dataShifted(hw1, hw2);
    case Coprocessor:
        return coprocessor(hw1, hw2);
    case ModifiedImmediate:
        return dataModifiedImmediate(hw1, hw2);
    case PlainImmediate:
        return dataPlainImmediate(hw1, hw2);
    case BranchesMisc:
        return branchesMisc(hw1, hw2);
    case LoadStoreSingle:
        return loadStoreSingle(hw1, hw2);
    case DataRegister:
        return executeDataRegister(hw1, hw2, st_);
    default:
        return Outcome::Undefined;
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

inline Outcome Engine::dataShifted(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    unsigned op = (hw1 >> 5) & 15, n = hw1 & 15, d = (hw2 >> 8) & 15, m = hw2 & 15;
    bool setflags = hw1 & 0x10;
    unsigned imm5 = ((hw2 >> 12) & 7) << 2 | ((hw2 >> 6) & 3);
    ImmShift sh = decodeImmShift((hw2 >> 4) & 3, imm5);
    bool carry = st_.flag(kC);
    if (op == 6) { // PKHBT, PKHTB
        if (setflags || (hw2 & 0x10)) return Outcome::Undefined;
        uint32_t operand = shiftC(r[m], sh.type, sh.n, carry).value;
        bool tb = hw2 & 0x20;
        r[d] = tb ? (r[n] & 0xFFFF0000u) | (operand & 0xFFFF)
                  : (operand & 0xFFFF0000u) | (r[n] & 0xFFFF);
        return Outcome::Done;
    }
    ShiftResult shifted = shiftC(r[m], sh.type, sh.n, carry);
    return dataProcessing(op, n, d, setflags, shifted.value, shifted.carry);
}

inline Outcome Engine::dataModifiedImmediate(uint32_t hw1, uint32_t hw2) {
    unsigned op = (hw1 >> 5) & 15, n = hw1 & 15, d = (hw2 >> 8) & 15;
    uint32_t imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
    ShiftResult imm = expandImm(imm12, st_.flag(kC));
    return dataProcessing(op, n, d, hw1 & 0x10, imm.value, imm.carry);
}

// The data-processing operations the shifted-register and the modified-immediate
// forms share, on their second operand and its shifter carry.
inline Outcome Engine::dataProcessing(unsigned op, unsigned n, unsigned d, bool setflags,
                                      uint32_t b, bool shifterCarry) {
    auto& r = st_.r;
    bool carry = st_.flag(kC);
    uint32_t a = r[n];
    uint32_t result = 0;
    bool logical = true, write = true;
    Sum sum{};
    switch (op) {
    case 0: // AND, TST
        result = a & b;
        write = !(d == 15 && setflags);
        break;
    case 1: // BIC
        result = a & ~b;
        break;
    case 2: // ORR, MOV and the immediate shifts
        result = n == 15 ? b : a | b;
        break;
    case 3: // ORN, MVN
        result = n == 15 ? ~b : a | ~b;
        break;
    case 4: // EOR, TEQ
        result = a ^ b;
        write = !(d == 15 && setflags);
        break;
    case 8: // ADD, CMN
        sum = addWithCarry(a, b, false);
        logical = false;
        write = !(d == 15 && setflags);
        break;
    case 10: // ADC
        sum = addWithCarry(a, b, carry);
        logical = false;
        break;
    case 11: // SBC
        sum = addWithCarry(a, ~b, carry);
        logical = false;
        break;
    case 13: // SUB, CMP
        sum = addWithCarry(a, ~b, true);
        logical = false;
        write = !(d == 15 && setflags);
        break;
    case 14: // RSB
        sum = addWithCarry(~a, b, true);
        logical = false;
        break;
    default:
        return Outcome::Undefined;
    }
    if (!logical) result = sum.value;
    if (write) {
        if (d == 15) return Outcome::Undefined;
        r[d] = d == 13 ? result & ~3u : result;
    }
    if (setflags) {
        st_.apsr = (st_.apsr & ~(kN | kZ | kC)) | (result & kN) | (result == 0 ? kZ : 0);
        if (logical) {
            st_.apsr |= shifterCarry ? kC : 0;
        } else {
            st_.apsr = (st_.apsr & ~kV) | (sum.carry ? kC : 0) | (sum.overflow ? kV : 0);
        }
    }
    return Outcome::Done;
}

Outcome Engine::dataPlainImmediate(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    unsigned op = (hw1 >> 4) & 31, n = hw1 & 15, d = (hw2 >> 8) & 15;
    uint32_t imm12 = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
    uint32_t imm16 = (hw1 & 15) << 12 | imm12;
    if (op >= 16) return executeSaturateBitfield(hw1, hw2, st_);
    if (d == 15) return Outcome::Undefined;
    uint32_t result;
    switch (op) {
    case 0: // ADDW, ADR
        result = (n == 15 ? (r[15] + 4) & ~3u : r[n]) + imm12;
        break;
    case 10: // SUBW, ADR
        result = (n == 15 ? (r[15] + 4) & ~3u : r[n]) - imm12;
        break;
    case 4: // MOVW
        result = imm16;
        break;
    case 12: // MOVT
        result = (r[d] & 0xFFFF) | imm16 << 16;
        break;
    default:
        return Outcome::Undefined;
    }
    r[d] = d == 13 ? result & ~3u : result;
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

Outcome Engine::branchesMisc(uint32_t hw1, uint32_t hw2) {
    auto& r = st_.r;
    unsigned op1 = (hw2 >> 12) & 7, op = (hw1 >> 4) & 0x7F;
    if (op1 & 1) { // B.W (T4) and BL
        uint32_t target = readPc() + branchOffset24(hw1, hw2);
        if (op1 & 4) r[14] = (r[15] + 4) | 1;
        return branchTo(target);
    }
    if (op1 & 4) return Outcome::Undefined; // BLX (immediate): not on this core
    if ((op & 0x38) != 0x38) {              // B<c>.W (T3); hw2 bit 13 is J1
        unsigned cond = (hw1 >> 6) & 15;
        if (!conditionHolds(cond)) return Outcome::Done;
        uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
        uint32_t v = s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3F) << 12 | (hw2 & 0x7FF) << 1;
        return branchTo(readPc() + signExtend(v, 21));
    }
    if (op1 & 2) return Outcome::Undefined; // UDF.W and the unallocated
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

// The run loop sits here, with the decoders it calls, so that the common
// instructions are decoded in the loop itself.
EngineStop Engine::run(uint32_t pc) {
    ++runs_;
    stop_ = false;
    trap_ = EngineStop::Trap::None;
    st_.r[15] = pc & ~1u;
    EngineStop s;
    while (!stop_) {
        uint32_t at = st_.r[15];
        const Decoded* d = fetchFast(at);
        if (!d) {
            if (!st_.thumb) { // EPSR.T clear: the instruction faults before it starts
                s.kind = EngineStop::Kind::InvalidInstruction;
                return s;
            }
            // a fetch from nothing (a refusal the MPU made is reported already)
            if (!fetchRefused_) client_.onBadAccess(BadAccess::Fetch, at);
            s.kind = EngineStop::Kind::MemoryError;
            return s;
        }
        // kept: a store to the instruction's own SRAM code drops its page while it runs
        unsigned size = d->size;
        bool inIt = st_.inItBlock();
        bool passes = true;
        if (inIt) // BKPT runs whatever the condition of its slot
            passes = conditionHolds(st_.itState >> 4) || (size == 2 && (d->hw1 & 0xFF00) == 0xBE00);
        if (lane_.open && !(d->marks & lane_.checks) && at != lane_.previous &&
            lane_.cycles < lane_.deadline) {
            // the client's short way, taken here: counted, nothing else to do
            lane_.previous = lane_.current = at;
            ++lane_.cycles;
        } else {
            conditionPasses_ = passes;
            client_.onInstruction(at, size);
            if (stop_) break; // before the instruction
            // the client may have changed code (a planted flip): fetched again
            d = fetchFast(at);
            if (!d) continue;
            size = d->size;
        }
        if (!passes) {
            st_.itAdvance();
            st_.r[15] = at + size;
            continue;
        }
        Outcome o = execute(*d); // d is not read after: its page may go
        switch (o) {
        case Outcome::Done:
            st_.r[15] = at + size;
            [[fallthrough]];
        case Outcome::Branched:
            // the IT instruction itself sets the state the next one runs under
            if (inIt) st_.itAdvance();
            break;
        case Outcome::Trapped: {
            using enum EngineStop::Trap;
            // SVC and a sleep complete (PC after them); an EXC_RETURN has set PC;
            // BKPT and an absent coprocessor stop before their instruction
            bool completed = trap_ == Svc || trap_ == Sleep || trap_ == ExceptionReturn;
            if (trap_ == Svc || trap_ == Sleep) st_.r[15] = at + size;
            if (completed && inIt) st_.itAdvance();
            s.trap = trap_;
            trap_ = None;
            return s;
        }
        case Outcome::Undefined:
            s.kind = EngineStop::Kind::InvalidInstruction;
            return s;
        case Outcome::Faulted:
            s.kind = EngineStop::Kind::MemoryError;
            return s;
        }
    }
    return s;
}

} // namespace board
