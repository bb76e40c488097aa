// The MPU alone: its registers in the SCB, and which accesses its regions allow.
#include "core/mpu.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

using namespace board;
using namespace board::scb;

namespace {

// The smallest set of parts the MPU needs, with no core or bus. Tests program it through the SCB's
// registers and then ask allows() directly. Members are built in the order declared, and each
// refers to those before it, so the order must stay.
struct MpuUnderTest {
    Clock clock;
    Diagnostics diagnostics{clock};
    Scb scb{clock, diagnostics};
    Mpu mpu{scb};
};

// RASR with SIZE = log2(bytes) - 1, AP, XN and SRD, enabled.
constexpr uint32_t rasr(unsigned log2Bytes, unsigned ap, bool xn = false, uint32_t srd = 0) {
    // SIZE holds the exponent minus one: rasr(10, kFull) gives SIZE 9, a region of 1024 bytes.
    // log2Bytes must be at least 1, or the subtraction wraps around. Each set bit of srd switches
    // off one eighth of the region, bit 0 the lowest.
    return (xn ? MPU_RASR_XN : 0) | ap << MPU_RASR_AP_SHIFT | srd << MPU_RASR_SRD_SHIFT |
           (log2Bytes - 1) << MPU_RASR_SIZE_SHIFT | MPU_RASR_ENABLE;
}

// With kEnable alone, an address that no region holds is refused. kBackground adds the default
// memory map beneath the regions, for privileged accesses only.
constexpr uint32_t kEnable = MPU_CTRL_ENABLE, kBackground = MPU_CTRL_ENABLE | MPU_CTRL_PRIVDEFENA;
// AP field values: no access at all, read and write for both levels, and read only for both
// levels.
constexpr unsigned kNone = 0, kFull = 3, kReadOnly = 6;
constexpr bool kPriv = true, kUser = false;
using enum MpuAccess;

// The values for one region as the test writes them: n to RNR, base to RBAR and attributes to
// RASR. The base may be misaligned for the size on purpose.
struct Region {
    unsigned n;
    uint32_t base, attributes;
};

// One question to the MPU: the control value, the regions in the order they are written, the
// access, and whether it must pass.
struct AccessCase {
    const char* name;
    uint32_t control;
    std::vector<Region> regions;
    uint32_t address;
    MpuAccess access;
    bool privileged;
    bool allowed;
    // True stands for code running at a negative priority, as in HardFault or NMI. There the MPU
    // counts as off unless HFNMIENA is set. It comes last with a default so that most rows can
    // leave it out.
    bool negativePriority = false;
};

// Makes a failure show the row's name rather than the raw bytes of the struct.
void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

class MpuDecides : public ::testing::TestWithParam<AccessCase> {};

TEST_P(MpuDecides, WhatItsRegionsAllow) {
    const AccessCase& c = GetParam();
    MpuUnderTest t;
    for (const Region& r : c.regions) {
        // RNR goes first because RBAR and RASR act on the region it selects. Where regions overlap
        // the highest number decides, whatever the order of writing: with region 5 written before
        // region 2, region 5 still wins.
        t.scb.write(MPU_RNR, r.n);
        // The region starts at the base rounded down to its size. Base 0x20000300 with 1 KB covers
        // 0x20000000 to 0x200003FF, so offset 0x10 is inside and 0x400 is outside.
        t.scb.write(MPU_RBAR, r.base);
        // Regions of 256 bytes and more have eight subregions. With 256 bytes and SRD 0x02, only
        // 0x20 to 0x3F is switched off: 0x20 falls through to the region below, while 0x40 is
        // still decided here. In a 1 MB region each eighth is 0x20000 bytes, so SRD 0x80 opens
        // 0xE0000 to 0xFFFFF. Smaller regions ignore SRD.
        t.scb.write(MPU_RASR, r.attributes);
    }
    // The MPU is asked only after all the writes, so a row tests the final state of the registers
    // and not the steps on the way to it.
    t.scb.write(MPU_CTRL, c.control);
    EXPECT_EQ(t.mpu.allows(c.address, c.access, c.privileged, c.negativePriority), c.allowed);
}

// Aligned to every region size the rows place here, so a row that tests alignment has to add its
// own offset.
constexpr uint32_t kSram = 0x20000000;

// Boundary cases come in pairs, one address just inside and one just outside. Refusing rows often
// use kBackground with a kNone region, so the refusal can come only from the region: had it not
// matched, the default map would have let the privileged access through. Rows that expect no match
// turn this round and expect the access to pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpuDecides,
    ::testing::Values(
        // off: the default map, whose execute-never regions still refuse fetches
        AccessCase{"OffAllowsAnUnprivilegedStore", 0, {}, kSram, Write, kUser, true},
        AccessCase{"OffRefusesAFetchFromPeripherals", 0, {}, 0x40000000, Fetch, kPriv, false},
        AccessCase{"OffFetchesFromFlash", 0, {}, 0x100, Fetch, kUser, true},
        // no region holds the address
        AccessCase{"NoRegionFaultsWithoutBackground", kEnable, {}, kSram, Read, kPriv, false},
        AccessCase{"BackgroundServesPrivileged", kBackground, {}, kSram, Write, kPriv, true},
        AccessCase{"BackgroundNotForUnprivileged", kBackground, {}, kSram, Read, kUser, false},
        AccessCase{"BackgroundKeepsExecuteNever", kBackground, {}, 0xA0000000, Fetch, kPriv, false},
        AccessCase{"BackgroundFetchesFromSram", kBackground, {}, kSram, Fetch, kPriv, true},
        // where a region holds it
        AccessCase{"RegionGrantsUnprivileged",
                   kEnable,
                   {{0, kSram, rasr(10, kFull)}},
                   kSram + 0x3FC,
                   Write,
                   kUser,
                   true},
        AccessCase{"JustPastTheRegion",
                   kEnable,
                   {{0, kSram, rasr(10, kFull)}},
                   kSram + 0x400,
                   Read,
                   kPriv,
                   false},
        AccessCase{"RegionRefusesDespiteBackground",
                   kBackground,
                   {{0, kSram, rasr(10, kNone)}},
                   kSram,
                   Read,
                   kPriv,
                   false},
        AccessCase{"DisabledRegionMatchesNothing",
                   kEnable,
                   {{0, kSram, rasr(10, kFull) & ~MPU_RASR_ENABLE}},
                   kSram,
                   Read,
                   kPriv,
                   false},
        AccessCase{"ExecuteNeverRefusesFetch",
                   kEnable,
                   {{0, kSram, rasr(10, kFull, true)}},
                   kSram,
                   Fetch,
                   kPriv,
                   false},
        AccessCase{"ExecuteNeverStillReads",
                   kEnable,
                   {{0, kSram, rasr(10, kFull, true)}},
                   kSram,
                   Read,
                   kUser,
                   true},
        AccessCase{
            "FetchNeedsRead", kEnable, {{0, 0, rasr(20, kNone)}}, 0x100, Fetch, kPriv, false},
        AccessCase{
            "FetchFromReadOnly", kEnable, {{0, 0, rasr(20, kReadOnly)}}, 0x100, Fetch, kUser, true},
        AccessCase{"RegionMayExecutePeripheralSpace",
                   kEnable,
                   {{0, 0x40000000, rasr(12, kFull)}},
                   0x40000000,
                   Fetch,
                   kPriv,
                   true},
        // several regions
        AccessCase{"HigherRegionWins",
                   kEnable,
                   {{0, kSram, rasr(12, kFull)}, {5, kSram + 0x400, rasr(8, kNone)}},
                   kSram + 0x410,
                   Read,
                   kPriv,
                   false},
        AccessCase{"HigherRegionWinsWhicheverIsWrittenFirst",
                   kEnable,
                   {{5, kSram, rasr(12, kFull)}, {2, kSram + 0x400, rasr(8, kNone)}},
                   kSram + 0x410,
                   Write,
                   kUser,
                   true},
        AccessCase{"OutsideTheHigherRegionTheLowerDecides",
                   kEnable,
                   {{0, kSram, rasr(12, kFull)}, {5, kSram + 0x400, rasr(8, kNone)}},
                   kSram + 0x500,
                   Write,
                   kUser,
                   true},
        // subregions: eighths of a region of 256 bytes and more
        AccessCase{"DisabledSubregionFallsToTheLowerRegion",
                   kEnable,
                   {{0, kSram, rasr(12, kFull)}, {1, kSram, rasr(8, kNone, false, 0x02)}},
                   kSram + 0x20,
                   Read,
                   kUser,
                   true},
        AccessCase{"NextSubregionIsTheRegions",
                   kEnable,
                   {{0, kSram, rasr(12, kFull)}, {1, kSram, rasr(8, kNone, false, 0x02)}},
                   kSram + 0x40,
                   Read,
                   kUser,
                   false},
        AccessCase{"LastSubregionOfALargeRegion",
                   kBackground,
                   {{0, 0, rasr(20, kNone, false, 0x80)}},
                   0xE0000,
                   Read,
                   kPriv,
                   true},
        AccessCase{"DisabledSubregionWithNothingBelowFaults",
                   kEnable,
                   {{1, kSram, rasr(8, kFull, false, 0x01)}},
                   kSram,
                   Read,
                   kPriv,
                   false},
        AccessCase{"SrdIgnoredBelow256Bytes",
                   kBackground,
                   {{1, kSram, rasr(7, kNone, false, 0xFF)}},
                   kSram,
                   Read,
                   kPriv,
                   false},
        // the region's size and base
        AccessCase{"BaseAlignedDownToTheSize",
                   kBackground,
                   {{0, kSram + 0x300, rasr(10, kNone)}},
                   kSram + 0x10,
                   Read,
                   kPriv,
                   false},
        AccessCase{"AlignedBaseEndsWhereTheSizeSays",
                   kBackground,
                   {{0, kSram + 0x300, rasr(10, kNone)}},
                   kSram + 0x400,
                   Read,
                   kPriv,
                   true},
        AccessCase{"SmallestRegionIs32Bytes",
                   kBackground,
                   {{0, kSram, rasr(5, kNone)}},
                   kSram + 0x1F,
                   Read,
                   kPriv,
                   false},
        AccessCase{"SmallestRegionEndsAt32",
                   kBackground,
                   {{0, kSram, rasr(5, kNone)}},
                   kSram + 0x20,
                   Read,
                   kPriv,
                   true},
        AccessCase{"SizeBelow32BytesMatchesNothing",
                   kBackground,
                   {{0, kSram, rasr(4, kNone)}},
                   kSram,
                   Read,
                   kPriv,
                   true},
        AccessCase{"WholeAddressSpace",
                   kEnable,
                   {{0, 0x12345678, rasr(32, kFull)}},
                   0xDFFFFFFC,
                   Write,
                   kUser,
                   true},
        // what the MPU never checks
        AccessCase{"SystemSpaceNeverChecked",
                   kEnable,
                   {{7, 0xE0000000, rasr(29, kNone)}},
                   0xE000ED08,
                   Write,
                   kUser,
                   true},
        AccessCase{
            "OffAtNegativePriorityWithoutHfnmiena", kEnable, {}, kSram, Write, kPriv, true, true},
        AccessCase{"OnAtNegativePriorityWithHfnmiena",
                   kEnable | MPU_CTRL_HFNMIENA,
                   {},
                   kSram,
                   Write,
                   kPriv,
                   false,
                   true},
        AccessCase{"HfnmienaChangesNothingAtNormalPriority",
                   kEnable | MPU_CTRL_HFNMIENA,
                   {},
                   kSram,
                   Write,
                   kPriv,
                   false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// AP's table, privileged read/write then unprivileged read/write.
TEST(MpuAccessPermission, EachApValueGrantsItsAccesses) {
    // One AP value and the four answers it must give. Fetches are left to the table above.
    struct Row {
        unsigned ap;
        bool privRead, privWrite, userRead, userWrite;
    };
    // All eight values of the 3-bit field, in order. 6 and 7 mean the same, read only at both
    // levels, so both are listed to keep them from drifting apart.
    constexpr Row kRows[] = {
        {0, false, false, false, false}, {1, true, true, false, false},
        {2, true, true, true, false},    {3, true, true, true, true},
        {4, false, false, false, false}, // reserved: the board grants nothing
        {5, true, false, false, false},  {6, true, false, true, false},
        {7, true, false, true, false},
    };
    for (const Row& row : kRows) {
        // A new MPU for each row, so no grant can be left over from the row before.
        MpuUnderTest t;
        t.scb.write(MPU_RNR, 0);
        t.scb.write(MPU_RBAR, kSram);
        t.scb.write(MPU_RASR, rasr(10, row.ap));
        // Without the background map, a privileged access can be granted only by the region under
        // test.
        t.scb.write(MPU_CTRL, kEnable);
        const Mpu& m = t.mpu;
        // The last argument must stay false. HFNMIENA is not set, so at a negative priority the
        // MPU would be off and these accesses would pass whatever AP says.
        EXPECT_EQ(m.allows(kSram, Read, kPriv, false), row.privRead) << "AP " << row.ap;
        EXPECT_EQ(m.allows(kSram, Write, kPriv, false), row.privWrite) << "AP " << row.ap;
        EXPECT_EQ(m.allows(kSram, Read, kUser, false), row.userRead) << "AP " << row.ap;
        EXPECT_EQ(m.allows(kSram, Write, kUser, false), row.userWrite) << "AP " << row.ap;
    }
}

TEST(MpuRegisters, TypeSaysEightUnifiedRegionsAndIsReadOnly) {
    MpuUnderTest t;
    // Written before it is read, so the next check covers both the value and that the write had no
    // effect.
    t.scb.write(MPU_TYPE, 0xFFFFFFFF);
    // The number of regions is in bits 8 to 15, here 8. Bit 0 is clear, which means instructions
    // and data share the same regions.
    EXPECT_EQ(t.scb.read(MPU_TYPE), 0x00000800u);
    EXPECT_FALSE(t.mpu.enabled());
    t.scb.write(MPU_CTRL, MPU_CTRL_ENABLE);
    EXPECT_TRUE(t.mpu.enabled());
    // Writing to the read-only register is ignored silently and is not reported as a guest error.
    EXPECT_TRUE(t.diagnostics.empty());
}

// Each register keeps only its fields: the rest reads as zero.
TEST(MpuRegisters, UnusedBitsReadAsZero) {
    // A register and what it must read back after all ones were written to it.
    struct Row {
        uint32_t offset, reads;
    };
    // CTRL has three bits and RNR needs three for eight regions. RASR keeps XN, AP, the memory
    // type bits, SRD, SIZE and ENABLE. RBAR is the odd one: its address bits stay, VALID reads as
    // zero, and the low bits read 7 because the written VALID and REGION selected region 7.
    constexpr Row kRows[] = {{MPU_CTRL, 0x7},           {MPU_RNR, 0x7},
                             {MPU_RASR, 0x173FFF3F},    {MPU_RBAR, 0xFFFFFFE7},
                             {MPU_RASR_A3, 0x173FFF3F}, {ACTLR, 0x307}};
    for (const Row& row : kRows) {
        // A new set of registers for each row. RNR and RBAR change the selected region, which
        // would otherwise carry over into later rows.
        MpuUnderTest t;
        t.scb.write(row.offset, 0xFFFFFFFF);
        EXPECT_EQ(t.scb.read(row.offset), row.reads) << std::hex << row.offset;
    }
}

TEST(MpuRegisters, RbarWithValidChoosesTheRegion) {
    MpuUnderTest t;
    Scb& s = t.scb;
    // With VALID set, the write itself moves RNR to region 3 and then stores the base there, so no
    // separate RNR write is needed.
    s.write(MPU_RBAR, 0x20000400 | MPU_RBAR_VALID | 3);
    EXPECT_EQ(s.read(MPU_RNR), 3u);
    EXPECT_EQ(s.read(MPU_RBAR), 0x20000403u); // REGION reads RNR, VALID reads 0
    s.write(MPU_RBAR, 0x20000800 | 5);        // without VALID: REGION is not looked at
    EXPECT_EQ(s.read(MPU_RNR), 3u);
    // The base went to region 3, still selected, and is kept without the 5 from the low bits.
    // Region 5 must be untouched.
    EXPECT_EQ(s.mpuRegion(3).base, 0x20000800u);
    EXPECT_EQ(s.mpuRegion(5).base, 0u);
    s.write(MPU_RNR, 5);
    // Region 5 was never written, so its address part is zero and only the region number shows.
    EXPECT_EQ(s.read(MPU_RBAR), 5u);
}

// The aliases reach the region RNR selects, as RBAR and RASR do: a run of
// regions is written in one STM.
TEST(MpuRegisters, AliasesProgramTheSelectedRegion) {
    MpuUnderTest t;
    Scb& s = t.scb;
    // VALID moves RNR, so the RASR alias written next lands in the region just named. The alias
    // number itself chooses nothing: the third pair programs region 7.
    s.write(MPU_RBAR_A1, 0x20000000 | MPU_RBAR_VALID | 1);
    s.write(MPU_RASR_A1, rasr(10, kFull));
    s.write(MPU_RBAR_A2, 0x20001000 | MPU_RBAR_VALID | 2);
    s.write(MPU_RASR_A2, rasr(12, kReadOnly));
    s.write(MPU_RBAR_A3, 0x00000000 | MPU_RBAR_VALID | 7);
    s.write(MPU_RASR_A3, rasr(20, kReadOnly));
    // mpuRegion() looks at a region directly, without going through RNR, so these checks do not
    // disturb the selection.
    EXPECT_EQ(s.mpuRegion(1).base, 0x20000000u);
    EXPECT_EQ(s.mpuRegion(1).attributes, rasr(10, kFull));
    EXPECT_EQ(s.mpuRegion(2).attributes, rasr(12, kReadOnly));
    EXPECT_EQ(s.mpuRegion(7).attributes, rasr(20, kReadOnly));
    s.write(MPU_RNR, 2);
    EXPECT_EQ(s.read(MPU_RASR), rasr(12, kReadOnly));
    // Read through the third alias, yet it shows region 2, because that is what RNR now selects:
    // base 0x20001000 with region number 2 in the low bits.
    EXPECT_EQ(s.read(MPU_RBAR_A3), 0x20001002u);
}

TEST(MpuRegisters, AResetForgetsTheRegions) {
    MpuUnderTest t;
    // Region 4 rather than 0, so that RNR also holds a value that the reset must clear.
    t.scb.write(MPU_RBAR, 0x20000000 | MPU_RBAR_VALID | 4);
    t.scb.write(MPU_RASR, rasr(10, kFull));
    t.scb.write(MPU_CTRL, kBackground);
    t.scb.reset();
    EXPECT_EQ(t.scb.read(MPU_CTRL), 0u);
    EXPECT_EQ(t.scb.read(MPU_RNR), 0u);
    // Checked through mpuRegion() because RNR is back at 0, and reading RBAR or RASR would show
    // region 0 instead.
    EXPECT_EQ(t.scb.mpuRegion(4).base, 0u);
    EXPECT_EQ(t.scb.mpuRegion(4).attributes, 0u);
}

TEST(MpuRegisters, ARegionBelow32BytesIsAGuestError) {
    MpuUnderTest t;
    // SIZE 4, the smallest that is accepted. It goes to region 0, which RNR selects from the
    // start.
    t.scb.write(MPU_RASR, rasr(5, kFull)); // 32 bytes: fine
    EXPECT_TRUE(t.diagnostics.empty());
    t.scb.write(MPU_RNR, 6);
    // log2Bytes 3 gives SIZE 2, which would be 8 bytes. The error is reported by this register
    // write, with no access needed to provoke it, and it names region 6 from RNR.
    t.scb.write(MPU_RASR, rasr(3, kFull));
    // An ASSERT, because the lines below index the first entry and must not run on an empty list.
    ASSERT_EQ(t.diagnostics.entries().size(), 1u);
    EXPECT_EQ(t.diagnostics.entries()[0].kind, DiagnosticKind::GuestError);
    EXPECT_EQ(t.diagnostics.entries()[0].text,
              "MPU region 6 enabled with SIZE 2 (below 32 bytes): it matches no address");
}

} // namespace
