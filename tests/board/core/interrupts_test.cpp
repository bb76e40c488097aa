// Interrupts on tests/images/irq.S: which handlers run in what order over
// combinations of lines, priorities, PRIGROUP and BASEPRI; preemption,
// tail-chaining and late arrival with their cycles; level and pulse lines; a
// debugger's step into a handler.
#include "irq_board.hpp"
#include "same_result.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

using namespace board;
using namespace board::irqimage;
using Stop = RunResult::Stop;

namespace {

constexpr uint32_t kIrq0 = 16, kIrq1 = 17, kIrq2 = 18;

struct OrderCase {
    const char* name;
    const char* scenario;
    std::function<void(IrqBoard&)> setUp; // enables, priorities, actions, lines
    uint32_t r5;                          // BASEPRI for irq_basepri
    std::vector<uint32_t> log;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptOrder : public ::testing::TestWithParam<OrderCase> {};

// Both lines pulsed before the scenario unmasks.
void pulse(IrqBoard& b, std::initializer_list<unsigned> lines) {
    for (unsigned n : lines) b.device.write(LineDevice::PULSE, 1u << n);
}

} // namespace

TEST_P(InterruptOrder, RunsTheHandlersInTheOrderTheirPrioritiesGive) {
    const OrderCase& c = GetParam();
    IrqBoard b;
    c.setUp(b);
    RunResult r = b.run(c.scenario, 0, c.r5);
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_EQ(r.pc, sym("done"));
    EXPECT_EQ(b.log(), c.log);
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_FALSE(b.scb().nvic().active(n)) << "IRQ " << n << " left active";
        EXPECT_FALSE(b.scb().nvic().pending(n) && b.scb().nvic().enabled(n)) << "IRQ " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptOrder,
                         ::
                             testing::Values(OrderCase{"HigherPriorityFirstThenChained",
                                                       "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.enable(0, 0x40);
                                                           b.enable(1, 0x20);
                                                           pulse(b, {0, 1});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{kIrq1, kIrq1 | kExit,
                                                                             kIrq0, kIrq0 | kExit,
                                                                             kEnd}},
                                             OrderCase{"LowerNumberFirstAmongEquals", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.enable(1, 0x40);
                                                           b.enable(0, 0x40);
                                                           pulse(b, {1, 0});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{kIrq0, kIrq0 | kExit,
                                                                             kIrq1, kIrq1 | kExit,
                                                                             kEnd}},
                                             // PRIGROUP 5: bits 7:6 the group, bit 5 the
                                             // subpriority, which orders the pending ones (0x40
                                             // before 0x60) whatever their numbers
                                             OrderCase{"SubpriorityOrdersThePending", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.prigroup(5);
                                                           b.enable(0, 0x60);
                                                           b.enable(1, 0x40);
                                                           pulse(b, {0, 1});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{kIrq1, kIrq1 | kExit,
                                                                             kIrq0, kIrq0 | kExit,
                                                                             kEnd}},
                                             // IRQ 0's handler pends IRQ 1 through STIR: a higher
                                             // group preempts it
                                             OrderCase{"HigherGroupPreempts", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.enable(0, 0x60);
                                                           b.enable(1, 0x20);
                                                           b.action(0, 0xE000EF00, 1);
                                                           pulse(b, {0});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{kIrq0, kIrq1,
                                                                             kIrq1 | kExit,
                                                                             kIrq0 | kExit, kEnd}},
                                             // PRIGROUP 6: bit 7 alone is the group, so 0x20 and
                                             // 0x60 are one group
                                             OrderCase{"SameGroupDoesNotPreempt", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.prigroup(6);
                                                           b.enable(0, 0x60);
                                                           b.enable(1, 0x20);
                                                           b.action(0, 0xE000EF00, 1);
                                                           pulse(b, {0});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{kIrq0, kIrq0 | kExit,
                                                                             kIrq1, kIrq1 | kExit,
                                                                             kEnd}},
                                             OrderCase{"EqualPriorityWaits", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.enable(0, 0x40);
                                                           b.enable(1, 0x40);
                                                           b.action(0, 0xE000EF00, 1);
                                                           pulse(b, {0});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{kIrq0, kIrq0 | kExit,
                                                                             kIrq1, kIrq1 | kExit,
                                                                             kEnd}},
                                             // three deep: each handler pends a higher one through
                                             // ISPR0
                                             OrderCase{"NestsThreeDeep", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.enable(0, 0xC0);
                                                           b.enable(1, 0x80);
                                                           b.enable(2, 0x40);
                                                           b.action(0, 0xE000E200, 1u << 1);
                                                           b.action(1, 0xE000E200, 1u << 2);
                                                           pulse(b, {0});
                                                       },
                                                       0,
                                                       std::vector<uint32_t>{
                                                           kIrq0, kIrq1, kIrq2, kIrq2 | kExit,
                                                           kIrq1 | kExit, kIrq0 | kExit, kEnd}},
                                             OrderCase{"BasepriHoldsALowerPriority", "irq_basepri",
                                                       [](IrqBoard& b) {
                                                           b.enable(0, 0x60);
                                                           pulse(b, {0});
                                                       },
                                                       0x40,
                                                       std::vector<uint32_t>{kMid, kIrq0,
                                                                             kIrq0 | kExit, kEnd}},
                                             OrderCase{"BasepriHoldsAnEqualPriority", "irq_basepri",
                                                       [](IrqBoard& b) {
                                                           b.enable(0, 0x40);
                                                           pulse(b, {0});
                                                       },
                                                       0x40,
                                                       std::vector<uint32_t>{kMid, kIrq0,
                                                                             kIrq0 | kExit, kEnd}},
                                             OrderCase{
                                                 "BasepriLetsAHigherPriorityThrough", "irq_basepri",
                                                 [](IrqBoard& b) {
                                                     b.enable(0, 0x20);
                                                     pulse(b, {0});
                                                 },
                                                 0x40,
                                                 std::vector<uint32_t>{kIrq0, kIrq0 | kExit, kMid,
                                                                       kEnd}},
                                             // BASEPRI counts by group too: with PRIGROUP 6 0x20 is
                                             // in 0x40's group
                                             OrderCase{"BasepriComparesGroups", "irq_basepri",
                                                       [](IrqBoard& b) {
                                                           b.prigroup(6);
                                                           b.enable(0, 0x20);
                                                           pulse(b, {0});
                                                       },
                                                       0x40,
                                                       std::vector<uint32_t>{kMid, kIrq0,
                                                                             kIrq0 | kExit, kEnd}},
                                             OrderCase{"DisabledLineWaits", "irq_unmask",
                                                       [](IrqBoard& b) {
                                                           b.enable(1, 0x40);
                                                           b.scb().write(nvic::ICER0, 1u << 1);
                                                           pulse(b, {1});
                                                       },
                                                       0, std::vector<uint32_t>{kEnd}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InterruptOrder, ADisabledLineStaysPendingAndIsTakenOnceEnabled) {
    IrqBoard b;
    b.scb().write(nvic::ISPR0, 1u << 3);
    RunResult r = b.run("irq_unmask");
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_TRUE(b.scb().nvic().pending(3));
    b.enable(3, 0);
    b.cpu.setReg(Reg::Primask, 1);
    r = b.run("irq_unmask");
    EXPECT_EQ(b.log(), (std::vector<uint32_t>{16 + 3, (16 + 3) | kExit, kEnd}));
    EXPECT_FALSE(b.scb().nvic().pending(3));
}

namespace {

struct LineCase {
    const char* name;
    bool level;     // held until acknowledged; else a pulse before the scenario
    unsigned holds; // the handler's acknowledgements the level waits for
    uint32_t runs;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptLineKind : public ::testing::TestWithParam<LineCase> {};

} // namespace

// IRQ 0's handler acknowledges its line once per entry.
TEST_P(InterruptLineKind, APulseLatchesOnceAndALevelPendsAgainWhileHeld) {
    const LineCase& c = GetParam();
    IrqBoard b;
    b.enable(0, 0x40);
    b.action(0, LineDevice::kBase + LineDevice::ACK, 0);
    b.device.hold(0, c.holds);
    if (c.level)
        b.device.write(LineDevice::LEVEL, 1);
    else
        b.device.write(LineDevice::PULSE, 1);
    RunResult r = b.run("irq_unmask");
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_EQ(b.count(0), c.runs);
    EXPECT_FALSE(b.device.lines[0].asserted());
    EXPECT_FALSE(b.scb().nvic().pending(0));
}

INSTANTIATE_TEST_SUITE_P(Lines, InterruptLineKind,
                         ::testing::Values(LineCase{"Pulse", false, 1, 1},
                                           LineCase{"LevelDroppedInItsHandler", true, 1, 1},
                                           LineCase{"LevelHeldForThreeEntries", true, 3, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

namespace {

// The cycle of each instruction at `pc`, as an observer sees them.
struct Arrivals {
    std::vector<uint64_t> at(uint32_t pc) const {
        std::vector<uint64_t> out;
        for (auto [address, cycle] : seen)
            if (address == pc) out.push_back(cycle);
        return out;
    }
    std::vector<std::pair<uint32_t, uint64_t>> seen;
};

// The instruction that started at `cycle`.
uint32_t pcAt(const Arrivals& a, uint64_t cycle) {
    for (auto [address, at] : a.seen)
        if (at == cycle) return address;
    return 0;
}

} // namespace

// irq_unmask: three instructions of `start`, the CPSIE at cycle 3; what it
// unmasks is entered at the boundary after it (cycle 4) and its handler's
// first instruction runs 12 cycles later; a handler chained onto the frame
// starts 6 cycles after the return that chains; the thread's next instruction
// 10 after the last return unstacks.
TEST(InterruptTiming, EntryTwelveTailChainSixReturnTen) {
    IrqBoard b;
    Arrivals seen;
    b.cpu.observeInstructions([&seen](uint32_t pc, unsigned, uint64_t cycle) {
        seen.seen.push_back({pc, cycle});
    });
    b.enable(0, 0x40);
    b.enable(1, 0x20);
    pulse(b, {0, 1});
    RunResult r = b.run("irq_unmask");
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    std::vector<uint64_t> handlers = seen.at(sym("irq_handler"));
    std::vector<uint64_t> returns = seen.at(sym("irq_return"));
    ASSERT_EQ(handlers.size(), 2u);
    ASSERT_EQ(returns.size(), 2u);
    uint32_t cpsie = pcAt(seen, 3);
    ASSERT_EQ(b.cpu.readMemory(cpsie, 2), (std::vector<uint8_t>{0x62, 0xB6})) << "CPSIE i";
    EXPECT_EQ(handlers[0], 4u + 12);
    EXPECT_EQ(handlers[1], returns[0] + 1 + 6);
    // the instruction after the CPSIE
    EXPECT_EQ(seen.at(cpsie + 2), std::vector<uint64_t>{returns[1] + 1 + 10});
}

namespace {

struct ArrivalCase {
    const char* name;
    uint64_t riseCycle; // IRQ 1 (0x20) rises while IRQ 0 (0x80) is entered at cycle 4
    std::vector<uint64_t> handlerStarts;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
    *os << c.name;
}

class LateArrival : public ::testing::TestWithParam<ArrivalCase> {};

} // namespace

// During IRQ 0's stacking (cycles 4 to 15) IRQ 1 takes the frame in its place and
// IRQ 0 chains after it; once IRQ 0's handler has begun, IRQ 1 preempts it with
// an entry of its own. Either way IRQ 1 logs first.
TEST_P(LateArrival, TakesTheFrameOnlyWhileItIsStacked) {
    const ArrivalCase& c = GetParam();
    IrqBoard b;
    Arrivals seen;
    b.cpu.observeInstructions([&seen](uint32_t pc, unsigned, uint64_t cycle) {
        seen.seen.push_back({pc, cycle});
    });
    b.enable(0, 0x80);
    b.enable(1, 0x20);
    pulse(b, {0});
    b.pulseAt(1, c.riseCycle * kCycle);
    RunResult r = b.run("irq_unmask");
    ASSERT_EQ(r.stop, Stop::ParkedThread) << r.reason;
    EXPECT_EQ(b.log(), (std::vector<uint32_t>{kIrq1, kIrq1 | kExit, kIrq0, kIrq0 | kExit, kEnd}));
    std::vector<uint64_t> starts = seen.at(sym("irq_handler"));
    starts.resize(std::min<size_t>(starts.size(), c.handlerStarts.size()));
    EXPECT_EQ(starts, c.handlerStarts);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, LateArrival,
    ::testing::Values(ArrivalCase{"MidStacking", 9, {16}},
                      // due by the handler's first instruction: still the vector's
                      ArrivalCase{"AsTheVectorIsFetched", 16, {16}},
                      // IRQ 0's first instruction ran at 16: IRQ 1 is entered at 17
                      ArrivalCase{"AfterTheHandlerBegan", 17, {16, 17 + 12}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A line that rises while the core polls is taken at the instruction boundary
// after it, with the fast-forward (which skips the poll's rounds up to the
// rise, not past it) as without it. The handler ends the poll (LEVEL bit 7).
TEST(InterruptTiming, ALineRisingMidPollIsTakenAtTheSameInstructionWithAndWithoutFastForward) {
    struct Run {
        RunResult r;
        std::vector<uint32_t> log;
        uint32_t stackedPc;
        int reads;
    };
    auto once = [](bool fast) {
        IrqBoard b(fast);
        b.enable(0, 0x40);
        b.lineAt(0, microseconds(37) + kCycle / 2); // between two instruction starts
        b.action(0, LineDevice::kBase + LineDevice::LEVEL, 0x80);
        RunResult r = b.run("irq_poll");
        return Run{r, b.log(), b.cpu.readWord(0x20001000 - 32 + 24), b.device.reads};
    };
    Run plain = once(false), fast = once(true);
    ASSERT_EQ(plain.r.stop, Stop::ParkedThread) << plain.r.reason;
    EXPECT_TRUE(sameResult(fast.r, plain.r));
    EXPECT_EQ(fast.log, plain.log);
    EXPECT_EQ(fast.stackedPc, plain.stackedPc);
    EXPECT_EQ(plain.log, (std::vector<uint32_t>{kIrq0, kIrq0 | kExit, kEnd}));
    EXPECT_LT(fast.reads * 10, plain.reads) << "the rounds before the rise were skipped";
}

// Machine-level steps as a debugger makes them: a step into a pending interrupt
// ends at the handler's first instruction, whether the interrupt was pending
// before the step or pended by the stepped instruction.
TEST(InterruptStep, AStepThatTakesAnInterruptStopsAtTheHandlersFirstInstruction) {
    for (bool pendedBefore : {false, true}) {
        SCOPED_TRACE(pendedBefore ? "pending before the step" : "pended by the step");
        IrqBoard b;
        b.enable(2, 0x40);
        b.cpu.setReg(Reg::Primask, 0);
        b.cpu.setReg(Reg::R4, 2);
        b.cpu.setReg(Reg::R1, 0xE000EF00);
        b.cpu.setReg(Reg::Pc, sym("pend_store"));
        if (pendedBefore) b.scb().write(nvic::STIR, 2);
        RunResult r = b.cpu.runFor(1);
        EXPECT_EQ(r.stop, Stop::Requested) << r.reason;
        EXPECT_EQ(r.pc, sym("irq_handler"));
        EXPECT_EQ(r.ipsr, 16u + 2);
        uint32_t frame = b.cpu.reg(Reg::Sp);
        EXPECT_EQ(b.cpu.readWord(frame + 24),
                  sym("pend_store") + (pendedBefore ? 0 : 2)) // the return address
            << "stacked PC";
        EXPECT_EQ(b.cpu.reg(Reg::Lr), exc::kReturnThreadMsp);
        r = b.cpu.runFor(1); // the handler's first
        EXPECT_EQ(r.pc, sym("irq_handler") + 4);
    }
}
