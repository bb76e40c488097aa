// The driver calls of a normal run, in the order main makes them: every
// operation of the driver layer (SysCtl*, GPIO*, I2C*, UART*) and the console's
// UARTStdioConfig and UARTprintf, with their arguments as r0-r3 held them.
#include "board_run.hpp"
#include "golden_report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>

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
// or branches to meanwhile (GPIOPinTypeUART ends in GPIOPinTypeI2CSCL's code)
// belongs to it. Back-to-back identical calls, the rounds of a poll, are one line.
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

} // namespace
