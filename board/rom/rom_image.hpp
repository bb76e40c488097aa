// The chip's on-chip ROM, as the board maps it at 0x01000000.
#pragma once

#include <cstdint>
#include <span>

namespace board {

constexpr uint32_t kRomBase = 0x01000000;
std::span<const uint8_t> romImage();

} // namespace board
