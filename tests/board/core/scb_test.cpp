#include "periph/scb.hpp"

#include <gtest/gtest.h>

using namespace board;
using namespace board::scb;

TEST(Scb, FaultStatusRegistersAreWriteOneToClear) {
    Scb s;
    s.recordFault(CFSR_PRECISERR | CFSR_BFARVALID | CFSR_UNDEFINSTR, HFSR_FORCED | HFSR_VECTTBL);
    s.write(CFSR, CFSR_PRECISERR | CFSR_BFARVALID);
    s.write(HFSR, HFSR_FORCED);
    EXPECT_EQ(s.read(CFSR), CFSR_UNDEFINSTR);
    EXPECT_EQ(s.read(HFSR), HFSR_VECTTBL);
}

TEST(Scb, VtorKeepsOnlyTheOffsetField) {
    Scb s;
    s.write(VTOR, 0x12345678);
    EXPECT_EQ(s.read(VTOR), 0x12345400u);
    EXPECT_EQ(s.vtor(), 0x12345400u);
}

TEST(Scb, AircrWriteNeedsTheKey) {
    Scb s;
    s.write(AIRCR, 0x00000500 | 4);
    EXPECT_EQ(s.read(AIRCR), 0xFA050000u);
    EXPECT_FALSE(s.resetRequested());
    s.write(AIRCR, 0x05FA0000 | 0x500 | 4);
    EXPECT_EQ(s.read(AIRCR), 0xFA050500u);
    EXPECT_TRUE(s.resetRequested());
}

TEST(Scb, HandlerPrioritiesKeepThreeBits) {
    Scb s;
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
    Scb s;
    for (unsigned n : {4u, 5u, 6u}) EXPECT_FALSE(s.faultEnabled(n));
    s.write(SHCSR, SHCSR_BUSFAULTENA);
    EXPECT_FALSE(s.faultEnabled(4));
    EXPECT_TRUE(s.faultEnabled(5));
    EXPECT_FALSE(s.faultEnabled(6));
}

TEST(Scb, IcsrShowsActiveVectorAndPendsNmi) {
    Scb s;
    int pends = 0;
    s.setOnPend([&] { ++pends; });
    s.setVectActive(3);
    s.write(ICSR, ICSR_NMIPENDSET | ICSR_PENDSVSET);
    EXPECT_EQ(pends, 1);
    EXPECT_TRUE(s.nmiPending());
    EXPECT_TRUE(s.pendSvPending());
    EXPECT_EQ(s.read(ICSR), 3u | ICSR_NMIPENDSET | ICSR_PENDSVSET);
    s.write(ICSR, ICSR_PENDSVCLR);
    EXPECT_FALSE(s.pendSvPending());
}

TEST(Scb, ResetValuesAndUndecodedOffsets) {
    Scb s;
    EXPECT_EQ(s.read(CCR), CCR_STKALIGN);
    EXPECT_EQ(s.read(FPCCR), 0xC0000000u);
    EXPECT_EQ(s.read(CPACR), 0u);
    s.write(CPACR, 0xFFFFFFFF);
    EXPECT_EQ(s.read(CPACR), CPACR_CP10_CP11);
    s.write(0x100, 0xFFFFFFFF);
    EXPECT_EQ(s.read(0x100), 0u);
    EXPECT_EQ(s.regName(CFSR), "CFSR");
    EXPECT_EQ(s.regName(0x100), "");
}
