/*
 * Drives the model of the system control block through its register offsets, as guest code would,
 * and checks the effect from both sides: the value read back and the accessors the rest of the
 * board uses, such as the vector table address, handler priorities and pending state. Each test
 * builds its own ScbUnderTest, so registers start at their reset values and the diagnostics start
 * empty. Faults enter through recordFault, pend requests leave through the callback given to
 * setOnPend, and accesses the model does not support end up as entries in Diagnostics.
 */
#include "periph/scb.hpp"

#include <gtest/gtest.h>

#include <ostream>

using namespace board;
using namespace board::scb;

namespace {
// An SCB with the diagnostics it reports to.
struct ScbUnderTest {
    // Members are built in declaration order and each later one takes the earlier ones, so the
    // clock must come first and the SCB last.
    Clock clock;
    Diagnostics diagnostics{clock};
    Scb scb{clock, diagnostics};
};
} // namespace

TEST(Scb, FaultStatusRegistersAreWriteOneToClear) {
    ScbUnderTest t;
    Scb& s = t.scb;
    s.recordFault(CFSR_PRECISERR | CFSR_BFARVALID | CFSR_UNDEFINSTR, HFSR_FORCED | HFSR_VECTTBL);
    // A one clears its flag and a zero leaves it alone, so the flags absent from these two writes,
    // CFSR_UNDEFINSTR and HFSR_VECTTBL, are the ones that survive.
    s.write(CFSR, CFSR_PRECISERR | CFSR_BFARVALID);
    s.write(HFSR, HFSR_FORCED);
    EXPECT_EQ(s.read(CFSR), CFSR_UNDEFINSTR);
    EXPECT_EQ(s.read(HFSR), HFSR_VECTTBL);
}

TEST(Scb, VtorKeepsOnlyTheOffsetField) {
    ScbUnderTest t;
    Scb& s = t.scb;
    s.write(VTOR, 0x12345678);
    // Bits 9:0 are dropped: the low half 0x5678 masked with 0xFC00 leaves 0x5400.
    EXPECT_EQ(s.read(VTOR), 0x12345400u);
    EXPECT_EQ(s.vtor(), 0x12345400u);
}

// VTOR holds bits 31:10, the table 1024-byte aligned as docs/hardware.md has it;
// bits 9:0 read 0 whatever was written.
struct VtorCase {
    const char* name;
    uint32_t written, read;
};

void PrintTo(const VtorCase& c, std::ostream* os) {
    *os << c.name;
}

class VtorWrite : public ::testing::TestWithParam<VtorCase> {};

TEST_P(VtorWrite, KeepsBits31To10) {
    const VtorCase& c = GetParam();
    ScbUnderTest t;
    t.scb.write(VTOR, c.written);
    EXPECT_EQ(t.scb.read(VTOR), c.read);
    EXPECT_EQ(t.scb.vtor(), c.read);
}

// SramTable sets bit 10, the lowest bit kept; TopBits sets bit 9, the highest one dropped.
INSTANTIATE_TEST_SUITE_P(Values, VtorWrite,
                         ::testing::Values(VtorCase{"AllOnes", 0xFFFFFFFF, 0xFFFFFC00},
                                           VtorCase{"LowBitsOnly", 0x000003FF, 0},
                                           VtorCase{"SramTable", 0x20000400, 0x20000400},
                                           VtorCase{"TopBits", 0xC0000200, 0xC0000000}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Scb, AircrWriteNeedsTheKey) {
    ScbUnderTest t;
    Scb& s = t.scb;
    // The upper half lacks the key 0x05FA, so the whole write is ignored: neither the priority
    // grouping in bits 10:8 nor the reset request in bit 2 takes effect. With the key both do, but
    // the readback shows only the grouping, under 0xFA05 instead of the key; the request is seen
    // through resetRequested().
    s.write(AIRCR, 0x00000500 | 4);
    EXPECT_EQ(s.read(AIRCR), 0xFA050000u);
    EXPECT_FALSE(s.resetRequested());
    s.write(AIRCR, 0x05FA0000 | 0x500 | 4);
    EXPECT_EQ(s.read(AIRCR), 0xFA050500u);
    EXPECT_TRUE(s.resetRequested());
}

TEST(Scb, HandlerPrioritiesKeepThreeBits) {
    ScbUnderTest t;
    Scb& s = t.scb;
    // Each byte is one exception's priority, lowest number in the lowest byte: 0x20 for 4, 0x40
    // for 5, 0xFF for 6. Only the top three bits are kept, so 0xFF reads 0xE0. SHPR2's top byte
    // belongs to 11, SHPR3's upper two bytes to 14 and 15.
    s.write(SHPR1, 0x00FF4020);
    s.write(SHPR2, 0xA0000000);
    s.write(SHPR3, 0xC0E00000);
    EXPECT_EQ(s.priority(4), 0x20);
    EXPECT_EQ(s.priority(5), 0x40);
    EXPECT_EQ(s.priority(6), 0xE0);
    EXPECT_EQ(s.priority(11), 0xA0);
    EXPECT_EQ(s.priority(14), 0xE0);
    EXPECT_EQ(s.priority(15), 0xC0);
}

TEST(Scb, ShcsrEnablesTheConfigurableFaults) {
    ScbUnderTest t;
    Scb& s = t.scb;
    for (unsigned n : {4u, 5u, 6u}) EXPECT_FALSE(s.faultEnabled(n));
    s.write(SHCSR, SHCSR_BUSFAULTENA);
    EXPECT_FALSE(s.faultEnabled(4));
    EXPECT_TRUE(s.faultEnabled(5));
    EXPECT_FALSE(s.faultEnabled(6));
}

TEST(Scb, IcsrShowsActiveVectorAndPendsNmi) {
    ScbUnderTest t;
    Scb& s = t.scb;
    int pends = 0;
    s.setOnPend([&] { ++pends; });
    s.setVectActive(3);
    s.write(ICSR, ICSR_NMIPENDSET | ICSR_PENDSVSET);
    // One write that pends two exceptions calls back once: the callback counts writes, not bits.
    EXPECT_EQ(pends, 1);
    EXPECT_TRUE(s.nmiPending());
    EXPECT_TRUE(s.pendSvPending());
    EXPECT_EQ(s.read(ICSR), 3u | ICSR_NMIPENDSET | ICSR_PENDSVSET);
    s.write(ICSR, ICSR_PENDSVCLR);
    EXPECT_FALSE(s.pendSvPending());
}

TEST(Scb, ResetValuesAndUndecodedOffsets) {
    ScbUnderTest t;
    Scb& s = t.scb;
    EXPECT_EQ(s.read(CCR), CCR_STKALIGN);
    EXPECT_EQ(s.read(FPCCR), 0xC0000000u);
    EXPECT_EQ(s.read(CPACR), 0u);
    s.write(CPACR, 0xFFFFFFFF);
    // Only the access fields of CP10 and CP11, the FPU's coprocessors, can be set; the other ones
    // written are lost.
    EXPECT_EQ(s.read(CPACR), CPACR_CP10_CP11);
    s.write(0xE00, 0xFFFFFFFF);
    EXPECT_EQ(s.read(0xE00), 0u);
    EXPECT_EQ(s.regName(CFSR), "CFSR");
    EXPECT_EQ(s.regName(0xE00), "");
}

namespace {

struct LaneCase {
    const char* name;
    uint32_t lanes; // the bytes a narrow store wrote
    uint32_t ones;  // its data, in place
    uint32_t left;  // CFSR afterwards
};

void PrintTo(const LaneCase& c, std::ostream* os) {
    *os << c.name;
}

class CfsrNarrowWrite : public ::testing::TestWithParam<LaneCase> {};

// Sets flags in all three parts of CFSR, the MemManage byte, the BusFault byte and the UsageFault
// half, so a clear that spills out of its lanes shows.
constexpr uint32_t kEveryByte = CFSR_IACCVIOL | CFSR_PRECISERR | CFSR_BFARVALID | CFSR_UNDEFINSTR;

} // namespace

// The bus fills the lanes not written with the register's contents; those must
// not count as ones written to a W1C register.
TEST_P(CfsrNarrowWrite, ClearsOnlyTheWrittenLanes) {
    const LaneCase& c = GetParam();
    ScbUnderTest t;
    Scb& s = t.scb;
    s.recordFault(kEveryByte);
    // The word as the bus would present it. For BusFaultByte it is 0x00010201: bit 9 is the one
    // really written, bits 0 and 16 are merely the register's contents. Taken as a plain word
    // write it would clear those two as well; with the lanes given, only bit 9 goes and 0x00018001
    // is left.
    uint32_t merged = (s.peek(CFSR) & ~c.lanes) | (c.ones & c.lanes);
    s.writeLanes(CFSR, merged, c.lanes);
    EXPECT_EQ(s.read(CFSR), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, CfsrNarrowWrite,
    ::testing::Values(LaneCase{"MemManageByte", 0x000000FF, 0xFFFFFFFF,
                               kEveryByte & ~CFSR_IACCVIOL},
                      LaneCase{"BusFaultByte", 0x0000FF00, CFSR_PRECISERR,
                               CFSR_IACCVIOL | CFSR_BFARVALID | CFSR_UNDEFINSTR},
                      LaneCase{"UsageFaultHalf", 0xFFFF0000, 0xFFFFFFFF,
                               CFSR_IACCVIOL | CFSR_PRECISERR | CFSR_BFARVALID},
                      LaneCase{"ZerosClearNothing", 0x0000FF00, 0, kEveryByte},
                      LaneCase{"WholeWord", 0xFFFFFFFF, 0xFFFFFFFF, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Scb, IcsrPendsPendSvAndSysTickAndSaysSo) {
    ScbUnderTest t;
    Scb& s = t.scb;
    int pends = 0;
    s.setOnPend([&] { ++pends; });
    s.write(ICSR, ICSR_PENDSVSET);
    EXPECT_TRUE(s.pended(14));
    EXPECT_FALSE(s.pended(15));
    s.write(ICSR, ICSR_PENDSTSET);
    EXPECT_TRUE(s.pended(15));
    EXPECT_EQ(pends, 2);
    EXPECT_EQ(s.read(ICSR), ICSR_PENDSVSET | ICSR_PENDSTSET);
    s.write(ICSR, ICSR_PENDSTCLR);
    EXPECT_FALSE(s.sysTickPending());
    // The SysTick clear leaves PendSV, exception 14, pending until clearPended takes it away.
    EXPECT_TRUE(s.anyPended());
    s.clearPended(14);
    EXPECT_FALSE(s.anyPended());
    EXPECT_EQ(pends, 2) << "clearing calls nobody";
}

struct ReportCase {
    const char* name;
    uint32_t offset;
    bool write;
    DiagnosticKind kind;
    const char* source;
    const char* text;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class ScbReports : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ScbReports, WhatItDoesNotModel) {
    const ReportCase& c = GetParam();
    ScbUnderTest t;
    if (c.write)
        t.scb.write(c.offset, 5);
    else
        EXPECT_EQ(t.scb.read(c.offset), 0u);
    // Must stop the test on a mismatch, since entries()[0] needs an entry to exist. It also rules
    // out a second report for the same access.
    ASSERT_EQ(t.diagnostics.entries().size(), 1u);
    const Diagnostic& d = t.diagnostics.entries()[0];
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.source, c.source);
    EXPECT_EQ(d.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, ScbReports,
    ::testing::Values(ReportCase{"CpuId", CPUID, false, DiagnosticKind::Unimplemented, "SCB",
                                 "CPUID read as 0"},
                      // SLEEPONEXIT and SLEEPDEEP (5): deep sleep is the one not modelled
                      ReportCase{"DeepSleep", SCR, true, DiagnosticKind::Unimplemented, "SCB",
                                 "SCR.SLEEPDEEP: deep sleep is slept as sleep"},
                      // between the NVIC's banks
                      ReportCase{"NvicGap", 0x120, false, DiagnosticKind::GuestError, "SCB",
                                 "read of undecoded offset 0x120"},
                      ReportCase{"Undecoded", 0xE00, false, DiagnosticKind::GuestError, "SCB",
                                 "read of undecoded offset 0xE00"},
                      ReportCase{"AircrWithoutKey", AIRCR, true, DiagnosticKind::GuestError, "SCB",
                                 "AIRCR write of 0x00000005 without the key ignored"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Scb, DeclaredRegistersReportNothing) {
    ScbUnderTest t;
    for (uint32_t offset : {ICSR,
                            VTOR,
                            CCR,
                            SHPR1,
                            SHPR2,
                            SHPR3,
                            SHCSR,
                            CFSR,
                            HFSR,
                            MMFAR,
                            BFAR,
                            CPACR,
                            FPCCR,
                            SCR,
                            SYST_CSR,
                            SYST_RVR,
                            SYST_CVR,
                            SYST_CALIB,
                            nvic::ICTR,
                            nvic::ISER0,
                            nvic::ICPR0 + 4,
                            nvic::IPR0 + 4 * 27}) {
        // Writing back what was just read exercises both directions on one shared SCB, so a report
        // from any offset fails the final check. AIRCR cannot join the list: it reads 0xFA05 in
        // the upper half, and writing that back would be reported as a write without the key.
        // CPUID is reported on the read alone.
        t.scb.write(offset, t.scb.read(offset));
    }
    EXPECT_TRUE(t.diagnostics.empty());
}
