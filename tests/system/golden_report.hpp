// What a normal run of the self-test produces, kept in one place: the console
// report as it leaves UART0, and the I2C bus log. After an intended change to
// the firmware's output, update the lines below; a failing comparison prints
// the first line that differs, expected and actual.
#pragma once

#include "periph/i2c.hpp"
#include "trace/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace golden {

// 18 lines, each ended by CR LF on the wire.
inline const std::vector<std::string>& reportLines() {
    static const std::vector<std::string> lines = {
        "I2C Loopback Example ->",
        "   Module = I2C0",
        "   Mode = Single Send/Receive",
        "   Rate = 100kbps",
        "",
        "Tranferring from: Master -> Slave",
        "  Sending: 'I'  . . .  Received: 'I'",
        "  Sending: '2'  . . .  Received: '2'",
        "  Sending: 'C'  . . .  Received: 'C'",
        "",
        "",
        "Tranferring from: Slave -> Master",
        "  Sending: 'I'  . . .  Received: 'I'",
        "  Sending: '2'  . . .  Received: '2'",
        "  Sending: 'C'  . . .  Received: 'C'",
        "",
        "Done.",
        "",
    };
    return lines;
}

inline std::string report() {
    std::string text;
    for (const std::string& line : reportLines()) text += line + "\r\n";
    return text;
}

// The lines a wait that gives up prints in place of "Received:".
inline const std::string kNoRreq = "Timed out waiting for the slave's receive request.";
inline const std::string kNoMaster = "Timed out waiting for the master.";
inline const std::string kNoTreq = "Timed out waiting for the slave's transmit request.";

// How each of a phase's three transfers ends: what was received, or a time-out.
using Ends = std::array<std::string, 3>;

// "Received: 'x'" for each byte of `bytes`, the three a phase receives.
inline Ends received(const char (&bytes)[4]) {
    Ends ends;
    for (size_t i = 0; i < ends.size(); ++i) ends[i] = std::string("Received: '") + bytes[i] + "'";
    return ends;
}

// The same time-out line for all three transfers.
inline Ends timedOut(const std::string& line) {
    return {line, line, line};
}

// A phase's transfer lines: the self-test sends 'I', '2' and 'C', each line
// ended by what came of that byte.
inline std::vector<std::string> transfers(const Ends& ends) {
    const char sent[] = {'I', '2', 'C'};
    std::vector<std::string> lines;
    for (size_t i = 0; i < ends.size(); ++i)
        lines.push_back(std::string("  Sending: '") + sent[i] + "'  . . .  " + ends[i]);
    return lines;
}

// The report with the two phases' transfers ending as given in place of a
// working chip's; `opening`, if not empty, is the time-out line of the second
// phase's opening read, a line of its own before that phase's transfers.
inline std::string reportWith(const Ends& masterToSlave, const Ends& slaveToMaster,
                              const std::string& opening = "") {
    const std::vector<std::string>& golden = reportLines();
    std::vector<std::string> lines(golden.begin(), golden.begin() + 6); // banner, first header
    for (const std::string& line : transfers(masterToSlave)) lines.push_back(line);
    lines.insert(lines.end(), golden.begin() + 9, golden.begin() + 12); // two blanks, header
    if (!opening.empty()) lines.push_back(opening);
    for (const std::string& line : transfers(slaveToMaster)) lines.push_back(line);
    lines.insert(lines.end(), golden.begin() + 15, golden.end()); // blank, "Done.", blank
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// The report when the slave never asks to transmit: the second phase's opening
// read and each of its transfers time out; the first phase's transfers end as given.
inline std::string noTransmitReport(const Ends& masterToSlave) {
    return reportWith(masterToSlave, timedOut(kNoTreq), kNoTreq);
}

// The transactions as the summary prints them, each with its START's time: SDA
// falling while SCL is high (docs/hardware.md, I2C bus timing).
inline const std::vector<std::string>& busLog() {
    static const std::vector<std::string> lines = {
        "13.266478 ms  START 0x78 (W) ACK  0x49 ACK  STOP",
        "16.608478 ms  START 0x78 (W) ACK  0x32 ACK  STOP",
        "19.950478 ms  START 0x78 (W) ACK  0x43 ACK  STOP",
        "24.682598 ms  START 0x79 (R) ACK  0x49 NACK  STOP",
        "26.784518 ms  START 0x79 (R) ACK  0x32 NACK  STOP",
        "30.126198 ms  START 0x79 (R) ACK  0x43 NACK  STOP",
        "33.467878 ms  START 0x79 (R) ACK  (pending)",
    };
    return lines;
}

// Control characters shown as C escapes, so that a missing CR is visible.
inline std::string visible(const std::string& s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Splits after each "\n", keeping it, so that line ends are compared too.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(from, end - from));
        from = end;
    }
    return lines;
}

// Equal, or the first differing line with both versions and the line counts.
inline ::testing::AssertionResult sameLines(const char* what,
                                            const std::vector<std::string>& expected,
                                            const std::vector<std::string>& actual) {
    for (size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
        bool haveExpected = i < expected.size(), haveActual = i < actual.size();
        if (haveExpected && haveActual && expected[i] == actual[i]) continue;
        return ::testing::AssertionFailure()
               << what << " differs at line " << i + 1 << " of " << expected.size() << " expected ("
               << actual.size() << " produced)\n  expected: "
               << (haveExpected ? "\"" + visible(expected[i]) + "\"" : "(no more lines)")
               << "\n  actual:   "
               << (haveActual ? "\"" + visible(actual[i]) + "\"" : "(no more lines)");
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult isReport(const std::string& console) {
    return sameLines("console", splitLines(report()), splitLines(console));
}

inline std::vector<std::string> formatLog(const std::vector<board::I2cTransaction>& log) {
    std::vector<std::string> lines;
    for (const auto& t : log) lines.push_back(board::formatTransaction(t));
    return lines;
}

// The log as lines, for a failure message.
inline std::string listing(const std::vector<board::I2cTransaction>& log) {
    std::string text = "the bus log:";
    for (const std::string& line : formatLog(log)) text += "\n  " + line;
    return text;
}

inline ::testing::AssertionResult isBusLog(const std::vector<board::I2cTransaction>& log) {
    return sameLines("I2C bus log", busLog(), formatLog(log));
}

} // namespace golden
