// The self-test's console report, as it leaves UART0: 18 lines, each ended by CR LF.
#pragma once

#include <string>

namespace golden {

inline std::string report() {
    static const char* const kLines[] = {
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
    std::string text;
    for (const char* line : kLines) text += std::string(line) + "\r\n";
    return text;
}

} // namespace golden
