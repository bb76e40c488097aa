/*
 * Turns the state left by a finished run into two reports, one of plain text lines and one a JSON
 * document. Both draw on the same helpers for the stopping place, the fault registers, the cause
 * and the I2C state, so their wording agrees. The program counter is described by trying the ROM's
 * own routine tables first, then the image's symbols, then the memory region. The caller's Ending
 * can replace the headline, and in the JSON also the stop name. Inputs are const and nothing is
 * kept between calls, so the reports can be made in either order.
 */
#include "cli/summary.hpp"

#include "base/text.hpp"
#include "core/exceptions.hpp"
#include "periph/scb.hpp"
#include "rom/rom_image.hpp"
#include "trace/json.hpp"
#include "trace/reports.hpp"
#include "trace/trace.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace board::cli {

namespace {

// "UART0 received 5 bytes, the last at 1.300875 ms; 1 with a framing error, 1 lost to an
// overrun"; nothing when nothing came in.
std::optional<std::string> receivedReport(const Uart& uart) {
    const Uart::Received& r = uart.received();
    if (r.words == 0) return std::nullopt;
    std::string text = std::string(uart.name()) + " received " + std::to_string(r.words) +
                       (r.words == 1 ? " byte" : " bytes") + ", the last at " + formatMs(r.lastAt);
    std::vector<std::string> counts;
    // Zero counts are dropped here, so the loop below only has to join what is left.
    auto count = [&counts](uint64_t n, const char* what) {
        if (n) counts.push_back(std::to_string(n) + " " + what);
    };
    count(r.framing, "with a framing error");
    count(r.parity, "with a parity error");
    count(r.breaks, r.breaks == 1 ? "break" : "breaks");
    count(r.lost, "lost to an overrun");
    // The first count is set off with "; " and later ones with ", ". With framing 1, parity 0,
    // breaks 0 and lost 1 the tail reads "; 1 with a framing error, 1 lost to an overrun".
    for (size_t i = 0; i < counts.size(); ++i) text += (i ? ", " : "; ") + counts[i];
    return text;
}

// Names of the ROM's routine tables, by index in its table of tables.
const char* const kRomTableNames[kRomTables] = {
    "version",    "UART",           "SSI",   "I2C",     "GPIO", "ADC",
    "comparator", "flash",          "PWM",   "QEI",     "USB",  "table 11",
    "interrupt",  "system-control", "timer", "watchdog"};

// Tests one byte against the size of the ROM image, so an address past the image's end is not in
// the ROM.
bool inRom(uint32_t pc) {
    return within(pc, 1, kRomBaseAddress, romImage().size());
}

// Which table entry leads to a parked ROM address, read from the ROM itself:
// "UART table entry 3".
std::optional<std::string> romRoutine(const Cpu& cpu, uint32_t pc) {
    auto rom = romImage();
    // Addresses outside the ROM leave before any table is read, so ordinary flash code costs no
    // search.
    if (!inRom(pc)) return std::nullopt;
    // Starts at 1: slot 0, named "version" above, is not searched as a table of routines. If two
    // tables hold the same address, the lower table number is the one reported.
    for (unsigned t = 1; t < kRomTables; t++) {
        uint32_t table = cpu.readWord(kRomApiTable + 4 * t);
        // A table is searched only if all its kRomEntries words lie inside the ROM image. Any
        // other value in the slot is passed over, so the inner loop does not read words outside
        // the ROM.
        if (table < kRomBaseAddress || table + 4 * kRomEntries > kRomBaseAddress + rom.size())
            continue;
        for (unsigned k = 0; k < kRomEntries; k++) {
            // Bit 0 of a Cortex-M function pointer marks Thumb code and is not part of the
            // address. An entry holding 0x01000101 therefore matches a pc of 0x01000100.
            if ((cpu.readWord(table + 4 * k) & ~1u) == pc)
                return std::string(kRomTableNames[t]) + " table entry " + std::to_string(k);
        }
    }
    return std::nullopt;
}

// What a place without a symbol is in.
std::string region(uint32_t pc) {
    // The last resort of the place lookups: it returns some text for each address, so a sentence
    // built on it never ends in an empty name.
    if (inRom(pc)) return "the ROM";
    if (inFlash(pc)) return "flash";
    if (inSram(pc)) return "SRAM";
    return "memory";
}

// Names the set bits in the order of the list, not of the bit positions, separated by spaces. Set
// bits that are not listed add nothing, and the result is empty when no listed bit is set.
std::string bits(uint32_t value, std::initializer_list<std::pair<uint32_t, const char*>> names) {
    std::string out;
    for (auto [bit, name] : names)
        if (value & bit) out += (out.empty() ? "" : " ") + std::string(name);
    return out;
}

// Also called with a single bit by the JSON report, where it yields just that bit's name. "none"
// appears only when none of the three bits is set.
std::string mcrNames(uint32_t mcr) {
    std::string names =
        bits(mcr, {{i2c::MCR_LPBK, "LPBK"}, {i2c::MCR_MFE, "MFE"}, {i2c::MCR_SFE, "SFE"}});
    return names.empty() ? "none" : names;
}

// The hex values are printed along with the names, so a set bit without a name here can still be
// read. A register with no named bit set gets no parentheses.
std::string faultRegisters(const RunResult& r) {
    std::string cfsr = bits(r.cfsr, {{scb::CFSR_IACCVIOL, "IACCVIOL"},
                                     {scb::CFSR_DACCVIOL, "DACCVIOL"},
                                     {scb::CFSR_IBUSERR, "IBUSERR"},
                                     {scb::CFSR_PRECISERR, "PRECISERR"},
                                     {scb::CFSR_IMPRECISERR, "IMPRECISERR"},
                                     {scb::CFSR_UNSTKERR, "UNSTKERR"},
                                     {scb::CFSR_STKERR, "STKERR"},
                                     {scb::CFSR_BFARVALID, "BFARVALID"},
                                     {scb::CFSR_UNDEFINSTR, "UNDEFINSTR"},
                                     {scb::CFSR_INVSTATE, "INVSTATE"},
                                     {scb::CFSR_INVPC, "INVPC"},
                                     {scb::CFSR_NOCP, "NOCP"},
                                     {scb::CFSR_UNALIGNED, "UNALIGNED"},
                                     {scb::CFSR_DIVBYZERO, "DIVBYZERO"}});
    std::string hfsr = bits(r.hfsr, {{scb::HFSR_VECTTBL, "VECTTBL"}, {scb::HFSR_FORCED, "FORCED"}});
    std::string out = "CFSR " + hex32(r.cfsr) + (cfsr.empty() ? "" : " (" + cfsr + ")") +
                      ", HFSR " + hex32(r.hfsr) + (hfsr.empty() ? "" : " (" + hfsr + ")");
    // BFAR holds the address of the faulting access only while BFARVALID is set; otherwise its
    // value would mislead and is left out of the text.
    if (r.cfsr & scb::CFSR_BFARVALID) out += ", BFAR " + hex32(r.bfar);
    return out;
}

// The instant the first line names: where the core parked, locked up or ran out of time.
Picos stoppedAt(const Chip& chip, const RunResult& r) {
    // The same four stops take r.parkedAt in headline(), and the others the clock. A stop added to
    // one must be added to the other, or the JSON's stopped time and its headline would disagree.
    return r.stop == RunResult::Stop::ParkedThread || r.stop == RunResult::Stop::ParkedHandler ||
                   r.stop == RunResult::Stop::LockedUp || r.stop == RunResult::Stop::Asleep
               ? r.parkedAt
               : chip.clock.now();
}

// "stuck" means the core parked at an address found in a ROM table; a park anywhere else is
// "parked". Requested and ResetRequested share the name of the time limit here, which summaryJson
// uses only when ending.stop is empty.
std::string_view stopName(const Cpu& cpu, const RunResult& r) {
    switch (r.stop) {
    case RunResult::Stop::ParkedThread:
    case RunResult::Stop::ParkedHandler:
        return romRoutine(cpu, r.pc) ? "stuck" : "parked";
    case RunResult::Stop::LockedUp:
        return "locked up";
    case RunResult::Stop::Asleep:
        return "asleep";
    case RunResult::Stop::TimeLimit:
    case RunResult::Stop::Requested:
    case RunResult::Stop::ResetRequested:
        break;
    }
    return "time limit";
}

// The summary's figure of a time, without its unit: "13.273598".
std::string msDigits(Picos t) {
    // Drops the three characters of " ms". The JSON's millisecond numbers are made from this text,
    // so a change to the suffix formatMs writes has to be matched here.
    std::string text = formatMs(t);
    return text.substr(0, text.size() - 3);
}

// Adds two members to the object now open: milliseconds for reading and whole picoseconds for
// exact arithmetic. For name "at" and 1300875000 ps they are at_ms 1.300875 and at_ps 1300875000.
void timeMembers(JsonWriter& j, std::string_view name, Picos t) {
    j.key(std::string(name) + "_ms").number(msDigits(t));
    j.key(std::string(name) + "_ps").value(uint64_t{t});
}

// Keeps a set number of decimals, so 0.25 with 6 decimals gives "0.250000". snprintf limits the
// text to the buffer, 63 characters and the terminator.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// What raised the exception; for a precise bus fault also the instruction whose
// access was refused: "... (I2C0 clock off) by the instruction at 0x0000000A in reset+0x2".
std::string cause(const ElfImage& image, const RunResult& r) {
    // Without a recorded instruction address there is no place to name, and the reason stands
    // alone.
    if (!r.faultPc) return r.reason;
    uint32_t pc = *r.faultPc;
    // ROM addresses are not looked up in the image's symbols. The empty name then makes region()
    // say "the ROM".
    std::string place = inRom(pc) ? std::string() : image.nameAt(pc);
    if (place.empty()) place = region(pc);
    return r.reason + " by the instruction at " + hex32(pc) + " in " + place;
}

// The caller must already know that the log is not empty and that its last transaction has not
// stopped; this only words it.
std::string stillOpen(const Chip& chip) {
    return std::string("the last is still open") +
           (chip.i2c0.slaveTxRequest() ? ", the slave's transmit request raised" : "");
}

} // namespace

// Builds the phrase shared by the headline and the JSON's "place", such as "reset+0x2 at
// 0x0000000A (thread mode)". The address is included whichever way the place was named.
std::string whereParked(const Cpu& cpu, const ElfImage& image, const RunResult& r) {
    std::string place;
    // a routine parks only where it is a stub; stopped there otherwise, it was running
    bool parked =
        r.stop == RunResult::Stop::ParkedThread || r.stop == RunResult::Stop::ParkedHandler;
    // A ROM table entry wins over all else. A ROM address that is no table entry skips the symbol
    // lookup too, and falls through to region().
    if (std::optional<std::string> routine = romRoutine(cpu, r.pc))
        place = (parked ? "an unimplemented ROM routine: " : "the ROM routine of ") + *routine;
    else if (!inRom(r.pc))
        place = image.nameAt(r.pc);
    if (place.empty()) place = region(r.pc);
    place += " at " + hex32(r.pc);
    // IPSR holds the number of the active exception, and 0 means thread mode, so exceptionLabel is
    // asked only for a real exception.
    if (r.ipsr == 0) return place + " (thread mode)";
    return place + " (handler mode, " + exceptionLabel(r.ipsr) + ")";
}

// The default first line, used by both reports when ending.headline is empty. Stops that break out
// of the switch share the time limit wording, so a run ended on request needs a headline from the
// caller to say so.
std::string headline(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r) {
    switch (r.stop) {
    case RunResult::Stop::ParkedThread:
    case RunResult::Stop::ParkedHandler:
        return "corvale-board: " + std::string(stopName(cpu, r)) + " in " +
               whereParked(cpu, image, r) + " after " + formatMs(r.parkedAt);
    case RunResult::Stop::LockedUp:
        return "corvale-board: locked up at " + formatMs(r.parkedAt) + ": " + r.reason;
    case RunResult::Stop::Asleep:
        return "corvale-board: asleep with nothing to wake it in " + whereParked(cpu, image, r) +
               " after " + formatMs(r.parkedAt);
    case RunResult::Stop::TimeLimit:
    case RunResult::Stop::Requested:
    case RunResult::Stop::ResetRequested:
        break;
    }
    // clockStopped brings its own separator when present, so the sentence reads on without a gap
    // when it is empty.
    std::string stopped = r.clockStopped.empty() ? "" : "; " + r.clockStopped;
    return "corvale-board: time limit reached at " + formatMs(chip.clock.now()) + stopped +
           "; the core was in " + whereParked(cpu, image, r);
}

// The order is fixed: headline, fault, faults set, clock, console, I2C0, pins, diagnostics,
// verdicts, run length. `terminal` may be null, and then the report on its reception is left out.
std::string summary(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r,
                    double wallSeconds, const Ending& ending, const LineReceiver* terminal) {
    std::string s;
    // each line escaped whole: a name from the image or the command line cannot
    // colour the terminal or forge a line of its own
    auto line = [&s](std::string_view label, const std::string& text) {
        // The newline is added after the escaping, since printable() is there to deal with control
        // characters inside the text.
        s += printable(std::string(label) + text);
        s += '\n';
    };
    line("", ending.headline.empty() ? headline(chip, cpu, image, r) : ending.headline);
    // Any active exception qualifies, not just a fault: a core parked in an interrupt handler gets
    // the registers too. A lockup is tested separately because it must be reported whatever IPSR
    // holds.
    if (r.ipsr != 0 || r.stop == RunResult::Stop::LockedUp) {
        line("  fault       ", faultRegisters(r));
        if (!r.reason.empty()) line("  cause       ", cause(image, r));
    }
    // the board options that broke the chip on purpose, before what they caused
    for (const std::string& f : chip.faults()) line("  fault set   ", f);
    line("  clock       ", clockReport(chip.sysctl));
    std::string console = "UART0 " + lineReport(chip.uart0) + "; " +
                          std::to_string(chip.uart0.sent().size()) + " bytes";
    // The time of the last byte has a meaning only once a byte was sent, so it is asked for behind
    // this check.
    if (!chip.uart0.sent().empty())
        console += ", the last left the line at " + formatMs(chip.uart0.lastByteAt());
    line("  console     ", console);
    if (std::optional<std::string> in = receivedReport(chip.uart0)) line("  console in  ", *in);
    if (terminal)
        if (std::optional<std::string> off = receptionReport(*terminal, chip.uart0.name()))
            line("  console     ", *off);

    // An I2C module the program left alone gets no lines here, while the JSON writes its section
    // regardless and says so in "touched".
    if (chip.i2c0.touched()) {
        const auto& log = chip.i2c0.transactions();
        char rate[96];
        // The string from mcrNames is a temporary that lives until the end of this full
        // expression, so c_str() is valid for the call but must not be kept. The rate is scaled
        // from Hz: 100000 prints as "100.00 kHz".
        std::snprintf(rate, sizeof rate, "MTPR %u, SCL %.2f kHz; MCR %s; SOAR 0x%02X",
                      chip.i2c0.tpr(), chip.i2c0.sclHz() / 1e3, mcrNames(chip.i2c0.mcr()).c_str(),
                      chip.i2c0.soar());
        line("  I2C0        ", rate + std::string("; ") + std::to_string(log.size()) +
                                   (log.size() == 1 ? " transaction" : " transactions"));
        for (const I2cTransaction& t : log) line("              ", formatTransaction(t));
        // Only the last transaction is checked for being open, in step with the wording "the last
        // is still open".
        if (!log.empty() && !log.back().stopped) line("              ", stillOpen(chip));
    }

    // The models are of mixed kinds; the cast gives null for those that are not GPIO ports, and
    // they are skipped.
    for (const Peripheral* model : chip.models())
        if (auto* port = dynamic_cast<const GpioPort*>(model))
            for (const std::string& pin : pinReports(*port)) line("  pin         ", pin);
    for (const Diagnostic& d : chip.diagnostics.entries()) line("  ", formatDiagnostic(d));
    for (const std::string& v : ending.verdicts) line("  ", v);

    char run[128];
    // The simulated time is the later of the clock and r.drainedAt, so a drain that ends after the
    // clock is counted. The cast makes the cycle count match %llu on platforms where uint64_t is
    // another type.
    std::snprintf(run, sizeof run,
                  "%llu cycles (one cycle per instruction), %s simulated in %.1f ms",
                  static_cast<unsigned long long>(r.cycles),
                  formatMs(std::max(chip.clock.now(), r.drainedAt)).c_str(), wallSeconds * 1e3);
    line("  ran         ", run);
    return s;
}

// The same lookup with the spaces replaced, so the name is a single word: "UART table entry 3"
// becomes "UART_table_entry_3". Hyphens stay, as in "system-control_table_entry_3".
std::optional<std::string> romRoutineAt(const Cpu& cpu, uint32_t pc) {
    std::optional<std::string> routine = romRoutine(cpu, pc);
    if (routine) std::ranges::replace(*routine, ' ', '_');
    return routine;
}

} // namespace board::cli

namespace board::cli {

namespace {

void transactionJson(JsonWriter& j, const I2cTransaction& t) {
    j.beginObject();
    timeMembers(j, "start", t.start);
    j.key("restart").value(t.restart);
    // The logged byte carries the 7-bit address above the direction bit. 0xA1 gives address 80
    // (0x50), address_byte 161 and direction "read". The shift promotes to int, hence a cast where
    // the next line can use braces.
    j.key("address").value(static_cast<unsigned>(t.address >> 1));
    j.key("address_byte").value(unsigned{t.address});
    j.key("direction").value((t.address & 1) ? "read" : "write");
    j.key("address_ack").value(t.addressAck);
    j.key("address_clocks").value(unsigned{t.addressClocks});
    j.key("bytes").beginArray();
    for (const I2cByte& b : t.data) {
        j.beginObject();
        j.key("value").value(unsigned{b.value});
        j.key("ack").value(b.ack);
        j.key("clocks").value(unsigned{b.clocks});
        timeMembers(j, "at", b.at);
        j.endObject();
    }
    j.endArray();
    j.key("stopped").value(t.stopped);
    // An open transaction has no stop time. Both members are still written, as null, so a reader
    // finds the same keys in each transaction.
    if (t.stopped) {
        timeMembers(j, "stop", t.stop);
    } else {
        j.key("stop_ms").null();
        j.key("stop_ps").null();
    }
    j.key("text").value(formatTransaction(t));
    j.endObject();
}

} // namespace

// Writes the document in one pass, so each begin needs its end in the same order and keys appear
// as they are written. Values that do not apply are mostly written as null instead of being
// dropped. `terminal` may be null.
std::string summaryJson(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r,
                        double wallSeconds, int exitStatus, const Ending& ending,
                        const LineReceiver* terminal) {
    JsonWriter j;
    j.beginObject();
    j.key("headline")
        .value(ending.headline.empty() ? headline(chip, cpu, image, r) : ending.headline);
    j.key("stop").value(ending.stop.empty() ? stopName(cpu, r) : ending.stop);
    j.key("exit_status").value(exitStatus);
    j.key("verdicts").beginArray();
    for (const std::string& v : ending.verdicts) j.value(v);
    j.endArray();

    j.key("core").beginObject();
    j.key("pc").value(r.pc);
    j.key("pc_hex").value(hex32(r.pc));
    std::string symbol = inRom(r.pc) ? std::string() : image.nameAt(r.pc);
    if (symbol.empty()) {
        j.key("function").null();
        j.key("symbol").null();
    } else {
        // Cuts the offset from the symbol: "reset+0x2" gives "reset". Without a '+', find returns
        // npos and substr keeps the whole name.
        j.key("function").value(symbol.substr(0, symbol.find('+')));
        j.key("symbol").value(symbol);
    }
    std::optional<std::string> routine = romRoutine(cpu, r.pc);
    if (routine)
        j.key("rom_routine").value(*routine);
    else
        j.key("rom_routine").null();
    j.key("place").value(whereParked(cpu, image, r));
    j.key("mode").value(r.ipsr == 0 ? "thread" : "handler");
    if (r.ipsr == 0) {
        j.key("exception").null();
    } else {
        j.key("exception").beginObject();
        j.key("number").value(r.ipsr);
        j.key("name").value(exceptionName(r.ipsr));
        j.endObject();
    }
    j.key("locked_up").value(r.stop == RunResult::Stop::LockedUp);
    timeMembers(j, "stopped", stoppedAt(chip, r));
    // The same condition as for the text report's fault line. Here the cause is written even when
    // r.reason is empty, and bfar is given as it stands, so a reader must check BFARVALID in cfsr
    // before using it.
    if (r.ipsr != 0 || r.stop == RunResult::Stop::LockedUp) {
        j.key("fault").beginObject();
        j.key("cfsr").value(r.cfsr);
        j.key("hfsr").value(r.hfsr);
        j.key("bfar").value(r.bfar);
        j.key("text").value(faultRegisters(r));
        j.key("cause").value(cause(image, r));
        if (r.faultPc)
            j.key("instruction").value(*r.faultPc);
        else
            j.key("instruction").null();
        j.endObject();
    } else {
        j.key("fault").null();
    }
    j.endObject();

    j.key("simulated").beginObject();
    // Must stay the same expression as in the text report's last line, or the two would give
    // different lengths for one run.
    Picos simulated = std::max(chip.clock.now(), r.drainedAt);
    j.key("ms").number(msDigits(simulated));
    j.key("ps").value(uint64_t{simulated});
    j.endObject();
    j.key("cycles").value(uint64_t{r.cycles});
    j.key("wall_seconds").number(fixed(wallSeconds, 6));

    j.key("clock").beginObject();
    j.key("hz").value(chip.sysctl.sysclkHz());
    j.key("source").value(sourceName(chip.sysctl.source()));
    j.key("flash_timing").value(chip.sysctl.flashTimingAdequate() ? "adequate" : "too slow");
    j.key("memtim0").value(chip.sysctl.memtim0Applied());
    j.key("text").value(clockReport(chip.sysctl));
    j.endObject();

    const std::string& sent = chip.uart0.sent();
    j.key("console").beginObject();
    j.key("uart").value(chip.uart0.name());
    j.key("line").value(lineReport(chip.uart0));
    j.key("bytes").value(uint64_t{sent.size()});
    // With a terminal this is what it received, which can differ from what UART0 sent; "bytes"
    // above counts the sent ones in both cases.
    j.key("text").value(terminal ? terminal->received() : sent);
    if (sent.empty()) {
        j.key("last_byte_ms").null();
        j.key("last_byte_ps").null();
    } else {
        timeMembers(j, "last_byte", chip.uart0.lastByteAt());
    }
    if (terminal) {
        const LineReceiver& rx = *terminal;
        j.key("terminal").beginObject();
        j.key("baud").value(rx.format().baud);
        j.key("format").value(
            frameName(rx.format().dataBits, rx.format().parity, rx.format().stopBits));
        j.key("sent_bytes").value(rx.carried());
        j.key("received_bytes").value(uint64_t{rx.received().size()});
        j.key("framing_errors").value(rx.framingErrors());
        j.key("parity_errors").value(rx.parityErrors());
        // sender() can be null. The UART's own baud and format, and whether the terminal tolerates
        // them, then have nothing to rest on and are all null.
        if (rx.sender()) {
            j.key("uart_baud").number(fixed(rx.sender()->baud, 0));
            const Uart::LineConfig& u = *rx.sender();
            j.key("uart_format").value(frameName(u.dataBits, u.parity, u.stopBits));
            j.key("tolerated").value(tolerates(rx.format(), *rx.sender()));
        } else {
            j.key("uart_baud").null();
            j.key("uart_format").null();
            j.key("tolerated").null();
        }
        std::optional<std::string> off = receptionReport(rx, chip.uart0.name());
        if (off)
            j.key("report").value(*off);
        else
            j.key("report").null();
        j.endObject();
    } else {
        j.key("terminal").null();
    }
    j.endObject();

    const auto& log = chip.i2c0.transactions();
    j.key("i2c").beginObject();
    j.key("module").value(chip.i2c0.name());
    j.key("touched").value(chip.i2c0.touched());
    j.key("mtpr").value(chip.i2c0.tpr());
    j.key("scl_hz").number(fixed(chip.i2c0.sclHz(), 3));
    j.key("mcr").beginArray();
    // Asks for one bit at a time, so each name becomes its own array element. With none set the
    // array is empty, where the text report says "none".
    for (uint32_t bit : {i2c::MCR_LPBK, i2c::MCR_MFE, i2c::MCR_SFE})
        if (chip.i2c0.mcr() & bit) j.value(mcrNames(bit));
    j.endArray();
    j.key("soar").value(chip.i2c0.soar());
    j.key("transactions").beginArray();
    for (const I2cTransaction& t : log) transactionJson(j, t);
    j.endArray();
    if (!log.empty() && !log.back().stopped)
        j.key("open").value(stillOpen(chip));
    else
        j.key("open").null();
    j.endObject();

    j.key("pins").beginArray();
    // Port by port in the order of chip.models(), the same walk as in the text report, so the pin
    // lines match one for one.
    for (const Peripheral* model : chip.models())
        if (auto* port = dynamic_cast<const GpioPort*>(model))
            for (const std::string& pin : pinReports(*port)) j.value(pin);
    j.endArray();
    j.key("faults_set").beginArray();
    for (const std::string& f : chip.faults()) j.value(f);
    j.endArray();
    j.key("diagnostics").beginArray();
    for (const Diagnostic& d : chip.diagnostics.entries()) {
        j.beginObject();
        // Any kind other than GuestError is reported as "unmodelled", so a new kind needs its own
        // case here.
        j.key("kind").value(d.kind == DiagnosticKind::GuestError ? "guest error" : "unmodelled");
        j.key("source").value(d.source);
        timeMembers(j, "at", d.at);
        j.key("text").value(d.text);
        j.key("count").value(uint64_t{d.count});
        j.key("line").value(formatDiagnostic(d));
        j.endObject();
    }
    j.endArray();
    j.endObject();
    // Taken only after the outermost object is closed, as the text would otherwise be an
    // incomplete document.
    return j.text();
}

} // namespace board::cli
