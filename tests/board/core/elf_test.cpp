/*
 * Builds small ELF images byte by byte in memory and checks what parseElf and loadElf make of
 * them: segments and symbols from a good image, a one-line ElfError from a bad one. minimalElf is
 * the sound starting point; refusal cases damage it, or take an image with many segments or
 * symbols from the other builders, and compare the complete message. Tests that need a path write
 * temporary files marked with the process id and remove them. The last groups read core.elf from
 * the image directory, first as the seed for random damage and then to look up its symbols, so
 * that file must exist.
 */
#include "core/elf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

using board::ElfError;
using board::loadElf;
using board::parseElf;

namespace {

// The directory comes from a macro that the build has to define as a string.
const std::string kImages = CORVALE_IMAGES_DIR;

// Low byte first, as the little-endian images need. There is no bounds check: the buffer must
// already reach at + 1.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Same order for four bytes: 0x12345678 is stored as 78 56 34 12.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A minimal ARM executable: header, one PT_LOAD program header, 16 bytes of code.
std::vector<uint8_t> minimalElf(uint32_t paddr = 0, uint32_t vaddr = 0) {
    // 52 bytes of ELF header, 32 of program header and 16 of code make 100, the file size that
    // several expected messages quote.
    std::vector<uint8_t> b(52 + 32 + 16, 0);
    // The three ones mean 32-bit, little-endian and version 1. The refusal cases overwrite the
    // first two at b[4] and b[5].
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(b, 16, 2);  // ET_EXEC
    put16(b, 18, 40); // EM_ARM
    put32(b, 20, 1);
    // The entry point is address 8 with bit 0 set, the Thumb bit.
    put32(b, 24, 0x9);
    put32(b, 28, 52); // e_phoff
    put16(b, 40, 52);
    put16(b, 42, 32);
    put16(b, 44, 1);
    // Gives the size of a section header while their count at offset 48 stays 0, so the image has
    // none until a case fills in offsets 32 and 48.
    put16(b, 46, 40);
    put32(b, 52, 1);      // PT_LOAD
    put32(b, 52 + 4, 84); // p_offset
    put32(b, 52 + 8, vaddr);
    put32(b, 52 + 12, paddr);
    put32(b, 52 + 16, 16); // p_filesz
    // Larger than p_filesz, so the last 16 bytes exist only in memory and the loader must keep the
    // two sizes apart.
    put32(b, 52 + 20, 32); // p_memsz
    // Counting bytes, so a segment read from the wrong offset is noticed.
    for (size_t i = 0; i < 16; ++i) b[84 + i] = static_cast<uint8_t>(i);
    return b;
}

// An ARM executable of PT_LOAD headers, each placing `size` bytes of its own at its
// address.
std::vector<uint8_t> segmentsElfAt(const std::vector<uint32_t>& paddrs, uint32_t size) {
    const auto count = static_cast<uint32_t>(paddrs.size());
    // The contents start behind the last program header; with two headers that is 52 + 64 = 116.
    const size_t data = 52 + 32 * size_t{count};
    std::vector<uint8_t> b(data + size_t{size} * count, 0);
    auto header = minimalElf();
    // Only the ELF header is taken over. Its e_phoff of 52 still holds, while the count of one is
    // replaced on the next line.
    std::copy(header.begin(), header.begin() + 52, b.begin());
    put16(b, 44, static_cast<uint16_t>(count));
    for (uint32_t i = 0; i < count; ++i) {
        size_t ph = 52 + 32 * size_t{i};
        put32(b, ph, 1);
        // Every segment has its own stretch of the file, so overlaps between them are in the
        // addresses only.
        put32(b, ph + 4, static_cast<uint32_t>(data + size_t{size} * i));
        put32(b, ph + 12, paddrs[i]);
        put32(b, ph + 16, size);
        put32(b, ph + 20, size);
    }
    return b;
}

// `count` of them, all at `paddr`.
std::vector<uint8_t> segmentsElf(uint32_t count, uint32_t paddr, uint32_t size) {
    return segmentsElfAt(std::vector<uint32_t>(count, paddr), size);
}

// minimalElf with `tables` section headers that each call the same `count` symbols
// a symbol table, every symbol a function named by the same `nameLength` letters.
std::vector<uint8_t> symbolsElf(uint16_t tables, uint32_t count, uint32_t nameLength) {
    auto b = minimalElf();
    const uint32_t strOff = static_cast<uint32_t>(b.size());
    // The string table is a zero byte, the name and a closing zero. For four letters that is 0 f f
    // f f 0, which is nameLength + 2 = 6 bytes.
    b.resize(b.size() + 1 + nameLength + 1, 'f');
    b[strOff] = 0;
    b.back() = 0;
    const uint32_t symOff = static_cast<uint32_t>(b.size());
    b.resize(b.size() + 16 * size_t{count}, 0);
    for (uint32_t i = 0; i < count; ++i) {
        size_t s = symOff + 16 * size_t{i};
        put32(b, s, 1);                // st_name
        // Two bytes apart, so every symbol has its own even address, the first at 0x10.
        put32(b, s + 4, 0x10 + 2 * i); // st_value
        b[s + 12] = 0x12;              // global function
        put16(b, s + 14, 1);           // st_shndx
    }
    const uint32_t shoff = static_cast<uint32_t>(b.size());
    const uint16_t shnum = static_cast<uint16_t>(tables + 2); // null, string table, tables
    b.resize(b.size() + 40 * size_t{shnum}, 0);
    // Header 0 stays all zero as the null section, which makes the string table index 1, the index
    // each symbol table links to.
    put32(b, shoff + 40 + 4, 3); // SHT_STRTAB
    put32(b, shoff + 40 + 16, strOff);
    put32(b, shoff + 40 + 20, nameLength + 2);
    // All these headers point at the same symbols, so a further 40 bytes of file claim count more
    // entries.
    for (uint16_t t = 0; t < tables; ++t) {
        size_t sh = shoff + 40 * (size_t{t} + 2);
        put32(b, sh + 4, 2); // SHT_SYMTAB
        put32(b, sh + 16, symOff);
        put32(b, sh + 20, 16 * count);
        put32(b, sh + 24, 1); // its strings
    }
    // The ELF header can be patched this late because the put functions take offsets, which remain
    // valid when the vector grows and moves.
    put32(b, 32, shoff);
    put16(b, 48, shnum);
    return b;
}

// Turns the result into text that a test can compare. Only ElfError is caught; another exception
// escapes and fails the test.
std::string refusal(const std::vector<uint8_t>& bytes) {
    try {
        parseElf(bytes, "x.elf");
    } catch (const ElfError& e) {
        return e.what();
    }
    return "accepted";
}

// The process id keeps test processes that run side by side from sharing a file. The stream is a
// temporary and closes at the end of its statement, so the bytes are written before the path is
// returned. Removing the file is the caller's task.
std::string tempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

} // namespace

TEST(ElfLoader, LoadsSegmentAtItsPhysicalAddress) {
    // The two addresses differ on purpose, so swapping paddr and vaddr would be noticed.
    auto image = parseElf(minimalElf(0x100, 0x20000000), "x.elf");
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.entry, 0x9u);
    EXPECT_EQ(image.segments[0].paddr, 0x100u);
    EXPECT_EQ(image.segments[0].vaddr, 0x20000000u);
    EXPECT_EQ(image.segments[0].memsz, 32u);
    ASSERT_EQ(image.segments[0].bytes.size(), 16u);
    EXPECT_EQ(image.segments[0].bytes[15], 15);
}

struct Refusal {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*corrupt)(std::vector<uint8_t>&);
    const char* message;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class ElfRefusal : public ::testing::TestWithParam<Refusal> {};

// Damages a fresh image and compares the full message, so rewording an error in the loader means
// changing the table as well.
TEST_P(ElfRefusal, SaysWhyInOneLine) {
    auto bytes = minimalElf();
    GetParam().corrupt(bytes);
    std::string what = refusal(bytes);
    EXPECT_EQ(what, std::string("corvale-board: x.elf: ") + GetParam().message);
    EXPECT_EQ(what.find('\n'), std::string::npos);
}

// Limits are tested just past their edge: 0x000FFFF8 + 16 ends 8 bytes after the 1 MiB of flash,
// and five segments of 262145 bytes total 1310725, five over. The names become test names, so they
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    BadImages, ElfRefusal,
    ::testing::Values(
        Refusal{"NotElf", [](auto& b) { b = {'h', 'e', 'l', 'l', 'o', '\n'}; }, "not an ELF file"},
        Refusal{"TruncatedHeader", [](auto& b) { b.resize(30); },
                "truncated ELF header (30 bytes)"},
        Refusal{"X86_64",
                [](auto& b) {
                    // Both class and machine are wrong here, and the expected message names the
                    // machine: that check has to come before the class check.
                    b[4] = 2;
                    put16(b, 18, 62);
                },
                "not an ARM ELF executable (e_machine 62)"},
        Refusal{"SixtyFourBit", [](auto& b) { b[4] = 2; }, "not a 32-bit ELF file (ELF class 2)"},
        Refusal{"BigEndian", [](auto& b) { b[5] = 2; }, "not a little-endian ELF file"},
        Refusal{"Relocatable", [](auto& b) { put16(b, 16, 1); },
                "not an executable ELF file (e_type 1)"},
        Refusal{"ProgramHeadersBeyondEnd", [](auto& b) { put32(b, 28, 4000); },
                "truncated: program headers beyond end of file"},
        Refusal{"SegmentBeyondEnd", [](auto& b) { b.resize(90); },
                "truncated: segment at 0x00000000 needs 16 bytes at offset 84, file has 90"},
        Refusal{"SegmentOutsideMemory", [](auto& b) { put32(b, 52 + 12, 0x30000000); },
                "segment at 0x30000000 (16 bytes) lies outside flash and SRAM"},
        Refusal{"SegmentOverEndOfFlash", [](auto& b) { put32(b, 52 + 12, 0x000FFFF8); },
                "segment at 0x000ffff8 (16 bytes) lies outside flash and SRAM"},
        Refusal{"SegmentsOneByteOverFlashAndSram",
                [](auto& b) { b = segmentsElf(5, 0, 256 * 1024 + 1); },
                "loadable segments total 1310725 bytes, more than the chip's flash and SRAM "
                "hold (1310720 bytes)"},
        Refusal{"SectionHeadersBeyondEnd",
                [](auto& b) {
                    put32(b, 32, 4000);
                    put16(b, 48, 3);
                },
                "section headers beyond the end of the file (3 of 40 bytes at offset 4000, file "
                "has 100 bytes)"},
        Refusal{"SectionHeaderCountBeyondEnd",
                [](auto& b) {
                    // The table starts inside the file, but 65535 entries of 40 bytes run far past
                    // its 100 bytes.
                    put32(b, 32, 60);
                    put16(b, 48, 65535);
                },
                "section headers beyond the end of the file (65535 of 40 bytes at offset 60, "
                "file has 100 bytes)"},
        Refusal{"SectionHeaderEntriesTooSmall",
                [](auto& b) {
                    // One header of 40 bytes at offset 60 would end exactly at 100, so the entry
                    // size of 8 is the only thing wrong.
                    put32(b, 32, 60);
                    put16(b, 46, 8);
                    put16(b, 48, 1);
                },
                "bad section header table: entries of 8 bytes, at least 40 expected"},
        Refusal{"MoreSymbolsThanFlashHasBytes",
                [](auto& b) { b = symbolsElf(1, 1024 * 1024 + 1, 1); },
                "bad symbol table: 1048577 entries, more than 1048576 an image of this chip "
                "could need"},
        Refusal{"SymbolNamesOverTheirBudget", [](auto& b) { b = symbolsElf(1, 65536, 300); },
                "bad symbol table: its names total more than 16777216 bytes"},
        Refusal{"NoLoadableSegment", [](auto& b) { put32(b, 52, 6); }, "no loadable segment"},
        Refusal{"OnlyEmptySegment", [](auto& b) { put32(b, 52 + 16, 0); }, "no loadable segment"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ElfLoader, LoadsSegmentsFillingFlashAndSramExactly) {
    constexpr uint32_t k256 = 256 * 1024;
    // Four blocks of 256 KiB fill flash and the fifth fills SRAM: 1310720 bytes, exactly the limit
    // that the refusal case exceeds.
    auto image = parseElf(segmentsElfAt({0, k256, 2 * k256, 3 * k256, 0x20000000}, k256), "x.elf");
    EXPECT_EQ(image.segments.size(), 5u);
}

// Segments that share bytes would leave one of them wrong in flash: refused, whatever
// their order in the file; segments that only touch are loaded.
struct Overlap {
    const char* name;
    std::vector<uint32_t> paddrs; // of 16 bytes each
    // The text after the file name; it gives the higher segment first, whatever the order in the
    // file.
    const char* message;          // empty: loaded
};

void PrintTo(const Overlap& c, std::ostream* os) {
    *os << c.name;
}

class ElfOverlap : public ::testing::TestWithParam<Overlap> {};

// Uses segments of 16 bytes, so the sizes in the expected messages depend on the 16 passed here.
TEST_P(ElfOverlap, IsRefusedInOneLine) {
    const Overlap& c = GetParam();
    std::string what = refusal(segmentsElfAt(c.paddrs, 16));
    if (*c.message == 0)
        EXPECT_EQ(what, "accepted");
    else
        EXPECT_EQ(what, std::string("corvale-board: x.elf: ") + c.message);
}

// A segment at 0x100 covers up to 0x10F, so one starting at 0x10F shares a single byte. In the
// touching case 0x0 + 16 is 0x10, where the next one begins, and that must load.
INSTANTIATE_TEST_SUITE_P(
    Segments, ElfOverlap,
    ::testing::Values(
        Overlap{"DataOverTheVectorTable",
                {0x0, 0x0},
                "segment at 0x00000000 (16 bytes) overlaps the one at 0x00000000 (16 bytes)"},
        Overlap{"ByOneByte",
                {0x100, 0x10F},
                "segment at 0x0000010f (16 bytes) overlaps the one at 0x00000100 (16 bytes)"},
        Overlap{"LaterInTheFileLowerInFlash",
                {0x108, 0x100},
                "segment at 0x00000108 (16 bytes) overlaps the one at 0x00000100 (16 bytes)"},
        Overlap{"AmongThree",
                {0x100, 0x0, 0x8},
                "segment at 0x00000008 (16 bytes) overlaps the one at 0x00000000 (16 bytes)"},
        Overlap{"Touching", {0x0, 0x10, 0x20000000, 0x20000010}, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The format has one symbol table; headers that name it again add nothing.
TEST(ElfLoader, ReadsOneSymbolTableHoweverManyHeadersNameIt) {
    // Reading every header would give 1000 * 1000 symbols; the expected count is that of a single
    // table.
    auto image = parseElf(symbolsElf(1000, 1000, 4), "x.elf");
    EXPECT_EQ(image.symbols.size(), 1000u);
    EXPECT_EQ(image.nameAt(0x10), "ffff");
}

// Refused before a byte is read: what is not a regular file (it may never end, or
// block), and what is larger than an image of this chip could be. At the limit the
// file is read and judged by its bytes.
// Refused before a byte is read: a directory, and a file larger than an image of this
// chip could be; at the limit the file is read and judged by its bytes. (Files without
// end and far larger ones go through the program, where their memory is bounded.)
TEST(ElfLoader, RefusesWhatIsNotAnImageFileBeforeReadingIt) {
    // only files this test made, so only files this test removes
    struct Made {
        std::vector<std::string> paths;
        // Runs on every way out of the test, also when an unexpected exception leaves it.
        ~Made() {
            for (const std::string& path : paths) std::filesystem::remove(path);
        }
    } made;
    auto sparse = [&made](const std::string& name, off_t size) {
        made.paths.push_back(tempFile(name, {}));
        // Extends the empty file to its size without writing data, so on most file systems 64 MiB
        // of zeros take almost no disk space.
        EXPECT_EQ(::truncate(made.paths.back().c_str(), size), 0);
        return made.paths.back();
    };
    const off_t limit = 64 * 1024 * 1024;
    made.paths.push_back(::testing::TempDir() + std::to_string(::getpid()) + "-dir");
    std::filesystem::create_directory(made.paths.back());
    // Braced initialisers are evaluated left to right, so back() is copied while the directory is
    // still the last path; the sparse calls after it append their own.
    const std::pair<std::string, std::string> cases[] = {
        {made.paths.back(), "is a directory, not a regular file"},
        {sparse("over.elf", limit + 1),
         "too large for an image of this chip (67108865 bytes, the limit is 64 MiB)"},
        {sparse("limit.elf", limit), "not an ELF file"},
    };
    for (const auto& [path, says] : cases) {
        try {
            loadElf(path);
            // Records the failure and goes on, so the remaining paths are still tried.
            ADD_FAILURE() << path << " accepted";
        } catch (const ElfError& e) {
            EXPECT_EQ(std::string(e.what()), "corvale-board: " + path + ": " + says);
        }
    }
}

TEST(ElfLoader, RefusesMissingFile) {
    try {
        loadElf("/nonexistent/x.elf");
        FAIL() << "accepted";
    } catch (const ElfError& e) {
        EXPECT_STREQ(e.what(),
                     "corvale-board: /nonexistent/x.elf: cannot open (No such file or directory)");
    }
}

TEST(ElfLoader, RefusesEmptyFile) {
    std::string path = tempFile("empty.elf", {});
    try {
        loadElf(path);
        // Not FAIL, which would return from the test and leave the temporary file behind.
        ADD_FAILURE() << "accepted";
    } catch (const ElfError& e) {
        EXPECT_EQ(std::string(e.what()), "corvale-board: " + path + ": empty file");
    }
    std::filesystem::remove(path);
}

// Garbage must be refused, never read out of bounds (the sanitizer build checks).
// Every damaged image either loads into flash and SRAM or is refused with one
// line that names the file and a reason the loader knows.
TEST(ElfLoader, SurvivesTruncatedAndCorruptedImages) {
    std::ifstream in(kImages + "/core.elf", std::ios::binary);
    std::vector<uint8_t> good((std::istreambuf_iterator<char>(in)), {});
    // An image that cannot be opened reads as empty. Stopping here also keeps the modulo by the
    // size below from dividing by zero.
    ASSERT_GT(good.size(), 100u);
    // Only the beginnings of messages, because the rest carries numbers that depend on the damage.
    const char* const reasons[] = {"empty file",
                                   "not an ELF file",
                                   "truncated",
                                   "not a little-endian ELF file",
                                   "not an ARM ELF executable (e_machine ",
                                   "not a 32-bit ELF file (ELF class ",
                                   "not an executable ELF file (e_type ",
                                   "segment at 0x",
                                   "bad program header size ",
                                   "no loadable segment",
                                   "bad symbol table",
                                   "bad symbol string table",
                                   "bad section header table: ",
                                   "section headers beyond the end of the file (",
                                   "loadable segments total "};
    const std::string prefix = "corvale-board: fuzz.elf: ";
    auto inMemory = [](const board::Segment& s) {
        // Added in 64 bits: in 32 bits a segment at 0xFFFFFFF0 with 32 bytes would wrap to 0x10
        // and pass as flash.
        uint64_t end = uint64_t{s.paddr} + s.bytes.size();
        return end <= 1024 * 1024 || (s.paddr >= 0x20000000 && end <= 0x20000000 + 256 * 1024);
    };
    // The fixed seed gives the same sequence on every run, so the case number in a failure is
    // enough to repeat it.
    std::mt19937 rng(1234);
    int loaded = 0, refused = 0;
    for (size_t i = 0; i < 3000; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        auto bytes = good;
        // Every second image is cut to a random length, from 0 up to one byte less than the
        // original.
        if (i % 2) bytes.resize(rng() % bytes.size());
        // Flips up to seven single bits. Where i % 3 is 0 they fall in the first 256 bytes, where
        // the ELF header lies; otherwise they spread over the first 100256 or 200256 bytes, or the
        // whole image if it is shorter.
        for (int flips = rng() % 8; flips > 0 && !bytes.empty(); --flips)
            bytes[rng() % std::min<size_t>(bytes.size(), 256 + (i % 3) * 100000)] ^=
                static_cast<uint8_t>(1u << (rng() % 8));
        try {
            auto image = parseElf(bytes, "fuzz.elf");
            ++loaded;
            ASSERT_FALSE(image.segments.empty());
            for (const auto& s : image.segments) ASSERT_TRUE(inMemory(s)) << s.paddr;
            // The results are dropped; the call is there to make the lookup walk the damaged names
            // under the sanitizer.
            for (const auto& s : image.symbols) (void)image.nameAt(s.address);
        } catch (const ElfError& e) {
            ++refused;
            std::string what = e.what();
            // rfind from position 0 can match only at the start, so this tests for the prefix.
            ASSERT_EQ(what.rfind(prefix, 0), 0u) << what;
            ASSERT_EQ(what.find('\n'), std::string::npos) << what;
            std::string reason = what.substr(prefix.size());
            bool known = std::any_of(std::begin(reasons), std::end(reasons),
                                     [&](const char* r) { return reason.rfind(r, 0) == 0; });
            ASSERT_TRUE(known) << what;
        }
    }
    // the mutations must reach both outcomes, or the loop proves nothing
    EXPECT_GT(loaded, 100);
    // Without this half of the check, a loader that accepted every image would pass.
    EXPECT_GT(refused, 100);
}

class CoreElf : public ::testing::Test {
  protected:
    // Loaded anew for each test of the fixture; if the file is missing, loadElf throws and that
    // test fails.
    board::ElfImage image = loadElf(kImages + "/core.elf");
};

TEST_F(CoreElf, FindsSymbolsWithoutThumbBit) {
    auto reset = image.symbol("reset");
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset & 1, 0u);
    // The entry point keeps the Thumb bit that the symbol addresses have lost, so the two differ
    // in bit 0 only.
    EXPECT_EQ(image.entry, *reset | 1);
    EXPECT_TRUE(image.symbol("vectors2")); // a local label
    EXPECT_FALSE(image.symbol("no_such_symbol"));
}

TEST_F(CoreElf, NamesTheSymbolThatCoversAnAddress) {
    // svc_handler and count5 stand for two kinds of symbol: an address inside either must come
    // back as name plus hexadecimal offset, and the exact address as the bare name.
    uint32_t svc = *image.symbol("svc_handler");
    uint32_t count5 = *image.symbol("count5");
    EXPECT_EQ(image.nameAt(svc), "svc_handler");
    EXPECT_EQ(image.nameAt(svc + 4), "svc_handler+0x4");
    EXPECT_EQ(image.nameAt(count5 + 6), "count5+0x6"); // a label without a size
    EXPECT_EQ(image.nameAt(*image.symbol("nmi_pend")), "nmi_pend");
}
