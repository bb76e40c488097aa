// The chip's on-chip ROM, as the board maps it at kRomBaseAddress.
#pragma once

#include "base/memory_map.hpp"

#include <cstdint>
#include <span>

namespace board {

constexpr uint32_t kRomApiTable = 0x01000010; // the table of routine tables
constexpr unsigned kRomTables = 16;           // index 0 is the version word
constexpr unsigned kRomEntries = 32;          // entries in every routine table (tables.S)
std::span<const uint8_t> romImage();

} // namespace board
