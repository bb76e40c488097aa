#include "core/fpu.hpp"

#include <bit>
#include <initializer_list>
#include <utility>

namespace board::arm {

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kDefaultNaN = 0x7FC00000, kQuietBit = 0x00400000;
constexpr uint32_t kSign = 0x80000000;
constexpr uint32_t kNzcv = 0xF0000000;

enum class Kind : uint8_t { Zero, Finite, Inf, QNaN, SNaN };

// An operand as the arithmetic sees it: a finite value is mant * 2^exp, exact.
struct Value {
    Kind kind = Kind::Zero;
    bool sign = false;
    int exp = 0;
    uint64_t mant = 0;

    bool nan() const { return kind == Kind::QNaN || kind == Kind::SNaN; }
    bool inf() const { return kind == Kind::Inf; }
    bool zero() const { return kind == Kind::Zero; }
};

enum RMode : uint32_t { kNearest = 0, kPlusInf = 1, kMinusInf = 2, kToZero = 3 };

RMode rmodeOf(uint32_t fpscr) {
    return static_cast<RMode>((fpscr & fpscr::RMODE_MASK) >> fpscr::RMODE_SHIFT);
}

// Exponent and fraction widths of the two formats this FPU rounds to.
struct Format {
    int e, f;
};
constexpr Format kSingle{8, 23}, kHalf{5, 10};

// FPUnpack of a single: a denormal is zero under FZ, with IDC.
Value unpack(uint32_t b, uint32_t& fpscr) {
    Value v;
    v.sign = (b >> 31) != 0;
    const uint32_t e = (b >> 23) & 0xFF, f = b & 0x7FFFFF;
    if (e == 0) {
        if (f == 0) return v;
        if (fpscr & fpscr::FZ) {
            fpscr |= fpscr::IDC;
            return v;
        }
        v.kind = Kind::Finite;
        v.exp = -149;
        v.mant = f;
    } else if (e == 0xFF) {
        v.kind = f == 0 ? Kind::Inf : (f & kQuietBit) ? Kind::QNaN : Kind::SNaN;
    } else {
        v.kind = Kind::Finite;
        v.exp = static_cast<int>(e) - 150;
        v.mant = f | 0x800000;
    }
    return v;
}

// FPUnpack of a half: never flushed; the alternative format has no infinity or NaN.
Value unpackHalf(uint32_t h, bool ahp) {
    Value v;
    v.sign = ((h >> 15) & 1) != 0;
    const uint32_t e = (h >> 10) & 0x1F, f = h & 0x3FF;
    if (e == 0) {
        if (f == 0) return v;
        v.kind = Kind::Finite;
        v.exp = -24;
        v.mant = f;
    } else if (e == 0x1F && !ahp) {
        v.kind = f == 0 ? Kind::Inf : (f & 0x200) ? Kind::QNaN : Kind::SNaN;
    } else {
        v.kind = Kind::Finite;
        v.exp = static_cast<int>(e) - 25;
        v.mant = f | 0x400;
    }
    return v;
}

// How far below the last kept bit the discarded part is: nothing, less than
// half, exactly half, more than half.
enum Loss : uint8_t { kExact, kBelowHalf, kHalf_, kAboveHalf };

// mant >> shift (shift > 0) and what the shift dropped.
uint64_t shiftOut(uint64_t mant, int shift, Loss& loss) {
    if (shift > 64) {
        loss = mant ? kBelowHalf : kExact;
        return 0;
    }
    const uint64_t rest = shift == 64 ? mant : mant & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    loss = rest == 0 ? kExact : rest < half ? kBelowHalf : rest == half ? kHalf_ : kAboveHalf;
    return shift == 64 ? 0 : mant >> shift;
}

bool roundsAway(RMode mode, bool sign, Loss loss, uint64_t kept) {
    switch (mode) {
    case kNearest:
        return loss == kAboveHalf || (loss == kHalf_ && (kept & 1));
    case kPlusInf:
        return loss != kExact && !sign;
    case kMinusInf:
        return loss != kExact && sign;
    case kToZero:
        break;
    }
    return false;
}

// FPRound of the nonzero value mant * 2^exp. A mant wider than the format may
// carry a sticky bit in its lowest bit, as long as that bit sits at least two
// places below the format's last bit. Tininess is judged before rounding.
uint32_t round(bool sign, int exp, uint64_t mant, Format fmt, uint32_t& fpscr, RMode mode) {
    const int minExp = 2 - (1 << (fmt.e - 1));
    const int top = exp + 63 - std::countl_zero(mant); // floor(log2(value))
    const uint32_t signBit = sign ? 1u << (fmt.e + fmt.f) : 0;
    if (fmt.f == kSingle.f && (fpscr & fpscr::FZ) && top < minExp) {
        fpscr |= fpscr::UFC;
        return signBit;
    }
    int biased = top < minExp ? 0 : top - minExp + 1;
    const int lsb = (biased == 0 ? minExp : top) - fmt.f;
    Loss loss = kExact;
    uint64_t kept = lsb <= exp ? mant << (exp - lsb) : shiftOut(mant, lsb - exp, loss);
    if (biased == 0 && loss != kExact) fpscr |= fpscr::UFC;
    if (roundsAway(mode, sign, loss, kept)) {
        ++kept;
        if (kept == uint64_t{1} << fmt.f)
            biased = 1; // a denormal rounded up to the smallest normal
        if (kept == uint64_t{2} << fmt.f) {
            ++biased;
            kept >>= 1;
        }
    }
    const uint32_t fracMask = (1u << fmt.f) - 1;
    const int maxBiased = (1 << fmt.e) - 1;
    uint32_t result;
    if (fmt.f == kHalf.f && (fpscr & fpscr::AHP)) {
        if (biased > maxBiased) {
            // the alternative format saturates, with Invalid and never Inexact
            fpscr |= fpscr::IOC;
            return signBit | 0x7FFF;
        }
        result = signBit | static_cast<uint32_t>(biased) << fmt.f |
                 (static_cast<uint32_t>(kept) & fracMask);
    } else if (biased >= maxBiased) {
        const bool toInf =
            mode == kNearest || (mode == kPlusInf && !sign) || (mode == kMinusInf && sign);
        result = toInf ? signBit | static_cast<uint32_t>(maxBiased) << fmt.f
                       : signBit | static_cast<uint32_t>(maxBiased - 1) << fmt.f | fracMask;
        fpscr |= fpscr::OFC;
        loss = kBelowHalf;
    } else {
        result = signBit | static_cast<uint32_t>(biased) << fmt.f |
                 (static_cast<uint32_t>(kept) & fracMask);
    }
    if (loss != kExact) fpscr |= fpscr::IXC;
    return result;
}

uint32_t roundSingle(bool sign, int exp, uint64_t mant, uint32_t& fpscr) {
    return round(sign, exp, mant, kSingle, fpscr, rmodeOf(fpscr));
}

// An exact zero sum's sign: + except when rounding toward -infinity.
uint32_t zeroSum(uint32_t fpscr) {
    return rmodeOf(fpscr) == kMinusInf ? kSign : 0;
}

uint32_t signed0(bool sign) {
    return sign ? kSign : 0;
}
uint32_t infinity(bool sign) {
    return signed0(sign) | 0x7F800000;
}

// FPProcessNaN: a signalling NaN is made quiet, with Invalid.
uint32_t processNaN(const Value& v, uint32_t bits, uint32_t& fpscr) {
    if (v.kind == Kind::SNaN) fpscr |= fpscr::IOC;
    return (fpscr & fpscr::DN) ? kDefaultNaN : bits | kQuietBit;
}

// FPProcessNaNs: a signalling NaN first, in operand order, then a quiet one.
bool processNaNs(const Value& a, uint32_t ab, const Value& b, uint32_t bb, uint32_t& fpscr,
                 uint32_t& out) {
    if (a.kind == Kind::SNaN)
        out = processNaN(a, ab, fpscr);
    else if (b.kind == Kind::SNaN)
        out = processNaN(b, bb, fpscr);
    else if (a.kind == Kind::QNaN)
        out = processNaN(a, ab, fpscr);
    else if (b.kind == Kind::QNaN)
        out = processNaN(b, bb, fpscr);
    else
        return false;
    return true;
}

bool processNaNs3(const Value& a, uint32_t ab, const Value& b, uint32_t bb, const Value& c,
                  uint32_t cb, uint32_t& fpscr, uint32_t& out) {
    if (a.kind == Kind::SNaN)
        out = processNaN(a, ab, fpscr);
    else if (b.kind == Kind::SNaN)
        out = processNaN(b, bb, fpscr);
    else if (c.kind == Kind::SNaN)
        out = processNaN(c, cb, fpscr);
    else if (a.kind == Kind::QNaN)
        out = processNaN(a, ab, fpscr);
    else if (b.kind == Kind::QNaN)
        out = processNaN(b, bb, fpscr);
    else if (c.kind == Kind::QNaN)
        out = processNaN(c, cb, fpscr);
    else
        return false;
    return true;
}

uint32_t invalid(uint32_t& fpscr) {
    fpscr |= fpscr::IOC;
    return kDefaultNaN;
}

int highBit(u128 x) {
    const auto hi = static_cast<uint64_t>(x >> 64);
    return hi ? 127 - std::countl_zero(hi) : 63 - std::countl_zero(static_cast<uint64_t>(x));
}

// The exact sum of two finite values (a zero has mant 0), squeezed into 64 bits
// with a sticky lowest bit. False when the sum is exactly zero.
struct Exact {
    bool sign;
    int exp;
    uint64_t mant;
};

bool sumExact(Exact a, Exact b, Exact& out) {
    if (a.mant == 0 || b.mant == 0) {
        out = a.mant ? a : b;
        return out.mant != 0;
    }
    for (Exact* x : {&a, &b}) {
        const int sh = std::countl_zero(x->mant) - 1; // top bit to bit 62
        x->mant <<= sh;
        x->exp -= sh;
    }
    if (b.exp > a.exp || (b.exp == a.exp && b.mant > a.mant)) std::swap(a, b);
    const int diff = a.exp - b.exp;
    const u128 big = static_cast<u128>(a.mant) << 64;
    u128 small = static_cast<u128>(b.mant) << 64;
    if (diff >= 128) {
        small = 1;
    } else if (diff > 0) {
        const bool lost = (small & ((static_cast<u128>(1) << diff) - 1)) != 0;
        small = (small >> diff) | (lost ? 1 : 0);
    }
    const u128 r = a.sign == b.sign ? big + small : big - small;
    if (r == 0) return false;
    const int hb = highBit(r);
    const int sh = hb > 63 ? hb - 63 : 0;
    uint64_t m = static_cast<uint64_t>(r >> sh);
    if (sh && (r & ((static_cast<u128>(1) << sh) - 1)) != 0) m |= 1;
    out = {a.sign, a.exp - 64 + sh, m};
    return true;
}

Exact exactOf(const Value& v) {
    return {v.sign, v.exp, v.zero() ? 0 : v.mant};
}

uint32_t roundSum(Exact a, Exact b, uint32_t& fpscr) {
    Exact r;
    if (!sumExact(a, b, r)) return zeroSum(fpscr);
    return roundSingle(r.sign, r.exp, r.mant, fpscr);
}

// FPAdd, and FPSub with `subtract`: the second operand's sign is taken inverted
// for the arithmetic, but a NaN keeps its own.
uint32_t fpAdd(uint32_t x, uint32_t y, bool subtract, uint32_t& fpscr) {
    const Value a = unpack(x, fpscr);
    const Value b = unpack(y, fpscr);
    uint32_t out;
    if (processNaNs(a, x, b, y, fpscr, out)) return out;
    const bool bs = b.sign != subtract;
    if (a.inf() && b.inf() && a.sign != bs) return invalid(fpscr);
    if ((a.inf() && !a.sign) || (b.inf() && !bs)) return infinity(false);
    if ((a.inf() && a.sign) || (b.inf() && bs)) return infinity(true);
    if (a.zero() && b.zero() && a.sign == bs) return signed0(a.sign);
    Exact eb = exactOf(b);
    eb.sign = bs;
    return roundSum(exactOf(a), eb, fpscr);
}

uint32_t fpMul(uint32_t x, uint32_t y, uint32_t& fpscr) {
    const Value a = unpack(x, fpscr);
    const Value b = unpack(y, fpscr);
    uint32_t out;
    if (processNaNs(a, x, b, y, fpscr, out)) return out;
    const bool sign = a.sign != b.sign;
    if ((a.inf() && b.zero()) || (a.zero() && b.inf())) return invalid(fpscr);
    if (a.inf() || b.inf()) return infinity(sign);
    if (a.zero() || b.zero()) return signed0(sign);
    return roundSingle(sign, a.exp + b.exp, a.mant * b.mant, fpscr);
}

// FPMulAdd: addend + x * y, rounded once.
uint32_t fpMulAdd(uint32_t addend, uint32_t x, uint32_t y, uint32_t& fpscr) {
    const Value c = unpack(addend, fpscr);
    const Value a = unpack(x, fpscr);
    const Value b = unpack(y, fpscr);
    const bool infTimesZero = (a.inf() && b.zero()) || (a.zero() && b.inf());
    uint32_t out;
    if (processNaNs3(c, addend, a, x, b, y, fpscr, out)) {
        // a quiet NaN addend does not hide an invalid product
        if (c.kind == Kind::QNaN && infTimesZero) return invalid(fpscr);
        return out;
    }
    const bool ps = a.sign != b.sign;
    const bool pInf = a.inf() || b.inf(), pZero = a.zero() || b.zero();
    if (infTimesZero || (c.inf() && pInf && c.sign != ps)) return invalid(fpscr);
    if ((c.inf() && !c.sign) || (pInf && !ps)) return infinity(false);
    if ((c.inf() && c.sign) || (pInf && ps)) return infinity(true);
    if (c.zero() && pZero && c.sign == ps) return signed0(c.sign);
    const Exact product{ps, a.exp + b.exp, pZero ? 0 : a.mant * b.mant};
    return roundSum(exactOf(c), product, fpscr);
}

uint32_t fpDiv(uint32_t x, uint32_t y, uint32_t& fpscr) {
    const Value a = unpack(x, fpscr);
    const Value b = unpack(y, fpscr);
    uint32_t out;
    if (processNaNs(a, x, b, y, fpscr, out)) return out;
    const bool sign = a.sign != b.sign;
    if ((a.inf() && b.inf()) || (a.zero() && b.zero())) return invalid(fpscr);
    if (a.inf() || b.zero()) {
        if (!a.inf()) fpscr |= fpscr::DZC;
        return infinity(sign);
    }
    if (a.zero() || b.inf()) return signed0(sign);
    // a's mantissa to bit 61, b's to bit 23: a quotient of 38 or 39 bits,
    // then one more bit that says whether anything remained
    const int sa = std::countl_zero(a.mant) - 2, sb = std::countl_zero(b.mant) - 40;
    const uint64_t num = a.mant << sa, den = b.mant << sb;
    const uint64_t q = num / den;
    const uint64_t m = (q << 1) | (num % den ? 1 : 0);
    return roundSingle(sign, (a.exp - sa) - (b.exp - sb) - 1, m, fpscr);
}

// floor(sqrt(n)) and whether it was exact.
uint64_t isqrt(uint64_t n, bool& exact) {
    uint64_t root = 0, bit = uint64_t{1} << 62;
    while (bit > n) bit >>= 2;
    while (bit) {
        if (n >= root + bit) {
            n -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    exact = n == 0;
    return root;
}

uint32_t fpSqrt(uint32_t x, uint32_t& fpscr) {
    const Value a = unpack(x, fpscr);
    if (a.nan()) return processNaN(a, x, fpscr);
    if (a.zero()) return signed0(a.sign);
    if (a.inf() && !a.sign) return x;
    if (a.sign) return invalid(fpscr);
    // the mantissa to bit 61 or 62 so that the exponent is even
    int sh = std::countl_zero(a.mant) - 2;
    int exp = a.exp - sh;
    if (exp & 1) {
        ++sh;
        --exp;
    }
    bool exact;
    const uint64_t root = isqrt(a.mant << sh, exact);
    return roundSingle(false, exp / 2 - 1, (root << 1) | (exact ? 0 : 1), fpscr);
}

// FPCompare as NZCV in FPSCR's top bits.
uint32_t fpCompare(uint32_t x, uint32_t y, bool quietNaNInvalid, uint32_t& fpscr) {
    const Value a = unpack(x, fpscr);
    const Value b = unpack(y, fpscr);
    if (a.nan() || b.nan()) {
        if (a.kind == Kind::SNaN || b.kind == Kind::SNaN || quietNaNInvalid) fpscr |= fpscr::IOC;
        return fpscr::C | fpscr::V;
    }
    // sign and magnitude ordered as integers; a flushed denormal is zero
    const auto key = [](const Value& v, uint32_t bits) {
        const int64_t mag = v.zero() ? 0 : static_cast<int64_t>(bits & ~kSign);
        return v.sign ? -mag : mag;
    };
    const int64_t ka = key(a, x), kb = key(b, y);
    if (ka == kb) return fpscr::Z | fpscr::C;
    return ka < kb ? fpscr::N : fpscr::C;
}

// FPToFixed: to a `size`-bit integer with `fbits` fraction bits, saturated
// (Invalid, never Inexact, when it saturates); a NaN converts to 0 with Invalid.
// The result is extended to 32 bits as the integer's signedness says.
uint32_t toFixed(uint32_t x, int size, int fbits, bool isUnsigned, bool roundToZero,
                 uint32_t& fpscr) {
    const RMode mode = roundToZero ? kToZero : rmodeOf(fpscr);
    const Value a = unpack(x, fpscr);
    const int64_t lo = isUnsigned ? 0 : -(int64_t{1} << (size - 1));
    const int64_t hi = isUnsigned ? (int64_t{1} << size) - 1 : (int64_t{1} << (size - 1)) - 1;
    int64_t value = 0;
    Loss loss = kExact;
    bool overflow = false;
    if (a.nan()) {
        fpscr |= fpscr::IOC;
    } else if (a.inf()) {
        overflow = true;
    } else if (!a.zero()) {
        const int exp = a.exp + fbits;
        uint64_t mag;
        if (exp >= 0) {
            overflow = exp + 63 - std::countl_zero(a.mant) >= 40;
            mag = overflow ? 0 : a.mant << exp;
        } else {
            mag = shiftOut(a.mant, -exp, loss);
        }
        if (!overflow) {
            if (roundsAway(mode, a.sign, loss, mag)) ++mag;
            value = a.sign ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
            overflow = value < lo || value > hi;
        }
    }
    if (overflow) {
        value = a.sign ? lo : hi;
        fpscr |= fpscr::IOC;
    } else if (loss != kExact) {
        fpscr |= fpscr::IXC;
    }
    return static_cast<uint32_t>(value);
}

// FixedToFP: the low `size` bits of x as an integer with `fbits` fraction bits,
// rounded as FPSCR says.
uint32_t fromFixed(uint32_t x, int size, int fbits, bool isUnsigned, uint32_t& fpscr) {
    const uint32_t mask = size == 32 ? ~0u : (1u << size) - 1;
    const uint32_t raw = x & mask;
    int64_t v = raw;
    if (!isUnsigned && (raw >> (size - 1)) & 1) v -= int64_t{1} << size;
    if (v == 0) return 0;
    const bool sign = v < 0;
    return roundSingle(sign, -fbits, static_cast<uint64_t>(sign ? -v : v), fpscr);
}

uint32_t halfToSingle(uint32_t h, uint32_t& fpscr) {
    const Value a = unpackHalf(h, (fpscr & fpscr::AHP) != 0);
    if (a.nan()) {
        if (a.kind == Kind::SNaN) fpscr |= fpscr::IOC;
        if (fpscr & fpscr::DN) return kDefaultNaN;
        return signed0(a.sign) | 0x7FC00000 | (h & 0x1FF) << 13;
    }
    if (a.inf()) return infinity(a.sign);
    if (a.zero()) return signed0(a.sign);
    return roundSingle(a.sign, a.exp, a.mant, fpscr);
}

uint32_t singleToHalf(uint32_t x, uint32_t& fpscr) {
    const bool ahp = (fpscr & fpscr::AHP) != 0;
    const Value a = unpack(x, fpscr);
    const uint32_t sign = a.sign ? 0x8000 : 0;
    if (a.nan()) {
        if (a.kind == Kind::SNaN || ahp) fpscr |= fpscr::IOC;
        if (ahp) return sign;
        if (fpscr & fpscr::DN) return 0x7E00;
        return sign | 0x7E00 | ((x >> 13) & 0x1FF);
    }
    if (a.inf()) {
        if (ahp) {
            fpscr |= fpscr::IOC;
            return sign | 0x7FFF;
        }
        return sign | 0x7C00;
    }
    if (a.zero()) return sign;
    return round(a.sign, a.exp, a.mant, kHalf, fpscr, rmodeOf(fpscr));
}

// VFPExpandImm for a single.
uint32_t expandImm(uint32_t imm8) {
    const uint32_t b6 = (imm8 >> 6) & 1;
    const uint32_t exp = (b6 ^ 1) << 7 | (b6 ? 0x7Cu : 0u) | ((imm8 >> 4) & 3);
    return (imm8 & 0x80) << 24 | exp << 23 | (imm8 & 0xF) << 19;
}

uint32_t neg(uint32_t x) {
    return x ^ kSign;
}

// VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP.
Outcome loadStore(uint32_t hw1, uint32_t hw2, State& s, MemoryPort& memory) {
    const bool p = (hw1 >> 8) & 1, u = (hw1 >> 7) & 1, w = (hw1 >> 5) & 1, l = (hw1 >> 4) & 1;
    const uint32_t dBit = (hw1 >> 6) & 1, n = hw1 & 0xF;
    const bool dbl = (hw2 >> 8) & 1;
    const uint32_t vd = (hw2 >> 12) & 0xF, imm8 = hw2 & 0xFF, imm32 = imm8 << 2;
    // the first S register and how many words
    const uint32_t first = dbl ? (dBit << 4 | vd) * 2 : vd << 1 | dBit;

    if (p && !w) { // VLDR, VSTR
        const uint32_t words = dbl ? 2 : 1;
        if (first + words > 32) return Outcome::Undefined;
        if (!l && n == 15) return Outcome::Undefined;
        const uint32_t base = n == 15 ? (s.r[15] + 4) & ~3u : s.r[n];
        const uint32_t address = u ? base + imm32 : base - imm32;
        if (l) {
            uint32_t v[2] = {};
            for (uint32_t i = 0; i < words; ++i)
                if (!memory.load(address + 4 * i, 4, v[i])) return Outcome::Faulted;
            for (uint32_t i = 0; i < words; ++i) s.s[first + i] = v[i];
        } else {
            for (uint32_t i = 0; i < words; ++i)
                if (!memory.store(address + 4 * i, 4, s.s[first + i])) return Outcome::Faulted;
        }
        return Outcome::Done;
    }
    if (p == u) return Outcome::Undefined; // neither increment-after nor decrement-before
    const uint32_t regs = dbl ? imm8 / 2 : imm8;
    const uint32_t words = dbl ? regs * 2 : regs;
    if (n == 15 || regs == 0 || (dbl && regs > 16) || first + words > 32) return Outcome::Undefined;
    const uint32_t address = u ? s.r[n] : s.r[n] - imm32;
    if (l) {
        uint32_t v[32];
        for (uint32_t i = 0; i < words; ++i)
            if (!memory.load(address + 4 * i, 4, v[i])) return Outcome::Faulted;
        for (uint32_t i = 0; i < words; ++i) s.s[first + i] = v[i];
    } else {
        for (uint32_t i = 0; i < words; ++i)
            if (!memory.store(address + 4 * i, 4, s.s[first + i])) return Outcome::Faulted;
    }
    if (w) s.r[n] = u ? s.r[n] + imm32 : s.r[n] - imm32;
    return Outcome::Done;
}

// VMOV between two core registers and two singles or a double.
Outcome transfer64(uint32_t hw1, uint32_t hw2, State& s) {
    if ((hw2 & 0xD0) != 0x10) return Outcome::Undefined;
    const bool toCore = (hw1 >> 4) & 1;
    const bool dbl = (hw2 >> 8) & 1;
    const uint32_t t = (hw2 >> 12) & 0xF, t2 = hw1 & 0xF;
    const uint32_t mBit = (hw2 >> 5) & 1, vm = hw2 & 0xF;
    const uint32_t first = dbl ? (mBit << 4 | vm) * 2 : vm << 1 | mBit;
    if (t == 15 || t2 == 15 || first + 2 > 32) return Outcome::Undefined;
    if (toCore) {
        s.r[t] = s.s[first];
        s.r[t2] = s.s[first + 1];
    } else {
        s.s[first] = s.r[t];
        s.s[first + 1] = s.r[t2];
    }
    return Outcome::Done;
}

// VMOV between a core register and a single (or half a double), VMRS, VMSR.
Outcome transfer32(uint32_t hw1, uint32_t hw2, State& s) {
    const bool toCore = (hw1 >> 4) & 1;
    const uint32_t t = (hw2 >> 12) & 0xF;
    const uint32_t a = (hw1 >> 5) & 7;
    if ((hw2 >> 8) & 1) {
        // the word form of the scalar moves: Dd[x] is one of its singles
        if ((hw1 & 0xC0) != 0 || (hw2 & 0x60) != 0 || t == 15) return Outcome::Undefined;
        const uint32_t dreg = ((hw2 >> 7) & 1) << 4 | (hw1 & 0xF);
        if (dreg >= 16) return Outcome::Undefined;
        const uint32_t i = dreg * 2 + (a & 1);
        if (toCore)
            s.r[t] = s.s[i];
        else
            s.s[i] = s.r[t];
        return Outcome::Done;
    }
    if (a == 0) {
        if (t == 15) return Outcome::Undefined;
        const uint32_t n = (hw1 & 0xF) << 1 | ((hw2 >> 7) & 1);
        if (toCore)
            s.r[t] = s.s[n];
        else
            s.s[n] = s.r[t];
        return Outcome::Done;
    }
    // FPSCR is the only system register of this FPU
    if (a != 7 || (hw1 & 0xF) != 1) return Outcome::Undefined;
    if (toCore) {
        if (t == 15)
            s.apsr = (s.apsr & ~kNzcv) | (s.fpscr & kNzcv);
        else
            s.r[t] = s.fpscr;
    } else {
        if (t == 15) return Outcome::Undefined;
        s.fpscr = s.r[t] & fpscr::kWritable;
    }
    return Outcome::Done;
}

// The data-processing instructions: single precision only.
Outcome dataProcessing(uint32_t hw1, uint32_t hw2, State& s) {
    if ((hw2 >> 8) & 1) return Outcome::Undefined;
    const uint32_t opc1 = (hw1 >> 4) & 0xB;
    const uint32_t vn = hw1 & 0xF, vm = hw2 & 0xF;
    const uint32_t d = ((hw2 >> 12) & 0xF) << 1 | ((hw1 >> 6) & 1);
    const uint32_t n = vn << 1 | ((hw2 >> 7) & 1);
    const uint32_t m = vm << 1 | ((hw2 >> 5) & 1);
    const bool op = (hw2 >> 6) & 1;
    const bool bit7 = (hw2 >> 7) & 1;
    uint32_t& fp = s.fpscr;
    const uint32_t sd = s.s[d], sn = s.s[n], sm = s.s[m];
    uint32_t result;
    switch (opc1) {
    case 0x0: { // VMLA, VMLS: the product rounded, then the sum
        const uint32_t product = fpMul(sn, sm, fp);
        result = fpAdd(sd, op ? neg(product) : product, false, fp);
        break;
    }
    case 0x1: { // VNMLS, VNMLA
        const uint32_t product = fpMul(sn, sm, fp);
        result = fpAdd(neg(sd), op ? neg(product) : product, false, fp);
        break;
    }
    case 0x2: // VMUL, VNMUL
        result = fpMul(sn, sm, fp);
        if (op) result = neg(result);
        break;
    case 0x3: // VADD, VSUB
        result = fpAdd(sn, sm, op, fp);
        break;
    case 0x8: // VDIV
        if (op) return Outcome::Undefined;
        result = fpDiv(sn, sm, fp);
        break;
    case 0x9: // VFNMS, VFNMA
        result = fpMulAdd(neg(sd), op ? neg(sn) : sn, sm, fp);
        break;
    case 0xA: // VFMA, VFMS
        result = fpMulAdd(sd, op ? neg(sn) : sn, sm, fp);
        break;
    case 0xB: {
        if (!op) { // VMOV immediate
            result = expandImm(vn << 4 | vm);
            break;
        }
        switch (vn) {
        case 0x0: // VMOV register, VABS
            result = bit7 ? sm & ~kSign : sm;
            break;
        case 0x1: // VNEG, VSQRT
            result = bit7 ? fpSqrt(sm, fp) : neg(sm);
            break;
        case 0x2: // VCVTB, VCVTT from half
            result = halfToSingle((sm >> (bit7 ? 16 : 0)) & 0xFFFF, fp);
            break;
        case 0x3: { // VCVTB, VCVTT to half: the other half of Sd stays
            const unsigned low = bit7 ? 16 : 0;
            result = (sd & ~(0xFFFFu << low)) | singleToHalf(sm, fp) << low;
            break;
        }
        case 0x4: // VCMP, VCMPE
        case 0x5: // with zero
        {
            const uint32_t nzcv = fpCompare(sd, vn == 5 ? 0 : sm, bit7, fp);
            fp = (fp & ~kNzcv) | nzcv;
            return Outcome::Done;
        }
        case 0x8: // VCVT from a 32-bit integer, U32 when bit 7 is clear
            result = fromFixed(sm, 32, 0, !bit7, fp);
            break;
        case 0xC: // VCVT, VCVTR to a 32-bit integer, U32 when opc2<0> is clear
        case 0xD:
            result = toFixed(sm, 32, 0, vn == 0xC, bit7, fp);
            break;
        case 0xA: // VCVT between fixed point and float, in place
        case 0xB:
        case 0xE:
        case 0xF: {
            const int size = bit7 ? 32 : 16;
            const int fbits = size - static_cast<int>(m);
            if (fbits < 0) return Outcome::Undefined;
            const bool isUnsigned = vn & 1;
            result = (vn & 4) ? toFixed(sd, size, fbits, isUnsigned, true, fp)
                              : fromFixed(sd, size, fbits, isUnsigned, fp);
            break;
        }
        default: // 0x7 converts to or from a double
            return Outcome::Undefined;
        }
        break;
    }
    default:
        return Outcome::Undefined;
    }
    s.s[d] = result;
    return Outcome::Done;
}

} // namespace

Outcome executeFp(uint32_t hw1, uint32_t hw2, State& s, MemoryPort& memory) {
    // the unconditional half of the space (0xFxxx) holds nothing for this FPU
    if ((hw1 & 0xFC00) != 0xEC00 || ((hw2 >> 8) & 0xE) != 0xA) return Outcome::Undefined;
    const uint32_t op1 = (hw1 >> 4) & 0x3F;
    if ((op1 & 0x20) == 0) {
        if ((op1 & 0x18) == 0) // neither P nor U: only the 64-bit transfers live here
            return (op1 & 0x06) == 0x04 ? transfer64(hw1, hw2, s) : Outcome::Undefined;
        return loadStore(hw1, hw2, s, memory);
    }
    if ((op1 & 0x10) != 0) return Outcome::Undefined;
    return (hw2 >> 4) & 1 ? transfer32(hw1, hw2, s) : dataProcessing(hw1, hw2, s);
}

} // namespace board::arm
