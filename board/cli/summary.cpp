#include "cli/summary.hpp"

#include "base/text.hpp"
#include "periph/scb.hpp"
#include "rom/rom_image.hpp"
#include "trace/reports.hpp"
#include "trace/trace.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

namespace board::cli {

namespace {

// Names of the ROM's routine tables, by index in its table of tables.
const char* const kRomTableNames[kRomTables] = {
    "version",    "UART",           "SSI",   "I2C",     "GPIO", "ADC",
    "comparator", "flash",          "PWM",   "QEI",     "USB",  "table 11",
    "interrupt",  "system-control", "timer", "watchdog"};

bool inRom(uint32_t pc) {
    return within(pc, 1, kRomBaseAddress, romImage().size());
}

// Which table entry leads to a parked ROM address, read from the ROM itself:
// "UART table entry 3".
std::optional<std::string> romRoutine(const Cpu& cpu, uint32_t pc) {
    auto rom = romImage();
    if (!inRom(pc)) return std::nullopt;
    for (unsigned t = 1; t < kRomTables; t++) {
        uint32_t table = cpu.readWord(kRomApiTable + 4 * t);
        if (table < kRomBaseAddress || table + 4 * kRomEntries > kRomBaseAddress + rom.size())
            continue;
        for (unsigned k = 0; k < kRomEntries; k++) {
            if ((cpu.readWord(table + 4 * k) & ~1u) == pc)
                return std::string(kRomTableNames[t]) + " table entry " + std::to_string(k);
        }
    }
    return std::nullopt;
}

// What a place without a symbol is in.
std::string region(uint32_t pc) {
    if (inRom(pc)) return "the ROM";
    if (inFlash(pc)) return "flash";
    if (inSram(pc)) return "SRAM";
    return "memory";
}

std::string bits(uint32_t value, std::initializer_list<std::pair<uint32_t, const char*>> names) {
    std::string out;
    for (auto [bit, name] : names)
        if (value & bit) out += (out.empty() ? "" : " ") + std::string(name);
    return out;
}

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
    if (r.cfsr & scb::CFSR_BFARVALID) out += ", BFAR " + hex32(r.bfar);
    return out;
}

} // namespace

std::string whereParked(const Cpu& cpu, const ElfImage& image, const RunResult& r) {
    std::string place;
    if (std::optional<std::string> routine = romRoutine(cpu, r.pc))
        place = "an unimplemented ROM routine: " + *routine;
    else if (!inRom(r.pc))
        place = image.nameAt(r.pc);
    if (place.empty()) place = region(r.pc);
    place += " at " + hex32(r.pc);
    if (r.ipsr == 0) return place + " (thread mode)";
    return place + " (handler mode, " + exceptionLabel(r.ipsr) + ")";
}

int exitStatus(const Cpu&, const RunResult& r) {
    switch (r.stop) {
    case RunResult::Stop::ParkedThread:
        // the run-time's final loop is the image's own: one in the ROM did not finish
        return inRom(r.pc) ? 1 : 0;
    case RunResult::Stop::ParkedHandler:
    case RunResult::Stop::LockedUp:
        return 1;
    case RunResult::Stop::TimeLimit:
    case RunResult::Stop::Requested:
    case RunResult::Stop::ResetRequested:
        break;
    }
    return 3;
}

std::string summary(const Chip& chip, const Cpu& cpu, const ElfImage& image, const RunResult& r,
                    double wallSeconds) {
    std::ostringstream s;
    switch (r.stop) {
    case RunResult::Stop::ParkedThread:
    case RunResult::Stop::ParkedHandler:
        s << "corvale-board: " << (romRoutine(cpu, r.pc) ? "stuck" : "parked") << " in "
          << whereParked(cpu, image, r) << " after " << formatMs(r.parkedAt) << '\n';
        break;
    case RunResult::Stop::LockedUp:
        s << "corvale-board: locked up at " << formatMs(r.parkedAt) << ": " << r.reason << '\n';
        break;
    case RunResult::Stop::TimeLimit:
    case RunResult::Stop::Requested:
    case RunResult::Stop::ResetRequested:
        s << "corvale-board: time limit reached at " << formatMs(chip.clock.now())
          << "; the core was in " << whereParked(cpu, image, r) << '\n';
        break;
    }
    if (r.ipsr != 0 || r.stop == RunResult::Stop::LockedUp) {
        s << "  fault       " << faultRegisters(r) << '\n';
        if (!r.reason.empty()) s << "  cause       " << r.reason << '\n';
    }
    // the board options that broke the chip on purpose, before what they caused
    for (const std::string& f : chip.faults()) s << "  fault set   " << f << '\n';
    s << "  clock       " << clockReport(chip.sysctl) << '\n';
    s << "  console     UART0 " << lineReport(chip.uart0) << "; " << chip.uart0.sent().size()
      << " bytes";
    if (!chip.uart0.sent().empty())
        s << ", the last left the line at " << formatMs(chip.uart0.lastByteAt());
    s << '\n';

    const auto& log = chip.i2c0.transactions();
    char rate[96];
    std::snprintf(rate, sizeof rate, "MTPR %u, SCL %.2f kHz; MCR %s; SOAR 0x%02X", chip.i2c0.tpr(),
                  chip.i2c0.sclHz() / 1e3,
                  bits(chip.i2c0.mcr(),
                       {{i2c::MCR_LPBK, "LPBK"}, {i2c::MCR_MFE, "MFE"}, {i2c::MCR_SFE, "SFE"}})
                      .c_str(),
                  chip.i2c0.soar());
    s << "  I2C0        " << rate << "; " << log.size() << " transactions\n";
    for (const I2cTransaction& t : log) s << "              " << formatTransaction(t) << '\n';
    if (!log.empty() && !log.back().stopped)
        s << "              the last is still open"
          << (chip.i2c0.slaveTxRequest() ? ", the slave's transmit request raised" : "") << '\n';

    for (const Peripheral* model : chip.models())
        if (auto* port = dynamic_cast<const GpioPort*>(model))
            for (const std::string& pin : pinReports(*port)) s << "  pin         " << pin << '\n';
    for (const Diagnostic& d : chip.diagnostics.entries()) s << "  " << formatDiagnostic(d) << '\n';

    char run[128];
    std::snprintf(run, sizeof run, "%llu cycles (one an instruction), %s simulated in %.1f ms",
                  static_cast<unsigned long long>(r.cycles),
                  formatMs(std::max(chip.clock.now(), r.drainedAt)).c_str(), wallSeconds * 1e3);
    s << "  ran         " << run << '\n';
    return s.str();
}

std::optional<std::string> romRoutineAt(const Cpu& cpu, uint32_t pc) {
    std::optional<std::string> routine = romRoutine(cpu, pc);
    if (routine) std::ranges::replace(*routine, ' ', '_');
    return routine;
}

} // namespace board::cli
