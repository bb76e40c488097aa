// One machine, reused: the self-test, a power-on reset, and the self-test
// again give the same console, bus log and times as the first run.
#include "golden_report.hpp"
#include "machine/machine.hpp"

#include <gtest/gtest.h>

using namespace board;

namespace {

struct Outcome {
    std::string console;
    std::vector<std::string> busLog;
    RunResult result;
};

Outcome runOnce(Machine& m, std::string& console) {
    console.clear();
    Outcome r;
    r.result = m.run();
    r.console = console;
    r.busLog = golden::formatLog(m.chip().i2c0.transactions());
    return r;
}

TEST(WarmMachine, ASecondRunAfterAResetIsTheFirstOneAgain) {
    ElfImage image = loadElf(CORVALE_ELF);
    Machine m;
    std::string console;
    m.chip().uart0.setTxSink([&](uint8_t b) { console.push_back(static_cast<char>(b)); });
    m.boot(image);
    Outcome first = runOnce(m, console);
    ASSERT_TRUE(golden::isReport(first.console));
    ASSERT_TRUE(golden::isBusLog(m.chip().i2c0.transactions()));

    m.reset();
    Outcome second = runOnce(m, console);
    EXPECT_TRUE(golden::isReport(second.console));
    EXPECT_TRUE(golden::sameLines("bus log of the second run", first.busLog, second.busLog));
    EXPECT_EQ(second.result.stop, first.result.stop);
    EXPECT_EQ(second.result.pc, first.result.pc);
    EXPECT_EQ(second.result.parkedAt, first.result.parkedAt);
    EXPECT_EQ(second.result.drainedAt, first.result.drainedAt);
    EXPECT_EQ(second.result.cycles, first.result.cycles);
    EXPECT_TRUE(m.chip().diagnostics.empty());
}

} // namespace
