// Where the chip's memories and register spaces sit.
#pragma once

#include <cstdint>

namespace board {

constexpr uint32_t kFlashBase = 0x00000000;
constexpr uint32_t kFlashSize = 1024 * 1024;
constexpr uint32_t kFlashPage = 4096;
constexpr uint32_t kRomBaseAddress = 0x01000000;
constexpr uint32_t kSramBase = 0x20000000;
constexpr uint32_t kSramSize = 256 * 1024;
constexpr uint32_t kPeripheralBase = 0x40000000;
constexpr uint32_t kPeripheralSize = 0x00100000;
constexpr uint32_t kSystemControlBase = 0xE000E000;
constexpr uint32_t kSystemControlSize = 0x1000;

// The whole range must fit, and its end may equal the region's end: 4 bytes at 0x2003FFFC end at
// 0x20040000 and are in SRAM, at 0x2003FFFD they are not. The 64-bit sum keeps a 32-bit address
// from wrapping.
constexpr bool within(uint64_t address, uint64_t size, uint64_t base, uint64_t length) {
    return address >= base && address + size <= base + length;
}
constexpr bool inFlash(uint64_t address, uint64_t size = 1) {
    // With a base of 0 only the upper end can fail.
    return within(address, size, kFlashBase, kFlashSize);
}
constexpr bool inSram(uint64_t address, uint64_t size = 1) {
    return within(address, size, kSramBase, kSramSize);
}
// The peripherals' and the system control space's registers, which the models answer.
constexpr bool inRegisterSpace(uint64_t address) {
    // Tests one byte, so an access's width plays no part.
    return within(address, 1, kPeripheralBase, kPeripheralSize) ||
           within(address, 1, kSystemControlBase, kSystemControlSize);
}

} // namespace board
