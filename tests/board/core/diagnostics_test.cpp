// What the board says about an access, through the chip's bus with the core's
// system control block attached: one entry of the right kind in the one list,
// or the access's modelled effect and no entry at all.
#include "base/text.hpp"
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace board;

namespace {

// kGpioBAhb is port B seen through the AHB aperture; a refusal there must still be reported under
// the source name GPIOB.
constexpr uint32_t kSysctl = 0x400FE000, kI2c0 = 0x40020000, kUart0 = 0x4000C000, kScb = 0xE000E000,
                   kGpioA = 0x40004000, kGpioBAhb = 0x40059000;

// The test runs access on a fresh machine with I2C0 and UART0 already clocked, then checks the
// diagnostics list and, where a row gives one, the effect.
struct AccessCase {
    const char* name;
    std::function<void(Machine&)> access;
    int entries; // 0: the access has a modelled effect instead
    // kind, source and says are compared only when entries is not 0; rows that expect silence fill
    // them with placeholders.
    DiagnosticKind kind;
    const char* source;
    const char* says;
    // Left empty by rows that are judged by their entry alone; the test calls it only if it is
    // set.
    std::function<bool(Machine&)> effect = {};
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

// A refused write fails the test, but the ASSERT returns only from this helper, so the caller goes
// on. Accesses meant to be refused therefore go to the bus directly and check the error
// themselves.
void store(Machine& m, uint32_t address, uint32_t value, unsigned size = 4) {
    ASSERT_TRUE(m.chip().bus.write(address, value, size).ok()) << std::hex << address;
}

// Clocks a peripheral class's instance and waits until it answers.
void enable(Machine& m, uint32_t classOffset, unsigned bit) {
    // This writes the whole register and does not add to it: a second call for the same class
    // would switch off the instance enabled by the first. The callers here use a different class
    // each time.
    store(m, kSysctl + 0x600 + classOffset, 1u << bit);
    // The clock is moved by hand because no guest code runs to let the time pass; an access made
    // sooner would find the peripheral not ready.
    m.chip().clock.advanceCycles(SysCtl::kReadyCycles);
}

// Every modelled instance of every class clocked and answering, so that only the offset can
// refuse (the others' gate bits would report them).
void enableAll(Machine& m) {
    for (uint32_t cls : {sysctl::CLASS_GPIO, sysctl::CLASS_UART, sysctl::CLASS_I2C})
        store(m, kSysctl + sysctl::RCGC + cls, m.chip().sysctl.peek(sysctl::PP + cls));
    m.chip().clock.advanceCycles(SysCtl::kReadyCycles);
}

class Diagnosed : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Diagnosed, GivesOneEntryOfItsKindOrItsEffect) {
    const AccessCase& c = GetParam();
    Machine m;
    enable(m, sysctl::CLASS_I2C, 0);
    enable(m, sysctl::CLASS_UART, 0);
    // Setup must have left no entry, or entries[0] below could describe the setup and not the
    // access under test.
    ASSERT_TRUE(m.chip().diagnostics.empty());
    c.access(m);
    const auto& entries = m.chip().diagnostics.entries();
    // An ASSERT, so that entries[0] is not read from an empty list when an expected entry is
    // missing.
    ASSERT_EQ(entries.size(), static_cast<size_t>(c.entries))
        << (entries.empty() ? std::string() : entries[0].source + ": " + entries[0].text);
    if (c.entries) {
        EXPECT_EQ(entries[0].kind, c.kind);
        EXPECT_EQ(entries[0].source, c.source);
        // says need only occur somewhere in the text here, while the Reserved test below compares
        // the whole text.
        EXPECT_NE(entries[0].text.find(c.says), std::string::npos) << entries[0].text;
        // Some rows make the same unsupported request twice, so a count of 1 shows that the repeat
        // was not reported again.
        EXPECT_EQ(entries[0].count, 1u);
    }
    if (c.effect) {
        EXPECT_TRUE(c.effect(m));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Diagnosed,
    ::testing::Values(
        AccessCase{"I2cBurstCountIsNotModelled",
                   [](Machine& m) { store(m, kI2c0 + i2c::MBCNT, 3); }, 1,
                   DiagnosticKind::Unimplemented, "I2C0", "MBCNT"},
        // a reserved offset is a bus fault as well as a guest error
        AccessCase{"UartOffsetWithoutARegister",
                   [](Machine& m) {
                       EXPECT_EQ(m.chip().bus.write(kUart0 + 0x100, 1).error, BusError::Reserved);
                   },
                   1, DiagnosticKind::GuestError, "UART0", "reserved offset 0x100"},
        AccessCase{"SystemControlReservedOffset",
                   [](Machine& m) {
                       EXPECT_EQ(m.chip().bus.write(kSysctl + 0x06C, 0xFFFFFFFF).error,
                                 BusError::Reserved);
                   },
                   1, DiagnosticKind::GuestError, "SYSCTL", "reserved offset 0x06C"},
        AccessCase{"PendSvIsPended",
                   [](Machine& m) { store(m, kScb + scb::ICSR, scb::ICSR_PENDSVSET); }, 0,
                   DiagnosticKind::GuestError, "", "",
                   [](Machine& m) { return m.scb().pendSvPending(); }},
        AccessCase{"ByteWriteToCfsrClearsOnlyItsLane",
                   [](Machine& m) {
                       m.scb().recordFault(scb::CFSR_DACCVIOL | scb::CFSR_PRECISERR |
                                           scb::CFSR_UNDEFINSTR);
                       store(m, kScb + scb::CFSR + 1, 0xFF, 1); // the bus fault byte only
                   },
                   0, DiagnosticKind::GuestError, "", "",
                   [](Machine& m) {
                       return m.scb().cfsr() == (scb::CFSR_DACCVIOL | scb::CFSR_UNDEFINSTR);
                   }},
        AccessCase{"ByteWriteToMiscLeavesTheOtherLanesRaised",
                   [](Machine& m) {
                       store(m, kSysctl + sysctl::MOSCCTL, sysctl::MOSCCTL_OSCRNG);
                       m.chip().clock.advanceTo(m.chip().clock.now() + SysCtl::kMoscStartup);
                       store(m, kSysctl + sysctl::IMC, sysctl::RIS_MOSCPUPRIS);
                       store(m, kSysctl + sysctl::MISC, 0, 1); // lane 0 only
                   },
                   0, DiagnosticKind::GuestError, "", "",
                   [](Machine& m) {
                       return (m.chip().sysctl.peek(sysctl::RIS) & sysctl::RIS_MOSCPUPRIS) != 0;
                   }},
        // features the board ignores say so once, when first switched on
        AccessCase{"UartLoopbackIsNotModelled",
                   [](Machine& m) {
                       store(m, kUart0 + uart::CTL, uart::CTL_RESET | uart::CTL_LBE);
                       store(m, kUart0 + uart::CTL, uart::CTL_RESET | uart::CTL_LBE | 1);
                   },
                   1, DiagnosticKind::Unimplemented, "UART0", "CTL.LBE not modelled"},
        AccessCase{"I2cFifoInterruptsAreNotModelled",
                   [](Machine& m) {
                       store(m, kI2c0 + i2c::MIMR, i2c::MRIS_RIS | (1u << 10));
                       store(m, kI2c0 + i2c::MIMR, i2c::MRIS_RIS | (3u << 10));
                   },
                   1, DiagnosticKind::Unimplemented, "I2C0", "TXFE and RXFF are not modelled"},
        AccessCase{"SoftwareResetIsNotModelled",
                   [](Machine& m) { store(m, kSysctl + sysctl::SR + sysctl::CLASS_UART, 1); }, 1,
                   DiagnosticKind::Unimplemented, "SYSCTL", "SRUART write of 0x00000001 ignored"},
        AccessCase{"PllPowerIsNotModelled",
                   [](Machine& m) {
                       store(m, kSysctl + sysctl::PLLFREQ0, sysctl::PLLFREQ0_PLLPWR);
                       store(m, kSysctl + sysctl::PLLFREQ0, sysctl::PLLFREQ0_PLLPWR | 96);
                   },
                   1, DiagnosticKind::Unimplemented, "SYSCTL", "PLLFREQ0.PLLPWR set"},
        AccessCase{"UnreadableDeviceIdIsNotModelled",
                   [](Machine& m) { (void)m.chip().bus.read(kSysctl + 0x000); }, 1,
                   DiagnosticKind::Unimplemented, "SYSCTL", "DID0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An offset a clocked peripheral does not decode: the bus refuses the access
// before the model sees it, as a precise bus fault, and says so once; a
// debugger's look there finds nothing and says nothing.
struct ReservedCase {
    const char* name;
    uint32_t address;
    bool write;
    const char* source;
    // The complete expected text, with the offset in three hex digits and, for a write, the value
    // in eight.
    const char* says;
};

void PrintTo(const ReservedCase& c, std::ostream* os) {
    *os << c.name;
}

class Reserved : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(Reserved, IsABusFaultWithOneGuestError) {
    const ReservedCase& c = GetParam();
    Machine m;
    enableAll(m);
    ASSERT_TRUE(m.chip().diagnostics.empty());
    std::vector<Access> seen;
    m.chip().bus.setObserver([&seen](const Access& a) { seen.push_back(a); });

    EXPECT_FALSE(m.chip().bus.peek(c.address).has_value());
    EXPECT_TRUE(m.chip().diagnostics.empty()) << "a debugger's look says nothing";
    BusResult r = c.write ? m.chip().bus.write(c.address, 0xA5) : m.chip().bus.read(c.address);
    EXPECT_EQ(r.error, BusError::Reserved);
    EXPECT_EQ(r.value, 0u);
    // the observer hears of it (a trace shows it) marked as refused: no model saw it
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].error, BusError::Reserved);
    EXPECT_EQ(seen[0].address, c.address & ~3u);
    EXPECT_EQ(seen[0].write, c.write);

    const auto& entries = m.chip().diagnostics.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, DiagnosticKind::GuestError);
    EXPECT_EQ(entries[0].source, c.source);
    EXPECT_EQ(entries[0].text, c.says);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, Reserved,
    ::testing::Values(
        ReservedCase{"SystemControlNoGpioHighSpeedControl", kSysctl + 0x06C, true, "SYSCTL",
                     "write of 0x000000A5 to reserved offset 0x06C: bus fault"},
        ReservedCase{"SystemControlBeforeTheBanks", kSysctl + 0x008, false, "SYSCTL",
                     "read of reserved offset 0x008: bus fault"},
        ReservedCase{"SystemControlBankOfNoClass", kSysctl + 0x324, false, "SYSCTL",
                     "read of reserved offset 0x324: bus fault"},
        ReservedCase{"I2cBetweenTimeoutAndMonitor", kI2c0 + 0x028, false, "I2C0",
                     "read of reserved offset 0x028: bus fault"},
        ReservedCase{"I2cPastTheSlaveBlock", kI2c0 + 0x900, true, "I2C0",
                     "write of 0x000000A5 to reserved offset 0x900: bus fault"},
        ReservedCase{"I2cBetweenPeripheralPropertiesAndConfiguration", kI2c0 + 0xFC8, true, "I2C0",
                     "write of 0x000000A5 to reserved offset 0xFC8: bus fault"},
        ReservedCase{"UartPastTheInterruptRegisters", kUart0 + 0x050, false, "UART0",
                     "read of reserved offset 0x050: bus fault"},
        ReservedCase{"UartPastTheNineBitRegisters", kUart0 + 0x100, true, "UART0",
                     "write of 0x000000A5 to reserved offset 0x100: bus fault"},
        ReservedCase{"GpioBetweenTheBlocks", kGpioA + 0x600, false, "GPIOA",
                     "read of reserved offset 0x600: bus fault"},
        ReservedCase{"GpioIdentificationWordThroughAhb", kGpioBAhb + 0xFD0, true, "GPIOB",
                     "write of 0x000000A5 to reserved offset 0xFD0: bus fault"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What the bus refuses the core takes as a precise bus fault at the address:
// a load from a reserved offset escalates to HardFault with BFAR set, and the
// load has not happened. The instruction runs from the unclocked-I2C image,
// with its code replaced by the one load.
struct CoreCase {
    // Names the test and is also compared with the block name in the run's reason.
    const char* name; // the block
    uint32_t address;
};

void PrintTo(const CoreCase& c, std::ostream* os) {
    *os << c.name;
}

class ReservedLoad : public ::testing::TestWithParam<CoreCase> {};

TEST_P(ReservedLoad, IsAPreciseBusFaultWithBfar) {
    const CoreCase& c = GetParam();
    auto sym = [](const char* name) { return testimage::symbol("unclocked_i2c.elf", name); };
    Machine m;
    m.load(testimage::load("unclocked_i2c.elf"));
    m.reset();
    const uint32_t at = sym("reset");
    // Halfwords are stored low byte first, so these are 0x6801 and 0xE7FE. If the load did not
    // fault, the branch to itself would hold the core in thread code, and the check for a parked
    // handler would fail.
    const std::vector<uint8_t> load = {0x01, 0x68, 0xFE, 0xE7}; // ldr r1, [r0]; b .
    m.cpu().writeMemory(at, load);
    m.setReg(Reg::Pc, at);
    m.setReg(Reg::R0, c.address);
    // A recognisable pattern in the load's destination, so that any value written by the load
    // would show.
    m.setReg(Reg::R1, 0x5A5A5A5A);
    // The two patched instructions clock nothing themselves, so the test does it from outside
    // before the run; otherwise the load could be refused for a missing clock instead of its
    // offset.
    enableAll(m);

    RunResult r = m.run();
    EXPECT_EQ(r.stop, RunResult::Stop::ParkedHandler) << r.reason;
    EXPECT_EQ(r.ipsr, 3u);
    EXPECT_EQ(r.pc & ~1u, sym("FaultISR"));
    // Compared as a whole: a precise fault with a valid BFAR, and no other fault bit beside them.
    EXPECT_EQ(r.cfsr, scb::CFSR_PRECISERR | scb::CFSR_BFARVALID);
    // Nothing in the patched code enables the BusFault, so it escalates to HardFault, exception 3,
    // and sets FORCED.
    EXPECT_EQ(r.hfsr, scb::HFSR_FORCED);
    EXPECT_EQ(r.bfar, c.address);
    // On exception entry the core stacks r0-r3, r12, lr, pc and xpsr in that order, one word each,
    // so the PC is at 24 and r1 at 4. These offsets hold only while SP still points at the frame,
    // with nothing more pushed by the handler.
    EXPECT_EQ(m.readWord(m.reg(Reg::Sp) + 24), at) << "the stacked PC is the load's";
    // Reads the stacked copy, which holds r1 as it was at the fault, whatever the handler did with
    // the register afterwards.
    EXPECT_EQ(m.readWord(m.reg(Reg::Sp) + 4), 0x5A5A5A5Au) << "the load left r1 alone";
    EXPECT_EQ(r.reason, "precise bus fault at " + hexWord(c.address) + " (reserved offset of " +
                            c.name + ")");
}

INSTANTIATE_TEST_SUITE_P(Blocks, ReservedLoad,
                         ::testing::Values(CoreCase{"SYSCTL", kSysctl + 0x06C},
                                           CoreCase{"I2C0", kI2c0 + 0x028},
                                           CoreCase{"UART0", kUart0 + 0x050},
                                           CoreCase{"GPIOA", kGpioA + 0x600}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
