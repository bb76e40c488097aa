#pragma once
#include "core/arm_state.hpp"
namespace board::arm {
Outcome executeFp(uint32_t hw1, uint32_t hw2, State& s, MemoryPort& memory);
} // namespace board::arm
