// The engine's memories, its run loop and its registers; the instructions
// themselves are in thumb.cpp.
#include "core/engine.hpp"

#include "base/memory_map.hpp"
#include "core/mpu.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace board {

using namespace arm;

namespace {

// SplitMix64: the state steps by a fixed odd constant and the output is a mix of it, so equal
// seeds give equal sequences. writeFill depends on that to produce the same SRAM contents again.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

constexpr uint32_t kThumbBit = 1u << 24;
// the bit-band regions and their aliases: a word of alias per bit
constexpr uint32_t kSramAlias = 0x22000000, kPeripheralAlias = 0x42000000, kAliasSize = 0x02000000;
constexpr uint32_t kSramBandSize = 0x00100000;

// memcpy keeps this free of alignment demands on p; the bytes land in host order, so the result is
// little-endian on a little-endian host. A size other than 1 or 2 writes four bytes.
void putLittleEndian(uint8_t* p, uint32_t v, unsigned size) {
    if (size == 1) {
        p[0] = static_cast<uint8_t>(v);
    } else if (size == 2) {
        auto h = static_cast<uint16_t>(v);
        std::memcpy(p, &h, 2);
    } else {
        std::memcpy(p, &v, 4);
    }
}

} // namespace

Engine::Engine(EngineClient& client, std::optional<uint64_t> ramSeed)
    : client_(client), ramSeed_(ramSeed) {
    // SRAM starts filled; flash pages are erased only once used, so a run that
    // touches a few pages does not pay for a megabyte.
    sram_.reset(static_cast<uint8_t*>(std::calloc(kSramSize, 1)));
    if (!sram_) throw std::bad_alloc();
    // SRAM is held XORed with a mask. Without a seed the calloc'd zeros stay as they are and read
    // back as kSramFill, since 0 ^ fill is the fill; with a seed the fill is written out byte by
    // byte.
    if (ramSeed_) {
        writeFill(std::span(sram_.get(), kSramSize));
    } else {
        sramMask_ = kSramFill;
        // The multiplication repeats the byte in all four lanes: a fill of 0xA5 would give
        // 0xA5A5A5A5.
        sramMask32_ = 0x01010101u * kSramFill;
    }
    flashPageErased_.assign(kFlashSize / kFlashPage, 0);
    flashCode_.pages.resize(kFlashSize / kCodePage);
    sramCode_.pages.resize(kSramSize / kCodePage);
    st_.thumb = true;
}

Engine::~Engine() = default;

// The page enterPage points into when it has nothing to offer: its entries have no op, so a caller
// gets an undecoded entry rather than a null pointer.
const Engine::CodePage Engine::kNoCode{};

void Engine::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}

// ---- memory ----

uint8_t* Engine::flashAt(uint32_t address) const {
    size_t page = address / kFlashPage;
    // The first touch of a page, by a read or a write, sets it to 0xFF. Flash bytes must be
    // reached through here: data put in directly would be wiped by the first call for that page.
    // The caller checks the range.
    if (!flashPageErased_[page]) {
        std::fill_n(flash_.get() + page * kFlashPage, kFlashPage, uint8_t{0xFF});
        flashPageErased_[page] = 1;
    }
    return flash_.get() + address;
}

void Engine::CodeCache::drop(uint32_t offset, uint32_t n) {
    // Besides having nothing to drop, a zero n at offset 0 would make offset + n - 1 wrap round to
    // the largest uint32_t and the loop run over a huge range.
    if (n == 0) return;
    // a 32-bit instruction that starts in the halfword before is changed too
    uint32_t from = offset >= 2 ? offset - 2 : 0;
    for (uint32_t page = from / kCodePage; page <= (offset + n - 1) / kCodePage; ++page)
        if (page < pages.size()) pages[page].reset();
}

// The hot page pointer refers into one of these caches, so it is forgotten before the pages it may
// point to are freed. The same order holds wherever pages are dropped.
void Engine::dropDecoded() {
    forgetHotPage();
    flashCode_.reset(flashCode_.pages.size());
    romCode_.reset(romCode_.pages.size());
    sramCode_.reset(sramCode_.pages.size());
}

// Only the first byte decides which cache is meant, so the range has to lie within one memory;
// write has checked that before it calls.
void Engine::dropCode(uint32_t address, uint32_t n) {
    forgetHotPage();
    if (inFlash(address, 1)) flashCode_.drop(address - kFlashBase, n);
    if (inRom(address, 1)) romCode_.drop(address - kRomBaseAddress, n);
    if (inSram(address, 1)) sramCode_.drop(address - kSramBase, n);
}

// The access codes passed in are 0 for a load, 1 for a store and 2 for a fetch, and are cast
// straight to MpuAccess.
bool Engine::mpuAllows(uint32_t address, uint8_t access) const {
    int priority = st_.faultmask ? -1 : 0;
    // HardFault and NMI run at negative priority too; IPSR 2 and 3 are theirs
    bool negative = priority < 0 || st_.ipsr == 2 || st_.ipsr == 3;
    return mpu_->allows(address, static_cast<MpuAccess>(access), st_.privileged(), negative);
}

bool Engine::load(uint32_t address, unsigned size, uint32_t& value) {
    if (mpuEnabled() && !mpuAllows(address, 0)) {
        client_.onBadAccess(BadAccess::MpuData, address);
        return false;
    }
    const uint8_t* at = nullptr;
    // The subtraction is unsigned: an address below SRAM wraps to a huge offset and fails the same
    // comparison that catches one past the end. Taking size off the limit keeps the last byte
    // inside too.
    if (address - kSramBase <= kSramSize - size) {
        if (loadsHooked_) client_.onLoad(address, size);
        // The shift cuts the mask to the width loaded: 24 for a byte, 16 for a halfword, 0 for a
        // word, so the bits above the value stay zero.
        value = littleEndian(sram_.get() + (address - kSramBase), size) ^
                (sramMask32_ >> (32 - 8 * size));
        if (tap_) tap_({st_.r[15], address, value, static_cast<uint8_t>(size), false});
        return true;
    }
    if (address <= kFlashSize - size)
        at = flashAt(address);
    else if (romSize_ && address - kRomBaseAddress <= romSize_ - size)
        at = rom_.data() + (address - kRomBaseAddress);
    if (at) {
        if (loadsHooked_) client_.onLoad(address, size);
        value = littleEndian(at, size);
    } else if (!mmioOrAlias(address, size, value, false)) {
        return false;
    }
    if (tap_) tap_({st_.r[15], address, value, static_cast<uint8_t>(size), false});
    return true;
}

bool Engine::store(uint32_t address, unsigned size, uint32_t value) {
    // The test for less than 4 is needed because a shift of a 32-bit value by 32 is undefined. For
    // a byte the mask is 0xFF, for a halfword 0xFFFF.
    if (size < 4) value &= (1u << (8 * size)) - 1; // what a byte or halfword store writes
    if (mpuEnabled() && !mpuAllows(address, 1)) {
        client_.onBadAccess(BadAccess::MpuData, address);
        return false;
    }
    if (address - kSramBase <= kSramSize - size) {
        if (tap_) tap_({st_.r[15], address, value, static_cast<uint8_t>(size), true});
        client_.onSramWrite(address, size, value); // SRAM still holds what it overwrites
        uint32_t offset = address - kSramBase;
        touchSram(address, size);
        uint32_t held = value ^ sramMask32_;
        putLittleEndian(sram_.get() + offset, held, size);
        // Most data stores hit pages without decoded code and skip the drop, keeping the hot page.
        // The second test covers a write to a page's first two bytes, which may be the second half
        // of a 32-bit instruction decoded in the page before; drop steps back two bytes for the
        // same reason.
        if (sramCode_.pages[offset / kCodePage] ||
            ((offset & (kCodePage - 1)) < 2 && offset >= kCodePage &&
             sramCode_.pages[offset / kCodePage - 1])) {
            forgetHotPage();
            sramCode_.drop(offset, size);
        }
        return true;
    }
    if (address <= kFlashSize - size || (romSize_ && address - kRomBaseAddress < romSize_)) {
        client_.onBadAccess(BadAccess::WriteProtected, address);
        return false;
    }
    // Only register stores are reported here. A bit-band store reaches the tap through the load
    // and store that mmioOrAlias makes on the target itself.
    if (tap_ && inRegisterSpace(address))
        tap_({st_.r[15], address, value, static_cast<uint8_t>(size), true});
    return mmioOrAlias(address, size, value, true);
}

// The register windows, and the bit-band aliases: a word of alias per bit of
// SRAM's first megabyte or the peripherals', read as 0 or 1 and written as a
// read-modify-write of the byte (SRAM) or the word (a register) holding the bit.
bool Engine::mmioOrAlias(uint32_t address, unsigned size, uint32_t& value, bool write) {
    if (inRegisterSpace(address)) {
        if (write)
            client_.onMmioWrite(address, value, size);
        else
            value = client_.onMmioRead(address, size);
        return true;
    }
    bool sramAlias = within(address, 1, kSramAlias, kAliasSize);
    if (!sramAlias && !within(address, 1, kPeripheralAlias, kAliasSize)) {
        client_.onBadAccess(BadAccess::Unmapped, address);
        return false;
    }
    // Each byte of the band takes 32 bytes of alias, each bit 4. Alias 0x22000024 has offset 0x24:
    // 0x24 >> 5 is byte 1, and (0x24 >> 2) & 7 is bit 1 of it.
    uint32_t offset = address - (sramAlias ? kSramAlias : kPeripheralAlias);
    uint32_t byteAddress = (sramAlias ? kSramBase : kPeripheralBase) + (offset >> 5);
    unsigned bit = (offset >> 2) & 7;
    if (sramAlias && byteAddress - kSramBase >= std::min(kSramSize, kSramBandSize)) {
        client_.onBadAccess(BadAccess::Unmapped, address);
        return false;
    }
    uint32_t target = sramAlias ? byteAddress : byteAddress & ~3u;
    unsigned targetSize = sramAlias ? 1 : 4;
    // A register is accessed as a whole word, so the bit is renumbered within it: byte 1, bit 1
    // becomes bit 9 of the word at byte 0.
    if (!sramAlias) bit += 8 * (byteAddress & 3);
    uint32_t held = 0;
    // Going through load and store puts the target address through the MPU check as well, after
    // the alias address has passed its own. A refusal has been reported by then, so false is just
    // passed on.
    if (!load(target, targetSize, held)) return false;
    if (!write) {
        value = (held >> bit) & 1;
        return true;
    }
    // Only bit 0 of the stored value counts: storing 2 clears the bit, storing 3 sets it.
    uint32_t changed = (value & 1) ? held | (1u << bit) : held & ~(1u << bit);
    return store(target, targetSize, changed);
}

// A look at memory from outside the run: no MPU check, no tap and no client call, and registers
// are not reachable. A range outside the three memories gives false and leaves bytes untouched; an
// empty one succeeds at any address.
bool Engine::read(uint32_t address, std::span<uint8_t> bytes) const {
    size_t n = bytes.size();
    if (n == 0) return true;
    if (inSram(address, n)) {
        const uint8_t* from = sram_.get() + (address - kSramBase);
        for (size_t i = 0; i < n; ++i) bytes[i] = from[i] ^ sramMask_;
        return true;
    }
    if (inFlash(address, n)) {
        for (size_t i = 0; i < n; ++i) bytes[i] = *flashAt(address + static_cast<uint32_t>(i));
        return true;
    }
    if (inRom(address, static_cast<uint32_t>(n))) {
        std::copy_n(rom_.begin() + (address - kRomBaseAddress), n, bytes.begin());
        return true;
    }
    return false;
}

bool Engine::write(uint32_t address, std::span<const uint8_t> bytes) {
    size_t n = bytes.size();
    uint32_t size = static_cast<uint32_t>(n);
    // The counter moves before the range is checked, so a write that ends up returning false has
    // been counted too.
    if (!inSram(address, n))
        ++codeWrites_;
    else
        touchSram(address, size);
    if (n == 0) return true;
    if (inSram(address, n)) {
        uint8_t* to = sram_.get() + (address - kSramBase);
        for (size_t i = 0; i < n; ++i) to[i] = bytes[i] ^ sramMask_;
    } else if (inFlash(address, n)) {
        for (size_t i = 0; i < n; ++i) *flashAt(address + static_cast<uint32_t>(i)) = bytes[i];
    } else if (inRom(address, size)) {
        std::copy(bytes.begin(), bytes.end(), rom_.begin() + (address - kRomBaseAddress));
    } else {
        return false;
    }
    dropCode(address, size);
    return true;
}

void Engine::load(uint32_t address, std::span<const uint8_t> bytes) {
    write(address, bytes);
    // fill() holds plain values while sram_ holds masked ones, so the bytes are copied here as
    // they are. restoreSram applies the mask when it puts them back.
    if (inSram(address, bytes.size())) {
        std::copy(bytes.begin(), bytes.end(), fill().begin() + (address - kSramBase));
        sramLoaded_ = true; // a power-on puts the segment back, not the bare fill
    }
}

void Engine::loadRom(std::span<const uint8_t> bytes) {
    ++codeWrites_;
    // The size is rounded up to 4 KiB with one such block as the minimum: 0x1234 bytes make
    // 0x2000, none make 0x1000. What the image does not cover reads as zero.
    romSize_ =
        static_cast<uint32_t>(std::max<size_t>((bytes.size() + 0xFFF) & ~size_t{0xFFF}, 0x1000));
    rom_.assign(romSize_, 0);
    std::copy(bytes.begin(), bytes.end(), rom_.begin());
    forgetHotPage();
    romCode_.reset(romSize_ / kCodePage);
}

void Engine::writeFill(std::span<uint8_t> to) const {
    if (!ramSeed_) {
        std::fill(to.begin(), to.end(), kSramFill);
        return;
    }
    // A copy of the seed, so each call starts the sequence afresh and the constructor's SRAM
    // matches what fill() builds later.
    uint64_t state = *ramSeed_;
    // Eight bytes are written per step without a check on the inner loop, so the length of the
    // span must be a multiple of 8.
    for (size_t i = 0; i < to.size(); i += 8) {
        uint64_t r = splitmix(state);
        for (size_t b = 0; b < 8; ++b) to[i + b] = static_cast<uint8_t>(r >> (8 * b));
    }
}

// Built on first use and kept: a run that never needs the unmasked power-on contents does not pay
// for a second copy of SRAM.
std::vector<uint8_t>& Engine::fill() const {
    if (sramFill_.empty()) {
        sramFill_.resize(kSramSize);
        writeFill(sramFill_);
    }
    return sramFill_;
}

// Only what was written since the last power-on: the rest still holds its fill.
void Engine::restoreSram() {
    if (dirtyEnd_ <= dirtyBegin_) return;
    // With a mask and no loaded segment, a stored zero already reads as the fill, so clearing the
    // range is enough and fill() need not be built.
    if (sramMask_ && !sramLoaded_) {
        std::fill(sram_.get() + dirtyBegin_, sram_.get() + dirtyEnd_, uint8_t{0});
    } else {
        const std::vector<uint8_t>& before = fill();
        for (uint32_t i = dirtyBegin_; i < dirtyEnd_; ++i) sram_[i] = before[i] ^ sramMask_;
    }
    forgetHotPage();
    sramCode_.drop(dirtyBegin_, dirtyEnd_ - dirtyBegin_);
    // This is the empty range: the next touchSram takes its own begin through min and its own end
    // through max.
    dirtyBegin_ = kSramSize;
    dirtyEnd_ = 0;
}

// One range covers all writes: four bytes at offset 0x10 and four at 0x100 make 0x10 to 0x104. The
// untouched bytes between are restored too, which changes nothing in them.
void Engine::touchSram(uint32_t address, uint32_t n) {
    uint32_t begin = address - kSramBase;
    uint32_t end = std::min<uint32_t>(begin + n, kSramSize);
    dirtyBegin_ = std::min(dirtyBegin_, begin);
    dirtyEnd_ = std::max(dirtyEnd_, end);
}

// ---- the run ----

void Engine::mpuChanged() {
    mpuOn_ = mpu_ && mpu_->enabled();
    // The hot page is used without asking the MPU, so it has to go once the MPU is on; fetch then
    // checks each address and sets no new hot page.
    if (mpuOn_) forgetHotPage();
    updatePlain();
}

// Returns the decoded instruction at pc, decoding it on first use. Null means there is none to
// run; fetchRefused_ tells an MPU refusal, already reported to the client, from a clear Thumb
// state or an address outside the memories.
const Engine::Decoded* Engine::fetch(uint32_t pc) {
    fetchRefused_ = false;
    if (!st_.thumb) return nullptr; // the run sees EPSR.T clear: no page is hot then
    if (mpuEnabled() && !mpuAllows(pc, 2)) {
        client_.onBadAccess(BadAccess::MpuFetch, pc);
        fetchRefused_ = true;
        return nullptr;
    }
    CodeCache* cache;
    const uint8_t* bytes;
    uint32_t offset;
    uint32_t limit;
    if (pc < kFlashSize) {
        cache = &flashCode_;
        offset = pc;
        limit = kFlashSize;
        // Null sends the reads below through flashAt, which erases a page before its first use.
        bytes = nullptr;
    } else if (pc - kSramBase < kSramSize) {
        cache = &sramCode_;
        offset = pc - kSramBase;
        limit = kSramSize;
        bytes = sram_.get();
    } else if (romSize_ && pc - kRomBaseAddress < romSize_) {
        cache = &romCode_;
        offset = pc - kRomBaseAddress;
        limit = romSize_;
        bytes = rom_.data();
    } else {
        return nullptr;
    }
    std::unique_ptr<CodePage>& page = cache->pages[offset / kCodePage];
    if (!page) page = std::make_unique<CodePage>();
    if (!mpuEnabled()) { // with the MPU on, every fetch is asked of it
        hotPage_ = page.get();
        hotBase_ = pc & ~(kCodePage - 1);
    }
    // One entry per halfword, as an instruction may start at any even address. A set op marks an
    // entry already decoded.
    Decoded& d = (*page)[(offset % kCodePage) / 2];
    if (d.op) return &d;
    uint32_t mask = cache == &sramCode_ ? sramMask32_ & 0xFFFF : 0;
    auto half = [&](uint32_t at) -> uint32_t {
        // A 32-bit instruction starting in the memory's last halfword gets 0 as its second half
        // instead of a read past the end.
        if (at + 2 > limit) return 0;
        const uint8_t* p = bytes ? bytes + at : flashAt(at);
        return (p[0] | uint32_t{p[1]} << 8) ^ mask;
    };
    uint32_t hw1 = half(offset);
    // Top five bits of 0x1D, 0x1E or 0x1F mark a 32-bit Thumb instruction: 0xF000 >> 11 is 0x1E,
    // so four bytes; 0x4770 >> 11 is 8, so two.
    unsigned size = (hw1 >> 11) >= 0x1D ? 4 : 2;
    uint32_t hw2 = size == 4 ? half(offset + 2) : 0;
    Decoded decoded;
    decoded.size = static_cast<uint8_t>(size);
    decode(decoded, pc, hw1, hw2);
    decoded.gate = client_.marks(pc, size) | kGateAny;
    d = decoded; // written once the client's marks are known
    return &d;
}

// A branch's target off the hot page: its memory's page made hot if it has
// one (decoded or not: the short way takes only what is), as fetch would.
const Engine::Decoded* Engine::enterPage(uint32_t pc) {
    if (!st_.thumb || mpuEnabled()) return kNoCode.data();
    const std::unique_ptr<CodePage>* page = nullptr;
    uint32_t offset;
    if (pc < kFlashSize) {
        page = &flashCode_.pages[pc / kCodePage];
        offset = pc;
    } else if (pc - kSramBase < kSramSize) {
        offset = pc - kSramBase;
        page = &sramCode_.pages[offset / kCodePage];
    } else if (romSize_ && pc - kRomBaseAddress < romSize_) {
        offset = pc - kRomBaseAddress;
        page = &romCode_.pages[offset / kCodePage];
    } else {
        return kNoCode.data();
    }
    // No page is made here and nothing is decoded; that is left to fetch. The entry returned below
    // may also lack an op.
    if (!*page) return kNoCode.data();
    hotPage_ = page->get();
    hotBase_ = pc & ~(kCodePage - 1);
    return &(**page)[(offset % kCodePage) / 2];
}

// ---- registers ----

void Engine::rebank(bool wasPsp) {
    // r[13] holds the stack pointer in use and otherSp the other one. The caller passes what
    // usingPsp() said before its change, and the two trade places only if the choice has changed.
    bool psp = usingPsp();
    if (psp != wasPsp) std::swap(st_.r[13], st_.otherSp);
}

uint32_t Engine::reg(Reg r) const {
    switch (r) {
    case Reg::Xpsr:
        // The IT state is split in the xPSR: its upper six bits go to bits 15:10, its lower two to
        // bits 26:25. A state of 0x06 gives 0x400 and 0x04000000. setReg puts the halves together
        // again.
        return st_.apsr | (st_.thumb ? kThumbBit : 0) | uint32_t{st_.itState & 0xFCu} << 8 |
               uint32_t{st_.itState & 3u} << 25 | st_.ipsr;
    case Reg::Ipsr:
        return st_.ipsr;
    case Reg::Msp:
        return usingPsp() ? st_.otherSp : st_.r[13];
    case Reg::Psp:
        return usingPsp() ? st_.r[13] : st_.otherSp;
    case Reg::Primask:
        return st_.primask;
    case Reg::Basepri:
        return st_.basepri;
    case Reg::Faultmask:
        return st_.faultmask;
    case Reg::Control:
        return st_.control;
    default:
        return st_.r[static_cast<size_t>(r)];
    }
}

void Engine::setReg(Reg r, uint32_t value) {
    // Taken before the switch, because a new IPSR or CONTROL can change which stack pointer is in
    // use; rebank at the end compares against it.
    bool wasPsp = usingPsp();
    switch (r) {
    case Reg::Xpsr:
        st_.apsr = value & kApsrMask;
        st_.thumb = (value & kThumbBit) != 0;
        if (!st_.thumb) forgetHotPage();
        st_.itState = static_cast<uint8_t>(((value >> 8) & 0xFC) | ((value >> 25) & 3));
        st_.ipsr = value & 0x1FF;
        break;
    case Reg::Ipsr:
        st_.ipsr = value & 0x1FF;
        break;
    // Writes whichever slot holds the main stack pointer now, in use or not. Stack pointers are
    // kept word-aligned, so the low two bits are dropped.
    case Reg::Msp:
        (usingPsp() ? st_.otherSp : st_.r[13]) = value & ~3u;
        break;
    case Reg::Psp:
        (usingPsp() ? st_.r[13] : st_.otherSp) = value & ~3u;
        break;
    case Reg::Sp:
        st_.r[13] = value & ~3u;
        break;
    case Reg::Primask:
        st_.primask = value & 1;
        break;
    case Reg::Basepri:
        st_.basepri = value & 0xE0; // three priority bits
        break;
    case Reg::Faultmask:
        st_.faultmask = value & 1;
        break;
    case Reg::Control:
        st_.control = value & 7;
        break;
    case Reg::Pc:
        // a write of the PC is no interworking branch: EPSR.T stays
        st_.r[15] = value & ~1u;
        st_.exclusive = false; // an exception entry or return clears the local monitor
        break;
    default:
        st_.r[static_cast<size_t>(r)] = value;
    }
    rebank(wasPsp);
}

// r0 to r14, then the xPSR in slot 15, where a reader might expect the PC.
std::array<uint32_t, 16> Engine::registers() const {
    std::array<uint32_t, 16> v{};
    std::copy_n(st_.r.begin(), 15, v.begin());
    v[15] = reg(Reg::Xpsr);
    return v;
}

std::array<uint32_t, kRegCount> Engine::state() const {
    std::array<uint32_t, kRegCount> v{};
    for (unsigned i = 0; i < kRegCount; ++i) v[i] = reg(static_cast<Reg>(i));
    return v;
}

std::array<uint32_t, 33> Engine::fpState() const {
    std::array<uint32_t, 33> v{};
    std::copy(st_.s.begin(), st_.s.end(), v.begin());
    v[32] = st_.fpscr;
    return v;
}

// The layout is that of fpState: 32 registers, then FPSCR at index 32. Bits of FPSCR that are not
// writable are dropped, so reading back may differ from what was passed.
void Engine::setFpState(const std::array<uint32_t, 33>& values) {
    std::copy_n(values.begin(), 32, st_.s.begin());
    st_.fpscr = values[32] & fpscr::kWritable;
}

} // namespace board
