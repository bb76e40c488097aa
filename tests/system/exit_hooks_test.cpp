// The run-time's exit path with hooks registered, as a debugger may register
// them: exit calls the destructors with the exit status, then the clean-up,
// then abort, which reaches the loader-exit marker and parks.
#include "board_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace board;
using systest::BoardRun;

namespace {

constexpr uint32_t kDestructors = 0x20010000, kCleanup = 0x20010004; // SRAM far above the image's

std::vector<uint8_t> le(uint32_t word) {
    return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
}

TEST(ExitHooks, ExitCallsTheDestructorsThenTheCleanUpThenAbort) {
    std::vector<std::string> calls;
    auto run = systest::runImage(CORVALE_ELF, {}, [&calls](BoardRun& r) {
        // each hook a lone `bx lr`, so that it returns into exit
        for (uint32_t hook : {kDestructors, kCleanup}) r.cpu->writeMemory(hook, {{0x70, 0x47}});
        // registered once main is entered, after the run-time wrote .data
        r.cpu->onExecute(r.symbol("main"), [&r] {
            std::vector<uint8_t> hooks = le(kDestructors | 1);
            for (uint8_t b : le(kCleanup | 1)) hooks.push_back(b);
            r.cpu->writeMemory(r.symbol("g_sExitHooks"), hooks);
        });
        r.cpu->onExecute(kDestructors, [&r, &calls] {
            calls.push_back("destructors(" + std::to_string(r.cpu->reg(Reg::R0)) + ")");
        });
        r.cpu->onExecute(kCleanup, [&calls] { calls.push_back("cleanup"); });
        for (const char* name : {"exit", "abort", "corvale_loader_exit"})
            r.cpu->onExecute(r.symbol(name), [&calls, name] { calls.push_back(name); });
    });
    EXPECT_EQ(run->result.stop, RunResult::Stop::ParkedThread) << run->result.reason;
    EXPECT_EQ(run->image.nameAt(run->result.pc).rfind("abort", 0), 0u)
        << run->image.nameAt(run->result.pc);
    const std::vector<std::string> kOrder = {"exit", "destructors(1)", "cleanup", "abort",
                                             "corvale_loader_exit"};
    EXPECT_EQ(calls, kOrder);
}

} // namespace
