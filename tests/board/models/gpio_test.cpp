#include "chip_fixture.hpp"
#include "trace/reports.hpp"

namespace board::test {
namespace {

using namespace gpio;

constexpr uint32_t kPortA = 0x40004000, kPortB = 0x40005000, kPortBAhb = 0x40059000;

class GpioTest : public ChipTest {
  protected:
    void SetUp() override {
        enable(sysctl::CLASS_GPIO, 0);
        enable(sysctl::CLASS_GPIO, 1);
    }
    uint32_t b(uint32_t offset) { return rd(kPortB + offset); }
    void setB(uint32_t offset, uint32_t value) { wr(kPortB + offset, value); }
};

TEST_F(GpioTest, SettingADriveStrengthClearsThePinInTheOtherTwo) {
    EXPECT_EQ(b(DR2R), 0xFFu);
    setB(DR4R, 0x08);
    EXPECT_EQ(b(DR2R), 0xF7u);
    EXPECT_EQ(b(DR4R), 0x08u);
    setB(DR8R, 0x0C);
    EXPECT_EQ(b(DR2R), 0xF3u);
    EXPECT_EQ(b(DR4R), 0x00u);
    EXPECT_EQ(b(DR8R), 0x0Cu);
}

TEST_F(GpioTest, PullUpAndPullDownExcludeEachOther) {
    setB(PUR, 0x0C);
    setB(PDR, 0x04);
    EXPECT_EQ(b(PUR), 0x08u);
    EXPECT_EQ(b(PDR), 0x04u);
    setB(PUR, 0x0C);
    EXPECT_EQ(b(PDR), 0x00u);
}

TEST_F(GpioTest, CommitRegisterChangesOnlyWhileUnlockedAndGuardsItsPins) {
    EXPECT_EQ(b(LOCK), 1u);
    setB(CR, 0x00);
    EXPECT_EQ(b(CR), 0xFFu) << "CR is read-only while locked";
    setB(LOCK, LOCK_KEY);
    EXPECT_EQ(b(LOCK), 0u);
    setB(CR, 0xF0);
    setB(LOCK, 0);
    EXPECT_EQ(b(LOCK), 1u);
    EXPECT_EQ(b(CR), 0xF0u);
    for (uint32_t reg : {AFSEL, PUR, DEN}) {
        setB(reg, 0xFF);
        EXPECT_EQ(b(reg), 0xF0u) << "offset 0x" << std::hex << reg;
    }
    setB(PDR, 0xFF);
    EXPECT_EQ(b(PDR), 0xF0u);
    setB(DIR, 0xFF); // not guarded
    EXPECT_EQ(b(DIR), 0xFFu);
}

TEST_F(GpioTest, JtagPinsComeOutOfResetLockedToTheirFunction) {
    Clock clock;
    Diagnostics diagnostics(clock);
    Bus bus;
    GpioPort portC('C', diagnostics);
    bus.attach(0x40006000, SIZE, portC);
    EXPECT_EQ(bus.read(0x40006000 + CR).value, 0xF0u);
    EXPECT_EQ(bus.read(0x40006000 + AFSEL).value, 0x0Fu);
    EXPECT_EQ(bus.read(0x40006000 + PCTL).value, 0x1111u);
    bus.write(0x40006000 + AFSEL, 0);
    EXPECT_EQ(bus.read(0x40006000 + AFSEL).value, 0x0Fu);
}

TEST_F(GpioTest, WritesStoreOnlyTheRegistersBits) {
    struct Case {
        uint32_t offset, written, read;
    };
    constexpr Case kCases[] = {
        {DIR, 0xFFFFFFFF, 0xFF}, {PCTL, 0xFFFFFFFF, 0xFFFFFFFF},
        {SI, 0xFF, 0x01},        {PC, 0xFFFFFFFF, 0xFFFF},
        {RIS, 0xFF, 0},          {MIS, 0xFF, 0},
        {ICR, 0xFF, 0},          {WAKESTAT, 0xFF, 0},
        {PP, 0xFF, 0},           {LOCK, LOCK_KEY, 0},
    };
    for (const Case& c : kCases) {
        setB(c.offset, c.written);
        EXPECT_EQ(b(c.offset), c.read) << "offset 0x" << std::hex << c.offset;
    }
}

TEST_F(GpioTest, RegisterNamesCoverTheDataWindowAndOnlyDecodedOffsets) {
    struct Case {
        uint32_t offset;
        std::string_view name;
    };
    constexpr Case kCases[] = {
        {0x000, "DATA"}, {0x204, "DATA"}, {DATA_LAST, "DATA"}, {DIR, "DIR"}, {LOCK, "LOCK"},
        {PCTL, "PCTL"},  {PC, "PC"},      {0x43C, ""},         {0x800, ""},  {0xFFC, ""},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(chip.gpioB.regName(c.offset), c.name) << "offset 0x" << std::hex << c.offset;
}

TEST_F(GpioTest, AccessesToUndecodedOffsetsBusFaultAndAreReported) {
    setB(DATA + (0x01 << 2), 1); // the DATA window is decoded everywhere
    b(DATA + (0x80 << 2));
    EXPECT_TRUE(diagnosticsOf("GPIOB").empty());
    EXPECT_EQ(chip.bus.write(kPortB + 0x800, 5).error, BusError::Reserved);
    BusResult r = chip.bus.read(kPortB + 0x43C);
    EXPECT_EQ(r.error, BusError::Reserved);
    EXPECT_EQ(r.value, 0u);
    EXPECT_EQ(diagnosticsOf("GPIOB"),
              (std::vector<std::string>{"write of 0x00000005 to reserved offset 0x800: bus fault",
                                        "read of reserved offset 0x43C: bus fault"}));
}

TEST_F(GpioTest, ResetRestoresEveryRegisterAndTheLock) {
    for (char letter : {'A', 'C', 'D'}) {
        SCOPED_TRACE(std::string("port ") + letter);
        Clock clock;
        Diagnostics diagnostics(clock);
        GpioPort port(letter, diagnostics);
        const GpioPort fresh(letter, diagnostics);
        port.write(LOCK, LOCK_KEY);
        port.write(CR, 0xFF);
        for (const auto& row : port.registers())
            if (row.offset != LOCK && row.offset != CR) port.write(row.offset, ~row.reset);
        // one pin per register of each group, so that none keeps its reset value
        port.write(DR4R, 0xF0);
        port.write(DR8R, 0x0F);
        port.write(PUR, 0xF0);
        port.write(PDR, 0x0F);
        port.write(CR, 0x00);
        for (const auto& row : port.registers()) {
            if (row.writable != 0 || row.offset == LOCK) {
                ASSERT_NE(port.reg(row.offset), row.reset) << row.name << " was not changed";
            }
        }

        port.reset();
        for (const auto& row : port.registers()) {
            EXPECT_EQ(port.reg(row.offset), row.reset) << row.name;
            EXPECT_EQ(port.peek(row.offset), fresh.peek(row.offset)) << row.name;
        }
        EXPECT_TRUE(port.locked());
        // the registers take their values silently, but unmasking pins in IM says the port
        // detects no interrupt
        ASSERT_EQ(diagnostics.entries().size(), 1u);
        EXPECT_EQ(diagnostics.entries()[0].text,
                  "IM: interrupt detection not modelled, no pin ever raises RIS");
    }
}

TEST_F(GpioTest, DataAddressBitsMaskTheAccessedPins) {
    setB(DIR, 0xFF);
    setB(DEN, 0xFF);
    setB(DATA + (0x04 << 2), 0xFF); // only pin 2 is in the mask
    EXPECT_EQ(b(DATA + (0xFF << 2)), 0x04u);
    setB(DATA + (0x30 << 2), 0x10); // pin 4 set, pin 5 cleared
    EXPECT_EQ(b(DATA + (0xFF << 2)), 0x14u);
    EXPECT_EQ(b(DATA + (0x03 << 2)), 0x00u) << "unmasked pins read 0";
    EXPECT_EQ(b(DATA + (0x10 << 2)), 0x10u);
}

// Pin 7 is address bit 9, the window's last: masked on every port and aperture.
struct PortCase {
    const char* what;
    uint32_t base;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.what;
}

class PinSeven : public GpioTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PinSeven, DataAddressBitNineMasksPinSeven) {
    const uint32_t port = GetParam().base;
    wr(port + DIR, 0xFF);
    wr(port + DEN, 0xFF);
    wr(port + DATA + (0x80 << 2), 0xFF); // pin 7 alone
    EXPECT_EQ(rd(port + DATA + (0xFF << 2)), 0x80u);
    EXPECT_EQ(rd(port + DATA + (0x80 << 2)), 0x80u);
    EXPECT_EQ(rd(port + DATA + (0x7F << 2)), 0x00u) << "pin 7 outside the mask reads 0";
    wr(port + DATA + (0x7F << 2), 0xFF); // every pin but 7
    wr(port + DATA + (0x80 << 2), 0x00); // pin 7 cleared alone
    EXPECT_EQ(rd(port + DATA + (0xFF << 2)), 0x7Fu);
}

INSTANTIATE_TEST_SUITE_P(Ports, PinSeven,
                         ::testing::Values(PortCase{"A", kPortA}, PortCase{"B", kPortB},
                                           PortCase{"A on AHB", AHB_BASE},
                                           PortCase{"B on AHB", kPortBAhb}));

TEST_F(GpioTest, UndrivenInputReadsItsPull) {
    setB(DEN, 0x03);
    setB(PUR, 0x01);
    setB(PDR, 0x02);
    EXPECT_EQ(b(DATA + (0xFF << 2)), 0x01u);
}

TEST_F(GpioTest, BothAperturesReachOneRegisterSet) {
    wr(kPortBAhb + PCTL, 0x2200);
    EXPECT_EQ(b(PCTL), 0x2200u);
    setB(ODR, 0x08);
    EXPECT_EQ(rd(kPortBAhb + ODR), 0x08u);
    EXPECT_EQ(chip.bus.modelAt(kPortBAhb), &chip.gpioB);
}

TEST_F(GpioTest, PinReportsNameTheRoutedFunctionAndPad) {
    // the I2C pins as the self-test routes them
    setB(PCTL, 0x2200);
    setB(AFSEL, 0x0C);
    setB(ODR, 0x08);
    setB(DEN, 0x0C);
    EXPECT_EQ(pinReport(chip.gpioB, 2), "PB2: I2C0 SCL, push-pull, 2 mA");
    EXPECT_EQ(pinReport(chip.gpioB, 3), "PB3: I2C0 SDA, open-drain, 2 mA");
    // the console pins
    wr(kPortA + PCTL, 0x11);
    wr(kPortA + AFSEL, 0x03);
    wr(kPortA + DEN, 0x03);
    EXPECT_EQ(pinReport(chip.gpioA, 1), "PA1: UART0 TX, push-pull, 2 mA");
    EXPECT_EQ(pinReport(chip.gpioA, 0), "PA0: UART0 RX, push-pull, 2 mA");
    EXPECT_EQ(pinReports(chip.gpioA), (std::vector<std::string>{"PA0: UART0 RX, push-pull, 2 mA",
                                                                "PA1: UART0 TX, push-pull, 2 mA"}));
}

TEST_F(GpioTest, PinReportsShowUnknownFunctionsAndPlainGpio) {
    setB(PCTL, 0x7u << 20);
    setB(AFSEL, 0x20);
    setB(DIR, 0x40);
    setB(DR8R, 0x40);
    setB(PUR, 0x80);
    setB(DEN, 0xE0);
    EXPECT_EQ(pinReport(chip.gpioB, 5), "PB5: function 7, push-pull, 2 mA");
    EXPECT_EQ(pinReport(chip.gpioB, 6), "PB6: GPIO output, push-pull, 8 mA");
    EXPECT_EQ(pinReport(chip.gpioB, 7), "PB7: GPIO input, push-pull, 2 mA, pull-up");
    EXPECT_EQ(pinReports(chip.gpioB).size(), 3u);
    EXPECT_EQ(pinReport(chip.gpioB, 2), "PB2: GPIO input, push-pull, 2 mA, digital disabled");
}

} // namespace
} // namespace board::test
