#include "core/counted_wait.hpp"

#include <algorithm>
#include <array>

namespace board::counted {

namespace {

constexpr uint16_t bit(uint32_t r) {
    return static_cast<uint16_t>(1u << (r & 0xF));
}
constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

Effects known(uint16_t reads, uint16_t writes) {
    Effects e;
    e.known = true;
    e.reads = reads;
    e.writes = writes;
    return e;
}

Effects counting(uint16_t reads, uint16_t writes, bool subtract, uint32_t rd, uint32_t rn,
                 uint32_t imm) {
    Effects e = known(reads, writes);
    if (rd == rn && rd < kSp && imm != 0) {
        e.counts = true;
        e.subtract = subtract;
        e.counter = static_cast<uint8_t>(rd);
        e.imm = imm;
    }
    return e;
}

// The 32-bit data-processing instructions' modified immediate.
uint32_t expandImmediate(uint32_t imm12) {
    uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0:
            return imm8;
        case 1:
            return imm8 << 16 | imm8;
        case 2:
            return imm8 << 24 | imm8 << 8;
        default:
            return imm8 * 0x01010101u;
        }
    }
    uint32_t value = 0x80 | (imm12 & 0x7F), rotation = imm12 >> 7;
    return value >> rotation | value << (32 - rotation);
}

Effects effects16(uint32_t h) {
    uint32_t lo3 = h & 7, mid3 = (h >> 3) & 7, hi3 = (h >> 6) & 7, r8 = (h >> 8) & 7;
    if ((h & 0xE000) == 0x0000) {
        if ((h & 0x1800) != 0x1800) return known(bit(mid3), bit(lo3));       // LSL, LSR, ASR #imm
        if ((h & 0x0400) == 0) return known(bit(mid3) | bit(hi3), bit(lo3)); // ADDS, SUBS reg
        return counting(bit(mid3), bit(lo3), h & 0x0200, lo3, mid3, hi3);    // ADDS, SUBS #imm3
    }
    if ((h & 0xE000) == 0x2000) { // MOVS, CMP, ADDS, SUBS #imm8
        switch ((h >> 11) & 3) {
        case 0:
            return known(0, bit(r8));
        case 1:
            return known(bit(r8), 0);
        default:
            return counting(bit(r8), bit(r8), h & 0x0800, r8, r8, h & 0xFF);
        }
    }
    if ((h & 0xFC00) == 0x4000) { // data processing, registers
        uint32_t op = (h >> 6) & 0xF;
        bool readsRd = op != 9 && op != 15;              // RSB #0 and MVN read Rm alone
        bool writesRd = op != 8 && op != 10 && op != 11; // TST, CMP, CMN
        return known(static_cast<uint16_t>(bit(mid3) | (readsRd ? bit(lo3) : 0)),
                     writesRd ? bit(lo3) : 0);
    }
    if ((h & 0xFC00) == 0x4400) { // ADD, CMP, MOV with high registers; BX, BLX
        uint32_t rdn = lo3 | ((h >> 4) & 8), rm = (h >> 3) & 0xF;
        switch ((h >> 8) & 3) {
        case 0:
            return known(bit(rdn) | bit(rm), bit(rdn));
        case 1:
            return known(bit(rdn) | bit(rm), 0);
        case 2:
            return known(bit(rm), bit(rdn));
        default:
            return known(bit(rm), static_cast<uint16_t>(bit(kPc) | ((h & 0x80) ? bit(kLr) : 0)));
        }
    }
    if ((h & 0xF800) == 0x4800) return known(bit(kPc), bit(r8)); // LDR literal
    if ((h & 0xF000) == 0x5000) {                                // register offset
        bool store = ((h >> 9) & 7) < 3;
        uint16_t address = bit(mid3) | bit(hi3);
        return store ? known(address | bit(lo3), 0) : known(address, bit(lo3));
    }
    if ((h & 0xE000) == 0x6000 || (h & 0xF000) == 0x8000) { // immediate offset
        return (h & 0x0800) ? known(bit(mid3), bit(lo3)) : known(bit(mid3) | bit(lo3), 0);
    }
    if ((h & 0xF000) == 0x9000) // SP-relative
        return (h & 0x0800) ? known(bit(kSp), bit(r8)) : known(bit(kSp) | bit(r8), 0);
    if ((h & 0xF000) == 0xA000) return known((h & 0x0800) ? bit(kSp) : bit(kPc), bit(r8));
    if ((h & 0xFF00) == 0xB000) return known(bit(kSp), bit(kSp));  // ADD, SUB SP, #imm
    if ((h & 0xF500) == 0xB100) return known(bit(lo3), 0);         // CBZ, CBNZ
    if ((h & 0xFF00) == 0xB200) return known(bit(mid3), bit(lo3)); // SXTH, SXTB, UXTH, UXTB
    if ((h & 0xFE00) == 0xB400) {                                  // PUSH
        auto list = static_cast<uint16_t>((h & 0xFF) | ((h & 0x100) ? bit(kLr) : 0));
        return known(list | bit(kSp), bit(kSp));
    }
    if ((h & 0xFF00) == 0xBA00 && ((h >> 6) & 3) != 2) return known(bit(mid3), bit(lo3)); // REV
    if ((h & 0xFE00) == 0xBC00) {                                                         // POP
        auto list = static_cast<uint16_t>((h & 0xFF) | ((h & 0x100) ? bit(kPc) : 0));
        return known(bit(kSp), list | bit(kSp));
    }
    if (h == 0xBF00) return known(0, 0); // NOP
    if ((h & 0xF000) == 0xC000) {        // STM, LDM
        auto list = static_cast<uint16_t>(h & 0xFF);
        if (h & 0x0800) return known(bit(r8), static_cast<uint16_t>(list | bit(r8)));
        return known(static_cast<uint16_t>(list | bit(r8)), bit(r8));
    }
    if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 0xE) return known(0, bit(kPc)); // B<c>
    if ((h & 0xF800) == 0xE000) return known(0, bit(kPc));                           // B
    return {};
}

Effects effects32(uint32_t first, uint32_t second) {
    uint32_t rn = first & 0xF, rd = (second >> 8) & 0xF, rm = second & 0xF, rt = second >> 12;
    if ((first & 0xF800) == 0xF000 && (second & 0x8000)) {
        if ((second & 0xD000) == 0xD000) return known(0, bit(kLr) | bit(kPc)); // BL
        if ((second & 0xD000) == 0x9000) return known(0, bit(kPc));            // B.W
        // B<c>.W; the conditions 14 and 15 are the system instructions' space
        if ((second & 0xD000) == 0x8000 && ((first >> 6) & 0xF) < 0xE) return known(0, bit(kPc));
        return {};
    }
    if ((first & 0xFA00) == 0xF000) { // data processing, modified immediate
        uint32_t op = (first >> 5) & 0xF;
        bool s = first & 0x10, test = s && rd == kPc, noRn = (op == 2 || op == 3) && rn == kPc;
        uint32_t imm =
            expandImmediate((first >> 10 & 1) << 11 | (second >> 12 & 7) << 8 | (second & 0xFF));
        uint16_t reads = noRn ? 0 : bit(rn), writes = test ? 0 : bit(rd);
        switch (op) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 10:
        case 11:
        case 14:
            return known(reads, writes);
        case 8:
        case 13:
            return s && !test ? counting(reads, writes, op == 13, rd, rn, imm)
                              : known(reads, writes);
        default:
            return {};
        }
    }
    if ((first & 0xFA00) == 0xF200) { // data processing, plain binary immediate
        switch ((first >> 4) & 0x1F) {
        case 0:  // ADDW
        case 10: // SUBW
        case 16: // SSAT
        case 18: // SSAT16
        case 20: // SBFX
        case 24: // USAT
        case 26: // USAT16
        case 28: // UBFX
            return known(bit(rn), bit(rd));
        case 4: // MOVW
            return known(0, bit(rd));
        case 12: // MOVT
            return known(bit(rd), bit(rd));
        case 22: // BFI, BFC
            return known(bit(rn) | bit(rd), bit(rd));
        default:
            return {};
        }
    }
    if ((first & 0xFE00) == 0xEA00) { // data processing, shifted register
        uint32_t op = (first >> 5) & 0xF;
        bool test = (first & 0x10) && rd == kPc, noRn = (op == 2 || op == 3) && rn == kPc;
        if (op == 5 || op == 7 || op == 9 || op == 12 || op == 15) return {};
        return known(static_cast<uint16_t>(bit(rm) | (noRn ? 0 : bit(rn))), test ? 0 : bit(rd));
    }
    if ((first & 0xFE00) == 0xF800) { // single loads and stores
        bool load = first & 0x10;
        if (((first >> 5) & 3) == 3 || (!load && (first & 0x100))) return {};
        uint16_t reads = bit(rn), writes = 0;
        if (rn == kPc || (first & 0x80)) {
            // literal or 12-bit offset
        } else if (second & 0x800) { // 8-bit offset, perhaps written back
            if (second & 0x100) writes = bit(rn);
        } else if ((second & 0xFC0) == 0) {
            reads = static_cast<uint16_t>(reads | bit(rm));
        } else {
            return {};
        }
        bool hint = load && rt == kPc && ((first >> 5) & 3) != 2; // PLD, PLI
        if (!load) reads = static_cast<uint16_t>(reads | bit(rt));
        if (load && !hint) writes = static_cast<uint16_t>(writes | bit(rt));
        return known(reads, writes);
    }
    if ((first & 0xFE40) == 0xE840 && (first & 0x0120)) { // LDRD, STRD
        uint16_t pair = bit(rt) | bit(rd), back = (first & 0x20) ? bit(rn) : 0;
        if (first & 0x10) return known(bit(rn), pair | back);
        return known(bit(rn) | pair, back);
    }
    if ((first & 0xFFF0) == 0xE8D0 && (second & 0xFFE0) == 0xF000) // TBB, TBH
        return known(bit(rn) | bit(rm), bit(kPc));
    if ((first & 0xFE40) == 0xE800 && ((first >> 7) & 3) % 3 != 0) { // LDM, STM
        auto list = static_cast<uint16_t>(second & 0xFFFF);
        uint16_t back = (first & 0x20) ? bit(rn) : 0;
        if (first & 0x10) return known(bit(rn), list | back);
        return known(list | bit(rn), back);
    }
    if ((first & 0xFF00) == 0xFA00 && (second & 0xF000) == 0xF000) // shifts, extends, CLZ
        return known(bit(rn) | bit(rm), bit(rd));
    if ((first & 0xFF80) == 0xFB00) // MUL, MLA, MLS and the other 32-bit results
        return known(bit(rn) | bit(rm) | (rt == kPc ? 0 : bit(rt)), bit(rd));
    if ((first & 0xFF80) == 0xFB80) // long multiplies and divides
        return known(bit(rn) | bit(rm) | bit(rt) | bit(rd), bit(rt) | bit(rd));
    return {};
}

} // namespace

Effects effectsOf(uint32_t first, uint32_t second, unsigned size) {
    return size == 2 ? effects16(first & 0xFFFF) : effects32(first & 0xFFFF, second & 0xFFFF);
}

std::optional<Step> provenStep(std::span<const Effects> round, unsigned reg) {
    std::optional<Step> step;
    for (const Effects& e : round) {
        if (!e.known) return std::nullopt;
        if (!((e.reads | e.writes) & bit(reg))) continue;
        if (!e.counts || e.counter != reg || step) return std::nullopt;
        step = Step{e.subtract, e.imm};
    }
    return step;
}

// The flags change only where the input, the result or the carry crosses an
// edge: the input at 0 and 2^31, the result at 0 (also the carry's edge), 1 and
// 2^31. Between two neighbouring edges they are constant.
uint64_t roundsWithSameFlags(const Step& step, uint32_t watched, uint32_t now) {
    uint32_t delta = step.delta();
    if (step.imm == 0 || now != watched + delta) return 0;
    bool down = delta >= 0x80000000u;                   // a negative step
    uint32_t by = down ? 0u - delta : delta;            // the distance moved per round
    if (down ? now > watched : now < watched) return 0; // it wrapped: not towards an end
    // inputs whose result is 0, 1 and 2^31: v + delta = r
    std::array<uint32_t, 5> edges{0, 0x80000000u, 0u - delta, 1u - delta, 0x80000000u - delta};
    uint32_t lo = 0, hi = UINT32_MAX; // the edges around `watched`: [lo, hi]
    for (uint32_t e : edges) {
        if (e <= watched) lo = std::max(lo, e);
        if (e > watched) hi = std::min(hi, e - 1);
    }
    if (now < lo || now > hi) return 0;
    return down ? (now - lo) / by + 1 : (hi - now) / by + 1;
}

} // namespace board::counted
