// How corvale-board says a run ended: the summary's first lines and the exit
// status for every way a run can end, on small images whose addresses come
// from their own symbols and the ROM's own tables.
#include "base/text.hpp"
#include "board_process.hpp"
#include "core/elf.hpp"
#include "rom/rom_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using systest::Result;

// Stops at n lines or at the end of the text, whichever comes first, so a summary shorter than
// expected gives a shorter vector and the comparison in the test fails on size.
std::vector<std::string> firstLines(const std::string& text, size_t n) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; lines.size() < n && std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string image(const char* name) {
    return std::string(CORVALE_IMAGES_DIR) + "/" + name;
}

// Loads each image once per process and keeps it in the static map, so later cases reuse the
// parsed symbols. A missing symbol throws, which fails the case that asked for it; returning 0
// instead would end up in an expected line as if it were an address.
uint32_t sym(const char* elf, const char* name) {
    static std::map<std::string, board::ElfImage> images;
    auto it = images.find(elf);
    if (it == images.end()) it = images.emplace(elf, board::loadElf(image(elf))).first;
    auto a = it->second.symbol(name);
    if (!a) throw std::runtime_error(std::string("no symbol ") + name);
    return *a;
}

// Takes an absolute address, not an offset, and joins four bytes lowest first: 78 56 34 12 reads
// as 0x12345678. Nothing checks the range, so all four bytes must lie inside the ROM image.
uint32_t romWord(uint32_t address) {
    auto rom = board::romImage();
    uint32_t at = address - board::kRomBaseAddress, w = 0;
    for (unsigned i = 0; i < 4; ++i) w |= static_cast<uint32_t>(rom[at + i]) << (8 * i);
    return w;
}

// The stub the ROM's table `t` has at entry `k`.
uint32_t romEntry(unsigned t, unsigned k) {
    // Two lookups: word t of the API table is the address of table t, and word k of that table is
    // the routine. For (1, 3) that reads at kRomApiTable + 4, then 12 bytes into the table found
    // there. The mask clears the Thumb bit, which a code pointer carries but the reported address
    // does not.
    return romWord(romWord(board::kRomApiTable + 4 * t) + 4 * k) & ~1u;
}

using board::hex32;
using board::hexWord;

struct Verdict {
    const char* name;
    std::string args;
    int status;
    // A function and not a ready list, so that ELF symbols and ROM words are looked up while the
    // test runs. An exception from sym then fails one case and does not disturb the building of
    // the parameter list.
    std::function<std::vector<std::string>()> lines; // the summary's first lines
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const Verdict& c, std::ostream* os) {
    *os << c.name;
}

class Verdicts : public ::testing::TestWithParam<Verdict> {};

} // namespace

TEST_P(Verdicts, FirstLinesAndExitStatus) {
    const Verdict& c = GetParam();
    // Built first because its length decides how much of stderr is compared: a case pins as many
    // leading lines as it lists, and whatever follows them is free.
    std::vector<std::string> expected = c.lines();
    Result r = systest::board(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(firstLines(r.err, expected.size()), expected) << r.err;
}

// In these cases status 0 goes with a park in the image's own code in thread mode; a park in a
// handler or in the ROM, a stub and a lock-up give 1, and the time limit gives 3.
INSTANTIATE_TEST_SUITE_P(
    Runs, Verdicts,
    ::testing::Values(
        Verdict{"ParkedInThreadMode", image("core.elf"), 0,
                [] {
                    // Three cycles of 62.5 ns at 16 MHz make 187.5 ns, printed as 0.000188 ms.
                    return std::vector<std::string>{"corvale-board: parked in park at " +
                                                    hex32(sym("core.elf", "park")) +
                                                    " (thread mode) after 0.000188 ms"};
                }},
        Verdict{"ParkedInAHandler", "--inject nmi@0.01 " + image("core.elf"), 1,
                [] {
                    // The injection time is in milliseconds: 0.01 ms plus 12 cycles of 62.5 ns is
                    // 0.010750 ms. The same image parks at 0.000188 ms without an injection, so a
                    // pending one keeps the run going past that park.
                    return std::vector<std::string>{
                        "corvale-board: parked in nmi_handler at " +
                            hex32(sym("core.elf", "nmi_handler")) +
                            // the entry's 12 cycles at 16 MHz after the injection
                            " (handler mode, exception 2 NMI) after 0.010750 ms",
                        "  fault       CFSR 0x00000000, HFSR 0x00000000", "  cause       NMI"};
                }},
        Verdict{"LockedUpByAFaultInHardFault", image("lockup.elf"), 1,
                [] {
                    // The headline and the cause line must carry the same words, so both are built
                    // from this one string.
                    std::string cause = "lock-up: undefined instruction at " +
                                        hexWord(sym("lockup.elf", "hardfault_fault")) +
                                        " in HardFault";
                    return std::vector<std::string>{
                        // seven instructions and the HardFault's entry, 12 cycles
                        "corvale-board: locked up at 0.001187 ms: " + cause,
                        "  fault       CFSR 0x00010000 (UNDEFINSTR), HFSR 0x40000000 (FORCED)",
                        "  cause       " + cause};
                }},
        Verdict{"LockedUpByASecondHardFault",
                "--inject hardfault@0.01 --inject hardfault@0.02 " + image("core.elf"), 1,
                [] {
                    // The first HardFault is still active when the second arrives, so the core
                    // locks up at the injection time itself, with no entry cycles added. Injected
                    // faults leave both fault registers at zero.
                    return std::vector<std::string>{
                        "corvale-board: locked up at 0.020000 ms: lock-up: injected HardFault "
                        "in HardFault",
                        "  fault       CFSR 0x00000000, HFSR 0x00000000",
                        "  cause       lock-up: injected HardFault in HardFault"};
                }},
        Verdict{"StuckInAnUnimplementedRomRoutine", image("rom_unimplemented.elf"), 1,
                [] {
                    return std::vector<std::string>{
                        "corvale-board: stuck in an unimplemented ROM routine: UART table entry "
                        "3 at " +
                        hex32(romEntry(1, 3)) + " (thread mode) after 0.000250 ms"};
                }},
        // the self-test waits in the ROM's character routine for FIFO room: a routine
        // that runs, not a stub
        Verdict{"TimeLimitInARomRoutineThatRuns",
                std::string("--max-time 0.01000004 ") + CORVALE_ELF, 3,
                [] {
                    // The limit is given in seconds, unlike an injection time: 0.01000004 s is
                    // 10.00004 ms. The reported stop is 37 ns later, so the line shows where the
                    // run really ended and not the option's value.
                    return std::vector<std::string>{
                        "corvale-board: time limit reached at 10.000077 ms; the core was in the "
                        "ROM routine of UART table entry 0 at " +
                        hex32(romEntry(1, 0)) + " (thread mode)"};
                }},
        Verdict{"ParkedInTheRomOutsideARoutine", image("rom_loop.elf"), 1,
                [] {
                    // The place comes from the second word of the ROM, Thumb bit cleared. The line
                    // names no table entry, and the status is 1 although the core is in thread
                    // mode.
                    return std::vector<std::string>{
                        "corvale-board: parked in the ROM at " +
                        hex32(romWord(board::kRomBaseAddress + 4) & ~1u) +
                        " (thread mode) after 0.000188 ms"};
                }},
        // two moves, then rounds of six: the limit falls two instructions into one
        Verdict{"TimeLimitInAFaultLoop", "--max-time 1 " + image("fault_loop.elf"), 3,
                [] {
                    // The offset in the text and the + 2 in the address describe the same stop and
                    // must change together. The registers still show the fault, but the cause is
                    // the limit.
                    return std::vector<std::string>{
                        "corvale-board: time limit reached at 1000.000000 ms; the core was in "
                        "hardfault_handler+0x2 at " +
                            hex32(sym("fault_loop.elf", "hardfault_handler") + 2) +
                            " (handler mode, exception 3 HardFault)",
                        "  fault       CFSR 0x00010000 (UNDEFINSTR), HFSR 0x40000000 (FORCED)",
                        "  cause       simulated time limit reached"};
                }},
        Verdict{"NoCoprocessorEscalatesToHardFault", image("coprocessor.elf"), 1,
                [] {
                    // One fault taken from thread mode reaches the handler and parks there; it
                    // takes a further fault inside HardFault to lock up. Two cycles and 12 for the
                    // entry are 14, or 875 ns.
                    return std::vector<std::string>{
                        "corvale-board: parked in hardfault_handler at " +
                            hex32(sym("coprocessor.elf", "hardfault_handler")) +
                            // two instructions and the entry's 12 cycles
                            " (handler mode, exception 3 HardFault) after 0.000875 ms",
                        "  fault       CFSR 0x00080000 (NOCP), HFSR 0x40000000 (FORCED)",
                        "  cause       coprocessor 2 instruction at " +
                            hexWord(sym("coprocessor.elf", "mrc_insn")) + ": no such coprocessor"};
                }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The self-test out of time while its console waits in a ROM routine: the place
// is the ROM's, named once.
TEST(Verdict, TimeLimitInTheRomNamesTheRomOnce) {
    Result r = systest::board("--max-time 0.001 " CORVALE_ELF);
    EXPECT_EQ(r.status, 3);
    // Throws when stderr is empty, which fails the test before the pattern is tried.
    std::string first = firstLines(r.err, 1).at(0);
    // The whole line has to match, so a second mention of the ROM fails. The two free digits allow
    // a stop up to 99 ns past 1 ms, and the optional group allows a place in the ROM outside the
    // routine.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("corvale-board: time limit reached at "
                          "1\\.0000[0-9]{2} ms; the core was in the ROM "
                          "(routine of UART table entry 0 )?at 0x01[0-9A-F]{6} \\(thread mode\\)")))
        << first;
}
