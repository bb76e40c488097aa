// The interpreter's view of the core: the architectural state an instruction
// reads and writes, and the memory port its loads and stores go through. The
// execution units (integer, DSP, FP) see only this.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace board::arm {

// APSR's bits as xPSR holds them.
constexpr uint32_t kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28, kQ = 1u << 27;
constexpr uint32_t kGeShift = 16, kGeMask = 0xFu << kGeShift;
constexpr uint32_t kApsrMask = 0xF80F0000;

// FPSCR's fields.
namespace fpscr {
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr uint32_t AHP = 1u << 26, DN = 1u << 25, FZ = 1u << 24;
constexpr uint32_t RMODE_SHIFT = 22, RMODE_MASK = 3u << RMODE_SHIFT;
// cumulative exception flags
constexpr uint32_t IOC = 1u << 0, DZC = 1u << 1, OFC = 1u << 2, UFC = 1u << 3, IXC = 1u << 4,
                   IDC = 1u << 7;
// the bits that exist on this FPU: the rest read as zero and ignore writes
constexpr uint32_t kWritable = 0xF7C0009F;
} // namespace fpscr

struct State {
    // r[13] is the SP in use (LookUpSP); the other stack pointer is banked in
    // `otherSp`. r[15] is the address of the instruction being executed.
    std::array<uint32_t, 16> r{};
    uint32_t apsr = 0;    // NZCVQ and GE, in xPSR's positions; nothing else
    uint32_t ipsr = 0;    // the exception number, 0 in thread mode
    uint8_t itState = 0;  // ITSTATE as IT writes it: firstcond:mask, 0 outside a block
    bool thumb = true;    // EPSR.T
    uint32_t otherSp = 0; // the stack pointer not in use
    uint32_t primask = 0, faultmask = 0, basepri = 0, control = 0;
    // FP: S0-S31 as bits, FPSCR
    std::array<uint32_t, 32> s{};
    uint32_t fpscr = 0;
    bool eventRegister = false; // set by SEV and exceptions; WFE clears it
    bool exclusive = false;     // the local monitor holds an address
    uint32_t exclusiveAddress = 0;
    uint8_t exclusiveSize = 0; // of the LDREX that set it: a STREX of another size fails

    bool privileged() const { return ipsr != 0 || !(control & 1u); }
    bool inItBlock() const { return (itState & 0xF) != 0; }
    bool lastInItBlock() const { return (itState & 0xF) == 8; }
    // ITAdvance: the next instruction's slot, or the end of the block
    void itAdvance() {
        if ((itState & 7) == 0)
            itState = 0;
        else
            itState = static_cast<uint8_t>((itState & 0xE0) | ((itState << 1) & 0x1F));
    }
    bool flag(uint32_t f) const { return (apsr & f) != 0; }
};

// An instruction's data access. `ok` false: the access faulted, the instruction
// stops there and changes nothing more (its registers stay as they were).
class MemoryPort {
  public:
    virtual bool load(uint32_t address, unsigned size, uint32_t& value) = 0;
    virtual bool store(uint32_t address, unsigned size, uint32_t value) = 0;

  protected:
    ~MemoryPort() = default;
};

// What an execution unit says of an instruction.
enum class Outcome : uint8_t {
    Done,      // executed (or its condition failed): PC moves on to the next instruction
    Branched,  // r[15] holds the next instruction's address
    Undefined, // UNDEFINED: an UsageFault (UNDEFINSTR), nothing changed
    Faulted,   // a memory access faulted: nothing more changed
    Trapped,   // the run ends for the exception model (the engine's own: SVC, BKPT, ...)
};

constexpr uint32_t bitsOf(float f) {
    return std::bit_cast<uint32_t>(f);
}
constexpr float floatOf(uint32_t b) {
    return std::bit_cast<float>(b);
}

} // namespace board::arm
