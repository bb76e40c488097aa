// The built image as the processor finds it after reset: the vector table,
// the reset entry, the traps and the placement of every section.
#include "core/elf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

namespace {

// One past the stack's last byte: RAM start plus 0x200. The same address is where .data begins, so
// the tests below use this constant for both.
constexpr uint32_t kStackTop = 0x20000200;
// Both limits are exclusive ends, compared with "less than or equal" against address plus size.
// The RAM limit leaves 0x20000220 - 0x20000200 = 32 bytes for .data above the stack.
constexpr uint32_t kFlashLimit = 0x000012B4;
constexpr uint32_t kRamStart = 0x20000000;
constexpr uint32_t kRamLimit = 0x20000220;
constexpr uint16_t kSelfBranch = 0xE7FE; // b.n to its own address

// Loaded on first use and kept until the program ends, so references and iterators into it stay
// valid across tests. If loading throws, the static stays uninitialised and the next test to call
// this tries again.
const board::ElfImage& image() {
    static const board::ElfImage loaded = board::loadElf(CORVALE_ELF);
    return loaded;
}

// Callers use the result as an even instruction address, reading flash at it directly, and OR in
// bit 0 wherever a Thumb-state address is compared. A missing name throws, which fails the test
// that asked rather than comparing against a made-up zero.
uint32_t symbol(const std::string& name) {
    auto address = image().symbol(name);
    if (!address) throw std::runtime_error("no symbol " + name + " in " CORVALE_ELF);
    return *address;
}

const board::Symbol& symbolEntry(const std::string& name) {
    for (const auto& s : image().symbols)
        if (s.name == name) return s;
    throw std::runtime_error("no symbol " + name + " in " CORVALE_ELF);
}

// Bytes as stored in flash, found through the segments' physical addresses.
uint8_t flashByte(uint32_t address) {
    // Matching on paddr finds the initial values of .data where they are stored, not at their RAM
    // address. Testing the lower bound first keeps the unsigned subtraction from wrapping. Only
    // bytes present in the file count: an address in a segment's zero-filled tail throws.
    for (const auto& seg : image().segments)
        if (address >= seg.paddr && address - seg.paddr < seg.bytes.size())
            return seg.bytes[address - seg.paddr];
    throw std::runtime_error("no flash byte at " + std::to_string(address));
}
uint16_t flashHalf(uint32_t address) {
    // Little-endian: the bytes FE E7 in flash give 0xE7FE.
    return static_cast<uint16_t>(flashByte(address) | flashByte(address + 1) << 8);
}
uint32_t flashWord(uint32_t address) {
    // The upper half is widened to unsigned before the shift; a uint16_t would be promoted to int,
    // and a half of 0x8000 or more would be shifted into its sign bit.
    return flashHalf(address) | static_cast<uint32_t>(flashHalf(address + 2)) << 16;
}

// Section headers, which the board's loader has no use for.
struct Section {
    std::string name;
    uint32_t type = 0, flags = 0, addr = 0, size = 0, align = 0;
};
constexpr uint32_t kShtProgbits = 1, kShtNobits = 8;
constexpr uint32_t kShfWrite = 1, kShfAlloc = 2;

// Walks the section header table of a 32-bit little-endian ELF file. A file that cannot be opened
// reads as empty, so it fails at the first header field with the "truncated" error instead of
// yielding no sections.
std::vector<Section> readSections(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u16 = [&](size_t o) -> uint32_t {
        if (o + 2 > f.size()) throw std::runtime_error(path + ": truncated section headers");
        return static_cast<uint32_t>(f[o]) | static_cast<uint32_t>(f[o + 1]) << 8;
    };
    auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
    // Fixed offsets in the ELF32 header: the section table's file offset, the size and number of
    // its entries, and the index of the entry that describes the section-name strings.
    uint32_t shoff = u32(32), shentsize = u16(46), shnum = u16(48), shstrndx = u16(50);
    // Offset 16 in a section header is the file offset of that section's contents, here the name
    // strings.
    uint32_t strOff = u32(shoff + shstrndx * shentsize + 16);
    std::vector<Section> sections;
    // Entry 0 is the null section that ELF reserves, so it is left out.
    for (uint32_t i = 1; i < shnum; i++) {
        size_t sh = shoff + i * shentsize;
        Section s;
        // The header's first word is an offset into the name strings. A name without its
        // terminating zero ends at the end of the file.
        for (size_t c = strOff + u32(sh); c < f.size() && f[c] != 0; c++)
            s.name += static_cast<char>(f[c]);
        s.type = u32(sh + 4);
        s.flags = u32(sh + 8);
        s.addr = u32(sh + 12);
        s.size = u32(sh + 20);
        s.align = u32(sh + 32);
        sections.push_back(s);
    }
    return sections;
}

const std::vector<Section>& sections() {
    static const std::vector<Section> read = readSections(CORVALE_ELF);
    return read;
}

const Section& section(const std::string& name) {
    for (const auto& s : sections())
        if (s.name == name) return s;
    throw std::runtime_error("no section " + name + " in " CORVALE_ELF);
}

// --- vector table -------------------------------------------------------

// Slot n's handler by name; empty for the eight reserved or unassigned slots.
std::string expectedHandler(uint32_t slot) {
    // Slot 0 has no case because it holds the initial stack pointer, not a handler. System
    // exceptions not listed here, such as 11 and 15, are expected to share IntDefaultHandler with
    // the device interrupts.
    switch (slot) {
    case 1:
        return "ResetISR";
    case 2:
        return "NmiSR";
    case 3:
        return "FaultISR";
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
    case 84:
    case 85:
    case 90:
        return "";
    default:
        return "IntDefaultHandler";
    }
}

TEST(ImageVectorTable, SitsAtAddressZeroAndStartsWithTheStackTop) {
    EXPECT_EQ(symbol("g_pfnVectors"), 0u);
    // 128 slots of four bytes.
    EXPECT_EQ(symbolEntry("g_pfnVectors").size, 512u);
    EXPECT_EQ(flashWord(0), kStackTop);
    EXPECT_EQ(flashWord(0), symbol("__STACK_TOP"));
}

TEST(ImageVectorTable, EverySlotHoldsItsThumbHandlerOrZero) {
    for (uint32_t slot = 1; slot < 128; slot++) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        uint32_t entry = flashWord(slot * 4);
        std::string handler = expectedHandler(slot);
        if (handler.empty()) {
            EXPECT_EQ(entry, 0u);
            continue;
        }
        EXPECT_EQ(entry & 1u, 1u) << "Thumb bit clear";
        EXPECT_EQ(entry, symbol(handler) | 1u);
        // A reverse lookup as well: the address, with its Thumb bit cleared, must also resolve to
        // the handler's own name.
        EXPECT_EQ(image().nameAt(entry & ~1u), handler);
    }
}

// --- handlers ------------------------------------------------------------

TEST(ImageHandlers, TrapsAreDistinctSingleSelfBranches) {
    const std::string traps[] = {"NmiSR", "FaultISR", "IntDefaultHandler"};
    std::set<uint32_t> addresses;
    for (const auto& name : traps) {
        SCOPED_TRACE(name);
        uint32_t address = symbol(name);
        addresses.insert(address);
        EXPECT_EQ(flashHalf(address), kSelfBranch);
        EXPECT_EQ(symbolEntry(name).size, 2u) << "more than the one branch";
    }
    EXPECT_EQ(addresses.size(), 3u) << "the parked PC must tell the three events apart";
}

// Decodes a Thumb B (T2 or T4 encoding) at `address`; nullopt for anything
// else, a BL included, since a call would leave a return address.
std::optional<uint32_t> branchTarget(uint32_t address) {
    uint32_t hw1 = flashHalf(address);
    if ((hw1 & 0xF800) == 0xE000) { // b.n, 11-bit offset in halfwords
        // Moving the 11-bit field to the top and shifting back arithmetically by one less extends
        // the sign and doubles the halfword count. For 0xE7FE the field 0x7FE becomes 0xFFC00000,
        // then -4; with the 4 added below, the target is the branch's own address.
        int32_t offset = static_cast<int32_t>((hw1 & 0x7FF) << 21) >> 20;
        // In Thumb state the PC reads as the instruction's address plus 4, and offsets count from
        // there.
        return address + 4 + static_cast<uint32_t>(offset);
    }
    uint32_t hw2 = flashHalf(address + 2);
    // Bits 15, 14 and 12 of the second halfword tell the 32-bit forms apart: 0x9000 is the
    // unconditional branch, 0xD000 a BL and 0x8000 a conditional branch.
    if ((hw1 & 0xF800) != 0xF000 || (hw2 & 0xD000) != 0x9000) return std::nullopt;
    uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    // The encoding stores these two offset bits inverted and XORed with the sign, so a short
    // forward branch has j1 = j2 = 1 and both decode to 0. For example F000 B810 gives imm 0x20
    // and a target of address + 0x24.
    uint32_t i1 = ~(j1 ^ s) & 1, i2 = ~(j2 ^ s) & 1;
    uint32_t imm = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3FF) << 12 | (hw2 & 0x7FF) << 1;
    // The immediate is 25 bits wide, so its sign is moved from bit 24 to bit 31 and back.
    int32_t offset = static_cast<int32_t>(imm << 7) >> 7;
    return address + 4 + static_cast<uint32_t>(offset);
}

TEST(ImageHandlers, ResetJumpsStraightToTheRuntimeEntry) {
    auto target = branchTarget(symbol("ResetISR"));
    ASSERT_TRUE(target.has_value()) << "ResetISR does not start with a plain branch";
    EXPECT_EQ(*target, symbol("_c_int00"));
}

TEST(ImageHandlers, ElfEntryIsTheRuntimeEntryInThumbState) {
    EXPECT_EQ(image().entry, symbol("_c_int00") | 1u);
}

// --- sections and symbols ----------------------------------------------

TEST(ImageSections, FlashHoldsVectorsCodeConstantsAndInitTableInOrder) {
    const Section& vectors = section(".intvecs");
    EXPECT_EQ(vectors.addr, 0u);
    EXPECT_EQ(vectors.size, 512u);
    const Section& text = section(".text");
    EXPECT_EQ(text.addr, vectors.addr + vectors.size) << ".text must follow the vectors";
    const Section& constants = section(".const");
    // Unlike .text, which must touch the vectors, later sections may start after an alignment gap;
    // only their order is fixed.
    EXPECT_GE(constants.addr, text.addr + text.size);
    const Section& cinit = section(".cinit");
    EXPECT_GE(cinit.addr, constants.addr + constants.size);
    EXPECT_EQ(cinit.addr % 8, 0u);
    EXPECT_EQ(cinit.align, 8u);
    for (const Section* s : {&vectors, &text, &constants, &cinit}) {
        SCOPED_TRACE(s->name);
        EXPECT_EQ(s->type, kShtProgbits);
        EXPECT_NE(s->flags & kShfAlloc, 0u);
        EXPECT_LT(s->addr, kRamStart);
    }
}

TEST(ImageSections, RamHoldsTheStackThenInitialisedData) {
    const Section& stack = section(".stack");
    EXPECT_EQ(stack.addr, kRamStart);
    EXPECT_EQ(stack.size, 0x200u);
    EXPECT_EQ(stack.type, kShtNobits) << "the stack takes no bytes in the image";
    const Section& data = section(".data");
    // The stack grows down from this address, away from .data, so an overflow runs below the start
    // of RAM instead of into the variables.
    EXPECT_EQ(data.addr, kStackTop);
    EXPECT_EQ(data.type, kShtProgbits);
    EXPECT_NE(data.flags & kShfWrite, 0u);
}

TEST(ImageSections, NothingElseIsAllocatedAndNothingIsZeroFilled) {
    std::set<std::string> allocated;
    for (const auto& s : sections()) {
        if ((s.flags & kShfAlloc) == 0) continue;
        allocated.insert(s.name);
        // A NOBITS section occupies memory but has no bytes in the file, so a .bss would show up
        // here.
        if (s.type == kShtNobits) {
            EXPECT_EQ(s.name, ".stack") << "zero-initialised section";
        }
    }
    EXPECT_EQ(allocated,
              (std::set<std::string>{".intvecs", ".text", ".const", ".cinit", ".stack", ".data"}));
    // a constructor table, if the linker keeps its bounds, is empty
    auto start = image().symbol("__init_array_start");
    auto end = image().symbol("__init_array_end");
    // The bounds are compared only when the linker emitted both symbols; equal bounds mean no
    // constructors to run.
    if (start && end) {
        EXPECT_EQ(*start, *end);
    }
}

TEST(ImageSections, InitialDataIsStoredWholeInFlash) {
    const Section& data = section(".data");
    auto seg = std::find_if(image().segments.begin(), image().segments.end(),
                            [&](const board::Segment& s) { return s.vaddr == data.addr; });
    // This has to stop the test, since the iterator is dereferenced below.
    ASSERT_NE(seg, image().segments.end()) << "no load segment for .data";
    EXPECT_LT(seg->paddr, kRamStart) << "initial values must come from flash";
    EXPECT_EQ(seg->bytes.size(), data.size);
    // A memsz above the stored byte count would mean a tail to be zeroed at load time.
    EXPECT_EQ(seg->memsz, data.size) << "the segment that loads .data also zero-fills RAM";
}

TEST(ImageSymbols, StackSymbolsDescribeTheFiveHundredTwelveByteStack) {
    EXPECT_EQ(symbol("__stack"), 0x20000000u);
    EXPECT_EQ(symbol("__STACK_SIZE"), 0x200u);
    EXPECT_EQ(symbol("__STACK_TOP"), kStackTop);
}

TEST(ImageSize, FitsInItsFlashAndRamBudget) {
    // This pass also counts the flash copy of .data, which the section loop below cannot see
    // because that section's address is in RAM.
    for (const auto& seg : image().segments) {
        SCOPED_TRACE("segment at " + std::to_string(seg.paddr));
        if (seg.paddr < kRamStart) {
            EXPECT_LE(seg.paddr + seg.bytes.size(), kFlashLimit);
        }
    }
    for (const auto& s : sections()) {
        if ((s.flags & kShfAlloc) == 0) continue;
        SCOPED_TRACE(s.name);
        if (s.addr < kRamStart) {
            EXPECT_LE(s.addr + s.size, kFlashLimit);
        } else {
            EXPECT_LE(s.addr + s.size, kRamLimit);
        }
    }
}

} // namespace
