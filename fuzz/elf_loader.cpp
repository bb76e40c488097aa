// Any bytes as an image file: an ELF, an Intel HEX file and a raw binary. Refusing them is the
// loader's right; a crash, a leak, an uncaught exception of another kind or undefined behaviour is
// a finding.
#include "core/elf.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // the same bytes as the raw images the board also takes
    for (auto parse : {&board::parseHex, &board::parseBin}) {
        try {
            (void)parse(std::span<const uint8_t>(data, size), "fuzz.raw");
        } catch (const board::ElfError&) {
        }
    }
    board::ElfImage image;
    try {
        image = board::parseElf(std::span<const uint8_t>(data, size), "fuzz.elf");
    } catch (const board::ElfError&) {
        return 0;
    }
    // the board names addresses for its summary and traces: every symbol's first and
    // last byte, the byte after it and the entry point
    for (const auto& s : image.symbols) {
        (void)image.nameAt(s.address);
        (void)image.nameAt(s.address + s.size - 1);
        (void)image.nameAt(s.address + s.size);
        (void)image.symbol(s.name);
    }
    (void)image.nameAt(image.entry);
    return 0;
}
