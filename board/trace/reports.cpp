/*
 * Puts the state of the chip's peripheral models into words, one sentence fragment after another.
 * Each report reads its model through a const reference when it is called, so it shows the
 * settings of that moment and changes nothing. pinReports picks the pins and hands each to
 * pinReport, which asks functionName about the routed function and driveName about the pad;
 * clockReport gets its wording from sourceName. Nothing is kept between calls, so their order is
 * free.
 */
#include "trace/reports.hpp"

#include "base/text.hpp"

#include <cmath>
#include <cstdio>

namespace board {

namespace {

// Pin functions the board names (see docs/hardware.md); others read "function N".
struct PinFunction {
    char port;
    unsigned pin, function;
    std::string_view name;
};
constexpr PinFunction kFunctions[] = {
    {'A', 0, 1, "UART0 RX"},
    {'A', 1, 1, "UART0 TX"},
    {'B', 2, 2, "I2C0 SCL"},
    {'B', 3, 2, "I2C0 SDA"},
};

constexpr unsigned kStandardBauds[] = {300,   1200,  2400,   4800,   9600,   14400, 19200,
                                       38400, 57600, 115200, 230400, 460800, 921600};

// When several drive registers have the pin's bit, the strongest is reported, because the tests
// run from 8 mA down.
std::string_view driveName(const GpioPort& port, unsigned pin) {
    uint32_t bit = 1u << pin;
    if (port.reg(gpio::DR8R) & bit) return "8 mA";
    if (port.reg(gpio::DR4R) & bit) return "4 mA";
    if (port.reg(gpio::DR2R) & bit) return "2 mA";
    return "no drive strength";
}

} // namespace

std::string_view sourceName(SysclkSource s) {
    switch (s) {
    case SysclkSource::Piosc:
        return "the internal oscillator (PIOSC)";
    case SysclkSource::Mosc:
        return "the main oscillator";
    case SysclkSource::Rtc:
        return "the RTC oscillator";
    }
    return "?";
}

std::string clockReport(const SysCtl& sysctl) {
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%.3f MHz", sysctl.sysclkHz() / 1e6);
    return std::string(mhz) + " from " + std::string(sourceName(sysctl.source())) +
           ", flash timing " + (sysctl.flashTimingAdequate() ? "adequate" : "too slow") +
           " (MEMTIM0 " + hex32(sysctl.memtim0Applied()) + ")";
}

std::string lineReport(const Uart& uart) {
    Uart::LineConfig c = uart.line();
    char buf[64];
    std::string rate;
    if (c.baud == 0) {
        rate = c.clockHz ? "no baud rate (IBRD 0)" : "no clock";
    } else {
        unsigned nearest = kStandardBauds[0];
        // The comparison is strict, so a rate midway between two entries keeps the lower one,
        // which comes first.
        for (unsigned b : kStandardBauds)
            if (std::fabs(c.baud - b) < std::fabs(c.baud - nearest)) nearest = b;
        // At 115107.9 baud the nearest entry is 115200 and the deviation -0.08 %, so the standard
        // rate is printed with it. At 100000 baud the nearest is also 115200, but -13.19 % is too
        // far and the plain figure is printed.
        double dev = (c.baud - nearest) / nearest * 100.0;
        if (std::fabs(dev) < 5.0)
            std::snprintf(buf, sizeof buf, "%u baud (%+.2f %%)", nearest, dev);
        else
            std::snprintf(buf, sizeof buf, "%.0f baud", c.baud);
        rate = buf;
    }
    // The buffer can be used again here because rate already holds its own copy of the text.
    std::snprintf(buf, sizeof buf, " %u-%c-%u", c.dataBits, c.parity, c.stopBits);
    std::string source = c.cc == uart::CC_ALTCLK   ? "ALTCLK"
                         : c.cc == uart::CC_SYSCLK ? "the system clock"
                                                   : "no clock";
    std::string text = rate + buf + " from " + source;
    if (c.clockHz) text += " " + formatHz(c.clockHz);
    text += " (CC " + std::to_string(c.cc) + ")";
    if (c.fifo) text += ", FIFO on";
    if (!c.enabled) text += ", disabled";
    return text;
}

std::string_view functionName(char port, unsigned pin, unsigned function) {
    for (const auto& f : kFunctions)
        if (f.port == port && f.pin == pin && f.function == function) return f.name;
    return {};
}

std::string pinReport(const GpioPort& port, unsigned pin) {
    uint32_t bit = 1u << pin;
    std::string text = "P" + std::string(1, port.letter()) + std::to_string(pin) + ": ";
    if (port.afsel() & bit) {
        // PCTL has four bits for each pin: with 0x2200, pin 3 shifts by 12 and gives 2, which on
        // port B is I2C0 SDA.
        unsigned fn = (port.pctl() >> (4 * pin)) & 0xF;
        auto known = functionName(port.letter(), pin, fn);
        text += known.empty() ? "function " + std::to_string(fn) : std::string(known);
    } else {
        text += (port.dir() & bit) ? "GPIO output" : "GPIO input";
    }
    text += (port.odr() & bit) ? ", open-drain, " : ", push-pull, ";
    text += driveName(port, pin);
    if (port.pur() & bit) text += ", pull-up";
    if (port.pdr() & bit) text += ", pull-down";
    if (port.amsel() & bit) text += ", analog";
    if (!(port.den() & bit)) text += ", digital disabled";
    return text;
}

std::vector<std::string> pinReports(const GpioPort& port) {
    std::vector<std::string> out;
    // A pin with AFSEL set but DEN clear is still listed, and its line then ends in "digital
    // disabled".
    for (unsigned pin = 0; pin < gpio::PINS; ++pin)
        if ((port.afsel() | port.den()) & (1u << pin)) out.push_back(pinReport(port, pin));
    return out;
}

} // namespace board
