#include "core/dsp.hpp"

#include <bit>

namespace board::arm {

namespace {

// SP and PC as an operand or destination: UNPREDICTABLE, which the board takes as
// UNDEFINED. So is an encoding's should-be-zero or should-be-one bit the other way.
constexpr bool bad(unsigned r) {
    return r == 13 || r == 15;
}

constexpr int32_t lo16(uint32_t x) {
    return static_cast<int16_t>(x);
}
constexpr int32_t hi16(uint32_t x) {
    return static_cast<int16_t>(x >> 16);
}
constexpr int32_t sext(uint32_t x, unsigned bits) {
    return static_cast<int32_t>(x << (32 - bits)) >> (32 - bits);
}
constexpr uint32_t ones(unsigned width) {
    return width >= 32 ? ~0u : (1u << width) - 1;
}

// SignedSatQ and UnsignedSatQ: `sat` only ever goes from false to true, so one
// flag collects an instruction's saturations.
constexpr int64_t signedSat(int64_t x, unsigned bits, bool& sat) {
    const int64_t max = (int64_t{1} << (bits - 1)) - 1, min = -max - 1;
    if (x > max) {
        sat = true;
        return max;
    }
    if (x < min) {
        sat = true;
        return min;
    }
    return x;
}
constexpr int64_t unsignedSat(int64_t x, unsigned bits, bool& sat) {
    const int64_t max = (int64_t{1} << bits) - 1;
    if (x > max) {
        sat = true;
        return max;
    }
    if (x < 0) {
        sat = true;
        return 0;
    }
    return x;
}

inline void setQ(State& s, bool sat) {
    if (sat) s.apsr |= kQ;
}

// A result that does not fit 32 signed bits sets Q (and keeps its low word).
inline uint32_t accumulateQ(int64_t result, State& s) {
    setQ(s, result != static_cast<int32_t>(result));
    return static_cast<uint32_t>(result);
}

// LSL, LSR, ASR, ROR by the bottom byte of Rm (Shift_C).
Outcome shiftRegister(unsigned type, bool setflags, unsigned d, unsigned n, unsigned m, State& s) {
    const uint32_t x = s.r[n];
    const unsigned amount = s.r[m] & 0xFF;
    uint32_t result = x;
    bool carry = s.flag(kC);
    if (amount != 0) {
        switch (type) {
        case 0: // LSL
            carry = amount < 32 ? ((x >> (32 - amount)) & 1u) != 0 : amount == 32 && (x & 1u);
            result = amount < 32 ? x << amount : 0;
            break;
        case 1: // LSR
            carry = amount <= 32 && ((x >> (amount - 1)) & 1u) != 0;
            result = amount < 32 ? x >> amount : 0;
            break;
        case 2: // ASR
            carry = ((x >> (amount < 32 ? amount - 1 : 31)) & 1u) != 0;
            result = static_cast<uint32_t>(static_cast<int32_t>(x) >> (amount < 32 ? amount : 31));
            break;
        default: // ROR: a multiple of 32 leaves the value and takes C from its top bit
            result = std::rotr(x, static_cast<int>(amount & 31));
            carry = (result >> 31) != 0;
            break;
        }
    }
    s.r[d] = result;
    if (setflags) {
        s.apsr &= ~(kN | kZ | kC);
        s.apsr |= (result & kN) | (result == 0 ? kZ : 0) | (carry ? kC : 0);
    }
    return Outcome::Done;
}

// SXTAH ... UXTAB, and the forms without Rn (n == 15). op1: 0 SXTAH, 1 UXTAH,
// 2 SXTAB16, 3 UXTAB16, 4 SXTAB, 5 UXTAB.
Outcome extend(unsigned op1, unsigned rotation, unsigned d, unsigned n, unsigned m, State& s) {
    if (op1 > 5 || bad(d) || bad(m) || n == 13) return Outcome::Undefined;
    const uint32_t x = std::rotr(s.r[m], static_cast<int>(rotation * 8));
    const uint32_t base = n == 15 ? 0 : s.r[n];
    uint32_t result;
    switch (op1) {
    case 0:
        result = base + static_cast<uint32_t>(lo16(x));
        break;
    case 1:
        result = base + (x & 0xFFFF);
        break;
    case 2:
    case 3: {
        const uint32_t lo = op1 == 2 ? static_cast<uint32_t>(sext(x, 8)) : x & 0xFF;
        const uint32_t hi = op1 == 2 ? static_cast<uint32_t>(sext(x >> 16, 8)) : (x >> 16) & 0xFF;
        result = ((base + lo) & 0xFFFF) | (((base >> 16) + hi) << 16);
        break;
    }
    case 4:
        result = base + static_cast<uint32_t>(sext(x, 8));
        break;
    default:
        result = base + (x & 0xFF);
        break;
    }
    s.r[d] = result;
    return Outcome::Done;
}

// The parallel add/subtract ops by op1 (hw1[6:4]): lane width, which lanes
// subtract, and whether Rm's halves are exchanged (ASX, SAX).
struct Lanes {
    bool valid;
    bool bytes;
    uint8_t subtract; // bit i: lane i subtracts
    bool exchange;
};
constexpr Lanes kLanes[8] = {
    {true, true, 0b0000, false}, // ADD8
    {true, false, 0b00, false},  // ADD16
    {true, false, 0b01, true},   // ASX: low lane n.lo - m.hi, high lane n.hi + m.lo
    {false, false, 0, false},    //
    {true, true, 0b1111, false}, // SUB8
    {true, false, 0b11, false},  // SUB16
    {true, false, 0b10, true},   // SAX: low lane n.lo + m.hi, high lane n.hi - m.lo
    {false, false, 0, false},    //
};

// kind: 0 modular (sets GE), 1 saturating, 2 halving.
Outcome parallel(unsigned op1, bool isUnsigned, unsigned kind, unsigned d, unsigned n, unsigned m,
                 State& s) {
    const Lanes& l = kLanes[op1];
    if (!l.valid || kind == 3) return Outcome::Undefined;
    if (bad(d) || bad(n) || bad(m)) return Outcome::Undefined;
    const unsigned width = l.bytes ? 8 : 16, lanes = l.bytes ? 4 : 2;
    const uint32_t mask = ones(width);
    const uint32_t a = s.r[n], b = l.exchange ? std::rotr(s.r[m], 16) : s.r[m];
    const uint32_t geLane = l.bytes ? 1u : 3u;
    uint32_t result = 0, ge = 0;
    for (unsigned i = 0; i < lanes; ++i) {
        const unsigned at = i * width;
        const int32_t x =
            isUnsigned ? static_cast<int32_t>((a >> at) & mask) : sext(a >> at, width);
        const int32_t y =
            isUnsigned ? static_cast<int32_t>((b >> at) & mask) : sext(b >> at, width);
        const bool sub = ((l.subtract >> i) & 1u) != 0;
        int32_t r = sub ? x - y : x + y;
        // GE: signed, the lane's result is not negative; unsigned, an add carried
        // out or a subtract did not borrow
        if (isUnsigned && !sub ? r > static_cast<int32_t>(mask) : r >= 0)
            ge |= geLane << (i * (width / 8));
        if (kind == 1) {
            bool ignored = false;
            r = static_cast<int32_t>(isUnsigned ? unsignedSat(r, width, ignored)
                                                : signedSat(r, width, ignored));
        } else if (kind == 2) {
            r >>= 1;
        }
        result |= (static_cast<uint32_t>(r) & mask) << at;
    }
    s.r[d] = result;
    if (kind == 0) s.apsr = (s.apsr & ~kGeMask) | (ge << kGeShift);
    return Outcome::Done;
}

// QADD ... CLZ: op1 hw1[5:4], op2 hw2[5:4].
Outcome miscellaneous(unsigned op1, unsigned op2, unsigned d, unsigned n, unsigned m, State& s) {
    if (op1 >= 2 && op2 != 0) return Outcome::Undefined;
    if (bad(d) || bad(n) || bad(m)) return Outcome::Undefined;
    const uint32_t x = s.r[m];
    uint32_t result;
    switch (op1) {
    case 0: { // QADD, QDADD, QSUB, QDSUB: Rm +/- (doubled, saturated) Rn
        bool sat = false;
        int64_t y = static_cast<int32_t>(s.r[n]);
        if (op2 & 1) y = signedSat(2 * y, 32, sat);
        const int64_t sum = (op2 & 2) ? static_cast<int32_t>(x) - y : static_cast<int32_t>(x) + y;
        result = static_cast<uint32_t>(signedSat(sum, 32, sat));
        setQ(s, sat);
        break;
    }
    case 1: // REV, REV16, RBIT, REVSH; Rm is in both register fields, hw2's is the one read
        switch (op2) {
        case 0:
            result = __builtin_bswap32(x);
            break;
        case 1:
            result = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF);
            break;
        case 2: {
            result = x;
            result = ((result >> 1) & 0x55555555) | ((result & 0x55555555) << 1);
            result = ((result >> 2) & 0x33333333) | ((result & 0x33333333) << 2);
            result = ((result >> 4) & 0x0F0F0F0F) | ((result & 0x0F0F0F0F) << 4);
            result = __builtin_bswap32(result);
            break;
        }
        default:
            result = (static_cast<uint32_t>(sext(x, 8)) << 8) | ((x >> 8) & 0xFF);
            break;
        }
        break;
    case 2: { // SEL: byte i from Rn where GE[i], else from Rm
        const uint32_t ge = (s.apsr >> kGeShift) & 0xF;
        uint32_t pick = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (ge & (1u << i)) pick |= 0xFFu << (8 * i);
        result = (s.r[n] & pick) | (x & ~pick);
        break;
    }
    default:
        result = static_cast<uint32_t>(std::countl_zero(x));
        break;
    }
    s.r[d] = result;
    return Outcome::Done;
}

// hw1 0xFA00-0xFAFF
Outcome dataProcessingRegister(uint32_t hw1, uint32_t hw2, State& s) {
    if ((hw2 & 0xF000) != 0xF000) return Outcome::Undefined;
    const unsigned op1 = (hw1 >> 4) & 0xF, op2 = (hw2 >> 4) & 0xF;
    const unsigned n = hw1 & 0xF, d = (hw2 >> 8) & 0xF, m = hw2 & 0xF;
    if ((op1 & 8) == 0) {
        if (op2 == 0) {
            if (bad(d) || bad(n) || bad(m)) return Outcome::Undefined;
            return shiftRegister(op1 >> 1, (op1 & 1) != 0, d, n, m, s);
        }
        if ((op2 & 0xC) == 8) return extend(op1, op2 & 3, d, n, m, s); // hw2 bit 6 is (0)
        return Outcome::Undefined;
    }
    if ((op2 & 8) == 0) return parallel(op1 & 7, (op2 & 4) != 0, op2 & 3, d, n, m, s);
    if ((op1 & 0xC) == 8 && (op2 & 0xC) == 8) return miscellaneous(op1 & 3, op2 & 3, d, n, m, s);
    return Outcome::Undefined;
}

// hw1 0xFB00-0xFB7F
Outcome multiply(uint32_t hw1, uint32_t hw2, State& s) {
    const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
    const unsigned n = hw1 & 0xF, a = hw2 >> 12, d = (hw2 >> 8) & 0xF, m = hw2 & 0xF;
    // hw2[7:6] is 00 throughout; SMLA<x><y> uses both bits of op2, USADA8 none
    if (op2 > 3 || (op1 != 1 && op2 > 1) || (op1 == 7 && op2 != 0)) return Outcome::Undefined;
    // MLS and SMMLS have no form without an accumulator: Ra = PC is UNPREDICTABLE there
    const bool noAccumulate = a == 15 && !(op1 == 0 && op2 == 1) && op1 != 6;
    if (bad(d) || bad(n) || bad(m) || (bad(a) && !noAccumulate)) return Outcome::Undefined;
    const uint32_t x = s.r[n], y = s.r[m];
    const uint32_t acc = noAccumulate ? 0 : s.r[a];
    const int64_t accSigned = static_cast<int32_t>(acc);
    uint32_t result;
    switch (op1) {
    case 0: // MUL, MLA, MLS
        result = op2 == 1 ? acc - x * y : acc + x * y;
        break;
    case 1: { // SMLA<x><y>, SMUL<x><y>: N = hw2[5] picks Rn's top half, M = hw2[4] Rm's
        const int32_t p = ((op2 & 2) ? hi16(x) : lo16(x)) * ((op2 & 1) ? hi16(y) : lo16(y));
        result = noAccumulate ? static_cast<uint32_t>(p) : accumulateQ(p + accSigned, s);
        break;
    }
    case 2:   // SMLAD(X), SMUAD(X)
    case 4: { // SMLSD(X), SMUSD(X)
        const uint32_t ym = op2 ? std::rotr(y, 16) : y;
        const int64_t p1 = lo16(x) * lo16(ym), p2 = hi16(x) * hi16(ym);
        const int64_t sum = (op1 == 2 ? p1 + p2 : p1 - p2) + accSigned;
        // SMUSD cannot overflow and the manual sets no Q for it
        result = op1 == 4 && noAccumulate ? static_cast<uint32_t>(sum) : accumulateQ(sum, s);
        break;
    }
    case 3: { // SMLAW<y>, SMULW<y>: the top 32 of a 48-bit product
        const int64_t p = int64_t{static_cast<int32_t>(x)} * (op2 ? hi16(y) : lo16(y));
        const int64_t sum = p + accSigned * 65536;
        result = noAccumulate ? static_cast<uint32_t>(p >> 16) : accumulateQ(sum >> 16, s);
        break;
    }
    case 5:   // SMMLA(R), SMMUL(R)
    case 6: { // SMMLS(R): modulo 2^64, of which only the top word is kept
        const uint64_t p =
            static_cast<uint64_t>(int64_t{static_cast<int32_t>(x)} * static_cast<int32_t>(y));
        uint64_t sum = (uint64_t{acc} << 32);
        sum = op1 == 5 ? sum + p : sum - p;
        if (op2) sum += 0x80000000u;
        result = static_cast<uint32_t>(sum >> 32);
        break;
    }
    default: { // USADA8, USAD8
        result = acc;
        for (unsigned i = 0; i < 32; i += 8) {
            const int32_t diff =
                static_cast<int32_t>((x >> i) & 0xFF) - static_cast<int32_t>((y >> i) & 0xFF);
            result += static_cast<uint32_t>(diff < 0 ? -diff : diff);
        }
        break;
    }
    }
    s.r[d] = result;
    return Outcome::Done;
}

// hw1 0xFB80-0xFBFF
Outcome longMultiplyDivide(uint32_t hw1, uint32_t hw2, State& s) {
    const unsigned op1 = (hw1 >> 4) & 7, op2 = (hw2 >> 4) & 0xF;
    const unsigned n = hw1 & 0xF, lo = hw2 >> 12, hi = (hw2 >> 8) & 0xF, m = hw2 & 0xF;
    if (op1 == 1 || op1 == 3) {                                 // SDIV, UDIV (Rd in the RdHi field)
        if (op2 != 0xF || lo != 0xF) return Outcome::Undefined; // hw2[15:12] is (1)(1)(1)(1)
        if (bad(hi) || bad(n) || bad(m)) return Outcome::Undefined;
        const uint32_t x = s.r[n], y = s.r[m];
        uint32_t q;
        if (y == 0)
            q = 0;
        else if (op1 == 3)
            q = x / y;
        else if (x == 0x80000000u && y == 0xFFFFFFFFu)
            q = x; // the quotient 2^31 wraps to INT_MIN
        else
            q = static_cast<uint32_t>(static_cast<int32_t>(x) / static_cast<int32_t>(y));
        s.r[hi] = q;
        return Outcome::Done;
    }
    bool valid;
    switch (op1) {
    case 0: // SMULL
    case 2: // UMULL
        valid = op2 == 0;
        break;
    case 4: // SMLAL, SMLAL<x><y>, SMLALD(X)
        valid = op2 == 0 || (op2 & 0xC) == 8 || (op2 & 0xE) == 0xC;
        break;
    case 5: // SMLSLD(X)
        valid = (op2 & 0xE) == 0xC;
        break;
    case 6: // UMLAL, UMAAL
        valid = op2 == 0 || op2 == 6;
        break;
    default:
        valid = false;
        break;
    }
    if (!valid) return Outcome::Undefined;
    if (bad(lo) || bad(hi) || bad(n) || bad(m) || lo == hi) return Outcome::Undefined;
    const uint32_t x = s.r[n], y = s.r[m];
    const uint64_t acc = (uint64_t{s.r[hi]} << 32) | s.r[lo];
    const int64_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
    uint64_t result; // modulo 2^64, as the manual keeps the low 64 bits
    switch (op1) {
    case 0:
        result = static_cast<uint64_t>(sx * sy);
        break;
    case 2:
        result = uint64_t{x} * y;
        break;
    case 4:
        if (op2 == 0) {
            result = acc + static_cast<uint64_t>(sx * sy);
        } else if ((op2 & 0xC) == 8) {
            const int64_t p =
                int64_t{(op2 & 2) ? hi16(x) : lo16(x)} * ((op2 & 1) ? hi16(y) : lo16(y));
            result = acc + static_cast<uint64_t>(p);
        } else {
            const uint32_t ym = (op2 & 1) ? std::rotr(y, 16) : y;
            const int64_t p = int64_t{lo16(x) * lo16(ym)} + int64_t{hi16(x) * hi16(ym)};
            result = acc + static_cast<uint64_t>(p);
        }
        break;
    case 5: {
        const uint32_t ym = (op2 & 1) ? std::rotr(y, 16) : y;
        const int64_t p = int64_t{lo16(x) * lo16(ym)} - int64_t{hi16(x) * hi16(ym)};
        result = acc + static_cast<uint64_t>(p);
        break;
    }
    default:
        // UMAAL: at its largest (2^32-1)^2 + 2(2^32-1) = 2^64-1, it never wraps
        result = uint64_t{x} * y + (op2 == 0 ? acc : uint64_t{s.r[lo]} + s.r[hi]);
        break;
    }
    s.r[lo] = static_cast<uint32_t>(result);
    s.r[hi] = static_cast<uint32_t>(result >> 32);
    return Outcome::Done;
}

} // namespace

Outcome executeDataRegister(uint32_t hw1, uint32_t hw2, State& s) {
    if ((hw1 & 0xFF00) == 0xFA00) return dataProcessingRegister(hw1, hw2, s);
    if ((hw1 & 0xFF80) == 0xFB00) return multiply(hw1, hw2, s);
    return longMultiplyDivide(hw1, hw2, s);
}

Outcome executeSaturateBitfield(uint32_t hw1, uint32_t hw2, State& s) {
    const unsigned op = (hw1 >> 4) & 0xF, n = hw1 & 0xF, d = (hw2 >> 8) & 0xF;
    const unsigned imm = ((hw2 >> 10) & 0x1C) | ((hw2 >> 6) & 3); // imm3:imm2
    const unsigned low5 = hw2 & 0x1F;
    // hw1 bit 10 and hw2 bit 5 are (0) in all of them
    if ((op & 1) || op == 0xE || (hw1 & 0x400) || (hw2 & 0x20)) return Outcome::Undefined;
    if (bad(d)) return Outcome::Undefined;
    const uint32_t x = s.r[n];
    switch (op) {
    case 0x4:   // SBFX
    case 0xC: { // UBFX
        const unsigned width = low5 + 1;
        if (bad(n) || imm + width > 32) return Outcome::Undefined;
        s.r[d] = op == 4 ? static_cast<uint32_t>(sext(x >> imm, width)) : (x >> imm) & ones(width);
        return Outcome::Done;
    }
    case 0x6: { // BFI, BFC (n == 15)
        if (n == 13 || low5 < imm) return Outcome::Undefined;
        const uint32_t field = ones(low5 - imm + 1) << imm;
        const uint32_t value = n == 15 ? 0 : x << imm;
        s.r[d] = (s.r[d] & ~field) | (value & field);
        return Outcome::Done;
    }
    default:
        break;
    }
    // SSAT, USAT (op bit 3), shifted by LSL or ASR (op bit 1); ASR #0 encodes the
    // halfword forms
    if (bad(n)) return Outcome::Undefined;
    const bool isUnsigned = (op & 8) != 0, asr = (op & 2) != 0;
    bool sat = false;
    if (asr && imm == 0) {
        if (hw2 & 0x10) return Outcome::Undefined; // a (0) above the 4-bit saturation width
        const unsigned to = (hw2 & 0xF) + (isUnsigned ? 0 : 1);
        const int64_t l = lo16(x), h = hi16(x);
        const int64_t rl = isUnsigned ? unsignedSat(l, to, sat) : signedSat(l, to, sat);
        const int64_t rh = isUnsigned ? unsignedSat(h, to, sat) : signedSat(h, to, sat);
        s.r[d] = (static_cast<uint32_t>(rl) & 0xFFFF) | (static_cast<uint32_t>(rh) << 16);
    } else {
        const int64_t operand =
            asr ? static_cast<int32_t>(x) >> imm : static_cast<int32_t>(x << imm);
        const unsigned to = low5 + (isUnsigned ? 0 : 1);
        s.r[d] = static_cast<uint32_t>(isUnsigned ? unsignedSat(operand, to, sat)
                                                  : signedSat(operand, to, sat));
    }
    setQ(s, sat);
    return Outcome::Done;
}

} // namespace board::arm
