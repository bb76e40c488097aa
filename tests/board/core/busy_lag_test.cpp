// MCS reads as it did before a command write for a moment (the BUSY lag): a
// wait that polls it then sees the same value round after round, with no bus
// step due before BUSY shows, or none at all. The fast-forward must still land
// on the round that first reads BUSY.
#include "machine/machine.hpp"
#include "periph/i2c.hpp"
#include "periph/sysctl.hpp"

#include "same_result.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

using namespace board;

namespace {

constexpr uint32_t kSlave = 0x3C;

struct LagCase {
    const char* name;
    // the next byte of a receive the slave holds for, which schedules nothing; or a
    // START on a quiet bus, whose first step is due after BUSY shows
    bool receiving;
};

void PrintTo(const LagCase& c, std::ostream* os) {
    *os << c.name;
}

struct LagRun {
    RunResult result;
    uint32_t polls; // R3 at the end: what the wait's count left
    Picos now;
    bool scheduled; // anything on the clock when the core started: the command's own steps come
                    // later
};

LagRun runLag(const LagCase& c, bool fastForward) {
    MachineOptions o;
    o.pollFastForward = fastForward;
    o.maxTime = microseconds(50'000);
    Machine m(o);
    m.load(testimage::load("busy_lag.elf"));
    m.reset();
    Bus& bus = m.chip().bus;
    Clock& clock = m.chip().clock;
    auto store = [&](uint32_t address, uint32_t value) {
        EXPECT_TRUE(bus.write(address, value, 4).ok()) << std::hex << address;
    };
    auto load = [&](uint32_t offset) { return bus.read(i2c::BASE + offset, 4).value; };
    store(sysctl::BASE + sysctl::RCGC + sysctl::CLASS_I2C, 1);
    clock.advanceCycles(SysCtl::kReadyCycles);
    using namespace i2c;
    for (auto [offset, value] : {std::pair{MCR, MCR_LPBK},
                                 {MCR, MCR_LPBK | MCR_MFE},
                                 {MTPR, 12u},
                                 {MCR, MCR_LPBK | MCR_MFE | MCR_SFE},
                                 {SCSR, SCSR_DA},
                                 {SOAR, kSlave}})
        store(BASE + offset, value);
    const Picos T = m.chip().i2c0.sclPeriod();
    uint32_t command = MCS_RUN | MCS_START | MCS_STOP;
    if (c.receiving) {
        // a receive with ACK: the slave sends its first byte, then holds for the next
        store(BASE + MSA, (kSlave << 1) | 1);
        store(BASE + MCS, MCS_RUN | MCS_START | MCS_ACK);
        clock.advanceTo(clock.now() + 20 * T);
        EXPECT_TRUE(load(SCSR) & SCSR_TREQ);
        store(BASE + SDR, 0x55);
        clock.advanceTo(clock.now() + 20 * T);
        EXPECT_TRUE(load(SCSR) & SCSR_TREQ) << "the slave holds for the next byte";
        EXPECT_FALSE(load(MCS) & MCS_BUSY);
        command = MCS_RUN | MCS_ACK;
    } else {
        store(BASE + MSA, kSlave << 1);
        store(BASE + MDR, 0x49);
    }
    bool scheduled = clock.pending();
    m.setReg(Reg::R0, BASE);
    m.setReg(Reg::R1, command);
    m.setReg(Reg::R3, 100'000);
    RunResult r = m.run();
    return {r, m.reg(Reg::R3), clock.now(), scheduled};
}

class BusyLag : public ::testing::TestWithParam<LagCase> {};

} // namespace

TEST_P(BusyLag, TheWaitSeesBusyOnTheRoundItWouldWithoutFastForward) {
    const LagCase& c = GetParam();
    LagRun plain = runLag(c, false);
    LagRun fast = runLag(c, true);
    EXPECT_FALSE(plain.scheduled);
    ASSERT_EQ(plain.result.stop, RunResult::Stop::ParkedThread) << plain.result.reason;
    EXPECT_EQ(plain.result.pc, testimage::symbol("busy_lag.elf", "busy"));
    EXPECT_GT(plain.polls, 99'000u) << "BUSY shows within a few rounds";
    EXPECT_TRUE(sameResult(fast.result, plain.result));
    EXPECT_EQ(fast.polls, plain.polls);
    EXPECT_EQ(fast.now, plain.now);
}

INSTANTIATE_TEST_SUITE_P(Commands, BusyLag,
                         ::testing::Values(LagCase{"StartWithItsFirstStepDue", false},
                                           LagCase{"NextByteWithNothingScheduled", true}),
                         [](const auto& lag) { return std::string(lag.param.name); });
