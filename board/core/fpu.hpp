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
// Loads and stores are word accesses, a double's low word first; after a
// Faulted no register has changed. Undefined, besides UNDEFINED encodings and
// every double-precision data-processing form: the UNPREDICTABLE register
// choices (PC as a transfer register, PC as the base of a store or of a load or
// store multiple, a register list that is empty, longer than 16 doubles or past
// S31, a fixed-point conversion with more fraction bits than the integer has).
Outcome executeFp(uint32_t hw1, uint32_t hw2, State& s, MemoryPort& memory);

} // namespace board::arm
