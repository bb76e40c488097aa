// Exceptions on the real image: each event parks the core in its own trap.
#include "board_run.hpp"

#include <gtest/gtest.h>

using namespace board;
using systest::BoardRun;

namespace {

// Bits of the fault status register CFSR: a precise data bus error, and BFAR holding its address.
constexpr uint32_t kPreciseErr = 1u << 9, kBfarValid = 1u << 15;

// ipsr is the architecture's exception number: 2 for NMI, 3 for HardFault.
struct Injected {
    InjectedException kind;
    const char* handler;
    uint32_t ipsr;
};

void PrintTo(const Injected& c, std::ostream* os) {
    *os << c.handler;
}

class InjectedMidRun : public ::testing::TestWithParam<Injected> {};

// The stop kind shows that the core parked in handler mode, IPSR which exception is active, and
// the symbol at the final pc whose loop it sits in. All three are needed, since two handlers could
// share one trap.
TEST_P(InjectedMidRun, ParksInItsOwnTrapWithItsExceptionActive) {
    const Injected& c = GetParam();
    auto run = systest::runImage(CORVALE_ELF, {}, [&](BoardRun& r) {
        r.cpu->injectAt(microseconds(20'000), c.kind); // mid-report
    });
    EXPECT_EQ(run->result.stop, RunResult::Stop::ParkedHandler);
    EXPECT_EQ(run->result.ipsr, c.ipsr);
    EXPECT_EQ(run->image.nameAt(run->result.pc), c.handler);
    // console output stops where it was
    EXPECT_GT(run->console.size(), 0u);
    // The full report is 408 bytes, so a shorter, non-empty console proves the exception came part
    // way through.
    EXPECT_LT(run->console.size(), 408u);
}

INSTANTIATE_TEST_SUITE_P(Events, InjectedMidRun,
                         ::testing::Values(Injected{InjectedException::Nmi, "NmiSR", 2},
                                           Injected{InjectedException::HardFault, "FaultISR", 3}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.handler);
                         });

// Nothing is injected here: the image's own load raises the bus fault, which escalates, hence
// exception 3.
TEST(UnclockedPeripheral, LoadBusFaultsIntoTheHardFaultTrapWithBfar) {
    auto run = systest::runImage(CORVALE_IMAGES_DIR "/unclocked_i2c.elf");
    EXPECT_EQ(run->result.stop, RunResult::Stop::ParkedHandler);
    EXPECT_EQ(run->result.ipsr, 3u);
    EXPECT_EQ(run->image.nameAt(run->result.pc), "FaultISR");
    // BFAR means something only while its valid bit is set, so both bits are checked before the
    // address.
    EXPECT_EQ(run->result.cfsr & (kPreciseErr | kBfarValid), kPreciseErr | kBfarValid);
    EXPECT_EQ(run->result.bfar, 0x40020020u);     // I2C0 MCR
    EXPECT_NE(run->result.hfsr & (1u << 30), 0u); // escalated: FORCED
}

} // namespace
