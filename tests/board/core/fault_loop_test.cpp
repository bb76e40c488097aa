// Fault loops (tests/images/fault_loop.S): a handler that returns to the
// faulting instruction. Rounds that are provably the same are skipped; the run
// must be exactly the one without the fast-forward.
#include "machine/machine.hpp"

#include "same_result.hpp"
#include "test_image.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace board;
using namespace board::scb;
using Stop = RunResult::Stop;

namespace {

const ElfImage& loopImage() {
    return testimage::load("fault_loop.elf");
}

uint32_t sym(const char* name) {
    return testimage::symbol("fault_loop.elf", name);
}

constexpr uint32_t kStackTop = 0x20001000, kCounter = 0x20000800;

struct Loop {
    const char* name;
    const char* label;
    uint32_t r7; // the handler counts faults at this address (0: it does not)
    uint32_t r8; // the handler accumulates in S0
    bool skipped;
};

void PrintTo(const Loop& c, std::ostream* os) {
    *os << c.name;
}

struct Outcome {
    RunResult result;
    Picos now;
    std::array<uint32_t, kRegCount> regs;
    std::vector<uint8_t> stack; // the top 256 bytes: frames and saved registers
    uint32_t counter;
    uint64_t engineRuns;
};

// One run of the scenario at `label`, with or without the fast-forward;
// `prepare` runs before it (an injection).
Outcome runLoop(const Loop& c, bool fastForward, Picos maxTime,
                const std::function<void(Machine&)>& prepare = {}) {
    MachineOptions o;
    o.maxTime = maxTime;
    o.pollFastForward = fastForward;
    Machine m(o);
    m.load(loopImage());
    m.reset();
    m.setReg(Reg::Pc, sym(c.label));
    m.setReg(Reg::R7, c.r7);
    m.setReg(Reg::R8, c.r8);
    if (prepare) prepare(m);
    uint64_t runsBefore = m.cpu().engineRuns();
    Outcome out{};
    out.result = m.run();
    out.now = m.chip().clock.now();
    for (unsigned i = 0; i < kRegCount; ++i) out.regs[i] = m.reg(static_cast<Reg>(i));
    out.stack = m.readMemory(kStackTop - 256, 256);
    out.counter = m.readWord(kCounter);
    out.engineRuns = m.cpu().engineRuns() - runsBefore;
    return out;
}

void expectSameRun(const Outcome& fast, const Outcome& plain) {
    EXPECT_TRUE(sameResult(fast.result, plain.result));
    EXPECT_EQ(fast.now, plain.now);
    EXPECT_EQ(fast.regs, plain.regs);
    EXPECT_EQ(fast.stack, plain.stack);
    EXPECT_EQ(fast.counter, plain.counter);
}

class FaultLoop : public ::testing::TestWithParam<Loop> {};

} // namespace

// 200 us at 16 MHz: 3200 cycles, over a hundred rounds (each fault's entry and
// return take 22 of a round's 28).
TEST_P(FaultLoop, RunsExactlyAsWithoutTheFastForward) {
    const Loop& c = GetParam();
    Outcome plain = runLoop(c, false, microseconds(200));
    Outcome fast = runLoop(c, true, microseconds(200));
    ASSERT_EQ(plain.result.stop, Stop::TimeLimit) << plain.result.reason;
    EXPECT_EQ(plain.result.cycles, 3200u);
    EXPECT_EQ(plain.now, microseconds(200));
    expectSameRun(fast, plain);
    // every round leaves the engine at least once without the fast-forward
    EXPECT_GT(plain.engineRuns, 200u);
    if (c.skipped)
        EXPECT_LT(fast.engineRuns, 20u);
    else
        EXPECT_EQ(fast.engineRuns, plain.engineRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, FaultLoop,
    ::testing::Values(Loop{"UndefinedInstruction", "udf_loop", 0, 0, true},
                      Loop{"UnclockedPeripheral", "unclocked_loop", 0, 0, true},
                      Loop{"UnmappedLoad", "unmapped_loop", 0, 0, true},
                      Loop{"AbsentCoprocessor", "nocp_loop", 0, 0, true},
                      Loop{"FpWithoutAccess", "fp_off_loop", 0, 0, true},
                      Loop{"SupervisorCall", "svc_loop", 0, 0, true},
                      // each round writes SRAM anew, or changes an FP register
                      Loop{"HandlerCountsFaults", "udf_loop", kCounter, 0, false},
                      Loop{"HandlerAccumulatesInS0", "fp_on_udf_loop", 0, 1, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FaultLoopToTheLimit, EndsAtTheTimeLimitWithoutRunningEveryRound) {
    const Loop loop{"UndefinedInstruction", "reset", 0, 0, true};
    Outcome r = runLoop(loop, true, kPicosPerSecond);
    EXPECT_EQ(r.result.stop, Stop::TimeLimit);
    EXPECT_EQ(r.result.reason, "simulated time limit reached");
    EXPECT_EQ(r.now, kPicosPerSecond);
    EXPECT_EQ(r.result.cycles, 16'000'000u);
    // two movs, then rounds of six: udf, push, cbz, cmp, beq, pop; the limit
    // falls two instructions into a round
    EXPECT_EQ(r.result.pc, sym("hardfault_handler") + 2);
    EXPECT_EQ(r.result.ipsr, 3u);
    EXPECT_EQ(r.result.cfsr, CFSR_UNDEFINSTR);
    EXPECT_EQ(r.result.hfsr, HFSR_FORCED);
    EXPECT_LT(r.engineRuns, 20u);
}

// The injection's event bounds the skip: the NMI comes at its time, in the
// round it would have come in.
TEST(FaultLoopToAnEvent, TakesAnInjectionWhereItFalls) {
    for (const char* label : {"udf_loop", "svc_loop", "unclocked_loop"}) {
        SCOPED_TRACE(label);
        const Loop loop{label, label, 0, 0, true};
        auto inject = [](Machine& m) { m.injectAt(microseconds(100), InjectedException::Nmi); };
        Outcome plain = runLoop(loop, false, microseconds(300), inject);
        Outcome fast = runLoop(loop, true, microseconds(300), inject);
        ASSERT_EQ(plain.result.stop, Stop::ParkedHandler) << plain.result.reason;
        EXPECT_EQ(plain.result.ipsr, 2u);
        // taken at the first boundary at or after it, the entry or return under
        // way finished first, then the NMI's 12 cycles (16 MHz: 62.5 ns each)
        EXPECT_GE(plain.result.parkedAt, microseconds(100) + 12 * 62'500);
        EXPECT_LE(plain.result.parkedAt, microseconds(100) + 24 * 62'500);
        expectSameRun(fast, plain);
        EXPECT_LT(fast.engineRuns, 30u);
    }
}

// The reset's loop after `n` instructions: two movs, then rounds of six from the
// udf, each udf's entry 12 cycles and each return (the pop) 10.
uint64_t resetLoopCycles(uint64_t n) {
    uint64_t entries = (n - 2 + 5) / 6, returns = (n - 2) / 6;
    return n + 12 * entries + 10 * returns;
}

// A debugger's step count falls inside the skipped rounds: the run stops where
// it would have.
TEST(FaultLoopStepping, StopsAfterTheStepsAsked) {
    for (uint64_t steps : {1000u, 1001u, 12345u}) {
        SCOPED_TRACE(steps);
        RunResult results[2];
        std::array<uint32_t, kRegCount> regs[2];
        for (size_t fast : {0u, 1u}) {
            MachineOptions o;
            o.pollFastForward = fast == 1;
            Machine m(o);
            m.load(loopImage());
            m.reset();
            results[fast] = m.cpu().runFor(steps);
            for (unsigned i = 0; i < kRegCount; ++i) regs[fast][i] = m.reg(static_cast<Reg>(i));
        }
        EXPECT_EQ(results[1].stop, Stop::Requested);
        EXPECT_EQ(results[1].cycles, resetLoopCycles(steps));
        EXPECT_TRUE(sameResult(results[1], results[0]));
        EXPECT_EQ(regs[1], regs[0]);
    }
}

// A debugger's poll of its connection comes every so many instructions, skipped
// rounds or not.
TEST(FaultLoopPolled, PollsAtTheSameInstructions) {
    std::vector<uint64_t> seen[2];
    for (size_t fast : {0u, 1u}) {
        MachineOptions o;
        o.maxTime = microseconds(1000);
        o.pollFastForward = fast == 1;
        Machine m(o);
        m.load(loopImage());
        m.reset();
        m.cpu().onPoll(1000, [&, fast] { seen[fast].push_back(m.cpu().cycles()); });
        EXPECT_EQ(m.run().stop, Stop::TimeLimit);
    }
    // before the 1000th, 2000th and 3000th instruction
    EXPECT_EQ(seen[0], (std::vector<uint64_t>{resetLoopCycles(999), resetLoopCycles(1999),
                                              resetLoopCycles(2999)}));
    EXPECT_EQ(seen[1], seen[0]);
}
