// Two runs' results, field by field: what the tests compare when a way of
// running (the fast-forward, the full look at each instruction) must change
// nothing. A failure names every field that differs, with both values.
#pragma once

#include "core/cpu.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace board {

inline ::testing::AssertionResult sameResult(const RunResult& a, const RunResult& b) {
    std::ostringstream differ;
    auto field = [&differ](const char* name, const auto& x, const auto& y) {
        if (!(x == y)) differ << "\n  " << name << ": " << x << " against " << y;
    };
    field("stop", static_cast<int>(a.stop), static_cast<int>(b.stop));
    field("pc", a.pc, b.pc);
    field("ipsr", a.ipsr, b.ipsr);
    field("parkedAt", a.parkedAt, b.parkedAt);
    field("drainedAt", a.drainedAt, b.drainedAt);
    field("cycles", a.cycles, b.cycles);
    field("cfsr", a.cfsr, b.cfsr);
    field("hfsr", a.hfsr, b.hfsr);
    field("bfar", a.bfar, b.bfar);
    field("reason", "\"" + a.reason + "\"", "\"" + b.reason + "\"");
    if (differ.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the results differ:" << differ.str();
}

} // namespace board
