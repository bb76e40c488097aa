// A firmware image as a flasher sees it: the bytes to place at their load
// addresses, the entry point and the symbol table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace board {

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
    std::vector<Segment> segments;
    std::vector<Symbol> symbols; // sorted by address

    std::optional<uint32_t> symbol(std::string_view name) const;
    // "FaultISR", "UARTwrite+0x1c"; empty when no symbol covers the address.
    std::string nameAt(uint32_t address) const;
};

ElfImage loadElf(const std::string& path);
// `name` appears in error messages in place of a path.
ElfImage parseElf(std::span<const uint8_t> file, const std::string& name);

} // namespace board
