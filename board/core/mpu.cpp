#include "core/mpu.hpp"

#include "core/exceptions.hpp"

namespace board {

using namespace scb;

namespace {

constexpr uint32_t kSystemSpace = 0xE0000000;

// AP's permissions, privileged and unprivileged. 0b100 is reserved: no access.
struct Permission {
    bool privilegedRead, privilegedWrite, userRead, userWrite;
};
constexpr Permission kAccessPermission[8] = {
    {false, false, false, false}, // 000 no access
    {true, true, false, false},   // 001 privileged read/write
    {true, true, true, false},    // 010 unprivileged read-only
    {true, true, true, true},     // 011 full access
    {false, false, false, false}, // 100 reserved
    {true, false, false, false},  // 101 privileged read-only
    {true, false, true, false},   // 110 read-only
    {true, false, true, false},   // 111 read-only
};

bool permits(uint32_t attributes, MpuAccess access, bool privileged) {
    if (access == MpuAccess::Fetch && (attributes & MPU_RASR_XN)) return false;
    const Permission& p = kAccessPermission[(attributes >> MPU_RASR_AP_SHIFT) & 7];
    bool write = access == MpuAccess::Write;
    if (privileged) return write ? p.privilegedWrite : p.privilegedRead;
    return write ? p.userWrite : p.userRead;
}

// The region holds the address: base aligned down to its size, a subregion
// SRD disables holds nothing. Below 32 bytes the size is UNPREDICTABLE: such a
// region matches nothing.
bool matches(const Scb::MpuRegion& region, uint32_t address) {
    uint32_t attributes = region.attributes;
    if (!(attributes & MPU_RASR_ENABLE)) return false;
    unsigned sizeField = (attributes >> MPU_RASR_SIZE_SHIFT) & MPU_RASR_SIZE_MASK;
    if (sizeField < 4) return false;
    uint64_t size = uint64_t{1} << (sizeField + 1);
    uint64_t base = region.base & ~(size - 1);
    uint64_t offset = uint64_t{address} - base;
    if (address < base || offset >= size) return false;
    if (sizeField < 7) return true; // SRD applies from 256 bytes on
    unsigned subregion = static_cast<unsigned>(offset / (size / 8));
    return !((attributes >> (MPU_RASR_SRD_SHIFT + subregion)) & 1);
}

// The default memory map: everything may be accessed, only fetches from its
// execute-never regions are refused.
bool defaultMapAllows(uint32_t address, MpuAccess access) {
    return access != MpuAccess::Fetch || !executeNever(address);
}

} // namespace

bool Mpu::allows(uint32_t address, MpuAccess access, bool privileged, bool negativePriority) const {
    uint32_t control = scb_.mpuControl();
    bool off = !(control & MPU_CTRL_ENABLE) ||
               (negativePriority && !(control & MPU_CTRL_HFNMIENA)) || address >= kSystemSpace;
    if (off) return defaultMapAllows(address, access);
    for (unsigned n = kMpuRegions; n-- > 0;) { // the highest-numbered region wins
        const Scb::MpuRegion& region = scb_.mpuRegion(n);
        if (matches(region, address)) return permits(region.attributes, access, privileged);
    }
    if (privileged && (control & MPU_CTRL_PRIVDEFENA)) return defaultMapAllows(address, access);
    return false;
}

} // namespace board
