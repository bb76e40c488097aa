#include "oracle/lockstep.hpp"

#include <cstdio>
#include <functional>

namespace oracle {

namespace {

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

bool isYield(uint16_t hw1, uint16_t hw2) {
    return hw1 == 0xBF10 || (hw1 == 0xF3AF && hw2 == 0x8001);
}
bool isWfe(uint16_t hw1, uint16_t hw2) {
    return hw1 == 0xBF20 || (hw1 == 0xF3AF && hw2 == 0x8002);
}
// STREX, STREXB, STREXH: Unicorn's store-exclusive reads the word before it
// writes it (a compare and exchange), and its tap hears that load.
bool isStrex(uint16_t hw1, uint16_t hw2) {
    return (hw1 & 0xFFF0) == 0xE840 || ((hw1 & 0xFFF0) == 0xE8C0 && (hw2 & 0xE0) == 0x40);
}
std::vector<EngineAccess> withoutStrexLoad(const std::vector<EngineAccess>& accesses) {
    std::vector<EngineAccess> out;
    for (size_t i = 0; i < accesses.size(); ++i) {
        const EngineAccess& a = accesses[i];
        if (!a.write && i + 1 < accesses.size() && accesses[i + 1].write &&
            accesses[i + 1].address == a.address)
            continue;
        out.push_back(a);
    }
    return out;
}

// An unaligned access to the register windows (Device memory): UNPREDICTABLE.
bool unalignedDevice(const std::vector<EngineAccess>& accesses) {
    for (const EngineAccess& a : accesses)
        if ((board::within(a.address, 1, board::kPeripheralBase, board::kPeripheralSize) ||
             board::within(a.address, 1, board::kSystemControlBase, board::kSystemControlSize)) &&
            (a.address & (a.size - 1u)) != 0)
            return true;
    return false;
}

bool inBitBandAlias(uint32_t a) {
    return (a >= 0x22000000 && a < 0x24000000) || (a >= 0x42000000 && a < 0x44000000);
}
bool reachesBitBand(const std::vector<EngineAccess>& accesses) {
    for (const EngineAccess& a : accesses)
        if (inBitBandAlias(a.address)) return true;
    return false;
}
// LDM, STM, PUSH, POP, LDRD and STRD: the board's Cpu checks their alignment
// before the engine runs them
bool multipleOrDual(uint16_t hw1) {
    if ((hw1 & 0xF000) == 0xC000 || (hw1 & 0xF600) == 0xB400) return true;
    if ((hw1 & 0xFE40) == 0xE800) return true;
    return (hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120);
}

// LDREX, STREX and their byte and halfword forms.
bool isExclusive(uint16_t hw1, uint16_t hw2) {
    if ((hw1 & 0xFFE0) == 0xE840) return true;
    return (hw1 & 0xFFE0) == 0xE8C0 && ((hw2 >> 4) & 0xE) == 4;
}

bool isIsb(uint16_t hw1, uint16_t hw2) {
    return hw1 == 0xF3BF && (hw2 & 0xFFF0) == 0x8F60;
}
bool isWfi(uint16_t hw1, uint16_t hw2) {
    return hw1 == 0xBF30 || (hw1 == 0xF3AF && hw2 == 0x8003);
}

// ConditionPassed for the IT block's current condition, on APSR's flags.
bool conditionHolds(unsigned cond, uint32_t xpsr) {
    bool n = xpsr >> 31 & 1, z = xpsr >> 30 & 1, c = xpsr >> 29 & 1, v = xpsr >> 28 & 1;
    bool r = false;
    switch (cond >> 1) {
    case 0:
        r = z;
        break;
    case 1:
        r = c;
        break;
    case 2:
        r = n;
        break;
    case 3:
        r = v;
        break;
    case 4:
        r = c && !z;
        break;
    case 5:
        r = n == v;
        break;
    case 6:
        r = n == v && !z;
        break;
    default:
        return true; // AL
    }
    return (cond & 1) && cond != 15 ? !r : r;
}

uint8_t itAdvance(uint8_t it) {
    return (it & 7) == 0 ? 0 : static_cast<uint8_t>((it & 0xE0) | ((it << 1) & 0x1F));
}

// What the architecture leaves of an instruction that changes nothing but its
// slot: PC past it, ITSTATE advanced.
CoreState passedOver(const CoreState& before, unsigned size) {
    CoreState s = before;
    s.r[15] = before.r[15] + size;
    s.setItState(itAdvance(before.itState()));
    return s;
}

Ending endingOf(const EngineStop& stop) {
    using K = EngineStop::Kind;
    using T = EngineStop::Trap;
    switch (stop.trap) {
    case T::Svc:
        return Ending::Svc;
    case T::Bkpt:
        return Ending::Bkpt;
    case T::ExceptionReturn:
        return Ending::ExceptionReturn;
    case T::PrefetchAbort:
    case T::DataAbort:
        return Ending::MemoryFault;
    case T::NoCoprocessor:
        return Ending::NoCoprocessor;
    case T::Sleep:
        return Ending::Sleep;
    case T::Other:
        // Unicorn's own numbers: 1 UNDEFINED, 18 an invalid EPSR.T or IT state
        return stop.trapNumber == 1 || stop.trapNumber == 18 ? Ending::Undefined : Ending::Other;
    case T::None:
        break;
    }
    switch (stop.kind) {
    case K::Stopped:
        return Ending::Ran;
    case K::MemoryError:
        return Ending::MemoryFault;
    case K::InvalidInstruction:
        return Ending::Undefined;
    case K::Failed:
        return Ending::Other;
    }
    return Ending::Other;
}

void compareState(std::vector<std::string>& out, const std::string& encoding, const CoreState& a,
                  const CoreState& b, const char* otherName) {
    auto field = [&](const std::string& name, uint32_t x, uint32_t y) {
        if (x != y)
            out.push_back(encoding + ": " + name + ": ours " + hex(x) + ", " + otherName + " " +
                          hex(y));
    };
    static const char* const names[16] = {"R0", "R1", "R2",  "R3",  "R4",  "R5", "R6", "R7",
                                          "R8", "R9", "R10", "R11", "R12", "SP", "LR", "PC"};
    for (unsigned i = 0; i < 16; ++i) field(names[i], a.r[i], b.r[i]);
    field("xPSR", a.xpsr, b.xpsr);
    field("MSP", a.msp, b.msp);
    field("PSP", a.psp, b.psp);
    field("PRIMASK", a.primask, b.primask);
    field("BASEPRI", a.basepri, b.basepri);
    field("FAULTMASK", a.faultmask, b.faultmask);
    field("CONTROL", a.control, b.control);
    for (unsigned i = 0; i < 32; ++i) field("S" + std::to_string(i), a.s[i], b.s[i]);
    field("FPSCR", a.fpscr, b.fpscr);
}

// Where Unicorn's Cortex-M4 is another implementation than this core: BASEPRI
// keeps eight bits where the chip has three priority bits, CONTROL keeps a
// fourth bit (ARMv8-M's SFPA) where ARMv7-M has three, and a stack pointer
// written by MSR keeps bits 1:0, which ARMv7-M has read as zero (B1.4.1). The
// oracle's state is read as this core's would be.
CoreState asThisCore(CoreState s) {
    s.basepri &= 0xE0;
    s.control &= 7;
    s.msp &= ~3u;
    s.psp &= ~3u;
    s.r[13] &= ~3u;
    return s;
}

bool sameState(const CoreState& a, const CoreState& b) {
    return a.r == b.r && a.xpsr == b.xpsr && a.msp == b.msp && a.psp == b.psp &&
           a.primask == b.primask && a.basepri == b.basepri && a.faultmask == b.faultmask &&
           a.control == b.control && a.s == b.s && a.fpscr == b.fpscr;
}

std::string accessText(const EngineAccess& a) {
    return std::string(a.write ? "store" : "load") + std::to_string(8 * a.size) + " " +
           hex(a.address) + "=" + hex(a.value) + " at " + hex(a.pc);
}

void compareAccesses(std::vector<std::string>& out, const std::string& encoding,
                     const std::vector<EngineAccess>& a, const std::vector<EngineAccess>& b) {
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        std::string x = i < a.size() ? accessText(a[i]) : "none";
        std::string y = i < b.size() ? accessText(b[i]) : "none";
        if (x != y)
            out.push_back(encoding + ": access " + std::to_string(i) + ": ours " + x + ", oracle " +
                          y);
    }
}

} // namespace

bool failsItCondition(const CoreState& before, uint16_t hw1) {
    uint8_t it = before.itState();
    bool bkpt = (hw1 & 0xFF00) == 0xBE00; // unconditional, in an IT block too
    return (it & 0xF) != 0 && !conditionHolds(it >> 4, before.xpsr) && !bkpt;
}

const char* endingName(Ending e) {
    switch (e) {
    case Ending::Ran:
        return "ran";
    case Ending::Svc:
        return "SVC";
    case Ending::Bkpt:
        return "BKPT";
    case Ending::ExceptionReturn:
        return "exception return";
    case Ending::Undefined:
        return "UNDEFINED";
    case Ending::NoCoprocessor:
        return "no coprocessor";
    case Ending::Sleep:
        return "sleep";
    case Ending::MemoryFault:
        return "memory fault";
    case Ending::Other:
        return "other";
    }
    return "?";
}

uint32_t MmioFeed::read(uint32_t address, unsigned size) {
    for (auto it = queued_.begin(); it != queued_.end(); ++it)
        if (it->first == address) {
            uint32_t v = it->second;
            queued_.erase(it);
            return v;
        }
    uint32_t v = address * 0x9E3779B1u ^ 0x5A5A5A5Au;
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

std::string encodingText(uint16_t hw1, uint16_t hw2, unsigned size) {
    char buf[16];
    if (size == 4)
        std::snprintf(buf, sizeof buf, "%04x %04x", hw1, hw2);
    else
        std::snprintf(buf, sizeof buf, "%04x", hw1);
    return buf;
}

std::string describe(const CoreState& s) {
    std::string t;
    for (unsigned i = 0; i < 16; ++i) t += "r" + std::to_string(i) + "=" + hex(s.r[i]) + " ";
    t += "xpsr=" + hex(s.xpsr) + " msp=" + hex(s.msp) + " psp=" + hex(s.psp) +
         " primask=" + hex(s.primask) + " basepri=" + hex(s.basepri) +
         " faultmask=" + hex(s.faultmask) + " control=" + hex(s.control) + "\n";
    for (unsigned i = 0; i < 32; ++i) t += "s" + std::to_string(i) + "=" + hex(s.s[i]) + " ";
    t += "fpscr=" + hex(s.fpscr);
    return t;
}

// The known differences, taken one by one:
// - An instruction whose IT condition fails: Unicorn calls no code hook for it
//   (and after a failed branch ending a block, runs the next instruction as
//   well). The architecture has it take its slot and change nothing but PC and
//   ITSTATE: ours is held to exactly that. BKPT is no such instruction: it
//   executes whatever the condition.
// - YIELD and WFE: Unicorn raises UNDEFINSTR. Both are hints on the core: ours
//   must move past them changing nothing (WFE may end the run to sleep).
// - ISB inside an IT block: Unicorn ends the block there (ITSTATE reads 0
//   after it); the architecture advances ITSTATE as for any instruction, and
//   ours is held to that.
// - WFI: Unicorn halts without saying so (its run simply ends past it); ours
//   ends the run with Sleep. Taken as the same ending.
// - Unicorn's own traps (SVC, BKPT, UDF, faults, an exception return) end its run
//   where ours returns a trap: the kind and the PC are compared, not the
//   registers, since the exception model after it is the board's.
// - The bit-band aliases: Unicorn has none (a memory fault); the core has them.
// - An unaligned LDM, STM, PUSH, POP, LDRD, STRD, LDREX or STREX: the
//   architecture faults it (UNALIGNED, whatever CCR says) before any access, as
//   ours does; Unicorn runs it.
// Where one of these sets the oracle aside, ours is held to the architecture
// if anything, and the oracle goes on from ours' state.
// - CPSID f at a negative execution priority: Unicorn sets FAULTMASK, the
//   architecture does not (ExecutionPriority() > -1 is the condition).
// - MSR CONTROL in Handler mode: Unicorn writes SPSEL, the architecture only
//   nPRIV and FPCA there.
// - STREX: Unicorn's tap hears a load of the address before the store, and a
//   store from one that fails. A STREX of another size than its LDREX fails on
//   the board, as it does in Unicorn.
// - An unaligned access to the register windows: UNPREDICTABLE (Device memory),
//   and Unicorn splits it where ours makes one.
// - A branch that clears EPSR.T (BX to an even address): ours ends the run on
//   INVSTATE before the next instruction; where nothing is mapped there,
//   Unicorn faults that instruction's fetch first. Both at the same PC.
// - A branch to an EXC_RETURN value in thread mode: Unicorn ends its run as an
//   exception return; the architecture branches there and the fetch faults. In
//   handler mode the architecture takes 0xF0000000 and up as an exception return,
//   Unicorn only 0xFF000000 and up.
// - A store the memory map refuses: Unicorn's PC is then past the instruction.
//   The fault is precise, its return address the store itself (ours).
std::vector<std::string> compareSteps(const std::string& encoding, uint16_t hw1, uint16_t hw2,
                                      const CoreState& before, const Step& ours, const Step& theirs,
                                      bool withAccesses, bool* setAside) {
    std::vector<std::string> out;
    bool aside = false;
    if (!setAside) setAside = &aside;
    *setAside = true; // until the oracle is found to be the measure below
    unsigned size = instructionSize(hw1);
    uint8_t it = before.itState();
    if (failsItCondition(before, hw1)) {
        if (ours.ending != Ending::Ran)
            out.push_back(encoding + ": condition failed: ours " + endingName(ours.ending));
        compareState(out, encoding, ours.after, passedOver(before, size), "architecture");
        if (!ours.accesses.empty())
            out.push_back(encoding + ": condition failed: ours made " +
                          std::to_string(ours.accesses.size()) + " accesses");
        return out;
    }
    if (theirs.ending == Ending::Undefined && (isYield(hw1, hw2) || isWfe(hw1, hw2))) {
        bool sleeps = isWfe(hw1, hw2) && ours.ending == Ending::Sleep;
        if (ours.ending != Ending::Ran && !sleeps)
            out.push_back(encoding + ": hint: ours " + endingName(ours.ending));
        compareState(out, encoding, ours.after, passedOver(before, size), "architecture");
        return out;
    }
    if (isIsb(hw1, hw2) && (it & 0xF) != 0 && theirs.after.itState() == 0 &&
        passedOver(before, size).itState() != 0) {
        compareState(out, encoding, ours.after, passedOver(before, size), "architecture");
        return out;
    }
    if (ours.ending == Ending::Ran && theirs.ending == Ending::MemoryFault &&
        (reachesBitBand(ours.accesses) || reachesBitBand(theirs.accesses)))
        return out;
    // (ours refuses these before any access only off their alignment: an address
    // with nothing there faults on the oracle too)
    if (ours.ending == Ending::MemoryFault && theirs.ending == Ending::Ran &&
        (multipleOrDual(hw1) || isExclusive(hw1, hw2)) && ours.accesses.empty())
        return out;
    if (unalignedDevice(ours.accesses) || unalignedDevice(theirs.accesses)) return out;
    // in handler mode a BX or a load to PC of 0xF0000000-0xFEFFFFFF: the core takes
    // any value with bits 31:28 set as an exception return (whose reserved bits then
    // make it an INVPC); Unicorn only from 0xFF000000 on, branching below
    if (ours.ending == Ending::ExceptionReturn && theirs.ending == Ending::MemoryFault &&
        (before.xpsr & 0x1FF) != 0 && ours.after.r[15] >= 0xF0000000u &&
        ours.after.r[15] < 0xFF000000u)
        return out;
    // a branch to an EXC_RETURN value in thread mode: Unicorn ends its run as for an
    // exception return; on the core it is a branch whose fetch faults (as ours)
    // (with bit 0 clear the branch clears EPSR.T: INVSTATE at the target)
    if (theirs.ending == Ending::ExceptionReturn && (before.xpsr & 0x1FF) == 0 &&
        (ours.ending == Ending::MemoryFault || ours.ending == Ending::Undefined))
        return out;
    // an interworking branch to an even address: ours stops on INVSTATE before the
    // next instruction, Unicorn faults its fetch where nothing is mapped there
    bool invstate = !(ours.after.xpsr & 1u << 24);
    if (ours.ending == Ending::Undefined && theirs.ending == Ending::MemoryFault && invstate &&
        ours.after.r[15] == theirs.after.r[15])
        return out;
    *setAside = false;
    Ending theirEnding = theirs.ending;
    if (theirEnding == Ending::Ran && isWfi(hw1, hw2)) theirEnding = Ending::Sleep;
    if (ours.ending != theirEnding) {
        out.push_back(encoding + ": ending: ours " + endingName(ours.ending) + ", oracle " +
                      endingName(theirEnding));
        return out;
    }
    if (ours.ending != Ending::Ran && ours.ending != Ending::Sleep) {
        uint32_t theirPc = theirs.after.r[15];
        if (ours.ending == Ending::MemoryFault && !theirs.accesses.empty() &&
            theirs.accesses.back().write && theirPc == before.r[15] + size)
            theirPc = before.r[15];
        if (ours.after.r[15] != theirPc)
            out.push_back(encoding + ": PC at " + endingName(ours.ending) + ": ours " +
                          hex(ours.after.r[15]) + ", oracle " + hex(theirPc));
        return out;
    }
    CoreState theirAfter = asThisCore(theirs.after);
    // CPSID f at a negative execution priority (NMI, HardFault, FAULTMASK set):
    // the architecture leaves FAULTMASK, Unicorn sets it
    uint32_t ipsr = before.xpsr & 0x1FF;
    if ((hw1 & 0xFFF1) == 0xB671 && (ipsr == 2 || ipsr == 3 || before.faultmask))
        theirAfter.faultmask = before.faultmask;
    // MRS of CONTROL: Unicorn's fourth bit (SFPA, set with an FP context) is no
    // bit of this core's CONTROL
    if (hw1 == 0xF3EF && (hw2 & 0xF0FF) == 0x8014) theirAfter.r[(hw2 >> 8) & 15] &= 7u;
    // MSR CONTROL in a handler: the architecture writes no SPSEL there, Unicorn does
    if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF) == 20 && ipsr != 0)
        theirAfter.control = (theirAfter.control & ~2u) | (before.control & 2u);
    compareState(out, encoding, ours.after, theirAfter, "oracle");
    // a STREX that fails (both say so in Rd): ours makes no access, Unicorn's
    // compare and exchange is heard as a store all the same
    bool failedStrex = isStrex(hw1, hw2) && ours.accesses.empty();
    if (withAccesses && !failedStrex)
        compareAccesses(out, encoding, ours.accesses,
                        isStrex(hw1, hw2) ? withoutStrexLoad(theirs.accesses) : theirs.accesses);
    return out;
}

// Each engine's client: the instruction asked for and no more (a stop at the
// next one's hook), register-window loads from the feed, everything else heard
// and let be.
struct Lockstep::Client final : EngineClient {
    std::function<void()> stop;
    MmioFeed* feed = nullptr;
    unsigned seen = 0;

    void onInstruction(uint32_t, unsigned) override {
        if (++seen == 2) stop();
    }
    uint32_t onMmioRead(uint32_t address, unsigned size) override {
        return feed->read(address, size);
    }
    void onMmioWrite(uint32_t, uint32_t, unsigned) override {}
    void onSramWrite(uint32_t, unsigned, uint64_t) override {}
    void onLoad(uint32_t, unsigned) override {}
    void onBadAccess(board::BadAccess, uint32_t) override {}
};

namespace {

template <class E>
Step runOne(E& engine, unsigned& seen, std::vector<EngineAccess>& tapped,
            const std::function<EngineStop(uint32_t)>& run) {
    seen = 0;
    tapped.clear();
    uint32_t pc = engine.reg(Reg::Pc);
    EngineStop stop = run(pc);
    Step s;
    s.ending = endingOf(stop);
    s.error = stop.error;
    s.after = readState(engine);
    s.accesses = tapped;
    return s;
}

} // namespace

Lockstep::Lockstep(std::optional<uint64_t> ramSeed)
    : oursClient_(std::make_unique<Client>()), oracleClient_(std::make_unique<Client>()),
      ours_(*oursClient_, ramSeed), oracle_(*oracleClient_, ramSeed) {
    oursClient_->stop = [this] { ours_.stop(); };
    oursClient_->feed = &oursFeed_;
    oracleClient_->stop = [this] { oracle_.stop(); };
    oracleClient_->feed = &oracleFeed_;
}

Lockstep::~Lockstep() = default;

void Lockstep::write(uint32_t address, std::span<const uint8_t> bytes) {
    ours_.write(address, bytes);
    oracle_.write(address, bytes);
}

void Lockstep::loadRom(std::span<const uint8_t> bytes) {
    ours_.loadRom(bytes);
    oracle_.loadRom(bytes);
}

// A state set from outside has no exclusive access open: ours clears its monitor
// where the PC is set, the oracle's is cleared with it.
void Lockstep::setState(const CoreState& s) {
    writeState(ours_, s);
    writeOracleState(oracle_, s, true);
}

std::vector<std::string> Lockstep::step() {
    CoreState before = readState(ours_);
    std::array<uint8_t, 4> bytes{};
    ours_.read(before.r[15], std::span(bytes).first(2));
    auto hw1 = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    unsigned size = instructionSize(hw1);
    uint16_t hw2 = 0;
    if (size == 4 && ours_.read(before.r[15] + 2, std::span(bytes).subspan(2, 2)))
        hw2 = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    // A STREX of another size than the LDREX that opened the monitor: its outcome
    // is the implementation's (the board fails it; Unicorn's compare and exchange
    // succeeds where the bytes happen to agree), so the oracle is no measure.
    const board::arm::State& monitor = ours_.cpuState();
    unsigned strexSize = (hw1 & 0xFFF0) == 0xE840 ? 4u : ((hw2 >> 4) & 1) ? 2u : 1u;
    bool otherSize = isStrex(hw1, hw2) && monitor.exclusive && monitor.exclusiveSize != strexSize;
    std::vector<EngineAccess> tapped;
    ours_.tapAccesses([&](const EngineAccess& a) { tapped.push_back(a); });
    oursStep_ =
        runOne(ours_, oursClient_->seen, tapped, [&](uint32_t pc) { return ours_.run(pc); });
    ours_.tapAccesses({});
    oracle_.tapAccesses([&](const EngineAccess& a) { tapped.push_back(a); });
    oracleStep_ = oracleOnly(tapped, untilFor(oursStep_, before.r[15], size));
    oracle_.tapAccesses({});
    bool setAside = false;
    std::vector<std::string> d = compareSteps(encodingText(hw1, hw2, size), hw1, hw2, before,
                                              oursStep_, oracleStep_, true, &setAside);
    if (otherSize && oursStep_.ending == Ending::Ran) {
        d.clear();
        setAside = true;
    }
    // where the oracle was not the measure (a failed IT slot, a hint it refuses)
    // it goes on from ours, the architecture's
    // ... and where they agreed only as this core reads the oracle (BASEPRI's
    // bits, SPSEL in a handler), so that a later MRS reads this core's value
    // ... and after an MSR CONTROL, whose FPCA Unicorn keeps but does not act on
    // until an FP instruction of its own makes the context (settleMode does)
    bool msrControl = (hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF) == 20;
    if (setAside || (d.empty() && oursStep_.ending == Ending::Ran &&
                     (msrControl || !sameState(oursStep_.after, oracleStep_.after))))
        writeOracleState(oracle_, oursStep_.after, false);
    // and its memory goes on as ours too: the stores of an instruction ours
    // refused (an unaligned STM, say) are undone there
    if (setAside)
        for (const EngineAccess& a : oracleStep_.accesses) {
            if (!a.write) continue;
            std::array<uint8_t, 4> held{};
            std::span<uint8_t> stored = std::span(held).first(a.size);
            if (ours_.read(a.address, stored)) oracle_.write(a.address, stored);
        }
    return d;
}

Step Lockstep::oracleOnly(std::vector<EngineAccess>& tapped, uint32_t until) {
    return runOne(oracle_, oracleClient_->seen, tapped,
                  [&](uint32_t pc) { return oracle_.run(pc, until); });
}

// Unicorn stops before an `until` it starts at: a branch to itself is one
// instruction counted instead (the run's 0).
uint32_t Lockstep::untilFor(const Step& ours, uint32_t pc, unsigned size) {
    if (ours.ending != Ending::Ran) return pc + size;
    return ours.after.r[15] == pc ? 0 : ours.after.r[15];
}

Step Lockstep::stepOracle(uint32_t until) {
    std::vector<EngineAccess> tapped;
    oracle_.tapAccesses([&](const EngineAccess& a) { tapped.push_back(a); });
    Step s = oracleOnly(tapped, until);
    oracle_.tapAccesses({});
    return s;
}

} // namespace oracle
