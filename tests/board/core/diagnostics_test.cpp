// What the board says about an access, through the chip's bus with the core's
// system control block attached: one entry of the right kind in the one list,
// or the access's modelled effect and no entry at all.
#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace board;

namespace {

constexpr uint32_t kSysctl = 0x400FE000, kI2c0 = 0x40020000, kUart0 = 0x4000C000, kScb = 0xE000E000;

struct AccessCase {
    const char* name;
    std::function<void(Machine&)> access;
    int entries; // 0: the access has a modelled effect instead
    DiagnosticKind kind;
    const char* source;
    const char* says;
    std::function<bool(Machine&)> effect = {};
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

void store(Machine& m, uint32_t address, uint32_t value, unsigned size = 4) {
    ASSERT_TRUE(m.chip().bus.write(address, value, size).ok()) << std::hex << address;
}

// Clocks a peripheral class's instance and waits until it answers.
void enable(Machine& m, uint32_t classOffset, unsigned bit) {
    store(m, kSysctl + 0x600 + classOffset, 1u << bit);
    m.chip().clock.advanceCycles(SysCtl::kReadyCycles);
}

class Diagnosed : public ::testing::TestWithParam<AccessCase> {};

TEST_P(Diagnosed, GivesOneEntryOfItsKindOrItsEffect) {
    const AccessCase& c = GetParam();
    Machine m;
    enable(m, sysctl::CLASS_I2C, 0);
    enable(m, sysctl::CLASS_UART, 0);
    ASSERT_TRUE(m.chip().diagnostics.empty());
    c.access(m);
    const auto& entries = m.chip().diagnostics.entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(c.entries))
        << (entries.empty() ? std::string() : entries[0].source + ": " + entries[0].text);
    if (c.entries) {
        EXPECT_EQ(entries[0].kind, c.kind);
        EXPECT_EQ(entries[0].source, c.source);
        EXPECT_NE(entries[0].text.find(c.says), std::string::npos) << entries[0].text;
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
        AccessCase{"UartOffsetWithoutARegister", [](Machine& m) { store(m, kUart0 + 0x100, 1); }, 1,
                   DiagnosticKind::GuestError, "UART0", "undecoded offset 0x100"},
        AccessCase{"SystemControlReservedOffset",
                   [](Machine& m) { store(m, kSysctl + 0x06C, 0xFFFFFFFF); }, 1,
                   DiagnosticKind::GuestError, "SYSCTL", "undecoded offset 0x06C"},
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
        AccessCase{"UnreadableDeviceIdIsNotModelled",
                   [](Machine& m) { (void)m.chip().bus.read(kSysctl + 0x000); }, 1,
                   DiagnosticKind::Unimplemented, "SYSCTL", "DID0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
