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

// An injection is part of the scenario: the run after a power-on reset meets it too.
TEST(WarmMachine, AResetKeepsTheInjections) {
    ElfImage image = loadElf(CORVALE_ELF);
    Machine m;
    m.chip().uart0.setTxSink([](uint8_t) {});
    m.boot(image);
    m.injectAt(20'000'000'000, InjectedException::Nmi); // 20 ms
    RunResult first = m.run();
    ASSERT_EQ(first.stop, RunResult::Stop::ParkedHandler);
    ASSERT_EQ(first.ipsr, 2u);
    m.reset();
    RunResult second = m.run();
    EXPECT_EQ(second.stop, RunResult::Stop::ParkedHandler);
    EXPECT_EQ(second.ipsr, 2u);
    EXPECT_EQ(second.pc, first.pc);
    EXPECT_EQ(second.parkedAt, first.parkedAt);
}

// What makes the second run fast: the same engine goes on (its count of runs
// continues) and nothing rewrote flash or ROM, which would make its translated
// code stale; a debugger's store to flash still counts.
TEST(WarmMachine, AResetKeepsTheEngineAndLeavesTheCodeAsLoaded) {
    ElfImage image = loadElf(CORVALE_ELF);
    Machine m;
    m.chip().uart0.setTxSink([](uint8_t) {});
    m.boot(image);
    uint64_t loaded = m.cpu().codeWrites();
    ASSERT_GT(loaded, 0u);
    m.run();
    uint64_t firstRuns = m.cpu().engineRuns();
    ASSERT_GT(firstRuns, 0u);
    for (int round = 1; round <= 3; round++) {
        m.reset();
        EXPECT_EQ(m.cpu().codeWrites(), loaded);
        RunResult r = m.run();
        EXPECT_EQ(r.stop, RunResult::Stop::ParkedThread);
        EXPECT_EQ(m.cpu().engineRuns(), firstRuns * static_cast<uint64_t>(round + 1));
    }
    std::vector<uint8_t> word = m.readMemory(0x100, 4);
    m.cpu().writeMemory(0x100, word);
    EXPECT_EQ(m.cpu().codeWrites(), loaded + 1);
}

} // namespace
