// The engine's two ways through an instruction: the short one, on which it
// counts the instruction without its client hearing of it, and the full one,
// on which the client hears of every instruction. Random streams (IT blocks,
// loads and stores, branches, every unit) run once each way end alike: the same
// registers, flags and ITSTATE, the same accesses in the same order, the same
// count and the same ending. The short way's client also closes its lane and
// brings its deadline near from a register access, as the board's Cpu does, so
// that the engine must look at its lane again after such an instruction.
#include "oracle/random_instructions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace oracle;
using board::EngineAccess;
using board::EngineStop;

namespace {

// One engine and its client.
struct Side final : board::EngineClient {
    explicit Side(bool onLane) : shortWay(onLane) {
        engine.tapAccesses([this](const EngineAccess& a) { accesses.push_back(a); });
        board::EngineLane& lane = engine.lane();
        lane.open = onLane;
        lane.checks = kMarked;
    }

    // The instructions the client marks: the short way leaves them to it.
    static constexpr uint8_t kMarked = 0x04;
    bool shortWay;
    uint64_t limit = 0;    // instructions to run
    uint64_t heard = 0;    // instructions the client heard of
    bool watching = false; // its stops besides the limit and a branch to itself
    unsigned reopenIn = 0; // instructions heard until the lane opens again
    std::vector<EngineAccess> accesses;
    board::Engine engine{*this, std::nullopt};

    void start(uint64_t instructions) {
        limit = instructions;
        engine.lane().deadline = shortWay ? limit : 0;
    }
    // As the Cpu does: the run parks at a branch to itself, and a check of a
    // marked instruction may end it (at some of them here).
    void onInstruction(uint32_t address, unsigned size) override {
        board::EngineLane& lane = engine.lane();
        if (lane.cycles >= limit || address == lane.previous) return engine.stop();
        if (watching && (marks(address, size) & lane.checks) && (address & 0x20))
            return engine.stop();
        ++heard;
        lane.current = lane.previous = address;
        ++lane.cycles;
        if (shortWay && reopenIn && --reopenIn == 0) {
            lane.open = true;
            lane.deadline = limit;
        }
    }
    // A register read closes the lane for a few instructions, or brings the
    // deadline to the next one.
    uint32_t onMmioRead(uint32_t address, unsigned size) override {
        board::EngineLane& lane = engine.lane();
        if (shortWay) {
            if (address & 4) {
                lane.open = false;
                reopenIn = 1 + (address >> 3) % 3;
            } else {
                lane.deadline = std::min(lane.deadline, lane.cycles + 1);
                reopenIn = 1;
            }
        }
        return (address * 0x9E3779B1u) >> (32 - 8 * size);
    }
    // A register write asks for the client's checks or not; some stores to SRAM
    // end the run after their instruction, as a watchpoint does.
    void onMmioWrite(uint32_t, uint32_t value, unsigned) override {
        engine.lane().checks = value & 1 ? kMarked : 0;
    }
    void onSramWrite(uint32_t address, unsigned, uint64_t) override {
        if (watching && (address & 0x3C) == 0x08) engine.stop();
    }
    void onLoad(uint32_t, unsigned) override {}
    void onBadAccess(board::BadAccess, uint32_t) override {}
    uint8_t marks(uint32_t address, unsigned) override {
        return (address & 0x1C) == 0x0C ? kMarked : 0;
    }
};

std::string stopText(const EngineStop& s) {
    return "kind " + std::to_string(static_cast<int>(s.kind)) + ", trap " +
           std::to_string(static_cast<int>(s.trap));
}

std::string accessText(const EngineAccess& a) {
    std::ostringstream t;
    t << std::hex << (a.write ? "store" : "load") << 8 * a.size << " " << a.address << "="
      << a.value << " at " << a.pc;
    return t.str();
}

// What differs between the two sides after their runs, one line each.
std::vector<std::string> differences(Side& a, Side& b) {
    std::vector<std::string> out;
    CoreState x = readState(a.engine), y = readState(b.engine);
    for (unsigned i = 0; i < 16; ++i)
        if (x.r[i] != y.r[i]) out.push_back("r" + std::to_string(i));
    if (x.xpsr != y.xpsr) out.push_back("xPSR");
    if (x.msp != y.msp || x.psp != y.psp) out.push_back("the stack pointers");
    if (x.primask != y.primask || x.basepri != y.basepri || x.faultmask != y.faultmask ||
        x.control != y.control)
        out.push_back("the masks or CONTROL");
    if (x.s != y.s || x.fpscr != y.fpscr) out.push_back("the FP registers");
    const board::EngineLane &la = a.engine.lane(), &lb = b.engine.lane();
    if (la.cycles != lb.cycles)
        out.push_back("count " + std::to_string(la.cycles) + " against " +
                      std::to_string(lb.cycles));
    if (la.current != lb.current || la.previous != lb.previous)
        out.push_back("the lane's current or previous instruction");
    size_t n = std::max(a.accesses.size(), b.accesses.size());
    for (size_t i = 0; i < n; ++i) {
        std::string p = i < a.accesses.size() ? accessText(a.accesses[i]) : "none";
        std::string q = i < b.accesses.size() ? accessText(b.accesses[i]) : "none";
        if (p != q) out.push_back("access " + std::to_string(i) + ": " + p + " against " + q);
    }
    return out;
}

} // namespace

// Each stream runs twice from the same state on each side: the first run
// decodes it (the short way takes only decoded code), with no stop but at the
// limit or a branch to itself so that it decodes all it can; the second, with
// every stop of the client, is the one the short way runs most of.
TEST(ShortWay, RandomStreamsEndAsOnTheFullWay) {
    constexpr int kStreams = 3000, kLength = 24;
    // every group but those whose traps and sleeps would end most streams early
    const std::vector<std::string> groups = {"int",      "mem",      "narrow store", "exclusive",
                                             "register", "bitfield", "multiply",     "dsp",
                                             "fp",       "cps",      "branch",       "sys"};
    SeededChoices c(0x5407);
    int failures = 0;
    uint64_t ran = 0, heard = 0; // on the short way's side
    std::string shown;
    for (int n = 0; n < kStreams && failures < 5; ++n) {
        Side fast(true), full(false);
        std::vector<uint8_t> window(kWindowSize);
        for (uint8_t& b : window) b = static_cast<uint8_t>(c.bits(8));
        uint32_t pc = codeAddress(c.chance(70), static_cast<uint32_t>(n), 128);
        CoreState s = randomState(c, pc);
        Stream stream = randomStream(c, s, groups, kLength);
        uint64_t instructions = kLength + c.below(16);
        std::vector<uint8_t> code = stream.bytes;
        code.insert(code.end(), {0xFE, 0xE7}); // b . : where a stream that runs out parks
        fast.engine.write(pc, code);
        full.engine.write(pc, code);
        std::vector<std::string> d;
        for (int round = 0; round < 2 && d.empty(); ++round) {
            std::vector<std::string> endings;
            for (Side* side : {&fast, &full}) {
                side->engine.write(kWindowBase, window);
                writeState(side->engine, s);
                side->start(side->engine.lane().cycles + instructions);
                side->watching = round == 1;
                if (round == 1 && side == &fast) {
                    heard -= side->heard;
                    ran -= side->engine.lane().cycles;
                }
                endings.push_back(stopText(side->engine.run(pc)));
            }
            d = differences(fast, full);
            if (endings[0] != endings[1])
                d.push_back("ending " + endings[0] + " against " + endings[1]);
            if (round == 1) {
                heard += fast.heard;
                ran += fast.engine.lane().cycles;
            }
            if (!d.empty()) d.insert(d.begin(), "run " + std::to_string(round + 1) + ":");
        }
        if (d.empty()) continue;
        ++failures;
        shown += "stream of";
        for (const Instruction& i : stream.instructions)
            shown += " " + encodingText(i.hw1, i.hw2, i.size);
        shown += " from\n" + describe(s) + "\n";
        for (const std::string& line : d) shown += "  " + line + "\n";
    }
    EXPECT_EQ(failures, 0) << shown;
    // most of the second runs' instructions went the short way
    EXPECT_GT(ran - heard, ran / 2) << heard << " of " << ran << " heard";
}
