// Until the DSP and FP units land: the few the self-test uses.
#include "core/dsp.hpp"
#include "core/fpu.hpp"
namespace board::arm {
Outcome executeDataRegister(uint32_t hw1, uint32_t hw2, State& s) {
    unsigned n = hw1 & 15, d = (hw2 >> 8) & 15, m = hw2 & 15, a = hw2 >> 12;
    if ((hw1 & 0xFFF0) == 0xFB00 && (hw2 & 0xF0) == 0) {
        // An a field of 15 means a plain multiply: nothing is added.
        s.r[d] = s.r[n] * s.r[m] + (a == 15 ? 0 : s.r[a]);
        return Outcome::Done;
    }
    if ((hw1 & 0xFFF0) == 0xFB00 && (hw2 & 0xF0) == 0x10) {
        s.r[d] = s.r[a] - s.r[n] * s.r[m];
        return Outcome::Done;
    }
    if ((hw1 & 0xFFF0) == 0xFBB0 && (hw2 & 0xF0) == 0xF0) {
        // A zero divisor yields 0 and never reaches the C++ division, where it would be undefined.
        s.r[d] = s.r[m] ? s.r[n] / s.r[m] : 0;
        return Outcome::Done;
    }
    if ((hw1 & 0xFFE0) == 0xFA00 && (hw2 & 0xF0F0) == 0xF000) {
        // Only the low byte counts: 0x104 shifts by 4. From 32 up the result is 0, as C++ leaves
        // such a shift undefined.
        unsigned sh = s.r[m] & 0xFF;
        s.r[d] = sh >= 32 ? 0 : s.r[n] << sh;
        return Outcome::Done;
    }
    return Outcome::Undefined;
}
Outcome executeSaturateBitfield(uint32_t hw1, uint32_t hw2, State& s) {
    if ((hw1 & 0xFBF0) == 0xF3C0) {
        unsigned n = hw1 & 15, d = (hw2 >> 8) & 15;
        // lsb is split over two fields: 2 and 1 make 9. The width is stored less one.
        unsigned lsb = ((hw2 >> 12) & 7) << 2 | ((hw2 >> 6) & 3), width = (hw2 & 31) + 1;
        uint64_t v = s.r[n] >> lsb;
        // The mask needs 64 bits: at width 32 a 32-bit shift would be undefined.
        s.r[d] = static_cast<uint32_t>(v & ((uint64_t{1} << width) - 1));
        return Outcome::Done;
    }
    return Outcome::Undefined;
}
Outcome executeFp(uint32_t, uint32_t, State&, MemoryPort&) { return Outcome::Undefined; }
} // namespace board::arm
