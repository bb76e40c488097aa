// A firmware image as a flasher sees it: the bytes to place at their load
// addresses, the entry point and the symbol table.
#pragma once

#include "base/memory_map.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// An ELF carries symbols and debug sections beside the bytes it loads, so a file
// may be many times the chip's memories; past this it cannot be an image of
// this chip, and the limit bounds what a load costs.
constexpr uint64_t kMaxImageFileBytes = 64ull * 1024 * 1024;
// All the bytes a flasher could place: flash plus SRAM.
constexpr uint64_t kMaxLoadBytes = uint64_t{kFlashSize} + kSramSize;
// One symbol per byte of flash is far more than an image names; with the budget
// for their names it bounds what a symbol table costs.
constexpr uint64_t kMaxSymbols = kFlashSize;
constexpr uint64_t kMaxSymbolNameBytes = 16ull * 1024 * 1024;

// what() is one line, ready for stderr: "corvale-board: x.elf: not an ARM ELF executable ...".
class ElfError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t paddr = 0; // where the bytes are stored (flash for .data's initial image)
    uint32_t vaddr = 0;
    std::vector<uint8_t> bytes;
    uint32_t memsz = 0;
};

struct Symbol {
    std::string name;
    uint32_t address = 0; // without the Thumb bit
    uint32_t size = 0;
    bool function = false;
    bool object = false;
    bool global = false;
};

struct ElfImage {
    uint32_t entry = 0;
    bool raw = false; // a .bin or .hex: bytes alone, no symbols, no debug information
    std::vector<Segment> segments;
    std::vector<Symbol> symbols; // sorted by address

    // The symbol a user means by `name`: a global one before a local one.
    const Symbol* find(std::string_view name) const;
    std::optional<uint32_t> symbol(std::string_view name) const;
    // "FaultISR", "UARTwrite+0x1c"; empty when no symbol covers the address.
    std::string nameAt(uint32_t address) const;
};

// Refuses, before reading, anything but a regular file of at most
// kMaxImageFileBytes; never blocks on a FIFO.
ElfImage loadElf(const std::string& path);
// `name` appears in error messages in place of a path.
ElfImage parseElf(std::span<const uint8_t> file, const std::string& name);

// An ELF whatever its name; otherwise, by the name's ending, a raw binary (.bin,
// placed at flash address 0) or Intel HEX (.hex, at its records' addresses).
ElfImage loadImage(const std::string& path);
ElfImage parseBin(std::span<const uint8_t> file, const std::string& name);
// Every refusal names the line of the file: "corvale-board: x.hex: line 3: ...".
ElfImage parseHex(std::span<const uint8_t> file, const std::string& name);

// "a directory", "a FIFO", ...: what a file that is not a regular one is, in words.
std::string fileKind(unsigned mode);

} // namespace board
