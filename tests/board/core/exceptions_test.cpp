/*
 * Calls routeFault and faultInfo directly, with no core or memory behind them. Each routing row
 * gives a situation and the route expected from it, and one parameterised body checks the rows; a
 * separate test pins the exception numbers and status bits of single faults.
 */
#include "core/exceptions.hpp"

#include <gtest/gtest.h>

using namespace board;

struct RouteCase {
    const char* name;
    unsigned exception;
    bool enabled;
    int priority;
    // The running priority: 256 is thread mode, -1 HardFault, -2 NMI; a lower number is more
    // urgent.
    int context;
    bool lockUp;
    unsigned taken;
    bool forced;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(FaultRouting, GoesWhereTheArchitectureSends) {
    const auto& c = GetParam();
    Route r = routeFault(c.exception, c.enabled, c.priority, c.context);
    EXPECT_EQ(r.lockUp, c.lockUp);
    // A lock-up enters no exception, so the 0 and false in those rows are only fillers.
    if (!c.lockUp) {
        EXPECT_EQ(r.exception, c.taken);
        EXPECT_EQ(r.forced, c.forced);
    }
}

// Preempting takes a strictly lower number: 0x20 against 0x20 escalates to HardFault (3) with
// forced set, while a HardFault raised from thread mode reaches 3 unforced.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultRouting,
    ::testing::Values(
        RouteCase{"DisabledUsageFaultEscalates", exc::UsageFault, false, 0, 256, false, 3, true},
        RouteCase{"EnabledBusFaultTakesItsOwn", exc::BusFault, true, 0, 256, false, 5, false},
        RouteCase{"SamePriorityCannotPreempt", exc::BusFault, true, 0x20, 0x20, false, 3, true},
        RouteCase{"BusFaultInHardFaultLocksUp", exc::BusFault, true, 0, -1, true, 0, false},
        RouteCase{"UsageFaultInNmiLocksUp", exc::UsageFault, false, 0, -2, true, 0, false},
        RouteCase{"HardFaultFromThread", exc::HardFault, true, -1, 256, false, 3, false},
        RouteCase{"HardFaultInHardFaultLocksUp", exc::HardFault, true, -1, -1, true, 0, false},
        RouteCase{"SvcFromThread", exc::SvCall, true, 0, 256, false, 11, false},
        RouteCase{"SvcInHandlerOfSamePriority", exc::SvCall, true, 0, 0, false, 3, true}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(FaultTable, EveryFaultHasItsStatusBits) {
    EXPECT_EQ(faultInfo(Fault::PreciseBusError).exception, exc::BusFault);
    // Bit 9 marks the precise error, bit 15 that BFAR holds its address.
    EXPECT_EQ(faultInfo(Fault::PreciseBusError).cfsr, (1u << 9) | (1u << 15));
    EXPECT_EQ(faultInfo(Fault::UndefinedInstruction).cfsr, 1u << 16);
    EXPECT_EQ(faultInfo(Fault::InvalidState).cfsr, 1u << 17);
    EXPECT_EQ(faultInfo(Fault::InstructionBusError).cfsr, 1u << 8);
    EXPECT_EQ(faultInfo(Fault::VectorTableRead).hfsr, 1u << 1);
    EXPECT_EQ(faultInfo(Fault::SupervisorCall).exception, exc::SvCall);
}
