// --profile on the real image: every cycle in some stack, the stacks the
// self-test really runs, a handler on top of what it interrupted.
#include "board_process.hpp"
#include "board_run.hpp"
#include "observer_files.hpp"
#include "trace/profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using systest::board;
using systest::readFolded;
using systest::Result;
using systest::ScratchPath;
using systest::slurp;

// One run of the board with its profile read back. sum is taken from the stacks as parsed, so a
// later lookup with [], which inserts a zero entry for a missing stack, can't change it.
struct Profiled {
    Result run;
    std::map<std::string, uint64_t> stacks;
    uint64_t sum = 0;
};

// Runs the board as a process with the options first and the image last, then reads the folded
// file it left. The scratch path has to stay alive until slurp returns, which is why it is a local
// here and the parsed stacks are what is handed out.
Profiled profiled(const std::string& options, const std::string& image = CORVALE_ELF) {
    ScratchPath folded("profile.folded");
    Profiled p{board(options + " --profile " + folded.path + " " + image), {}};
    p.stacks = readFolded(slurp(folded.path));
    for (const auto& [stack, cycles] : p.stacks) p.sum += cycles;
    return p;
}

// image defaults to the self-test, so a case names an ELF just where it needs another one.
struct Run {
    const char* name;
    const char* options;
    std::string image = CORVALE_ELF;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in Run's own namespace
// to appear in the failure messages.
void PrintTo(const Run& r, std::ostream* os) {
    *os << r.options << " " << r.image;
}

class ProfileOf : public ::testing::TestWithParam<Run> {};

// The fast-forwarded rounds of the waits, the fault loops and a parked core
// waiting for an injection all count as the cycles they stand for.
TEST_P(ProfileOf, StacksAddUpToTheRunsCycles) {
    Profiled p = profiled(GetParam().options, GetParam().image);
    // The cases end in different ways, so only status 2 is refused; the exact status is not this
    // test's concern.
    ASSERT_NE(p.run.status, 2) << p.run.err;
    ASSERT_FALSE(p.stacks.empty());
    // The two numbers leave the process by different ways, the profile file and the summary on
    // stderr. A cycle charged to no stack, or to two, makes them differ.
    EXPECT_EQ(p.sum, systest::summaryCycles(p.run.err));
}

// The lambda turns name into the test's name, so names must be unique and hold no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(
    Runs, ProfileOf,
    ::testing::Values(
        Run{"Normal", ""}, Run{"SlaveNack", "--slave-nack"}, Run{"SlaveHang", "--slave-hang"},
        Run{"Nmi", "--inject nmi@20"}, Run{"HardFault", "--inject hardfault@20"},
        Run{"NoConsolePort", "--absent uart0"}, Run{"NoCrystal", "--mosc-never-ready"},
        Run{"StartAtEntry", "--start-at-entry"}, Run{"TimeLimit", "--max-time 0.02"},
        Run{"FaultLoop", "--max-time 0.001", std::string(CORVALE_IMAGES_DIR) + "/fault_loop.elf"},
        Run{"ParkedUntilAnInjection", "--max-time 0.002 --inject nmi@1",
            std::string(CORVALE_IMAGES_DIR) + "/core.elf"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Profile, NormalRunShowsTheConsoleChainAndTheWaits) {
    Profiled p = profiled("--quiet");
    ASSERT_EQ(p.run.status, 0) << p.run.err;
    // Each key is a whole stack, outermost frame first, and counts just the cycles spent in its
    // last frame: UARTwrite's own cycles and those of the ROM routine it calls are separate
    // entries. A missing stack reads as 0 through [] and fails with its name.
    for (const char* stack :
         {"_c_int00;main;UARTprintf;UARTvprintf;UARTwrite;rom:UART_table_entry_0",
          "_c_int00;main;UARTprintf;UARTvprintf;UARTwrite", "_c_int00;main;BusWait;I2CSlaveStatus",
          "_c_int00;main;BusWait;I2CMasterBusy", "_c_int00;main;InitConsole;SysCtlPeripheralEnable",
          "_c_int00;exit;abort"})
        EXPECT_GT(p.stacks[stack], 0u) << stack;
    // the console's line time: the ROM's character output waits on the FIFO
    auto top = std::ranges::max_element(p.stacks, {}, [](const auto& s) { return s.second; });
    // top can be dereferenced even if the profile came back empty, because the lookups above have
    // put their keys in the map.
    EXPECT_EQ(top->first, "_c_int00;main;UARTprintf;UARTvprintf;UARTwrite;rom:UART_table_entry_0");
}

struct Injected {
    const char* name;
    const char* option;
    const char* handler;
};

void PrintTo(const Injected& i, std::ostream* os) {
    *os << i.option;
}

class Handler : public ::testing::TestWithParam<Injected> {};

// At 20 ms the self-test waits for the slave's request; the handler parks.
TEST_P(Handler, SitsOnTopOfTheStackItInterrupted) {
    // Unlike a normal run, which ends with 0, a run that parks in a handler ends with status 1, so
    // the next line also proves that the injection took effect.
    Profiled p = profiled(std::string("--quiet ") + GetParam().option);
    ASSERT_EQ(p.run.status, 1) << p.run.err;
    const std::string interrupted = "_c_int00;main;BusWait";
    EXPECT_GT(p.stacks[interrupted], 0u);
    EXPECT_EQ(p.stacks[interrupted + ";" + GetParam().handler], 1u); // its branch to itself
    // Looks for the handler at any depth. One that appeared as a root of its own, or above a
    // function other than BusWait, would be caught here and not by the two lookups above.
    for (const auto& [stack, cycles] : p.stacks) {
        if (stack.find(GetParam().handler) == std::string::npos) continue;
        EXPECT_EQ(stack, interrupted + ";" + GetParam().handler);
    }
}

INSTANTIATE_TEST_SUITE_P(Injections, Handler,
                         ::testing::Values(Injected{"Nmi", "--inject nmi@20", "NmiSR"},
                                           Injected{"HardFault", "--inject hardfault@20",
                                                    "FaultISR"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Runs the image in this process twice, with the polling shortcut on and off, and compares the
// complete folded texts, counts included. The bool indexes the array: false is 0, true is 1.
TEST(Profile, FastForwardChangesNoStack) {
    std::string folded[2];
    for (bool fastForward : {true, false}) {
        board::ElfImage image = board::loadElf(CORVALE_ELF);
        // Created in the setup callback, since attaching needs the core, but held out here so that
        // it is still there to be finished once the run is over.
        std::unique_ptr<board::Profile> profile;
        board::MachineOptions options;
        options.pollFastForward = fastForward;
        auto run = systest::runImage(CORVALE_ELF, options, [&](systest::BoardRun& r) {
            // Address 4 holds the second word of the Cortex-M vector table, the reset vector,
            // which tells the profile where execution begins.
            profile = std::make_unique<board::Profile>(image, r.cpu->readWord(4));
            profile->attach(*r.cpu);
        });
        // The profile gets the final cycle count before its total and its text are read.
        profile->finish(run->result.cycles);
        EXPECT_EQ(profile->total(), run->result.cycles);
        folded[fastForward] = profile->folded();
    }
    // Two equal texts without any wait would prove nothing, so one wait must be present. The space
    // after the name ends the stack there, so a deeper stack with the same beginning doesn't
    // match.
    EXPECT_NE(folded[false].find("_c_int00;main;BusWait;I2CSlaveStatus "), std::string::npos)
        << folded[false];
    EXPECT_EQ(folded[true], folded[false]);
}

} // namespace
