// The self-test with and without the polling fast-forwards, with exceptions
// injected wherever the firmware waits: a skip may never move where one is taken.
#include "board_run.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using board::InjectedException;
using board::Picos;

struct Injection {
    const char* name;
    double ms;
    InjectedException what;
};

void PrintTo(const Injection& i, std::ostream* os) {
    *os << i.name;
}

struct Outcome {
    std::unique_ptr<systest::BoardRun> run;
    uint32_t r4;
};

Outcome runWith(bool fastForward, const Injection& i) {
    board::MachineOptions options;
    options.pollFastForward = fastForward;
    auto run = systest::runImage(CORVALE_ELF, options, [&](systest::BoardRun& r) {
        r.machine->injectAt(static_cast<Picos>(i.ms * 1e9), i.what);
    });
    uint32_t r4 = run->cpu->reg(board::Reg::R4);
    return {std::move(run), r4};
}

class FastForwardWithInjection : public ::testing::TestWithParam<Injection> {};

} // namespace

TEST_P(FastForwardWithInjection, TakesTheExceptionOnTheSameInstruction) {
    Outcome fast = runWith(true, GetParam());
    Outcome plain = runWith(false, GetParam());
    const board::RunResult &f = fast.run->result, &p = plain.run->result;
    EXPECT_EQ(f.stop, p.stop);
    EXPECT_EQ(f.pc, p.pc);
    EXPECT_EQ(f.ipsr, p.ipsr);
    EXPECT_EQ(f.cycles, p.cycles);
    EXPECT_EQ(f.parkedAt, p.parkedAt);
    EXPECT_EQ(f.drainedAt, p.drainedAt);
    EXPECT_EQ(fast.r4, plain.r4);
    // where the handler found the interrupted code: the frame's return address
    uint32_t sp = fast.run->cpu->reg(board::Reg::Sp);
    EXPECT_EQ(fast.run->cpu->readWord(sp + 24), plain.run->cpu->readWord(sp + 24));
    EXPECT_EQ(fast.run->console, plain.run->console);
    const auto &ft = fast.run->chip->i2c0.transactions(),
               &pt = plain.run->chip->i2c0.transactions();
    ASSERT_EQ(ft.size(), pt.size());
    for (size_t t = 0; t < ft.size(); ++t) {
        EXPECT_EQ(ft[t].start, pt[t].start);
        EXPECT_EQ(ft[t].stop, pt[t].stop);
    }
}

// Times inside the console's waits for FIFO room (the ROM's character routine),
// inside the bus waits that count their polls, and between them.
INSTANTIATE_TEST_SUITE_P(
    Times, FastForwardWithInjection,
    ::testing::Values(Injection{"NmiInTheFirstConsoleWait", 5.0, InjectedException::Nmi},
                      Injection{"NmiInTheFirstBusWait", 13.3, InjectedException::Nmi},
                      Injection{"NmiLateInABusWait", 13.4501, InjectedException::Nmi},
                      Injection{"NmiAt20", 20.0, InjectedException::Nmi},
                      Injection{"NmiInTheOpeningReceive", 24.7, InjectedException::Nmi},
                      Injection{"NmiInTheLastWait", 33.5, InjectedException::Nmi},
                      Injection{"HardFaultInAConsoleWait", 9.87654, InjectedException::HardFault},
                      Injection{"HardFaultInABusWait", 16.65, InjectedException::HardFault},
                      Injection{"HardFaultAt20", 20.0, InjectedException::HardFault}),
    [](const ::testing::TestParamInfo<Injection>& i) { return std::string(i.param.name); });
