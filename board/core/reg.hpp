// The core's registers as the board names them, independent of the engine.
#pragma once

#include <cstdint>

namespace board {

enum class Reg {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    Sp,
    Lr,
    Pc,
    Xpsr,
    Ipsr,
    Msp,
    Psp,
    Primask,
    Basepri,
    Faultmask,
    Control,
};

constexpr unsigned kRegCount = static_cast<unsigned>(Reg::Control) + 1;

} // namespace board
