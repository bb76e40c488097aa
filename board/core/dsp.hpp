/*
 * Runs 32-bit Thumb register, multiply, saturate and bitfield instructions on a State.
 */
#pragma once
#include "core/arm_state.hpp"
namespace board::arm {
Outcome executeDataRegister(uint32_t hw1, uint32_t hw2, State& s);
Outcome executeSaturateBitfield(uint32_t hw1, uint32_t hw2, State& s);
} // namespace board::arm
