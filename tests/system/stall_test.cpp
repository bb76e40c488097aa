// The self-test on a module that stalls: a register written through the
// machine, as main reaches a point of the run, keeps one of its waits from ever
// completing. The report names the wait that gave up, goes on with the next
// transfer, and the run ends as a normal one; the same for the polling image and
// the interrupt-driven test image.
#include "board_run.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

using namespace board;
using systest::BoardRun;

namespace {

using golden::kNoMaster;
using golden::kNoRreq;
using golden::noTransmitReport;

struct Stall {
    const char* name;
    bool receivePhase;               // applied at main's I2CMasterSlaveAddrSet for this direction
    std::function<void(I2c&)> apply; // what the module is left with from there on
    std::string console;             // the report as it must read
};

void PrintTo(const Stall& c, std::ostream* os) {
    *os << c.name;
}

class StalledModule : public ::testing::TestWithParam<std::tuple<std::string, Stall>> {};

TEST_P(StalledModule, ReportsEachWaitThatGaveUpAndStillEndsTheRun) {
    const auto& [image, c] = GetParam();
    MachineOptions options;
    options.maxTime = microseconds(500'000); // a hung wait ends here instead of in 10 s
    std::optional<uint32_t> mainResult;
    bool applied = false;
    auto run = systest::runImage(image, options, [&](BoardRun& r) {
        r.cpu->onExecute(r.symbol("I2CMasterSlaveAddrSet"), [&r, &c, &applied] {
            if (applied || (r.cpu->reg(Reg::R2) != 0) != c.receivePhase) return;
            c.apply(r.chip->i2c0);
            applied = true;
        });
        r.cpu->onExecute(r.symbol("main"), [&r, &mainResult] {
            // main's return address, known only once main is entered
            r.cpu->onExecute(r.cpu->reg(Reg::Lr), [&r, &mainResult] {
                if (!mainResult) mainResult = r.cpu->reg(Reg::R0);
            });
        });
    });
    EXPECT_TRUE(applied);
    EXPECT_TRUE(golden::sameLines("console", golden::splitLines(c.console),
                                  golden::splitLines(run->console)));
    EXPECT_EQ(run->result.stop, RunResult::Stop::ParkedThread) << run->result.reason;
    ASSERT_TRUE(mainResult.has_value());
    EXPECT_EQ(*mainResult, 0u);
}

const Stall kStalls[] = {
    // every address is NACKed: no request ever reaches the slave's software
    Stall{"SlaveAnswersAnotherAddress", false, [](I2c& m) { m.write(i2c::SOAR, 0x3D); },
          noTransmitReport(golden::timedOut(kNoRreq))},
    // software ACK armed behind main's back: the first byte arrives, then the
    // slave holds SCL for an ACK value that never comes, so the master stays busy
    Stall{"SlaveHoldsTheClockForASoftwareAck", false,
          [](I2c& m) { m.write(i2c::SACKCTL, i2c::SACKCTL_ACKOEN); },
          noTransmitReport({kNoMaster, kNoRreq, kNoRreq})},
    // the first phase runs normally; then the slave leaves the bus
    Stall{"SlaveDisabledBeforeTheSlaveToMasterPhase", true,
          [](I2c& m) { m.write(i2c::MCR, m.mcr() & ~i2c::MCR_SFE); },
          noTransmitReport(golden::received("I2C"))}};

std::string stallName(const ::testing::TestParamInfo<StalledModule::ParamType>& info) {
    return std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledModule,
                         ::testing::Combine(::testing::Values(std::string(CORVALE_ELF)),
                                            ::testing::ValuesIn(kStalls)),
                         stallName);
INSTANTIATE_TEST_SUITE_P(IrqImage, StalledModule,
                         ::testing::Combine(::testing::Values(std::string(CORVALE_IMAGES_DIR
                                                                          "/irq_selftest.elf")),
                                            ::testing::ValuesIn(kStalls)),
                         stallName);

} // namespace
