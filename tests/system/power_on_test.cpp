// A power-on reset (what `monitor reset` does) starts the next run from nothing
// the run before left: no diagnostics, no one-off injection still waiting.
#include "machine/machine.hpp"

#include <gtest/gtest.h>

using namespace board;

namespace {

TEST(PowerOn, ForgetsTheRunBeforesDiagnosticsAndPendingInjections) {
    ElfImage image = loadElf(CORVALE_ELF);
    MachineOptions options;
    options.maxTime = kPicosPerSecond; // a run that no longer parks stops here
    Machine clean(options);
    clean.chip().uart0.setTxSink([](uint8_t) {});
    clean.boot(image);
    RunResult expected = clean.run();
    ASSERT_EQ(expected.stop, RunResult::Stop::ParkedThread);
    ASSERT_TRUE(clean.chip().diagnostics.empty());

    Machine m(options);
    m.chip().uart0.setTxSink([](uint8_t) {});
    m.boot(image);
    // the run before: a guest error twice over and an injection of the core's own
    // (not the machine's scenario) that has not struck yet
    for (int n = 0; n < 2; ++n) m.chip().bus.write(sysctl::BASE + 0x06C, 1); // reserved
    ASSERT_EQ(m.chip().diagnostics.entries().at(0).count, 2u);
    m.cpu().injectAt(expected.parkedAt / 2, InjectedException::Nmi);

    m.reset();
    EXPECT_TRUE(m.chip().diagnostics.empty()) << m.chip().diagnostics.entries()[0].text;
    RunResult r = m.run();
    EXPECT_EQ(r.stop, RunResult::Stop::ParkedThread);
    EXPECT_EQ(r.ipsr, 0u);
    EXPECT_EQ(r.pc, expected.pc);
    EXPECT_EQ(r.parkedAt, expected.parkedAt);
    EXPECT_EQ(r.cycles, expected.cycles);
    EXPECT_TRUE(m.chip().diagnostics.empty());
}

} // namespace
