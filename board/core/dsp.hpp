// The interpreter's integer unit for the 32-bit register data-processing,
// multiply, divide, saturate and bit-field instructions (the DSP extension
// included). The caller has decoded the group, passed the condition, counted the
// cycle and moves PC on; these write only the destination registers and APSR.
#pragma once

#include "core/arm_state.hpp"

#include <cstdint>

namespace board::arm {

// hw1 in 0xFA00-0xFBFF: data-processing (register), multiply and
// multiply-accumulate, long multiply and divide.
Outcome executeDataRegister(uint32_t hw1, uint32_t hw2, State& s);

// hw1 & 0xFB00 == 0xF300, hw2 bit 15 clear: SSAT, SSAT16, USAT, USAT16, SBFX,
// UBFX, BFI, BFC.
Outcome executeSaturateBitfield(uint32_t hw1, uint32_t hw2, State& s);

} // namespace board::arm
