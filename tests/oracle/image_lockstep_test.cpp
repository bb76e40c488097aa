// Every image the tests have, and the real one, run on the board with its own
// engine, each instruction recorded (the registers before it, its accesses, the
// state after it) and replayed on the oracle from its before-state with its
// loads served the recorded values.
#include "machine/machine.hpp"
#include "oracle/lockstep.hpp"
#include "rom/rom_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace board;
using namespace oracle;

namespace {

// Enough for each image to reach what it is about (the real one well into its
// self-test) while the replay stays a few seconds.
constexpr uint64_t kInstructions = 150000, kPerScenario = 20000;

struct Recorded {
    CoreState before;
    uint32_t pc = 0;
    unsigned size = 0;
    uint16_t hw1 = 0, hw2 = 0;
    std::vector<EngineAccess> accesses;
    uint64_t runs = 0; // the engine's runs before it: a change after it is a stop
    uint32_t cfsr = 0; // the fault status before it
};

struct Tally {
    uint64_t compared = 0, trapOnly = 0, boardsOwn = 0;
    std::vector<std::string> lines;
    uint64_t differing = 0;
    void add(const std::vector<std::string>& diffs, const Recorded& r) {
        if (diffs.empty()) return;
        ++differing;
        if (lines.size() >= 12) return;
        std::string t = "at " + std::to_string(compared + trapOnly) + ":\n";
        for (const std::string& d : diffs) t += "  " + d + "\n";
        lines.push_back(t + describe(r.before) + "\n");
    }
};

// What the board did after an instruction whose run of the engine ended, said by
// the exception it was in next; the oracle's own trap must be the same kind.
// An instruction the oracle ran through, where the board took an exception,
// is an interrupt, the board's own check (CPACR, CCR's traps) or its bus's
// refusal of a register; a bus or memory fault elsewhere is the engine's.
std::vector<std::string> compareTrap(const std::string& encoding, const Recorded& r,
                                     const CoreState& next, uint32_t cfsr, const Step& theirs,
                                     Tally& t) {
    uint32_t was = r.before.xpsr & 0x1FF, now = next.xpsr & 0x1FF;
    bool entered = now != was || next.r[15] != r.pc + r.size;
    auto kind = [&](std::initializer_list<uint32_t> allowed) -> std::vector<std::string> {
        for (uint32_t e : allowed)
            if (now == e) return {};
        return {encoding + ": trap: oracle " + endingName(theirs.ending) +
                ", the board went on in exception " + std::to_string(now)};
    };
    // the board's own faults that Unicorn does not model: the MPU's refusals
    // (IACCVIOL, DACCVIOL, MUNSTKERR, MSTKERR, MLSPERR) and a buffered store's
    // bus fault (IMPRECISERR), taken at a later instruction boundary
    constexpr uint32_t kMpu = 0x3B, kImprecise = 1u << 10;
    bool mpu = entered && now == 4 && (cfsr & ~r.cfsr & kMpu);
    bool imprecise = entered && now == 5 && (cfsr & kImprecise);
    switch (theirs.ending) {
    case Ending::Svc: // a frame the MPU refuses: MemManage in the SVC's place
        if (mpu) return {};
        return kind({11, 3});
    case Ending::Undefined:
    case Ending::NoCoprocessor:
        return kind({6, 3});
    case Ending::MemoryFault:
        return kind({4, 5, 3});
    case Ending::Bkpt:            // served (semihosting) or the debug event
    case Ending::ExceptionReturn: // the board's model returns
        return {};
    case Ending::Ran:
    case Ending::Sleep: {
        ++t.boardsOwn;
        if (mpu || imprecise) return {};
        // a register the bus refuses (a gated or absent block) is the bus's to fault
        bool registers = false;
        for (const EngineAccess& a : theirs.accesses) registers |= inRegisterSpace(a.address);
        if (entered && (now == 4 || now == 5) && !registers)
            return {encoding + ": the board faulted (exception " + std::to_string(now) +
                    "), the oracle ran it"};
        // UNDEFINSTR or INVSTATE newly set: the engine's own refusal, not a check of the Cpu's
        constexpr uint32_t kEngineUsage = 3u << 16;
        if (entered && (cfsr & ~r.cfsr & kEngineUsage))
            return {encoding + ": the board took it as UNDEFINED (CFSR " + std::to_string(cfsr) +
                    "), the oracle ran it"};
        return {};
    }
    case Ending::Other:
        break;
    }
    return {encoding + ": trap: oracle " + endingName(theirs.ending) + " (" + theirs.error + ")"};
}

std::vector<std::string> images() {
    std::vector<std::string> names = {"corvale"};
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(CORVALE_IMAGES_DIR, ec))
        if (e.path().extension() == ".elf") found.push_back(e.path().stem().string());
    std::sort(found.begin(), found.end());
    names.insert(names.end(), found.begin(), found.end());
    return names;
}

std::string pathOf(const std::string& name) {
    return name == "corvale" ? std::string(CORVALE_ELF)
                             : std::string(CORVALE_IMAGES_DIR) + "/" + name + ".elf";
}

} // namespace

class ImageLockstep : public testing::TestWithParam<std::string> {};

TEST_P(ImageLockstep, EveryInstructionAgreesWithTheOracle) {
    ElfImage image = loadElf(pathOf(GetParam()));
    MachineOptions options;
    options.pollFastForward = false; // a skipped round would move registers between instructions
    Machine m(options);
    m.boot(image);
    Cpu& cpu = m.cpu();

    Lockstep oracleSide;
    oracleSide.loadRom(romImage());
    UnicornEngine& o = oracleSide.oracle();
    Tally tally;
    std::optional<Recorded> prev;
    std::vector<EngineAccess> accesses;
    unsigned entries = 1;

    auto replay = [&](const Recorded& r, const CoreState& next, bool stopped) {
        // the instruction's bytes as the board ran them, its loads as they read
        std::vector<uint8_t> code = cpu.readMemory(r.pc, r.size);
        std::vector<uint8_t> held(r.size);
        if (!o.read(r.pc, held) || held != code) o.write(r.pc, code);
        oracleSide.oracleFeed().clear();
        for (const EngineAccess& a : r.accesses) {
            if (a.write) continue;
            if (inRegisterSpace(a.address)) {
                oracleSide.oracleFeed().queue(a.address, a.value);
                continue;
            }
            std::array<uint8_t, 4> v{};
            for (unsigned i = 0; i < a.size; ++i) v[i] = static_cast<uint8_t>(a.value >> (8 * i));
            std::span<const uint8_t> bytes(v.data(), a.size);
            std::array<uint8_t, 4> now{};
            std::span<uint8_t> nowBytes(now.data(), a.size);
            if (!o.read(a.address, nowBytes) ||
                !std::equal(bytes.begin(), bytes.end(), now.begin()))
                o.write(a.address, bytes);
        }
        writeOracleState(o, r.before, false); // the monitor goes on as the image left it
        Step theirs = oracleSide.stepOracle(stopped ? r.pc + r.size : next.r[15]);
        std::string encoding = encodingText(r.hw1, r.hw2, r.size);
        if (stopped) {
            ++tally.trapOnly;
            tally.add(compareTrap(encoding, r, next, cpu.scb().cfsr(), theirs, tally), r);
            return;
        }
        Step ours;
        ours.after = next;
        ours.accesses = r.accesses;
        tally.add(compareSteps(encoding, r.hw1, r.hw2, r.before, ours, theirs), r);
        ++tally.compared;
    };

    cpu.tapAccesses([&](const EngineAccess& a) { accesses.push_back(a); });
    cpu.observeInstructions([&](uint32_t pc, unsigned size, uint64_t) {
        CoreState now = readState(cpu);
        if (prev) {
            prev->accesses = std::move(accesses);
            replay(*prev, now, cpu.engineRuns() != prev->runs);
        }
        accesses.clear();
        Recorded r;
        r.before = now;
        r.pc = pc;
        r.size = size;
        std::vector<uint8_t> b = cpu.readMemory(pc, size);
        r.hw1 = static_cast<uint16_t>(b[0] | b[1] << 8);
        if (size == 4) r.hw2 = static_cast<uint16_t>(b[2] | b[3] << 8);
        r.runs = cpu.engineRuns();
        r.cfsr = cpu.scb().cfsr();
        prev = std::move(r);
    });
    // The reset's path; then, in a test image, each scenario and handler from its
    // own symbol, after a power-on (their tests set registers first: here they
    // run on what the power-on leaves).
    cpu.runFor(kInstructions);
    prev.reset();
    if (GetParam() != "corvale")
        for (const Symbol& sym : image.symbols) {
            if (!sym.function || !sym.global || !inFlash(sym.address)) continue;
            m.reset();
            m.setReg(Reg::Pc, sym.address | 1);
            cpu.runFor(kPerScenario);
            prev.reset();
            ++entries;
        }

    std::cout << GetParam() << ": " << entries << " entries, " << tally.compared
              << " instructions compared, " << tally.trapOnly
              << " compared for the trap's kind only (" << tally.boardsOwn
              << " of them the board's own stops or exceptions)\n";
    RecordProperty("compared", std::to_string(tally.compared));
    RecordProperty("trap_only", std::to_string(tally.trapOnly));
    EXPECT_GT(tally.compared + tally.trapOnly, 0u); // the recording saw the image run
    std::string text;
    for (const std::string& l : tally.lines) text += l;
    EXPECT_EQ(tally.differing, 0u) << text;
}

INSTANTIATE_TEST_SUITE_P(Images, ImageLockstep, testing::ValuesIn(images()),
                         [](const testing::TestParamInfo<std::string>& i) { return i.param; });
