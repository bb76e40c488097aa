/*
 * Drives the GPIO port model through register reads and writes and checks what the registers, pin
 * reports, diagnostics and interrupt line then show. Most tests reach ports A and B of the
 * fixture's chip over its bus, with both ports enabled in set-up; the JTAG and reset tests build
 * ports of their own. Table-driven suites cover the DATA address mask, the detection senses and
 * the register writes that move a pin. The interrupt tests configure the pin first, then clear
 * ICR, and set IM last, so that leftovers of the set-up do not count as the event.
 */
#include "chip_fixture.hpp"
#include "line_probe.hpp"
#include "trace/reports.hpp"

namespace board::test {
namespace {

using namespace gpio;

constexpr uint32_t kPortA = 0x40004000, kPortB = 0x40005000, kPortBAhb = 0x40059000;

class GpioTest : public ChipTest {
  protected:
    // Ports A and B are enabled here, so a test that addresses another port has to enable it or
    // build its own GpioPort.
    void SetUp() override {
        enable(sysctl::CLASS_GPIO, 0);
        enable(sysctl::CLASS_GPIO, 1);
    }
    // Goes through the bus at port B's first aperture, so address decoding is exercised together
    // with the register.
    uint32_t b(uint32_t offset) { return rd(kPortB + offset); }
    void setB(uint32_t offset, uint32_t value) { wr(kPortB + offset, value); }
};

TEST_F(GpioTest, SettingADriveStrengthClearsThePinInTheOtherTwo) {
    EXPECT_EQ(b(DR2R), 0xFFu);
    setB(DR4R, 0x08);
    EXPECT_EQ(b(DR2R), 0xF7u);
    EXPECT_EQ(b(DR4R), 0x08u);
    // 0x0C holds pins 2 and 3: pin 2 leaves DR2R (0xF7 becomes 0xF3) and pin 3 leaves DR4R (0x08
    // becomes 0), so each pin keeps one drive strength.
    setB(DR8R, 0x0C);
    EXPECT_EQ(b(DR2R), 0xF3u);
    EXPECT_EQ(b(DR4R), 0x00u);
    EXPECT_EQ(b(DR8R), 0x0Cu);
}

TEST_F(GpioTest, PullUpAndPullDownExcludeEachOther) {
    setB(PUR, 0x0C);
    // Pin 2 moves to the pull-down and leaves PUR, 0x0C becoming 0x08; pin 3 keeps its pull-up.
    // The last write to name a pin wins, as the second PUR write shows in the other direction.
    setB(PDR, 0x04);
    EXPECT_EQ(b(PUR), 0x08u);
    EXPECT_EQ(b(PDR), 0x04u);
    setB(PUR, 0x0C);
    EXPECT_EQ(b(PDR), 0x00u);
}

TEST_F(GpioTest, CommitRegisterChangesOnlyWhileUnlockedAndGuardsItsPins) {
    // LOCK reads back as a state, 1 for locked and 0 for unlocked, not as the value written.
    EXPECT_EQ(b(LOCK), 1u);
    setB(CR, 0x00);
    EXPECT_EQ(b(CR), 0xFFu) << "CR is read-only while locked";
    setB(LOCK, LOCK_KEY);
    EXPECT_EQ(b(LOCK), 0u);
    setB(CR, 0xF0);
    // Locking again freezes CR at 0xF0 but does not undo it, so pins 0 to 3 stay guarded for the
    // writes below.
    setB(LOCK, 0);
    EXPECT_EQ(b(LOCK), 1u);
    EXPECT_EQ(b(CR), 0xF0u);
    // A guarded pin keeps its old bit. These registers start with pins 0 to 3 at 0, so 0xFF
    // written through CR 0xF0 reads back as 0xF0.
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
    // This port sits on a local bus, apart from the fixture's chip, and is read before anything is
    // written to it, so the values are those of construction.
    GpioPort portC('C', diagnostics, 2);
    bus.attach(0x40006000, SIZE, portC);
    EXPECT_EQ(bus.read(0x40006000 + CR).value, 0xF0u);
    EXPECT_EQ(bus.read(0x40006000 + AFSEL).value, 0x0Fu);
    // PCTL has four bits for each pin: 0x1111 selects function 1 on pins 0 to 3, the same pins
    // that CR 0xF0 guards.
    EXPECT_EQ(bus.read(0x40006000 + PCTL).value, 0x1111u);
    // The port is locked and CR is 0 for pins 0 to 3, so the write is dropped for them and AFSEL
    // stays 0x0F.
    bus.write(0x40006000 + AFSEL, 0);
    EXPECT_EQ(bus.read(0x40006000 + AFSEL).value, 0x0Fu);
}

TEST_F(GpioTest, WritesStoreOnlyTheRegistersBits) {
    struct Case {
        uint32_t offset, written, read;
    };
    // Each row writes more bits than the register keeps, or ones it never returns: SI keeps bit 0,
    // status and clear registers read 0, and LOCK reads 0 because the key has just unlocked the
    // port.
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
    // DATA fills a whole window, one address for each pin mask: 0x204 is mask 0x81, pins 7 and 0.
    // An offset that no register decodes gets an empty name.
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
    // The bus is called directly here because the test needs the error code of the result as well
    // as its value.
    EXPECT_EQ(chip.bus.write(kPortB + 0x800, 5).error, BusError::Reserved);
    BusResult r = chip.bus.read(kPortB + 0x43C);
    EXPECT_EQ(r.error, BusError::Reserved);
    EXPECT_EQ(r.value, 0u);
    // Reports come in the order of the accesses, and the two DATA accesses above add none. A
    // write's report includes its value, a read's does not.
    EXPECT_EQ(diagnosticsOf("GPIOB"),
              (std::vector<std::string>{"write of 0x00000005 to reserved offset 0x800: bus fault",
                                        "read of reserved offset 0x43C: bus fault"}));
}

TEST_F(GpioTest, ResetRestoresEveryRegisterAndTheLock) {
    // Reset values depend on the port letter: port C comes up with CR 0xF0, where port B has 0xFF.
    for (char letter : {'A', 'C', 'D'}) {
        SCOPED_TRACE(std::string("port ") + letter);
        Clock clock;
        Diagnostics diagnostics(clock);
        GpioPort port(letter, diagnostics, 0);
        // Never written, this port is the reference for what peek returns after the reset.
        const GpioPort fresh(letter, diagnostics, 0);
        port.write(LOCK, LOCK_KEY);
        // CR must be open on all pins before the loop, or guarded registers would keep their reset
        // bits and the checks for a change would fail.
        port.write(CR, 0xFF);
        // LOCK and CR are left out because inverting them midway would lock the port again or
        // close CR to the guarded registers that follow.
        for (const auto& row : port.registers())
            if (row.offset != LOCK && row.offset != CR) port.write(row.offset, ~row.reset);
        // one pin per register of each group, so that none keeps its reset value
        port.write(DR4R, 0xF0);
        port.write(DR8R, 0x0F);
        port.write(PUR, 0xF0);
        port.write(PDR, 0x0F);
        // CR is closed last: with 0 in it, the PUR and PDR writes above would have no effect.
        port.write(CR, 0x00);
        for (const auto& row : port.registers()) {
            // A register without writable bits cannot be moved off its reset value, so it is not
            // required to differ; LOCK is checked whatever its mask says.
            if (row.writable != 0 || row.offset == LOCK) {
                ASSERT_NE(port.reg(row.offset), row.reset) << row.name << " was not changed";
            }
        }
        // every pin a high output sensed for a high level, all unmasked
        ASSERT_TRUE(port.interruptLine().asserted());

        port.reset();
        for (const auto& row : port.registers()) {
            // Two comparisons: the stored value against the table's reset value, then what peek
            // shows against a port that was never written.
            EXPECT_EQ(port.reg(row.offset), row.reset) << row.name;
            EXPECT_EQ(port.peek(row.offset), fresh.peek(row.offset)) << row.name;
        }
        EXPECT_TRUE(port.locked());
        EXPECT_FALSE(port.interruptLine().asserted()) << "the reset drops the line";
        EXPECT_TRUE(diagnostics.entries().empty()) << "the registers take their values silently";
    }
}

TEST_F(GpioTest, DataAddressBitsMaskTheAccessedPins) {
    setB(DIR, 0xFF);
    // DATA reads go through the digital input, so without DEN a driven pin would read 0.
    setB(DEN, 0xFF);
    setB(DATA + (0x04 << 2), 0xFF); // only pin 2 is in the mask
    EXPECT_EQ(b(DATA + (0xFF << 2)), 0x04u);
    // Mask 0x30 covers pins 4 and 5, of which the value sets only pin 4. Pin 2 lies outside the
    // mask and keeps its 1, giving 0x14.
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

// GoogleTest finds this overload through the argument's namespace and prints the case's name in
// place of its raw bytes.
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.what;
}

class PinSeven : public GpioTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PinSeven, DataAddressBitNineMasksPinSeven) {
    const uint32_t port = GetParam().base;
    wr(port + DIR, 0xFF);
    wr(port + DEN, 0xFF);
    // 0x80 << 2 is 0x200, address bit 9. A window decoded one bit too short would lose this mask
    // and take the access for another one.
    wr(port + DATA + (0x80 << 2), 0xFF); // pin 7 alone
    EXPECT_EQ(rd(port + DATA + (0xFF << 2)), 0x80u);
    EXPECT_EQ(rd(port + DATA + (0x80 << 2)), 0x80u);
    EXPECT_EQ(rd(port + DATA + (0x7F << 2)), 0x00u) << "pin 7 outside the mask reads 0";
    // Pins 0 to 6 go high while pin 7 keeps its 1, so the next write has to clear pin 7 without
    // touching the others: 0xFF becomes 0x7F.
    wr(port + DATA + (0x7F << 2), 0xFF); // every pin but 7
    wr(port + DATA + (0x80 << 2), 0x00); // pin 7 cleared alone
    EXPECT_EQ(rd(port + DATA + (0xFF << 2)), 0x7Fu);
}

INSTANTIATE_TEST_SUITE_P(Ports, PinSeven,
                         ::testing::Values(PortCase{"A", kPortA}, PortCase{"B", kPortB},
                                           PortCase{"A on AHB", AHB_BASE},
                                           PortCase{"B on AHB", kPortBAhb}));

TEST_F(GpioTest, UndrivenInputReadsItsPull) {
    // DIR is still 0, so pins 0 and 1 are inputs that nothing drives: the pull-up reads 1, the
    // pull-down 0.
    setB(DEN, 0x03);
    setB(PUR, 0x01);
    setB(PDR, 0x02);
    EXPECT_EQ(b(DATA + (0xFF << 2)), 0x01u);
}

TEST_F(GpioTest, BothAperturesReachOneRegisterSet) {
    // One write through each aperture is read back through the other, so a copy kept for either
    // one would show.
    wr(kPortBAhb + PCTL, 0x2200);
    EXPECT_EQ(b(PCTL), 0x2200u);
    setB(ODR, 0x08);
    EXPECT_EQ(rd(kPortBAhb + ODR), 0x08u);
    EXPECT_EQ(chip.bus.modelAt(kPortBAhb), &chip.gpioB);
}

TEST_F(GpioTest, PinReportsNameTheRoutedFunctionAndPad) {
    // the I2C pins as the self-test routes them
    setB(PCTL, 0x2200);
    // A pin takes its PCTL function only with its AFSEL bit set. 0x0C picks pins 2 and 3, whose
    // PCTL fields (bits 8 to 15 of 0x2200) both hold 2.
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
    // Bits 20 to 23 are pin 5's field. Function 7 has no name there, so the report falls back to
    // the number.
    setB(PCTL, 0x7u << 20);
    setB(AFSEL, 0x20);
    setB(DIR, 0x40);
    // This also takes pin 6 out of DR2R, which is why it reports 8 mA and its neighbours still 2
    // mA.
    setB(DR8R, 0x40);
    setB(PUR, 0x80);
    setB(DEN, 0xE0);
    EXPECT_EQ(pinReport(chip.gpioB, 5), "PB5: function 7, push-pull, 2 mA");
    EXPECT_EQ(pinReport(chip.gpioB, 6), "PB6: GPIO output, push-pull, 8 mA");
    EXPECT_EQ(pinReport(chip.gpioB, 7), "PB7: GPIO input, push-pull, 2 mA, pull-up");
    // The list holds the three pins enabled by DEN 0xE0; pin 2 is not among them, though pinReport
    // still describes it when asked.
    EXPECT_EQ(pinReports(chip.gpioB).size(), 3u);
    EXPECT_EQ(pinReport(chip.gpioB, 2), "PB2: GPIO input, push-pull, 2 mA, digital disabled");
}

// --- interrupt detection ---

constexpr uint32_t kPin = 0x20; // PB5, an output both through DATA's mask and by DIR
// The address masks out all pins but PB5, so writing 0xFF here moves the same single pin as
// writing kPin.
constexpr uint32_t kPinData = DATA + (kPin << 2);

// Maps onto three registers in the test body: IS selects level over edge, IBE both edges, IEV
// rising or high. Falling leaves all three at 0.
enum class Sense { Rising, Falling, Both, High, Low };

// One pin event against one configuration: what RIS, MIS and the line show after
// it, after ICR clears the pin, and after the pin goes back where it was.
struct DetectCase {
    const char* what;
    Sense sense;
    bool im;
    bool from, to; // the pin's level before and after the event
    struct Seen {
        bool ris, mis, line;
    } event, cleared, back;
};

void PrintTo(const DetectCase& c, std::ostream* os) {
    *os << c.what;
}

class Detect : public GpioTest, public ::testing::WithParamInterface<DetectCase> {
  protected:
    // Whole registers are compared, so an interrupt on any other pin fails the check too.
    void expectSeen(DetectCase::Seen want, const char* when) {
        EXPECT_EQ(b(RIS), want.ris ? kPin : 0u) << when << ": RIS";
        EXPECT_EQ(b(MIS), want.mis ? kPin : 0u) << when << ": MIS";
        EXPECT_EQ(chip.gpioB.interruptLine().asserted(), want.line) << when << ": line";
    }
};

TEST_P(Detect, RisCatchesTheEventWhateverImSaysAndMisDrivesTheLine) {
    const DetectCase& c = GetParam();
    setB(DIR, kPin);
    setB(DEN, kPin);
    // The starting level is set before the sense is configured, and ICR below drops an edge this
    // may have caught.
    setB(kPinData, c.from ? kPin : 0);
    const bool level = c.sense == Sense::High || c.sense == Sense::Low;
    setB(IS, level ? kPin : 0);
    setB(IBE, c.sense == Sense::Both ? kPin : 0);
    setB(IEV, c.sense == Sense::Rising || c.sense == Sense::High ? kPin : 0);
    setB(ICR, 0xFF); // the order a driver follows: configure, clear, unmask
    setB(IM, c.im ? kPin : 0);

    setB(kPinData, c.to ? kPin : 0);
    expectSeen(c.event, "after the event");
    // An edge is latched, so this clears it; a level is sensed anew and RIS stays up for as long
    // as the pin holds it.
    setB(ICR, kPin);
    expectSeen(c.cleared, "after ICR");
    // The way back is an event of its own: it raises the opposite edge's detector and ends a
    // level.
    setB(kPinData, c.from ? kPin : 0);
    expectSeen(c.back, "after the pin went back");
    EXPECT_TRUE(diagnosticsOf("GPIOB").empty());
}

// kUnmasked is what a pin shows with its IM bit at 0: RIS alone, with MIS and the line low.
constexpr DetectCase::Seen kNone{false, false, false}, kRaised{true, true, true},
    kUnmasked{true, false, false};

// Seen values are listed as after the event, after ICR and after the return. A both-edges pin
// going 0, 1, 0 is raised, cleared, then raised again by the falling edge.
INSTANTIATE_TEST_SUITE_P(
    Rows, Detect,
    ::testing::Values(
        DetectCase{"rising edge", Sense::Rising, true, false, true, kRaised, kNone, kNone},
        DetectCase{"rising sense, falling pin", Sense::Rising, true, true, false, kNone, kNone,
                   kRaised},
        DetectCase{"falling edge", Sense::Falling, true, true, false, kRaised, kNone, kNone},
        DetectCase{"falling sense, rising pin", Sense::Falling, true, false, true, kNone, kNone,
                   kRaised},
        DetectCase{"both edges, rising", Sense::Both, true, false, true, kRaised, kNone, kRaised},
        DetectCase{"both edges, falling", Sense::Both, true, true, false, kRaised, kNone, kRaised},
        DetectCase{"no change is no edge", Sense::Both, true, true, true, kNone, kNone, kNone},
        DetectCase{"masked edge still raises RIS", Sense::Rising, false, false, true, kUnmasked,
                   kNone, kNone},
        DetectCase{"high level holds through ICR", Sense::High, true, false, true, kRaised, kRaised,
                   kNone},
        DetectCase{"low level holds through ICR", Sense::Low, true, true, false, kRaised, kRaised,
                   kNone},
        DetectCase{"high sense, pin low", Sense::High, true, true, false, kNone, kNone, kRaised},
        DetectCase{"masked level still raises RIS", Sense::Low, false, true, false, kUnmasked,
                   kUnmasked, kNone}));

// Every way the port's own registers move a pin, seen by a rising-edge and by a
// falling-edge detector in turn: the edge it makes, or none.
enum class Edge { None, Rising, Falling };

// The setup writes are made in order, ahead of the detector's configuration; move is the one write
// under test.
struct MoveCase {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> setup; // offset, value
    std::pair<uint32_t, uint32_t> move;
    Edge edge;
};

void PrintTo(const MoveCase& c, std::ostream* os) {
    *os << c.what;
}

class PinMoves : public GpioTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(PinMoves, TheDetectorSeesWhatTheDigitalInputSees) {
    const MoveCase& c = GetParam();
    for (bool rising : {true, false}) {
        SCOPED_TRACE(rising ? "rising sense" : "falling sense");
        // The first pass has already made the move, so the second needs the port back at its reset
        // state.
        chip.gpioB.reset();
        for (const auto& [offset, value] : c.setup) setB(offset, value);
        setB(IEV, rising ? kPin : 0);
        // The setup writes can make edges of their own, such as a pin driven high; they are
        // cleared here so that RIS shows only the move.
        setB(ICR, 0xFF);
        setB(IM, kPin);
        setB(c.move.first, c.move.second);
        // True in the one pass whose sense matches the edge. With Edge::None it is false in both,
        // so neither detector may fire.
        bool want = c.edge == (rising ? Edge::Rising : Edge::Falling);
        EXPECT_EQ(b(RIS), want ? kPin : 0u);
        EXPECT_EQ(chip.gpioB.interruptLine().asserted(), want);
    }
}

// What counts is the level after DEN, direction and pulls: a high output turned into an input
// without a pull reads 0, which is a falling edge. DATA_LAST - (kPin << 2) is the mask 0xDF, every
// pin but PB5.
INSTANTIATE_TEST_SUITE_P(
    Writes, PinMoves,
    ::testing::Values(
        MoveCase{"DATA on an output", {{DIR, kPin}, {DEN, kPin}}, {kPinData, 0xFF}, Edge::Rising},
        MoveCase{"DATA whose mask leaves the pin out",
                 {{DIR, kPin}, {DEN, kPin}},
                 {DATA_LAST - (kPin << 2), 0xFF},
                 Edge::None},
        MoveCase{"DATA on an input", {{DEN, kPin}}, {kPinData, 0xFF}, Edge::None},
        MoveCase{"DIR turns a high output into an open input",
                 {{DIR, kPin}, {DEN, kPin}, {kPinData, 0xFF}},
                 {DIR, 0},
                 Edge::Falling},
        MoveCase{"DIR turns a pulled-up input into a low output",
                 {{PUR, kPin}, {DEN, kPin}},
                 {DIR, kPin},
                 Edge::Falling},
        MoveCase{"pull-up on an input", {{DEN, kPin}}, {PUR, kPin}, Edge::Rising},
        MoveCase{"pull-down replaces the pull-up",
                 {{DEN, kPin}, {PUR, kPin}},
                 {PDR, kPin},
                 Edge::Falling},
        MoveCase{"DEN opens the input of a high output",
                 {{DIR, kPin}, {kPinData, 0xFF}},
                 {DEN, kPin},
                 Edge::Rising},
        MoveCase{
            "DEN closes it", {{DIR, kPin}, {kPinData, 0xFF}, {DEN, kPin}}, {DEN, 0}, Edge::Falling},
        MoveCase{"IEV turned over is no edge",
                 {{DIR, kPin}, {DEN, kPin}, {kPinData, 0xFF}},
                 {IEV, 0},
                 Edge::None}));

TEST_F(GpioTest, APinSwitchedToLevelSenseDropsTheEdgeItCaught) {
    setB(DIR, kPin);
    setB(DEN, kPin);
    setB(IEV, kPin);
    setB(IM, kPin);
    setB(kPinData, kPin); // a rising edge, caught
    ASSERT_EQ(b(RIS), kPin);
    // With IEV still 1 this is a high-level sense on a high pin, so the check has to wait until
    // IEV is turned over.
    setB(IS, kPin);
    setB(IEV, 0); // level low while the pin is high: nothing to show
    EXPECT_EQ(b(RIS), 0u);
    // Back to edge sense: had the caught edge only been hidden by the level sense, RIS would show
    // it again here.
    setB(IS, 0);
    EXPECT_EQ(b(RIS), 0u) << "the edge is not kept for later";
    EXPECT_FALSE(chip.gpioB.interruptLine().asserted());
}

TEST_F(GpioTest, EachPortHasItsLineAndTheControllerHearsOnlyChanges) {
    EXPECT_EQ(chip.gpioA.interruptLine().number(), 0u);
    EXPECT_EQ(chip.gpioB.interruptLine().number(), 1u);
    LineProbe probe;
    chip.gpioB.interruptLine().connect(&probe);
    setB(DIR, 0x03);
    setB(DEN, 0x03);
    // Both edges are detected, so the later fall of pin 0 raises the line as its rise did.
    setB(IBE, 0x03);
    setB(IM, 0x03);
    setB(DATA + (0x01 << 2), 0x01); // pin 0 rises: the line rises
    setB(DATA + (0x02 << 2), 0x02); // pin 1 rises too: no change of the line
    // Pin 1 is still pending, so the line stays up and the probe hears nothing.
    setB(ICR, 0x01);
    setB(ICR, 0x02); // the last cause cleared: the line falls
    // Raises the line once more, so that the reset has an asserted line to drop.
    setB(DATA + (0x01 << 2), 0x00);
    ASSERT_TRUE(chip.gpioB.interruptLine().asserted());
    chip.gpioB.reset();
    // Four entries: up with pin 0, down with the second ICR, up with pin 0's fall, down with the
    // reset. Pin 1's rise and the first ICR leave no entry.
    EXPECT_EQ(probe.heard, (std::vector<std::pair<unsigned, bool>>{
                               {1, true}, {1, false}, {1, true}, {1, false}}));
    EXPECT_FALSE(chip.gpioA.interruptLine().asserted());
}

} // namespace
} // namespace board::test
