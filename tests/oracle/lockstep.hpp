// One instruction at a time on the board's engine and on the oracle, from the
// same state and the same memory, and what differs after it: registers, flags,
// ITSTATE, the FP registers and FPSCR, and the data accesses in their order.
#pragma once

#include "core/engine.hpp"
#include "oracle/unicorn_engine.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oracle {

// The state the comparisons set and read; r[13] is the SP in use.
struct CoreState {
    std::array<uint32_t, 16> r{};
    uint32_t xpsr = 1u << 24; // APSR, EPSR (T and ITSTATE), IPSR
    uint32_t msp = 0, psp = 0, primask = 0, basepri = 0, faultmask = 0, control = 0;
    std::array<uint32_t, 32> s{};
    uint32_t fpscr = 0;

    bool inItBlock() const { return (itState() & 0xF) != 0; }
    uint8_t itState() const {
        return static_cast<uint8_t>(((xpsr >> 8) & 0xFC) | ((xpsr >> 25) & 3));
    }
    void setItState(uint8_t it) {
        xpsr = (xpsr & ~0x0600FC00u) | uint32_t{it & 0xFCu} << 8 | uint32_t{it & 3u} << 25;
    }
};

// Through Reg and fpState() alone, so that either engine (or the board's Cpu) serves.
template <class E> CoreState readState(const E& e) {
    CoreState s;
    for (unsigned i = 0; i < 16; ++i) s.r[i] = e.reg(static_cast<Reg>(i));
    s.xpsr = e.reg(Reg::Xpsr);
    s.msp = e.reg(Reg::Msp);
    s.psp = e.reg(Reg::Psp);
    s.primask = e.reg(Reg::Primask);
    s.basepri = e.reg(Reg::Basepri);
    s.faultmask = e.reg(Reg::Faultmask);
    s.control = e.reg(Reg::Control);
    std::array<uint32_t, 33> fp = e.fpState();
    std::copy_n(fp.begin(), 32, s.s.begin());
    s.fpscr = fp[32];
    return s;
}

// Thread mode and privileged first, so that the stack pointers and the masks
// are taken; then CONTROL and IPSR as asked, then the rest. R13 follows from
// MSP, PSP and the mode.
template <class E> void writeState(E& e, const CoreState& s) {
    e.setReg(Reg::Ipsr, 0);
    e.setReg(Reg::Control, 0);
    e.setReg(Reg::Msp, s.msp);
    e.setReg(Reg::Psp, s.psp);
    e.setReg(Reg::Primask, s.primask);
    e.setReg(Reg::Basepri, s.basepri);
    e.setReg(Reg::Faultmask, s.faultmask);
    e.setReg(Reg::Control, s.control);
    e.setReg(Reg::Xpsr, s.xpsr); // IPSR with it
    e.setReg(Reg::Ipsr, s.xpsr & 0x1FF);
    for (unsigned i = 0; i < 13; ++i) e.setReg(static_cast<Reg>(i), s.r[i]);
    e.setReg(Reg::Lr, s.r[14]);
    e.setReg(Reg::Pc, s.r[15]);
    std::array<uint32_t, 33> fp{};
    std::copy(s.s.begin(), s.s.end(), fp.begin());
    fp[32] = s.fpscr;
    e.setFpState(fp);
}

// writeState for the oracle, its mode then settled (UnicornEngine::settleMode).
inline void writeOracleState(UnicornEngine& e, const CoreState& s, bool clearMonitor) {
    writeState(e, s);
    e.settleMode(clearMonitor);
}

// How a run of one instruction ended, the same for either engine.
enum class Ending {
    Ran, // the instruction ran (or its IT condition failed): the next one was reached
    Svc,
    Bkpt,
    ExceptionReturn,
    Undefined, // UNDEFINED or an invalid state: the UsageFault the board would raise
    NoCoprocessor,
    Sleep, // WFI, or WFE with no event
    MemoryFault,
    Other,
};
const char* endingName(Ending e);

// One instruction as an engine ran it.
struct Step {
    CoreState after;
    std::vector<EngineAccess> accesses;
    Ending ending = Ending::Ran;
    std::string error; // the engine's own words, for Other
};

// What the instructions' loads from the register windows read: a recorded value
// where one is queued for that address, else a value made of the address.
class MmioFeed {
  public:
    void queue(uint32_t address, uint32_t value) { queued_.push_back({address, value}); }
    void clear() { queued_.clear(); }
    uint32_t read(uint32_t address, unsigned size);

  private:
    std::deque<std::pair<uint32_t, uint32_t>> queued_;
};

// The instruction's size from its first halfword.
inline unsigned instructionSize(uint16_t hw1) {
    return (hw1 >> 11) >= 0x1D ? 4 : 2;
}
// "f8d1 0004", or "bf00": the halfwords as the manual writes them.
std::string encodingText(uint16_t hw1, uint16_t hw2, unsigned size);
std::string describe(const CoreState& s);

// In an IT block whose condition fails here (BKPT excepted, which executes anyway).
bool failsItCondition(const CoreState& before, uint16_t hw1);

// Each difference as one line: "<encoding>: <field>: ours X, oracle Y".
// `setAside`: whether one of the known differences made the oracle no measure.
std::vector<std::string> compareSteps(const std::string& encoding, uint16_t hw1, uint16_t hw2,
                                      const CoreState& before, const Step& ours, const Step& theirs,
                                      bool compareAccesses = true, bool* setAside = nullptr);

// The board's engine and the oracle side by side, each with its own memory,
// loaded alike.
class Lockstep {
  public:
    explicit Lockstep(std::optional<uint64_t> ramSeed = std::nullopt);
    ~Lockstep();
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    // Into both engines' memory (flash, SRAM or the ROM).
    void write(uint32_t address, std::span<const uint8_t> bytes);
    void loadRom(std::span<const uint8_t> bytes);
    void setState(const CoreState& s);
    CoreState oursState() const { return readState(ours_); }
    CoreState oracleState() const { return readState(oracle_); }
    // Both run the instruction at their own PC once; the lines that differ.
    std::vector<std::string> step();
    // The last step's results, for a test that looks closer.
    const Step& oursStep() const { return oursStep_; }
    const Step& oracleStep() const { return oracleStep_; }
    MmioFeed& oursFeed() { return oursFeed_; }
    MmioFeed& oracleFeed() { return oracleFeed_; }
    board::Engine& ours() { return ours_; }
    UnicornEngine& oracle() { return oracle_; }
    // The oracle alone runs the instruction at its PC, to `until`: the image
    // replay's side of an instruction the board ran.
    Step stepOracle(uint32_t until);
    // Where the oracle's run of one instruction is to end: Unicorn takes a stop
    // from a code hook only at an IT block's end (and a branch ending a block
    // one instruction late), so it is run to the address ours went on to; where
    // it goes elsewhere the stop at the next code hook still ends it. After
    // a trap, the next address in line.
    static uint32_t untilFor(const Step& ours, uint32_t pc, unsigned size);

  private:
    struct Client;
    Step oracleOnly(std::vector<EngineAccess>& tapped, uint32_t until);
    std::unique_ptr<Client> oursClient_, oracleClient_;
    MmioFeed oursFeed_, oracleFeed_;
    board::Engine ours_;
    UnicornEngine oracle_;
    Step oursStep_, oracleStep_;
};

} // namespace oracle
