// The driver calls of a normal run, in the order main makes them: every
// operation of the driver layer (SysCtl*, GPIO*, I2C*, UART*) and the console's
// UARTStdioConfig and UARTprintf, with their arguments as r0-r3 held them. And
// every named function of the image entered exactly as often as the program
// calls it, as corvale-board's call trace shows: nothing folded into another
// function's code, nothing inlined into its caller.
#include "board_process.hpp"
#include "board_run.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

using namespace board;
using systest::BoardRun;

namespace {

// How many of r0-r3 each operation takes; the rest hold no argument.
const std::map<std::string, unsigned> kArgCounts = {
    {"SysCtlClockFreqSet", 2}, {"SysCtlPeripheralEnable", 1}, {"GPIOPinConfigure", 1},
    {"GPIOPinTypeI2CSCL", 2},  {"GPIOPinTypeI2C", 2},         {"GPIOPinTypeUART", 2},
    {"I2CLoopbackEnable", 1},  {"I2CMasterEnable", 1},        {"I2CMasterInitExpClk", 3},
    {"I2CSlaveEnable", 1},     {"I2CSlaveInit", 2},           {"I2CMasterSlaveAddrSet", 3},
    {"I2CMasterDataPut", 2},   {"I2CMasterControl", 2},       {"I2CSlaveStatus", 1},
    {"I2CSlaveDataGet", 1},    {"I2CMasterBusy", 1},          {"I2CSlaveDataPut", 2},
    {"I2CMasterDataGet", 1},   {"UARTClockSourceSet", 2},     {"UARTStdioConfig", 3},
};

bool isDriverCall(const std::string& name) {
    // UARTvprintf and UARTwrite are how UARTprintf does its work, not calls of main
    if (name == "UARTvprintf" || name == "UARTwrite") return false;
    for (const char* prefix : {"SysCtl", "GPIO", "I2C", "UART"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

std::string readString(const BoardRun& r, uint32_t at) {
    std::string s;
    for (;;) {
        auto c = static_cast<char>(r.cpu->readMemory(at + static_cast<uint32_t>(s.size()), 1)[0]);
        if (c == '\0' || s.size() > 200) return s;
        s.push_back(c);
    }
}

// One line per call: the name, then its arguments; UARTprintf's format as text,
// and its argument only where the format has a conversion.
std::string describe(const BoardRun& r, const std::string& name, const uint32_t (&regs)[4]) {
    if (name == "UARTprintf") {
        std::string format = readString(r, regs[0]);
        std::string line = "UARTprintf(\"" + golden::visible(format) + "\"";
        if (format.find('%') != std::string::npos) line += ", " + hex(regs[1]);
        return line + ")";
    }
    auto count = kArgCounts.find(name);
    if (count == kArgCounts.end()) return name + "(? an operation this test does not know)";
    std::string line = name + "(";
    for (unsigned i = 0; i < count->second; i++) line += (i ? ", " : "") + hex(regs[i]);
    return line + ")";
}

// The calls main (and its console set-up) makes. A call lasts from its entry
// until the core is back at its return address: what a driver operation calls
// or branches to meanwhile belongs to it. Back-to-back identical calls, the rounds of a poll, are
// one line.
std::vector<std::string> recordCalls() {
    std::vector<std::string> calls;
    std::optional<uint32_t> returnTo; // set while a recorded call runs
    std::set<uint32_t> returnHooks;
    systest::runImage(CORVALE_ELF, {}, [&](BoardRun& r) {
        for (const Symbol& s : r.image.symbols) {
            if (!s.function || !isDriverCall(s.name)) continue;
            r.cpu->onExecute(s.address, [&, name = s.name] {
                if (returnTo) return;
                uint32_t regs[4] = {r.cpu->reg(Reg::R0), r.cpu->reg(Reg::R1), r.cpu->reg(Reg::R2),
                                    r.cpu->reg(Reg::R3)};
                std::string line = describe(r, name, regs);
                if (calls.empty() || calls.back() != line) calls.push_back(line);
                returnTo = r.cpu->reg(Reg::Lr) & ~1u;
                if (returnHooks.insert(*returnTo).second)
                    r.cpu->onExecute(*returnTo, [&r, &returnTo] {
                        if (returnTo == (r.cpu->reg(Reg::Pc) & ~1u)) returnTo.reset();
                    });
            });
        }
    });
    return calls;
}

// What main does, step by step: the clock, I2C0 and its pins, the console, the
// report with its two phases of three transfers.
std::vector<std::string> expectedCalls() {
    const std::string i2c0 = "0x40020000";
    std::vector<std::string> calls = {
        "SysCtlClockFreqSet(0x3E80, 0x17D7840)", // 25 MHz from the 25 MHz crystal
        "SysCtlPeripheralEnable(0xF0002000)",    // I2C0
        "SysCtlPeripheralEnable(0xF0000801)",    // GPIOB
        "GPIOPinConfigure(0x10802)",             // PB2 I2C0SCL
        "GPIOPinConfigure(0x10C02)",             // PB3 I2C0SDA
        "GPIOPinTypeI2CSCL(0x40005000, 0x4)",
        "GPIOPinTypeI2C(0x40005000, 0x8)",
        "I2CLoopbackEnable(" + i2c0 + ")",
        "I2CMasterInitExpClk(" + i2c0 + ", 0x17D7840, 0x0)", // the clock set-up's result
        "I2CSlaveEnable(" + i2c0 + ")",
        "I2CSlaveInit(" + i2c0 + ", 0x3C)",
        "I2CMasterSlaveAddrSet(" + i2c0 + ", 0x3C, 0x0)",
        "SysCtlPeripheralEnable(0xF0000800)",  // GPIOA
        "GPIOPinConfigure(0x1)",               // PA0 U0RX
        "GPIOPinConfigure(0x401)",             // PA1 U0TX
        "SysCtlPeripheralEnable(0xF0001800)",  // UART0
        "UARTClockSourceSet(0x4000C000, 0x5)", // the internal oscillator, before the binding
        "GPIOPinTypeUART(0x40004000, 0x3)",
        "UARTStdioConfig(0x0, 0x1C200, 0xF42400)", // port 0, 115200 baud, 16 MHz
        "UARTprintf(\"I2C Loopback Example ->\")",
        "UARTprintf(\"\\n   Module = I2C0\")",
        "UARTprintf(\"\\n   Mode = Single Send/Receive\")",
        "UARTprintf(\"\\n   Rate = 100kbps\\n\\n\")",
        "UARTprintf(\"Tranferring from: Master -> Slave\\n\")",
    };
    const char* sending = "UARTprintf(\"  Sending: '%c'  . . .  \", ";
    const char* received = "UARTprintf(\"Received: '%c'\\n\", ";
    for (uint32_t byte : {uint32_t{'I'}, uint32_t{'2'}, uint32_t{'C'}}) {
        for (const std::string& call :
             {sending + hex(byte) + ")", "I2CMasterDataPut(" + i2c0 + ", " + hex(byte) + ")",
              "I2CMasterControl(" + i2c0 + ", 0x7)", "I2CSlaveStatus(" + i2c0 + ")",
              "I2CSlaveDataGet(" + i2c0 + ")", "I2CMasterBusy(" + i2c0 + ")",
              received + hex(byte) + ")"})
            calls.push_back(call);
    }
    for (const std::string& call :
         {std::string("UARTprintf(\"\\n\\nTranferring from: Slave -> Master\\n\")"),
          "I2CMasterSlaveAddrSet(" + i2c0 + ", 0x3C, 0x1)", "I2CMasterControl(" + i2c0 + ", 0x7)",
          "I2CSlaveStatus(" + i2c0 + ")"})
        calls.push_back(call);
    for (uint32_t byte : {uint32_t{'I'}, uint32_t{'2'}, uint32_t{'C'}}) {
        for (const std::string& call :
             {sending + hex(byte) + ")", "I2CSlaveDataPut(" + i2c0 + ", " + hex(byte) + ")",
              "I2CMasterControl(" + i2c0 + ", 0x7)", "I2CSlaveStatus(" + i2c0 + ")",
              "I2CMasterDataGet(" + i2c0 + ")", received + hex(byte) + ")"})
            calls.push_back(call);
    }
    calls.push_back("UARTprintf(\"\\nDone.\\n\\n\")");
    return calls;
}

TEST(DriverCalls, NormalRunMakesTheBringUpAndReportCallsInMainsOrder) {
    EXPECT_TRUE(golden::sameLines("driver calls", expectedCalls(), recordCalls()));
}

// A function named twice, in one list or in two --trace options, is still one call a line.
TEST(DriverCalls, AFunctionNamedTwiceIsTracedOncePerCall) {
    for (const char* traces : {"--trace calls=main,InitConsole,main",
                               "--trace calls=main,InitConsole --trace calls=InitConsole,main"}) {
        SCOPED_TRACE(traces);
        systest::Result r = systest::board(std::string("--quiet ") + traces + " " CORVALE_ELF);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 600);
        unsigned mains = 0, inits = 0;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            mains += line.find("  call main(") != std::string::npos;
            inits += line.find("  call InitConsole(") != std::string::npos;
        }
        EXPECT_EQ(mains, 1u);
        EXPECT_EQ(inits, 1u);
    }
}

// --- entries of the named functions, from corvale-board --trace calls ------

// How often a normal run enters each function the program names, read off the
// source: main's calls (firmware/app/corvale_main.cpp), the console's own
// (UARTprintf hands each format to UARTvprintf once, which writes each run of
// text and each field in one UARTwrite) and the start-up's path from reset to
// the final loop. A polled operation is entered once per round of its wait;
// how many rounds depends on the bus, so it is counted in waits: runs of
// entries that no other traced call interrupts.
struct Entries {
    const char* name;
    unsigned count;
    bool polled = false;
};

void PrintTo(const Entries& e, std::ostream* os) {
    *os << e.name;
}

constexpr unsigned kTransfers = 3;
// 4 banner lines, 2 phase headings, "Done.", and two lines per transfer
constexpr unsigned kPrints = 4 + 2 + 1 + 2 * 2 * kTransfers;
// a format without a conversion is one write; "  Sending: '%c'  . . .  " and
// "Received: '%c'\n" are three each (text, the character, text)
constexpr unsigned kWrites = (kPrints - 2 * 2 * kTransfers) + 3 * 2 * 2 * kTransfers;

const Entries kEntries[] = {
    // start-up and the end
    {"ResetISR", 1},
    {"_c_int00", 1},
    {"main", 1},
    {"exit", 1},
    {"abort", 1},
    {"corvale_loader_exit", 1},
    // no exception is taken in a normal run
    {"NmiSR", 0},
    {"FaultISR", 0},
    {"IntDefaultHandler", 0},
    // bring-up
    {"SysCtlClockFreqSet", 1},
    {"SysCtlPeripheralEnable", 4}, // I2C0 and GPIOB; GPIOA and UART0 in InitConsole
    {"GPIOPinConfigure", 4},       // PB2, PB3; PA0, PA1 in InitConsole
    {"GPIOPinTypeI2CSCL", 1},
    {"GPIOPinTypeI2C", 1},
    {"GPIOPinTypeUART", 1}, // the same register work as GPIOPinTypeI2CSCL, yet its own
    {"I2CLoopbackEnable", 1},
    {"I2CMasterInitExpClk", 1}, // enables the master itself: I2CMasterEnable is not linked
    {"I2CSlaveEnable", 1},
    {"I2CSlaveInit", 1},
    {"I2CMasterSlaveAddrSet", 2}, // to send, then to receive
    {"InitConsole", 1},
    {"UARTClockSourceSet", 1},
    {"UARTStdioConfig", 1},
    // the two phases: three sends, then the opening receive and three more
    {"I2CMasterDataPut", kTransfers},
    {"I2CMasterControl", 2 * kTransfers + 1},
    {"I2CSlaveDataGet", kTransfers},
    {"I2CSlaveDataPut", kTransfers},
    {"I2CMasterDataGet", kTransfers},
    {"I2CSlaveStatus", 2 * kTransfers + 1, true}, // each send's receive request, each
                                                  // receive's transmit request
    {"I2CMasterBusy", kTransfers, true},          // each send's end
    // the console
    {"UARTprintf", kPrints},
    {"UARTvprintf", kPrints},
    {"UARTwrite", kWrites},
};

// The names the trace saw entered, in order, from one run of the board.
const std::vector<std::string>& tracedEntries() {
    static const std::vector<std::string> entries = [] {
        std::string names;
        for (const Entries& e : kEntries) names += (names.empty() ? "" : ",") + std::string(e.name);
        systest::Result r = systest::board("--quiet --trace calls=" + names + " " CORVALE_ELF);
        EXPECT_EQ(r.status, 0) << r.err.substr(0, 600);
        EXPECT_TRUE(golden::isReport(r.out));
        std::vector<std::string> seen;
        static const std::regex kCall(R"(^ +[0-9]+\.[0-9]+ ms  call ([A-Za-z_0-9]+)\()");
        std::istringstream lines(r.err);
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, kCall)) seen.push_back(m[1]);
        return seen;
    }();
    return entries;
}

class NamedFunction : public ::testing::TestWithParam<Entries> {};

TEST_P(NamedFunction, IsEnteredAsOftenAsTheProgramCallsIt) {
    const Entries& e = GetParam();
    const std::vector<std::string>& seen = tracedEntries();
    ASSERT_FALSE(seen.empty()) << "the trace saw no call at all";
    unsigned entries = 0, runs = 0;
    for (size_t i = 0; i < seen.size(); i++) {
        if (seen[i] != e.name) continue;
        entries++;
        if (i == 0 || seen[i - 1] != e.name) runs++;
    }
    if (e.polled) {
        EXPECT_EQ(runs, e.count) << e.name << ": waits (" << entries << " entries in all)";
    } else {
        EXPECT_EQ(entries, e.count) << e.name << ": entries";
    }
}

INSTANTIATE_TEST_SUITE_P(Trace, NamedFunction, ::testing::ValuesIn(kEntries),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
