// The interpreter's FPv4-SP unit: the Cortex-M4F's single-precision floating
// point instructions, loads and stores of the extension registers and the
// transfers between them and the core registers. The arithmetic is integer
// soft-float, rounded as FPSCR says, so a result never depends on the host's
// floating point state.
#pragma once

#include "core/arm_state.hpp"

#include <cstdint>

namespace board::arm {

// A 32-bit instruction in the coprocessor space (hw1 & 0xEC00 == 0xEC00) for coprocessor 10 or 11
// ((hw2 >> 8) & 0xE == 0xA): the FPv4-SP instruction set of the Cortex-M4F.
// The caller has checked the IT condition and CPACR and advances PC after Done.
// UNPREDICTABLE encodings (PC or SP as a transfer register, a register list
// past S31, a store's base register PC) are Undefined, as is every
// double-precision data-processing form.
Outcome executeFp(uint32_t hw1, uint32_t hw2, State& s, MemoryPort& memory);

} // namespace board::arm
