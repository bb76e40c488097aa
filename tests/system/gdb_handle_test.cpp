// The GDB server's commands through handle(), without a socket, on the real
// image, as the fuzz target (fuzz/gdb_commands.cpp) sends them.
#include "core/elf.hpp"
#include "debug/gdb_server.hpp"
#include "gdb_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

using namespace board;
using systest::hex;
using systest::hexText;

namespace {

class GdbHandle : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = loadElf(CORVALE_ELF);
        machine_.boot(image_);
    }
    // The packet with its '@' replaced by the address of the symbol `name`, in hex.
    std::string withSymbol(std::string packet, const char* name) {
        auto at = packet.find('@');
        return at == std::string::npos ? packet : packet.replace(at, 1, hex(*image_.symbol(name)));
    }

    ElfImage image_;
    Machine machine_;
};

struct HookCase {
    const char* name;
    const char* packet; // '@' stands for the symbol's address
    const char* symbol;
};

void PrintTo(const HookCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbServerGone : public GdbHandle, public ::testing::WithParamInterface<HookCase> {};

// The machine runs on without the server: a hook left behind would call into a
// destroyed server at the first hit.
TEST_P(GdbServerGone, LeavesNoHookOnTheMachine) {
    const HookCase& c = GetParam();
    RunResult alone = [] {
        Machine m;
        m.boot(loadElf(CORVALE_ELF));
        return m.run();
    }();
    {
        GdbServer server(machine_);
        ASSERT_EQ(server.handle(withSymbol(c.packet, c.symbol)), "OK");
        ASSERT_TRUE(machine_.cpu().needsEveryInstruction());
    }
    // checked before the run: with a hook there, running would be undefined
    ASSERT_FALSE(machine_.cpu().needsEveryInstruction());
    RunResult r = machine_.run();
    EXPECT_EQ(r.stop, RunResult::Stop::ParkedThread);
    EXPECT_EQ(r.cycles, alone.cycles);
    EXPECT_EQ(r.parkedAt, alone.parkedAt);
}

const HookCase kHookCases[] = {
    {"Breakpoint", "Z0,@,2", "main"},
    {"HardwareBreakpoint", "Z1,@,2", "UARTwrite"},
    {"WriteWatchpoint", "Z2,@,4", "g_ui32Base"},
    {"AccessWatchpoint", "Z4,@,4", "g_ui32Base"},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbServerGone, ::testing::ValuesIn(kHookCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A power-on puts the core back as at the first boot, registers GDB shows
// included, whatever the run before left in them.
struct PowerOnCase {
    const char* name;
    void (*powerOn)(Machine&, GdbServer&);
};

void PrintTo(const PowerOnCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbPowerOn : public GdbHandle, public ::testing::WithParamInterface<PowerOnCase> {};

TEST_P(GdbPowerOn, BringsBackTheRegistersOfTheFirstBoot) {
    GdbServer server(machine_);
    std::string boot = server.handle("g");
    uint32_t psp = machine_.reg(Reg::Psp);
    ASSERT_EQ(server.handle("c"), "S05"); // parked at the end
    ASSERT_EQ(server.handle("P11=0000000000000840"), "OK");
    ASSERT_EQ(server.handle("P21=" + systest::le(0x03C00000)), "OK");
    machine_.setReg(Reg::Psp, 0x20001000);
    std::string ran = server.handle("g");
    ASSERT_NE(ran.substr(0, 13 * 8), boot.substr(0, 13 * 8)) << "the run left r0-r12 as booted";
    GetParam().powerOn(machine_, server);
    std::string g = server.handle("g");
    for (size_t n = 0; n < 34; ++n) {
        size_t at = n < 17 ? 8 * n : n < 33 ? 136 + 16 * (n - 17) : 392;
        size_t digits = n >= 17 && n < 33 ? 16 : 8;
        EXPECT_EQ(g.substr(at, digits), boot.substr(at, digits)) << "register " << n;
    }
    EXPECT_EQ(machine_.reg(Reg::Psp), psp);
}

const PowerOnCase kPowerOnCases[] = {
    {"MonitorReset",
     [](Machine&, GdbServer& server) {
         EXPECT_EQ(server.handle("qRcmd," + hexText("reset")), "OK");
         EXPECT_EQ(server.takeOutput().size(), 1u);
     }},
    {"MachineReset", [](Machine& machine, GdbServer&) { machine.reset(); }},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbPowerOn, ::testing::ValuesIn(kPowerOnCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A breakpoint packet the server cannot read is an error; an empty answer would
// tell GDB that the server has no breakpoints of that type at all.
TEST_F(GdbHandle, MalformedBreakpointsAreErrorsAndUnknownTypesUnsupported) {
    GdbServer server(machine_);
    const struct {
        const char* packet;
        const char* reply;
    } cases[] = {
        {"Z0;608,2", "E01"}, {"z1<290,2", "E01"}, {"Z0", "E01"},      {"z1", "E01"},
        {"Z1,608", "E01"},   {"Z1,zz,2", "E01"},  {"Z5,608,2", ""},   {"z7,0,0", ""},
        {"Z", ""},           {"Z0,608,2", "OK"},  {"z0,608,2", "OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(server.handle(c.packet), c.reply) << c.packet;
    EXPECT_FALSE(machine_.cpu().needsEveryInstruction()) << "a breakpoint stayed";
}

// "c ADDR" and "s ADDR" resume at ADDR: a step there runs the instruction at ADDR.
TEST_F(GdbHandle, AResumeAddressIsWhereTheCoreResumes) {
    GdbServer server(machine_);
    const uint32_t main = *image_.symbol("main");
    EXPECT_EQ(server.handle("s" + hex(main)), "S05");
    EXPECT_EQ(machine_.reg(Reg::Pc), main + 4)
        << image_.nameAt(machine_.reg(Reg::Pc)) << ": main's first instruction is 4 bytes";
    for (const char* bad : {"sq", "c12z", "s-1", "c123456789"})
        EXPECT_EQ(server.handle(bad), "E01") << bad;
    EXPECT_EQ(machine_.reg(Reg::Pc), main + 4) << "a refused resume leaves the core where it was";
    ASSERT_EQ(server.handle(withSymbol("Z0,@,2", "InitConsole")), "OK");
    EXPECT_EQ(server.handle("c" + hex(main)), "S05");
    EXPECT_EQ(machine_.reg(Reg::Pc), *image_.symbol("InitConsole"));
}

// The PC set back to the instruction just stepped: the next step runs it again.
// That is no branch to itself, and the program has not ended.
struct PcCase {
    const char* name;
    std::string (*setPc)(GdbServer&, uint32_t pc);
};

void PrintTo(const PcCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbPcWrite : public GdbHandle, public ::testing::WithParamInterface<PcCase> {};

TEST_P(GdbPcWrite, BackToTheInstructionJustSteppedRunsItAgain) {
    GdbServer server(machine_);
    uint32_t first = machine_.reg(Reg::Pc);
    ASSERT_EQ(server.handle("s"), "S05");
    uint32_t next = machine_.reg(Reg::Pc);
    ASSERT_NE(next, first);
    ASSERT_EQ(GetParam().setPc(server, first), "OK");
    EXPECT_EQ(server.handle("s"), "S05");
    EXPECT_EQ(machine_.reg(Reg::Pc), next) << image_.nameAt(machine_.reg(Reg::Pc));
    ASSERT_EQ(server.handle(withSymbol("Z0,@,2", "main")), "OK");
    EXPECT_EQ(server.handle("c"), "S05") << "the program went on";
    EXPECT_EQ(machine_.reg(Reg::Pc), *image_.symbol("main"));
}

const PcCase kPcCases[] = {
    {"ByP", [](GdbServer& server, uint32_t pc) { return server.handle("Pf=" + systest::le(pc)); }},
    {"ByG",
     [](GdbServer& server, uint32_t pc) {
         std::string g = server.handle("g");
         return server.handle("G" + g.replace(15 * 8, 8, systest::le(pc)));
     }},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbPcWrite, ::testing::ValuesIn(kPcCases),
                         [](const auto& param) { return std::string(param.param.name); });

// A debugger's store of AIRCR.SYSRESETREQ resets the chip as the firmware's
// would: the next continue or step starts from the reset vector, after the end too.
struct SysResetCase {
    const char* name;
    const char* breakAt; // a breakpoint before the store, and the first continue to it
    const char* resume;
    const char* stopsIn; // the symbol the core stops in after it
};

void PrintTo(const SysResetCase& c, std::ostream* os) {
    *os << c.name;
}

class GdbSysReset : public GdbHandle, public ::testing::WithParamInterface<SysResetCase> {};

TEST_P(GdbSysReset, AStoreOfSysresetreqResetsAtTheNextResume) {
    const SysResetCase& c = GetParam();
    GdbServer server(machine_);
    if (c.breakAt) {
        ASSERT_EQ(server.handle(withSymbol("Z0,@,2", c.breakAt)), "OK");
    }
    ASSERT_EQ(server.handle("c"), "S05");
    Picos before = machine_.chip().clock.now();
    uint32_t pc = machine_.reg(Reg::Pc);
    ASSERT_EQ(server.handle("Me000ed0c,4:" + systest::le(0x05FA0004)),
              "OK"); // VECTKEY, SYSRESETREQ
    EXPECT_EQ(machine_.reg(Reg::Pc), pc) << "the reset waits for the resume";
    EXPECT_EQ(server.handle(c.resume), "S05");
    EXPECT_EQ(image_.nameAt(machine_.reg(Reg::Pc)).rfind(c.stopsIn, 0), 0u)
        << image_.nameAt(machine_.reg(Reg::Pc));
    EXPECT_GE(machine_.chip().clock.now(), before) << "time goes on through a system reset";
    EXPECT_FALSE(machine_.cpu().resetPending());
}

const SysResetCase kSysResetCases[] = {
    {"ContinueFromMainToMainAgain", "main", "c", "main"},
    {"StepToTheResetVector", "main", "s", "ResetISR"},
    {"ContinueAfterTheEndRunsItAgain", nullptr, "c", "abort"},
};

INSTANTIATE_TEST_SUITE_P(Gdb, GdbSysReset, ::testing::ValuesIn(kSysResetCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The firmware's own request, stepped over: the step lands at the reset vector
// with the peripherals reset and SRAM kept (the image counts its starts there).
TEST(GdbSysResetStep, AStepOverTheFirmwaresRequestLandsAtTheResetVector) {
    ElfImage image = loadElf(std::string(CORVALE_IMAGES_DIR) + "/sysreset.elf");
    Machine machine;
    machine.load(image);
    machine.reset();
    GdbServer server(machine);
    uint32_t reset = *image.symbol("reset");
    int steps = 0;
    do {
        ASSERT_EQ(server.handle("s"), "S05") << "step " << steps;
    } while (machine.reg(Reg::Pc) != reset && ++steps < 64);
    ASSERT_LT(steps, 64) << "never back at the reset vector; in "
                         << image.nameAt(machine.reg(Reg::Pc));
    EXPECT_EQ(machine.readWord(0x20000100), 1u) << "the first start counted, in SRAM kept";
    EXPECT_EQ(machine.chip().sysctl.peek(0x054), 0u) << "IMC at its reset value";
}

} // namespace
