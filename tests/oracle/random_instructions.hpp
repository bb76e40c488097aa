// Random valid Thumb and Thumb-2 instructions from a table of encoding patterns,
// and random states to run them from: what the random lockstep test and the
// instruction fuzzer feed both engines. The choices the manual calls
// UNPREDICTABLE are left out, so that any difference is one of the engines'.
#pragma once

#include "oracle/lockstep.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace oracle {

// Where the loads and stores go: SRAM, filled alike in both engines. A base
// register points into its middle, with room for any offset an encoding holds.
constexpr uint32_t kWindowBase = 0x20010000, kWindowSize = 0x4000;
constexpr uint32_t kWindowMiddle = kWindowBase + kWindowSize / 2 - 0x800;
// Where the instructions are: flash, or SRAM below the window.
constexpr uint32_t kFlashCode = 0x00008000, kSramCode = 0x20001000;
// The n-th place for code of `stride` bytes, in flash or in SRAM above the
// window: each instruction of a run at an address of its own, so that no code
// the oracle translated before is met again (Unicorn keeps a translation made
// under other flags, an IT state or a mode, past a write of new code).
inline uint32_t codeAddress(bool flash, uint32_t n, uint32_t stride) {
    return flash ? kFlashCode + (n * stride) % 0x70000
                 : kWindowBase + kWindowSize + (n * stride) % 0x2B000;
}

// A source of the random choices: a seeded generator, or a fuzzer's bytes.
class Choices {
  public:
    virtual ~Choices() = default;
    virtual uint32_t bits(unsigned n) = 0; // n <= 32 random bits
    uint32_t below(uint32_t n) { return n ? bits(32) % n : 0; }
    bool chance(unsigned percent) { return below(100) < percent; }
};

class SeededChoices final : public Choices {
  public:
    explicit SeededChoices(uint64_t seed) : state_(seed) {}
    uint32_t bits(unsigned n) override;

  private:
    uint64_t state_;
};

// Bytes as they come, then zeros.
class ByteChoices final : public Choices {
  public:
    explicit ByteChoices(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint32_t bits(unsigned n) override;
    bool exhausted() const { return at_ >= bytes_.size(); }

  private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

struct Instruction {
    uint16_t hw1 = 0, hw2 = 0;
    unsigned size = 2;
    const char* pattern = "";
    bool branches = false; // may write the PC
    uint8_t itState = 0;   // an IT instruction: the state it sets
    std::vector<unsigned> bases,
        indexes; // registers that must point into the window, or stay small
    std::vector<uint8_t> bytes() const;
};

// What kind of instruction may be drawn where it goes.
struct Slot {
    bool inItBlock = false; // not the block's last: no branch, nothing UNPREDICTABLE there
    bool lastInIt = false;
    bool allowBranches = true;
    bool allowIt = true;
};

// One instruction from the table; `category` names a pattern's group to draw
// from only that ("fp", "dsp", ...), empty for any.
Instruction randomInstruction(Choices& c, const Slot& slot, const std::string& category = {});

// A state with interesting values: registers, flags, ITSTATE (in a block or
// not), the FP registers and FPSCR (any rounding mode, FZ, DN), a stack in the window.
CoreState randomState(Choices& c, uint32_t pc);
// The instruction's base registers into the window, its index registers small.
void fitRegisters(CoreState& s, const Instruction& i, Choices& c);

// A stream of `length` instructions from `groups` (IT blocks among them, their
// slots drawn to fit, a branch last at most), laid out one after another from
// s.r[15]; `s` leaves its IT block and gets the stream's registers fitted.
struct Stream {
    std::vector<Instruction> instructions;
    std::vector<uint8_t> bytes;
};
Stream randomStream(Choices& c, CoreState& s, const std::vector<std::string>& groups, int length);

// The stream placed at s.r[15] in both engines and run from `s`, compared
// after every instruction; it ends at the first difference or trap.
struct StreamRun {
    std::vector<std::string> differences;
    std::string context; // the stream, its state, and where it parted
};
StreamRun runStream(Lockstep& l, const CoreState& s, const Stream& stream);

// The names of the table's groups.
std::vector<std::string> categories();

} // namespace oracle
