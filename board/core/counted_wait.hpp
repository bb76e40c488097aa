// What the fast-forward of a counted wait needs to prove that skipping its
// rounds changes nothing: which core registers each Thumb instruction of a
// round reads and writes, and for how many rounds the counter's flags stay
// those of the round that was watched.
//
// A counted wait polls a register and counts down (or up) between polls, so no
// two of its rounds have the same registers. Its rounds still repeat exactly
// when the counter feeds nothing but its own ADDS or SUBS of an immediate: the
// rest of the round reads only what stays the same, and the flags that the
// counting sets stay the same until the counter nears the end of its range.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace board::counted {

// One instruction's register traffic. Unknown encodings (coprocessor and
// system instructions, IT, hints but NOP, exception-raising ones) prove nothing.
struct Effects {
    bool known = false;
    uint16_t reads = 0, writes = 0; // R0-R15, one bit each; extra bits only cost a skip
    // ADDS or SUBS Rd, Rd, #imm, which sets the flags from the counter alone
    bool counts = false;
    bool subtract = false;
    uint8_t counter = 0;
    uint32_t imm = 0;
};

// `second` is ignored for a 16-bit instruction (`size` 2).
Effects effectsOf(uint32_t first, uint32_t second, unsigned size);

// How the counter moves in a round: by `imm`, down when `subtract`.
struct Step {
    bool subtract = false;
    uint32_t imm = 0;
    uint32_t delta() const { return subtract ? 0u - imm : imm; }
};

// The step, if the round's instructions (each executed once per round, in any
// order) change `reg` only by one flag-setting ADDS or SUBS of an immediate to
// itself and nothing else reads or writes it. Any instruction not known: none.
std::optional<Step> provenStep(std::span<const Effects> round, unsigned reg);

// The watched round counted from `watched` to `now`; the rounds from `now` on
// have inputs now, now + delta, ... How many of them, from the first, give the
// watched round's flags (0 if `now` is not one step from `watched`, or the step
// would wrap around instead of moving towards the end of the counter's range).
uint64_t roundsWithSameFlags(const Step& step, uint32_t watched, uint32_t now);

} // namespace board::counted
