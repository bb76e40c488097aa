// Where a scenario of a fault image ends (coprocessor.S, usage_traps.S): parked
// in a handler, with the fault's status, the faulting instruction's address as
// the stacked return address and in the reason; or parked in thread mode, with
// its result in R0.
#pragma once

#include "base/text.hpp"
#include "machine/machine.hpp"

#include "test_image.hpp"

#include <gtest/gtest.h>

#include <string>

namespace board {

struct FaultEnd {
    std::string parksIn; // the label the core parks at
    unsigned ipsr;       // 0: nothing faulted
    uint32_t cfsr, hfsr;
    std::string faultAt; // the faulting instruction's label, when something faulted
    std::string reason;  // "@" for the faulting instruction's address
    uint32_t r0;         // checked when nothing faulted
};

inline void expectFaultEnd(Machine& m, const RunResult& r, const std::string& image,
                           const FaultEnd& e) {
    EXPECT_EQ(r.stop, e.ipsr ? RunResult::Stop::ParkedHandler : RunResult::Stop::ParkedThread)
        << r.reason;
    EXPECT_EQ(r.pc, testimage::symbol(image, e.parksIn));
    EXPECT_EQ(r.ipsr, e.ipsr);
    EXPECT_EQ(r.cfsr, e.cfsr);
    EXPECT_EQ(r.hfsr, e.hfsr);
    if (e.ipsr) {
        uint32_t at = testimage::symbol(image, e.faultAt);
        EXPECT_EQ(m.readWord(m.reg(Reg::Sp) + 24), at) << "the stacked PC";
        std::string reason = e.reason;
        reason.replace(reason.find('@'), 1, hexWord(at));
        EXPECT_EQ(r.reason, reason);
    } else {
        EXPECT_EQ(m.reg(Reg::R0), e.r0);
    }
}

} // namespace board
