/*
 * Turns a program file into an ElfImage: placed segments, an entry address and, for ELF input, a
 * symbol list sorted by address. A path is first read whole into memory under a size limit, then
 * goes to the ELF, raw binary or Intel HEX parser; the parsers also take bytes directly. Each
 * parser checks offsets, sizes and placement before it copies data, and throws ElfError with the
 * file's name when something does not fit. The lookups by name and by address then work on the
 * finished symbol list, and the one by address relies on its order.
 */
#include "elf.hpp"
#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace board {
namespace {

// Values and entry sizes of the ELF32 format. The program and section header sizes are minimums: a
// file may declare larger entries, and its declared size is then the stride. The symbol size is
// itself the stride.
constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr size_t kEhdrSize = 52;
constexpr size_t kPhdrSize = 32;
constexpr size_t kShdrSize = 40;
constexpr size_t kSymSize = 16;
constexpr uint8_t kSttObject = 1, kSttFunc = 2, kSttNotype = 0;
constexpr uint8_t kStbGlobal = 1, kStbWeak = 2;

// Little-endian reads that refuse to leave the file.
class Reader {
  public:
    // Both the bytes and the name are borrowed, so the caller's buffer and string must outlive the
    // Reader.
    Reader(std::span<const uint8_t> bytes, const std::string& name) : bytes_(bytes), name_(name) {}

    // Written as a subtraction so that a huge size cannot wrap the sum: with 100 bytes, offset 10
    // and size 2^64-1, the test is 2^64-1 <= 90, which fails. An empty range at the very end
    // passes.
    bool has(uint64_t offset, uint64_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    uint8_t u8(uint64_t off) const { return bytes_[need(off, 1)]; }
    uint16_t u16(uint64_t off) const {
        // One check covers the full width, so the indexing below it needs none.
        size_t o = need(off, 2);
        return static_cast<uint16_t>(bytes_[o] | bytes_[o + 1] << 8);
    }
    uint32_t u32(uint64_t off) const {
        size_t o = need(off, 4);
        return static_cast<uint32_t>(bytes_[o]) | static_cast<uint32_t>(bytes_[o + 1]) << 8 |
               static_cast<uint32_t>(bytes_[o + 2]) << 16 |
               static_cast<uint32_t>(bytes_[o + 3]) << 24;
    }
    // A view into the file, not a copy; it lives as long as the bytes behind the Reader.
    std::span<const uint8_t> slice(uint64_t off, uint64_t size) const {
        return bytes_.subspan(need(off, size), size);
    }
    // A NUL-terminated string inside [tableOff, tableOff + tableSize).
    std::string string(uint64_t tableOff, uint64_t tableSize, uint32_t index) const {
        // An index past the table gives an empty name instead of an error, and wanted() later
        // drops such a symbol. A name with no NUL before the table's end stops at that end.
        if (index >= tableSize) return {};
        auto table = slice(tableOff, tableSize);
        auto begin = table.begin() + index;
        return std::string(begin, std::find(begin, table.end(), uint8_t{0}));
    }
    size_t size() const { return bytes_.size(); }

    [[noreturn]] void fail(const std::string& what) const {
        throw ElfError("corvale-board: " + name_ + ": " + what);
    }

  private:
    // The gate for the reads above: it returns the offset as an index only once the range is known
    // to lie in the file, and throws otherwise.
    size_t need(uint64_t off, uint64_t size) const {
        if (!has(off, size))
            fail("truncated (offset " + std::to_string(off) + " beyond " +
                 std::to_string(bytes_.size()) + " bytes)");
        return static_cast<size_t>(off);
    }
    std::span<const uint8_t> bytes_;
    const std::string& name_;
};

// The order matters: each size test comes before the reads that depend on it. On return the full
// 52-byte header is present, so the callers can read its fields without a truncation error.
void checkHeader(const Reader& r) {
    if (r.size() == 0) r.fail("empty file");
    static constexpr uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
    if (r.size() < 4 || !std::equal(std::begin(kMagic), std::end(kMagic), r.slice(0, 4).begin()))
        r.fail("not an ELF file");
    // 20 bytes reach just past e_machine at offset 18, enough to name a foreign machine even when
    // the rest of the header is cut off.
    if (r.size() < 20) r.fail("truncated ELF header (" + std::to_string(r.size()) + " bytes)");
    // Byte order has to be settled before any multi-byte field is read: a big-endian ARM file
    // stores 40 as 00 28, which u16 would read as 10240.
    if (r.u8(5) != 1) r.fail("not a little-endian ELF file");
    // the machine first: a host binary is refused for what it is, not for its class
    if (r.u16(18) != kEmArm)
        r.fail("not an ARM ELF executable (e_machine " + std::to_string(r.u16(18)) + ")");
    if (r.u8(4) != 1) r.fail("not a 32-bit ELF file (ELF class " + std::to_string(r.u8(4)) + ")");
    if (r.size() < kEhdrSize)
        r.fail("truncated ELF header (" + std::to_string(r.size()) + " bytes)");
    if (r.u16(16) != kEtExec)
        r.fail("not an executable ELF file (e_type " + std::to_string(r.u16(16)) + ")");
}

// A checked program header whose bytes are still in the file, so that total size and overlaps can
// be judged before anything is copied.
struct Header {
    uint32_t offset, filesz;
    Segment placed; // without its bytes
};

// Reads the ELF32 program header at file offset ph, which the caller has checked to be inside the
// file.
Header readHeader(const Reader& r, uint64_t ph) {
    Header h{r.u32(ph + 4), r.u32(ph + 16), {}};
    Segment& s = h.placed;
    s.vaddr = r.u32(ph + 8);
    s.paddr = r.u32(ph + 12);
    s.memsz = r.u32(ph + 20);
    if (!r.has(h.offset, h.filesz))
        r.fail("truncated: segment at " + hexWord(s.paddr) + " needs " + std::to_string(h.filesz) +
               " bytes at offset " + std::to_string(h.offset) + ", file has " +
               std::to_string(r.size()));
    // It is the stored bytes at the physical address that must fit, not memsz at the virtual one.
    // Initialised data that runs in SRAM but is stored in flash is therefore checked against
    // flash.
    if (!inFlash(s.paddr, h.filesz) && !inSram(s.paddr, h.filesz))
        r.fail("segment at " + hexWord(s.paddr) + " (" + std::to_string(h.filesz) +
               " bytes) lies outside flash and SRAM");
    return h;
}

// A flasher writes each segment where it is stored: two that share bytes leave
// one of them (a data segment over the vector table, say) silently wrong.
void checkOverlaps(const Reader& r, std::vector<Header> headers) {
    // The vector is a by-value copy, so sorting it leaves the caller's program header order alone.
    std::sort(headers.begin(), headers.end(),
              [](const Header& a, const Header& b) { return a.placed.paddr < b.placed.paddr; });
    const Header* reach = nullptr; // of those seen, the one that ends last
    // 64 bits wide, so a segment that ends at 2^32 does not appear to end at 0.
    auto end = [](const Header& h) { return uint64_t{h.placed.paddr} + h.filesz; };
    for (const Header& h : headers) {
        // Segments that only touch are fine: after one of 0x100 bytes at 0, a start of 0x100
        // passes and 0xFF fails.
        if (reach && h.placed.paddr < end(*reach))
            r.fail("segment at " + hexWord(h.placed.paddr) + " (" + std::to_string(h.filesz) +
                   " bytes) overlaps the one at " + hexWord(reach->placed.paddr) + " (" +
                   std::to_string(reach->filesz) + " bytes)");
        if (!reach || end(h) > end(*reach)) reach = &h;
    }
}

// Works in two passes: the first validates and collects the loadable headers, the second copies
// their bytes. The segments come out in program header order, not sorted by address.
std::vector<Segment> readSegments(const Reader& r) {
    uint32_t phoff = r.u32(28);
    uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    if (phnum != 0 && phentsize < kPhdrSize)
        r.fail("bad program header size " + std::to_string(phentsize));
    // Checks the whole table at once. The product is taken in 64 bits, since two 16-bit factors
    // can exceed a signed int.
    if (!r.has(phoff, uint64_t{phentsize} * phnum))
        r.fail("truncated: program headers beyond end of file");
    std::vector<Header> headers;
    uint64_t total = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        uint64_t ph = phoff + uint64_t{i} * phentsize;
        // segments without file bytes (.bss, the stack) are the run-time's to fill
        if (r.u32(ph) != kPtLoad || r.u32(ph + 16) == 0) continue;
        // Only non-empty segments get this far, so the overlap check never meets a zero-length
        // one.
        headers.push_back(readHeader(r, ph));
        total += headers.back().filesz;
    }
    if (headers.empty()) r.fail("no loadable segment");
    // segments may name the same file bytes many times over: bound the copies first
    if (total > kMaxLoadBytes)
        r.fail("loadable segments total " + std::to_string(total) +
               " bytes, more than the chip's flash and SRAM hold (" +
               std::to_string(kMaxLoadBytes) + " bytes)");
    checkOverlaps(r, headers);
    std::vector<Segment> segments;
    segments.reserve(headers.size());
    // The headers are moved from here on, so this has to stay after the overlap check.
    for (Header& h : headers) {
        auto bytes = r.slice(h.offset, h.filesz);
        h.placed.bytes.assign(bytes.begin(), bytes.end());
        segments.push_back(std::move(h.placed));
    }
    return segments;
}

// Besides functions and objects, untyped symbols are kept, because labels in assembly often carry
// no type. Section and file symbols fall out here.
bool wanted(const std::string& name, uint8_t type) {
    if (name.empty() || name[0] == '$') return false; // mapping symbols $t, $d
    return type == kSttFunc || type == kSttObject || type == kSttNotype;
}

// Appends the usable entries of the symbol table described by the section header at sh. The
// section header table itself must already be checked, since the linked string table's header is
// read from it.
void readSymtab(const Reader& r, uint64_t sh, uint64_t shoff, uint16_t shentsize, uint16_t shnum,
                std::vector<Symbol>& out) {
    uint64_t off = r.u32(sh + 16), size = r.u32(sh + 20);
    uint32_t link = r.u32(sh + 24);
    // The link is the section index of the string table; below shnum, its header lies in the table
    // that readSymbols has checked.
    if (link >= shnum || !r.has(off, size)) r.fail("bad symbol table");
    if (size / kSymSize > kMaxSymbols)
        r.fail("bad symbol table: " + std::to_string(size / kSymSize) + " entries, more than " +
               std::to_string(kMaxSymbols) + " an image of this chip could need");
    uint64_t strSh = shoff + uint64_t{link} * shentsize;
    uint64_t strOff = r.u32(strSh + 16), strSize = r.u32(strSh + 20);
    if (!r.has(strOff, strSize)) r.fail("bad symbol string table");
    // names may all point at one long string: bound what their copies cost
    uint64_t nameBytes = 0;
    // A trailing partial entry is ignored: a table of 40 bytes yields two symbols and leaves 8
    // bytes unread.
    for (uint64_t s = off; s + kSymSize <= off + size; s += kSymSize) {
        uint8_t info = r.u8(s + 12);
        // Type and binding share one byte: 0x12 is type 2, a function, with binding 1, global.
        uint8_t type = info & 0xF, bind = info >> 4;
        uint16_t shndx = r.u16(s + 14);
        std::string name = r.string(strOff, strSize, r.u32(s));
        // Section index 0 marks a symbol that is only referenced here and defined elsewhere, so it
        // has no address to offer.
        if (shndx == 0 || !wanted(name, type)) continue;
        nameBytes += name.size();
        if (nameBytes > kMaxSymbolNameBytes)
            r.fail("bad symbol table: its names total more than " +
                   std::to_string(kMaxSymbolNameBytes) + " bytes");
        Symbol sym;
        sym.function = type == kSttFunc;
        sym.object = type == kSttObject;
        // A Thumb function's symbol has bit 0 set, which is not part of its address: 0x101 becomes
        // 0x100. Data and untyped symbols keep theirs, since an odd address can be real there.
        sym.address = r.u32(s + 4) & (sym.function ? ~1u : ~0u);
        sym.size = r.u32(s + 8);
        // Weak symbols count as global, so find() prefers them over local ones of the same name.
        sym.global = bind == kStbGlobal || bind == kStbWeak;
        sym.name = std::move(name);
        out.push_back(std::move(sym));
    }
}

// Symbols are optional: a file without section headers gives an empty list, while a malformed
// table is an error.
std::vector<Symbol> readSymbols(const Reader& r) {
    uint32_t shoff = r.u32(32);
    uint16_t shentsize = r.u16(46), shnum = r.u16(48);
    std::vector<Symbol> symbols;
    if (shoff == 0 || shnum == 0) return symbols; // stripped
    if (shentsize < kShdrSize)
        r.fail("bad section header table: entries of " + std::to_string(shentsize) +
               " bytes, at least " + std::to_string(kShdrSize) + " expected");
    if (!r.has(shoff, uint64_t{shentsize} * shnum))
        r.fail("section headers beyond the end of the file (" + std::to_string(shnum) + " of " +
               std::to_string(shentsize) + " bytes at offset " + std::to_string(shoff) +
               ", file has " + std::to_string(r.size()) + " bytes)");
    for (uint16_t i = 0; i < shnum; ++i) {
        uint64_t sh = shoff + uint64_t{i} * shentsize;
        // the format allows one symbol table; reading more would only multiply the cost
        if (r.u32(sh + 4) == kShtSymtab) {
            readSymtab(r, sh, shoff, shentsize, shnum, symbols);
            break;
        }
    }
    // nameAt() searches by bisection and needs this order. Being stable, the sort keeps symbols at
    // one address in table order, so lookups give the same answer each time.
    std::stable_sort(symbols.begin(), symbols.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    return symbols;
}

} // namespace

// checkHeader has to run first, as the fixed-offset reads after it count on a complete header of
// the right class and byte order. The entry is taken as stored, Thumb bit included.
ElfImage parseElf(std::span<const uint8_t> file, const std::string& name) {
    Reader r(file, name);
    checkHeader(r);
    ElfImage image;
    image.entry = r.u32(24);
    image.segments = readSegments(r);
    image.symbols = readSymbols(r);
    return image;
}

// Takes a stat mode; the permission bits are masked off first. The wording includes the article so
// that it fits into a sentence.
std::string fileKind(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    case S_IFSOCK:
        return "a socket";
    case S_IFLNK:
        return "a symbolic link";
    default:
        return "an unknown kind of file";
    }
}

namespace {

// Returns the complete contents of a regular file or throws. An empty file gives an empty vector,
// which the parsers refuse.
std::vector<uint8_t> readImageFile(const std::string& path) {
    auto fail = [&](const std::string& why) {
        throw ElfError("corvale-board: " + path + ": " + why);
    };
    // Reads errno, so it must be called directly after the system call that failed.
    auto failErrno = [&](const char* what) {
        fail(std::string(what) + " (" + std::strerror(errno) + ")");
    };
    // non-blocking, so that opening a FIFO cannot wait for a writer
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failErrno("cannot open");
    // Closes the descriptor on every way out, the throws included. It is created only after the
    // open has succeeded.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer is about the same file that is read
    // below.
    if (::fstat(fd, &st) != 0) failErrno("cannot read");
    if (!S_ISREG(st.st_mode)) fail("is " + fileKind(st.st_mode) + ", not a regular file");
    auto size = static_cast<uint64_t>(st.st_size);
    // Must come before the allocation, whose size is taken from this number.
    if (size > kMaxImageFileBytes)
        fail("too large for an image of this chip (" + std::to_string(size) +
             " bytes, the limit is " + std::to_string(kMaxImageFileBytes >> 20) + " MiB)");
    // one byte more than the size, so that a file the size does not describe shows itself
    std::vector<uint8_t> bytes(static_cast<size_t>(size) + 1);
    size_t got = 0;
    // With a size of 100 the buffer holds 101 bytes. A read of 100 ends the loop as a success, 60
    // ends it as a mismatch, and 101 fills the buffer and shows that there is more than the size
    // says. Only an interrupted call is repeated.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failErrno("cannot read");
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // a regular file reads short only at its end: no second call to hear it
        if (got <= size) break;
    }
    if (got != size)
        fail("is not a plain file: its size says " + std::to_string(size) +
             " bytes, reading gives " + (got > size ? "more" : std::to_string(got)));
    // Drops the spare byte.
    bytes.resize(got);
    return bytes;
}

bool isElf(std::span<const uint8_t> file) {
    return file.size() >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' &&
           file[3] == 'F';
}

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

[[noreturn]] void refuse(const std::string& name, const std::string& what) {
    throw ElfError("corvale-board: " + name + ": " + what);
}

// A raw image starts with the vector table: its reset vector is the entry (Thumb bit
// kept, as an ELF entry has it).
uint32_t resetVector(const ElfImage& image) {
    // The reset vector is the word at address 4, and all of bytes 4 to 7 must lie in one segment.
    // Bytes 41 01 00 00 there give 0x141. If no segment holds them, as with a raw image under 8
    // bytes, the result is 0.
    for (const Segment& s : image.segments)
        if (s.paddr <= 4 && s.paddr + s.bytes.size() >= 8) {
            size_t at = 4 - s.paddr;
            return (static_cast<uint32_t>(s.bytes[at]) |
                    static_cast<uint32_t>(s.bytes[at + 1]) << 8 |
                    static_cast<uint32_t>(s.bytes[at + 2]) << 16 |
                    static_cast<uint32_t>(s.bytes[at + 3]) << 24);
        }
    return 0;
}

int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One data record of a HEX file, kept with its line number so that an overlap can be reported by
// the lines involved.
struct HexData {
    uint64_t address;
    std::vector<uint8_t> bytes;
    size_t line;
};

} // namespace

ElfImage loadElf(const std::string& path) {
    return parseElf(readImageFile(path), path);
}

ElfImage loadImage(const std::string& path) {
    std::vector<uint8_t> bytes = readImageFile(path);
    // Content goes before the name: an ELF file called x.bin is still parsed as ELF. The suffix
    // match is case-sensitive, and anything unmatched goes to parseElf, which explains the
    // refusal.
    if (!isElf(bytes) && endsWith(path, ".bin")) return parseBin(bytes, path);
    if (!isElf(bytes) && endsWith(path, ".hex")) return parseHex(bytes, path);
    return parseElf(bytes, path);
}

ElfImage parseBin(std::span<const uint8_t> file, const std::string& name) {
    if (file.empty()) refuse(name, "empty file");
    // The size is tested as a range from address 0, before the narrowing to 32 bits further down.
    if (!inFlash(0, file.size()))
        refuse(name, "too large for flash (" + std::to_string(file.size()) +
                         " bytes, flash holds " + std::to_string(kFlashSize) + ")");
    ElfImage image;
    // Marks an image that came without ELF headers; its symbol list stays empty.
    image.raw = true;
    Segment s;
    s.paddr = s.vaddr = kFlashBase;
    s.bytes.assign(file.begin(), file.end());
    s.memsz = static_cast<uint32_t>(file.size());
    image.segments.push_back(std::move(s));
    image.entry = resetVector(image);
    return image;
}

// Decodes and checks record by record, collecting the data with absolute addresses, then sorts it
// and builds segments. Records may therefore come in any address order, but each uses the base set
// by the last address record before it.
ElfImage parseHex(std::span<const uint8_t> file, const std::string& name) {
    if (file.empty()) refuse(name, "empty file");
    std::vector<HexData> data;
    uint64_t base = 0; // from the last extended address record
    std::optional<uint32_t> entry;
    bool ended = false;
    size_t line = 0;
    for (size_t at = 0; at < file.size();) {
        size_t eol = at;
        while (eol < file.size() && file[eol] != '\n') ++eol;
        auto text = file.subspan(at, eol - at);
        // Steps over the newline; a last line without one puts this past the end, which stops the
        // loop.
        at = eol + 1;
        ++line;
        if (!text.empty() && text.back() == '\r') text = text.first(text.size() - 1);
        // Blank lines are counted but otherwise ignored, even after the end-of-file record.
        if (text.empty()) continue;
        auto fail = [&](const std::string& what) {
            refuse(name, "line " + std::to_string(line) + ": " + what);
        };
        if (ended) fail("a record after the end-of-file record");
        if (text[0] != ':') fail("not a record: it does not start with ':'");
        // The colon plus whole bytes makes an odd length. This also guarantees that text[i + 1]
        // exists in the loop below.
        if (text.size() % 2 == 0) fail("not a record: an odd number of hex digits");
        std::vector<uint8_t> rec;
        for (size_t i = 1; i < text.size(); i += 2) {
            int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
            if (hi < 0 || lo < 0)
                fail("not a hex digit: '" +
                     std::string(1, static_cast<char>(hi < 0 ? text[i] : text[i + 1])) + "'");
            rec.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        // The smallest record has a length byte, two address bytes, a type and a checksum. The
        // fixed indexes below rely on this.
        if (rec.size() < 5)
            fail("a record of " + std::to_string(rec.size()) + " bytes, at least 5 expected");
        size_t length = rec[0];
        if (rec.size() != length + 5)
            fail("the length byte says " + std::to_string(length) + " data bytes, the record has " +
                 std::to_string(rec.size() - 5));
        // The checksum makes all bytes add up to 0 modulo 256. For :020000040001F9 the bytes
        // before it sum to 0x07, and its negative is 0xF9.
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < rec.size(); ++i) sum = static_cast<uint8_t>(sum + rec[i]);
        uint8_t want = static_cast<uint8_t>(-sum);
        if (rec.back() != want)
            fail("checksum " + hex8(rec.back()) + ", the record's bytes give " + hex8(want));
        uint32_t offset = static_cast<uint32_t>(rec[1] << 8 | rec[2]);
        uint8_t type = rec[3];
        // A view into rec, valid for this line only; data records copy it into their own vector.
        std::span<const uint8_t> bytes(rec.data() + 4, length);
        // Reads the data bytes as a big-endian number. It holds 32 bits, so the cases call
        // needLength first.
        auto be = [&] {
            uint32_t v = 0;
            for (uint8_t b : bytes) v = v << 8 | b;
            return v;
        };
        auto needLength = [&](size_t n) {
            if (length != n)
                fail("a record of type " + hex8(type) + " with " + std::to_string(length) +
                     " data bytes, " + std::to_string(n) + " expected");
        };
        switch (type) {
        case 0x00: {
            uint64_t address = base + offset;
            if (!inFlash(address, length))
                fail(std::to_string(length) + " bytes at " +
                     hexWord(static_cast<uint32_t>(address)) + " lie outside flash");
            // An empty data record is accepted but not stored, so the overlap check sees only real
            // ranges.
            if (length) data.push_back({address, {bytes.begin(), bytes.end()}, line});
            break;
        }
        case 0x01:
            needLength(0);
            ended = true;
            break;
        case 0x02: // extended segment address: paragraphs of 16 bytes
            needLength(2);
            // 0x1000 gives a base of 0x10000.
            base = uint64_t{be()} << 4;
            break;
        case 0x03: // start segment address: CS:IP
            needLength(4);
            // 0x1000:0x0010 gives 0x10010.
            entry = ((be() >> 16) << 4) + (be() & 0xFFFF);
            break;
        case 0x04: // extended linear address: the upper 16 bits
            needLength(2);
            // 0x0001 gives a base of 0x10000. Like type 02 it replaces the base and does not add
            // to it.
            base = uint64_t{be()} << 16;
            break;
        case 0x05:
            needLength(4);
            // A full 32-bit address, used as it stands. If several start records appear, the last
            // one wins.
            entry = be();
            break;
        default:
            fail("unknown record type " + hex8(type));
        }
    }
    // Without this a file cut off between two lines would load as a shorter program.
    if (!ended)
        refuse(name,
               "line " + std::to_string(line) + ": the file ends without an end-of-file record");
    if (data.empty()) refuse(name, "no data record");
    // records placed over each other would leave flash holding only the later ones
    std::stable_sort(data.begin(), data.end(),
                     [](const HexData& a, const HexData& b) { return a.address < b.address; });
    ElfImage image;
    image.raw = true;
    const HexData* reach = nullptr;
    for (const HexData& d : data) {
        if (reach && d.address < reach->address + reach->bytes.size()) {
            // Sorting lost the file order, so the line numbers decide which record is reported as
            // the one overlapping the other.
            const HexData& later = d.line > reach->line ? d : *reach;
            const HexData& earlier = d.line > reach->line ? *reach : d;
            refuse(name, "line " + std::to_string(later.line) + ": " +
                             std::to_string(later.bytes.size()) + " bytes at " +
                             hexWord(static_cast<uint32_t>(later.address)) +
                             " overlap those of line " + std::to_string(earlier.line));
        }
        if (!reach || d.address + d.bytes.size() > reach->address + reach->bytes.size()) reach = &d;
        // contiguous records make one segment, as a flasher writes them
        Segment* last = image.segments.empty() ? nullptr : &image.segments.back();
        // 16 bytes at 0x00 followed by a record at 0x10 join into one segment, while a record at
        // 0x24 would start another. Joining also lets resetVector find a vector that is split over
        // two records.
        if (last && last->paddr + uint64_t{last->bytes.size()} == d.address) {
            last->bytes.insert(last->bytes.end(), d.bytes.begin(), d.bytes.end());
        } else {
            Segment s;
            s.paddr = s.vaddr = static_cast<uint32_t>(d.address);
            s.bytes = d.bytes;
            image.segments.push_back(std::move(s));
            // Taken anew because push_back may have moved the segments.
            last = &image.segments.back();
        }
        last->memsz = static_cast<uint32_t>(last->bytes.size());
    }
    // A start record wins even when its address is 0, which is why entry is an optional and not a
    // plain number.
    image.entry = entry ? *entry : resetVector(image);
    return image;
}

// Scans the whole list. The first global match wins, or the first local one if no global has the
// name. The pointer refers into symbols and is valid only while that vector is unchanged.
const Symbol* ElfImage::find(std::string_view name) const {
    const Symbol* found = nullptr;
    for (const auto& s : symbols)
        if (s.name == name && (!found || (s.global && !found->global))) found = &s;
    return found;
}

// For a function the address comes without the Thumb bit, as readSymtab cleared it.
std::optional<uint32_t> ElfImage::symbol(std::string_view name) const {
    const Symbol* found = find(name);
    if (!found) return std::nullopt;
    return found->address;
}

// Needs symbols sorted by address. The result is a name, or a name plus a hex offset, and empty
// when nothing fits.
std::string ElfImage::nameAt(uint32_t address) const {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), address,
                               [](uint32_t a, const Symbol& s) { return a < s.address; });
    if (it == symbols.begin()) return {};
    // a sized symbol that covers the address wins; failing that, a label without a size
    // (hand-written assembly) right before it
    const Symbol* best = std::prev(it)->size == 0 ? &*std::prev(it) : nullptr;
    // Walks back from the nearest start, so of nested symbols the closest one that covers the
    // address is taken. With foo at 0x100, size 0x20, and an unsized label at 0x108, address 0x10C
    // gives foo+0xc, but 0x124 is past foo and gives label+0x1c.
    for (auto s = it; s != symbols.begin();) {
        --s;
        if (s->size && address - s->address < s->size) {
            best = &*s;
            break;
        }
    }
    if (!best) return {};
    uint32_t delta = address - best->address;
    if (delta == 0) return best->name;
    // Enough for the longest suffix: +0x, eight digits and the NUL take 12 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%x", delta);
    return best->name + buf;
}

} // namespace board
