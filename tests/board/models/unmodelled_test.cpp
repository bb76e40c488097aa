// The chip's blocks the board does not model: each answers by its own name, once
// a run however often it is reached, and keeps every bit of its banks at 0.
#include "chip_fixture.hpp"

namespace board::test {
namespace {

using namespace sysctl;

struct BlockCase {
    const char* what;
    std::optional<blocks::Gate> gate; // none: the chip never gates it
    std::vector<uint32_t> addresses;  // where its registers would be
    const char* source;
    const char* text;
};

void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.what;
}

class Unmodelled : public ChipTest, public ::testing::WithParamInterface<BlockCase> {
  protected:
    uint32_t sys(uint32_t offset) { return rd(BASE + offset); }
    void setSys(uint32_t offset, uint32_t value) { wr(BASE + offset, value); }
};

TEST_P(Unmodelled, NamesItselfOnceAndKeepsNoBit) {
    const BlockCase& c = GetParam();
    unsigned events = 0;
    if (c.gate) {
        const uint32_t cls = c.gate->classOffset, bit = 1u << c.gate->bit;
        EXPECT_EQ(sys(PP + cls) & bit, 0u) << "PP";
        for (uint32_t gate : {RCGC, SCGC, DCGC}) {
            setSys(gate + cls, bit);
            EXPECT_EQ(sys(gate + cls) & bit, 0u) << chip.sysctl.regName(gate + cls);
            ++events;
        }
        setSys(RCGC + cls, bit);
        ++events;
        advance(microseconds(1));
        EXPECT_EQ(sys(PR + cls) & bit, 0u) << "PR";
    }
    for (uint32_t address : c.addresses) {
        SCOPED_TRACE(::testing::Message() << "at 0x" << std::hex << address);
        // a debugger's look says nothing, and finds nothing behind a shut gate
        std::optional<uint32_t> seen = chip.bus.peek(address);
        EXPECT_EQ(seen, c.gate ? std::nullopt : std::optional<uint32_t>(0));
        // a debugger's store is refused as the firmware's would be, or reaches the block as
        // any store does
        EXPECT_EQ(chip.bus.poke(address, 1, 0xFF), c.gate ? BusError::ClockGated : BusError::None);
        if (!c.gate) ++events;
        // the firmware's: a gated block's bus fault, or 0 from one the chip never gates
        const BusError want = c.gate ? BusError::ClockGated : BusError::None;
        BusResult r = chip.bus.read(address);
        EXPECT_EQ(r.error, want);
        EXPECT_EQ(r.value, 0u);
        EXPECT_EQ(chip.bus.write(address + 4, 0xFFFFFFFF).error, want);
        EXPECT_EQ(chip.bus.read(address).value, 0u) << "the write stored nothing";
        events += 3;
    }
    const auto& entries = chip.diagnostics.entries();
    ASSERT_EQ(diagnosticsOf(c.source).size(), 1u);
    ASSERT_EQ(entries.size(), 1u) << "another source spoke too";
    EXPECT_EQ(entries[0].kind, DiagnosticKind::Unimplemented);
    EXPECT_EQ(entries[0].source, c.source);
    EXPECT_EQ(entries[0].text, c.text);
    EXPECT_EQ(entries[0].count, events) << "every gate write and access, in the one entry";
}

using blocks::Gate;

INSTANTIATE_TEST_SUITE_P(
    Blocks, Unmodelled,
    ::testing::Values(
        BlockCase{"timer 0", Gate{0x04, 0}, {0x40030000}, "TIMER0", "timer 0 is not modelled"},
        BlockCase{"timer 7", Gate{0x04, 7}, {0x400E1000}, "TIMER7", "timer 7 is not modelled"},
        BlockCase{
            "watchdog 1", Gate{0x00, 1}, {0x40001000}, "WATCHDOG1", "watchdog 1 is not modelled"},
        BlockCase{"GPIO port C",
                  Gate{CLASS_GPIO, 2},
                  {0x40006000, 0x4005A000},
                  "GPIOC",
                  "GPIO port C is not modelled"},
        BlockCase{"GPIO port D",
                  Gate{CLASS_GPIO, 3},
                  {0x40007000, 0x4005B000},
                  "GPIOD",
                  "GPIO port D is not modelled"},
        BlockCase{"GPIO port E on both apertures",
                  Gate{CLASS_GPIO, 4},
                  {0x40024000, 0x4005C000},
                  "GPIOE",
                  "GPIO port E is not modelled"},
        BlockCase{"GPIO port N",
                  Gate{CLASS_GPIO, 12},
                  {0x40064000},
                  "GPION",
                  "GPIO port N is not modelled"},
        BlockCase{"GPIO port Q",
                  Gate{CLASS_GPIO, 14},
                  {0x40066000},
                  "GPIOQ",
                  "GPIO port Q is not modelled"},
        BlockCase{"UART3", Gate{CLASS_UART, 3}, {0x4000F000}, "UART3", "UART3 is not modelled"},
        BlockCase{"UART7", Gate{CLASS_UART, 7}, {0x40013000}, "UART7", "UART7 is not modelled"},
        BlockCase{"I2C1", Gate{CLASS_I2C, 1}, {0x40021000}, "I2C1", "I2C1 is not modelled"},
        BlockCase{"I2C4", Gate{CLASS_I2C, 4}, {0x400C0000}, "I2C4", "I2C4 is not modelled"},
        BlockCase{"I2C9", Gate{CLASS_I2C, 9}, {0x400C5000}, "I2C9", "I2C9 is not modelled"},
        BlockCase{"SSI3", Gate{0x1C, 3}, {0x4000B000}, "SSI3", "SSI3 is not modelled"},
        BlockCase{
            "uDMA", Gate{0x0C, 0}, {0x400FF000}, "UDMA", "the uDMA controller is not modelled"},
        BlockCase{"EEPROM",
                  Gate{0x58, 0},
                  {0x400AF000},
                  "EEPROM",
                  "the EEPROM controller is not modelled"},
        BlockCase{"Ethernet MAC",
                  Gate{0x9C, 0},
                  {0x400EC000},
                  "EMAC",
                  "the Ethernet MAC is not modelled"},
        BlockCase{"a gate with no window: the CRC module",
                  Gate{0x74, 0},
                  {},
                  "CRC",
                  "the CRC module is not modelled"},
        BlockCase{"flash control, never gated",
                  std::nullopt,
                  {0x400FD000},
                  "FLASH",
                  "the flash controller is not modelled"},
        BlockCase{"system exception module, never gated",
                  std::nullopt,
                  {0x400F9000},
                  "SYSEXC",
                  "the system exception module is not modelled"}));

// GPIO port T has no gate bit; its window is shut all the same, as a gated block's.
TEST_F(ChipTest, GpioPortTFaultsAsAGatedBlockAfterNamingItself) {
    EXPECT_EQ(chip.bus.read(0x40069000).error, BusError::ClockGated);
    ASSERT_EQ(chip.diagnostics.entries().size(), 1u);
    EXPECT_EQ(chip.diagnostics.entries()[0].text, "GPIO port T is not modelled");
}

// A gate write names only the instances it sets that the chip has and the board lacks.
TEST_F(ChipTest, GateWritesNameEachUnmodelledInstanceSetAndNothingElse) {
    wr(BASE + RCGC + CLASS_GPIO, 0xFFFFFFFF);
    wr(BASE + RCGC + CLASS_I2C, 0x1);
    // no class has this offset: a reserved one's bus fault
    EXPECT_EQ(chip.bus.write(BASE + RCGC + 0x24, 0).error, BusError::Reserved);
    EXPECT_EQ(rd(BASE + RCGC + CLASS_GPIO), 0x3u);
    std::vector<std::string> named;
    for (const Diagnostic& d : chip.diagnostics.entries()) named.push_back(d.source);
    EXPECT_EQ(named, (std::vector<std::string>{"GPIOC", "GPIOD", "GPIOE", "GPIOF", "GPIOG", "GPIOH",
                                               "GPIOJ", "GPIOK", "GPIOL", "GPIOM", "GPION", "GPIOP",
                                               "GPIOQ", "SYSCTL"}));
}

// Every named window is a block of its own: none overlaps another or a model's.
TEST_F(ChipTest, UnmodelledWindowsOverlapNothing) {
    const auto& windows = chip.bus.windows();
    for (size_t i = 0; i < windows.size(); ++i)
        for (size_t j = i + 1; j < windows.size(); ++j) {
            const auto &a = windows[i], &b = windows[j];
            EXPECT_FALSE(a.base - b.base < b.size || b.base - a.base < a.size)
                << a.model->name() << " and " << b.model->name();
        }
}

} // namespace
} // namespace board::test
