/*
 * Turns diagnostics, I2C transactions, register accesses and function calls into one-line texts
 * without a line end. The formatters only build strings; the two trace functions install callbacks
 * on the bus and the CPU that format each event and hand it to the sink. Those callbacks run later
 * and keep references to the clock, and for calls to the CPU, so these must outlive them.
 */
#include "trace/trace.hpp"

#include "base/text.hpp"
#include "core/cpu.hpp"

#include <cstdio>
#include <set>

namespace board {

std::string formatDiagnostic(const Diagnostic& d) {
    std::string line = d.kind == DiagnosticKind::GuestError ? "guest error " : "unmodelled  ";
    line += d.source + " at " + formatMs(d.at) + ": " + d.text;
    if (d.count > 1) line += " (" + std::to_string(d.count) + " times)";
    return line;
}

std::string formatTransaction(const I2cTransaction& t) {
    char text[64];
    // The address is the whole byte on the bus, with the direction in bit 0: 0xD1 prints as "0xD1
    // (R)", 0xD0 as "0xD0 (W)".
    std::snprintf(text, sizeof text, "%s  %s 0x%02X (%c) %s", formatMs(t.start).c_str(),
                  t.restart ? "RESTART" : "START", t.address, (t.address & 1) ? 'R' : 'W',
                  t.addressAck ? "ACK" : "NACK");
    std::string line = text;
    // a byte a planted fault cut short says how many of its nine clocks the bus carried
    auto cut = [&](unsigned clocks) {
        if (clocks < 9) line += " (cut after " + std::to_string(clocks) + " of 9 clocks)";
    };
    cut(t.addressClocks);
    for (const I2cByte& b : t.data) {
        std::snprintf(text, sizeof text, "  0x%02X %s", b.value, b.ack ? "ACK" : "NACK");
        line += text;
        cut(b.clocks);
    }
    line += t.stopped ? "  STOP" : "  (pending)";
    return line;
}

std::string formatAccess(Picos t, const Access& a) {
    std::string where = a.peripheral.empty() ? std::string("?") : std::string(a.peripheral);
    where += '.';
    // An access that matched no named register shows its full address instead, such as
    // "?.0x40000000" when the peripheral is unknown too.
    if (a.reg.empty()) {
        char off[16];
        std::snprintf(off, sizeof off, "0x%08X", a.address);
        where += off;
    } else {
        where += a.reg;
    }
    // a read that faulted returned nothing; a write's value never arrived
    std::string value = a.error == BusError::None || a.write ? hex32(a.value) : "----------";
    char text[128];
    // The name is padded to 16 columns so that values line up; a longer one pushes its value
    // right.
    std::snprintf(text, sizeof text, "%s  pc 0x%08X  %c %-16s %s", formatMs(t, 11).c_str(), a.pc,
                  a.write ? 'W' : 'R', where.c_str(), value.c_str());
    std::string line = text;
    switch (a.error) {
    case BusError::None:
        break;
    case BusError::NoDevice:
        line += "  bus fault (no device)";
        break;
    case BusError::ClockGated:
        line += "  bus fault (clock off)";
        break;
    case BusError::Reserved:
        line += "  bus fault (reserved offset)";
        break;
    }
    return line;
}

void traceRegisters(Bus& bus, const Clock& clock, LineSink out) {
    bus.setObserver([&clock, out](const Access& a) { out(formatAccess(clock.now(), a)); });
}

void traceCalls(Cpu& cpu, const ElfImage& image, const Clock& clock,
                const std::vector<std::string>& names, LineSink out) {
    // The views point into names, which lasts for this call; the callback below copies its name
    // because it runs afterwards.
    std::set<std::string_view> traced; // a name given twice still gets one line a call
    for (const std::string& name : names) {
        if (!traced.insert(name).second) continue;
        auto address = image.symbol(name);
        // Names are handled in order, so those before an unknown one already have their callbacks
        // when this throws.
        if (!address)
            throw ElfError("corvale-board: --trace calls: no function '" + name + "' in the image");
        // R0 to R3 carry the first four word arguments in the ARM calling convention; all four are
        // printed, however many the function takes.
        cpu.onExecute(*address, [&cpu, &clock, name, out] {
            char text[160];
            std::snprintf(text, sizeof text, "%s  call %s(0x%08X, 0x%08X, 0x%08X, 0x%08X)",
                          formatMs(clock.now(), 11).c_str(), name.c_str(), cpu.reg(Reg::R0),
                          cpu.reg(Reg::R1), cpu.reg(Reg::R2), cpu.reg(Reg::R3));
            out(text);
        });
    }
}

} // namespace board
