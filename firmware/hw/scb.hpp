// The Cortex-M4F system control block.
#pragma once

#include <stdint.h>

namespace hw::scb {

constexpr uint32_t CPACR = 0xE000ED88;
constexpr uint32_t CPACR_CP10_CP11_FULL = 0xFu << 20;

} // namespace hw::scb
