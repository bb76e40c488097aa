// The NVIC's registers and lines, through the bus as the firmware reaches them:
// enable, pending and active state, priorities a byte at a time, STIR, ICTR,
// lines that are levels or pulses, and what ICSR says of the interrupts.
#include "base/bus.hpp"
#include "periph/scb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>

namespace board::test {
namespace {

using namespace nvic;

constexpr uint32_t kScs = 0xE000E000;

struct NvicUnderTest {
    NvicUnderTest() {
        bus.attach(kScs, 0x1000, scb);
        scb.setOnPend([this] { ++looks; });
        scb.setOnEvent([this] { ++events; });
    }
    uint32_t rd(uint32_t offset, unsigned size = 4) { return bus.read(kScs + offset, size).value; }
    void wr(uint32_t offset, uint32_t value, unsigned size = 4) {
        bus.write(kScs + offset, value, size);
    }
    Nvic& nvic() { return scb.nvic(); }

    Clock clock;
    Diagnostics diagnostics{clock};
    Scb scb{clock, diagnostics};
    Bus bus;
    int looks = 0, events = 0;
};

struct RegisterCase {
    const char* name;
    std::function<void(NvicUnderTest&)> act;
    uint32_t offset;
    uint32_t reads;
};

void PrintTo(const RegisterCase& c, std::ostream* os) {
    *os << c.name;
}

class NvicRegister : public ::testing::TestWithParam<RegisterCase> {};

} // namespace

TEST_P(NvicRegister, ReadsWhatTheWritesLeft) {
    const RegisterCase& c = GetParam();
    NvicUnderTest t;
    c.act(t);
    EXPECT_EQ(t.rd(c.offset), c.reads);
    EXPECT_TRUE(t.diagnostics.empty()) << t.diagnostics.entries()[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvicRegister,
    ::testing::Values(
        // 112 lines: INTLINESNUM 3
        RegisterCase{"Ictr", [](NvicUnderTest&) {}, ICTR, 3},
        RegisterCase{"SetEnableAccumulates",
                     [](NvicUnderTest& u) {
                         u.wr(ISER0, 0x21);
                         u.wr(ISER0, 0x100);
                     },
                     ISER0, 0x121},
        RegisterCase{"ClearEnableReadsTheEnables",
                     [](NvicUnderTest& u) {
                         u.wr(ISER0 + 4, 0xF0);
                         u.wr(ICER0 + 4, 0x30);
                     },
                     ICER0 + 4, 0xC0},
        // a narrow store clears only the lanes it wrote, though the bus fills the rest
        RegisterCase{"ClearEnableByteClearsItsLaneAlone",
                     [](NvicUnderTest& u) {
                         u.wr(ISER0, 0x0000FFFF);
                         u.wr(ICER0 + 1, 0x0F, 1);
                     },
                     ISER0, 0x0000F0FF},
        RegisterCase{"SetPendingOfADisabledLine", [](NvicUnderTest& u) { u.wr(ISPR0 + 8, 0x5); },
                     ICPR0 + 8, 0x5},
        RegisterCase{"ClearPending",
                     [](NvicUnderTest& u) {
                         u.wr(ISPR0, 0x6);
                         u.wr(ICPR0, 0x2);
                     },
                     ISPR0, 0x4},
        // the last word has lines 96-111 only
        RegisterCase{"LinesPastTheLastReadZero",
                     [](NvicUnderTest& u) { u.wr(ICER0 + 12, 0xFFFFFFFF); }, ISER0 + 12, 0},
        RegisterCase{"StirPends", [](NvicUnderTest& u) { u.wr(STIR, 37); }, ISPR0 + 4, 1u << 5},
        // three priority bits, a byte per line, each byte its own store
        RegisterCase{"PriorityKeepsThreeBits", [](NvicUnderTest& u) { u.wr(IPR0 + 8, 0xFFFFFFFF); },
                     IPR0 + 8, 0xE0E0E0E0},
        RegisterCase{"PriorityByteStore",
                     [](NvicUnderTest& u) {
                         u.wr(IPR0 + 4, 0x20406080);
                         u.wr(IPR0 + 6, 0xA0, 1);
                     },
                     IPR0 + 4, 0x20A06080},
        RegisterCase{"ActiveIsReadOnly",
                     [](NvicUnderTest& u) {
                         u.nvic().setActive(40, true);
                         u.wr(IABR0 + 4, 0);
                     },
                     IABR0 + 4, 1u << 8}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Nvic, WritesForLinesTheChipLacksAreTheFirmwaresMistake) {
    NvicUnderTest t;
    t.wr(ISER0 + 12, 1u << 20); // IRQ 116
    t.wr(STIR, 200);
    t.wr(IPR0 + 4 * 28, 0x40);     // IRQ 112
    t.wr(ICER0 + 16, 0xFFFFFFFF);  // clearing what is not there says nothing
    t.wr(IPR0 + 4 * 28 + 1, 0, 1); // nor does a priority of 0
    ASSERT_EQ(t.diagnostics.entries().size(), 3u);
    EXPECT_EQ(t.diagnostics.entries()[0].text,
              "ISER3 write of 0x00100000: no IRQ 116 on this chip (IRQ 0-111)");
    EXPECT_EQ(t.diagnostics.entries()[1].text,
              "STIR write of 0x000000C8: no IRQ 200 on this chip (IRQ 0-111)");
    EXPECT_EQ(t.diagnostics.entries()[2].text,
              "NVIC_IPR28 write of 0x00000040: no IRQ 112 on this chip (IRQ 0-111)");
    for (const Diagnostic& d : t.diagnostics.entries()) {
        EXPECT_EQ(d.kind, DiagnosticKind::GuestError);
        EXPECT_EQ(d.source, "NVIC");
    }
}

TEST(Nvic, RegistersAreNamedAndTheGapsBetweenThemUndecoded) {
    NvicUnderTest t;
    EXPECT_EQ(t.scb.regName(ISER0), "NVIC_ISER0");
    EXPECT_EQ(t.scb.regName(ICER0 + 28), "NVIC_ICER7");
    EXPECT_EQ(t.scb.regName(IABR0 + 4), "NVIC_IABR1");
    EXPECT_EQ(t.scb.regName(IPR0 + 4 * 59), "NVIC_IPR59");
    EXPECT_EQ(t.scb.regName(STIR), "STIR");
    EXPECT_EQ(t.scb.regName(ICTR), "ICTR");
    EXPECT_EQ(t.scb.regName(ISER0 + 32), "");
    EXPECT_EQ(t.scb.regName(IPR_END), "");
}

// A rise pends the line, enabled or not; a level still asserted pends again
// when software clears it and when its handler returns; a pulse latches once.
TEST(Nvic, LevelsPendAgainWhileAssertedAndPulsesLatch) {
    NvicUnderTest t;
    InterruptLine level(5), pulse(6);
    level.connect(&t.nvic());
    pulse.connect(&t.nvic());
    level.set(true);
    pulse.set(true);
    pulse.set(false);
    EXPECT_EQ(t.rd(ISPR0), (1u << 5) | (1u << 6));
    t.wr(ICPR0, (1u << 5) | (1u << 6));
    EXPECT_EQ(t.rd(ISPR0), 1u << 5) << "the level is still asserted";
    // entered: active, no longer pending; it returns with the line still up
    t.nvic().clearPending(5);
    t.nvic().setActive(5, true);
    EXPECT_FALSE(t.nvic().pending(5));
    t.wr(ICPR0, 1u << 5);
    EXPECT_FALSE(t.nvic().pending(5)) << "active: the level pends only at the return";
    t.nvic().setActive(5, false);
    EXPECT_TRUE(t.nvic().pending(5));
    // dropped before the return: nothing more
    t.nvic().clearPending(5);
    t.nvic().setActive(5, true);
    level.set(false);
    t.nvic().setActive(5, false);
    EXPECT_FALSE(t.nvic().pending(5));
    // a rise while its handler runs latches
    t.nvic().setActive(6, true);
    pulse.set(true);
    pulse.set(false);
    EXPECT_TRUE(t.nvic().pending(6));
}

TEST(Nvic, TheHighestPendingIsTheLowestPriorityValueThenTheLowestNumber) {
    NvicUnderTest t;
    t.wr(ISER0, 0xFF);
    t.wr(IPR0, 0x60402040);
    t.wr(IPR0 + 4, 0x20202020);
    EXPECT_FALSE(t.nvic().highestPending());
    t.wr(ISPR0, (1u << 0) | (1u << 3) | (1u << 6));
    EXPECT_EQ(t.nvic().highestPending(), 6u) << "0x20 at IRQ 6 beats 0x40 and 0x60";
    t.wr(ISPR0, 1u << 1);
    EXPECT_EQ(t.nvic().highestPending(), 1u) << "0x20 at IRQ 1 and 6: the lower number";
    t.wr(ICER0, 1u << 1);
    EXPECT_EQ(t.nvic().highestPending(), 6u) << "IRQ 1 disabled";
    EXPECT_EQ(t.nvic().highestEnabledPriority(), 0x20);
}

// The core hears of a pend it could take; WFE's event comes with SEVONPEND alone.
TEST(Nvic, APendAsksTheCoreToLookAndUnderSevOnPendIsAnEvent) {
    NvicUnderTest t;
    t.wr(ISPR0, 1);
    EXPECT_EQ(t.looks, 0) << "disabled: nothing to take";
    t.wr(ISER0, 1);
    EXPECT_EQ(t.looks, 1) << "enabled while pending";
    EXPECT_EQ(t.events, 0);
    t.wr(scb::SCR, scb::SCR_SEVONPEND);
    t.wr(ISPR0, 2); // disabled
    EXPECT_EQ(t.events, 1);
    t.wr(ISPR0, 2); // already pending: not a new pend
    EXPECT_EQ(t.events, 1);
    t.wr(scb::ICSR, scb::ICSR_PENDSVSET);
    EXPECT_EQ(t.events, 2);
}

TEST(Nvic, IcsrShowsAnInterruptPendingAndTheVectorTheModelNames) {
    NvicUnderTest t;
    EXPECT_EQ(t.rd(scb::ICSR) & scb::ICSR_ISRPENDING, 0u);
    t.wr(ISPR0 + 4, 1); // IRQ 32, disabled
    EXPECT_EQ(t.rd(scb::ICSR) & scb::ICSR_ISRPENDING, scb::ICSR_ISRPENDING);
    t.scb.setVectPending([] { return 16u + 32; });
    EXPECT_EQ((t.rd(scb::ICSR) & scb::ICSR_VECTPENDING) >> scb::ICSR_VECTPENDING_SHIFT, 48u);
}

TEST(Nvic, AResetKeepsOnlyWhatAnAssertedLevelPends) {
    NvicUnderTest t;
    InterruptLine level(9);
    level.connect(&t.nvic());
    t.wr(ISER0, 0xFFFF);
    t.wr(IPR0 + 8, 0xE0E0E0E0);
    t.wr(ISPR0, 0x3);
    level.set(true);
    t.scb.reset();
    EXPECT_EQ(t.rd(ISER0), 0u);
    EXPECT_EQ(t.rd(IPR0 + 8), 0u);
    EXPECT_EQ(t.rd(ISPR0), 1u << 9);
}

} // namespace board::test
