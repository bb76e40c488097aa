// The CPU engine: our own interpreter of the ARMv7E-M instruction set (Thumb,
// Thumb-2, the DSP extension and FPv4-SP), with the memories it fetches from and
// the register windows it reaches through its client. It decides nothing about
// exceptions: a trap, a fault or an EXC_RETURN ends the run and the client's
// exception model takes it from there.
#pragma once

#include "base/memory_map.hpp"
#include "core/arm_state.hpp"
#include "core/reg.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

// An access the memory map refused.
enum class BadAccess {
    Fetch,          // unmapped or not executable
    WriteProtected, // flash or ROM
    Unmapped,       // a data access to nothing
    MpuData,        // a load or store the MPU refuses (the core's MemManage, DACCVIOL)
    MpuFetch,       // a fetch the MPU refuses (IACCVIOL)
    Unaligned,      // an exclusive, doubleword or multiple access off its alignment
};

// What the engine calls during a run.
class EngineClient {
  public:
    // Before each instruction; `size` is 2 or 4 bytes.
    virtual void onInstruction(uint32_t address, unsigned size) = 0;
    virtual uint32_t onMmioRead(uint32_t address, unsigned size) = 0;
    virtual void onMmioWrite(uint32_t address, uint32_t value, unsigned size) = 0;
    // Before the store: SRAM still holds what it overwrites.
    virtual void onSramWrite(uint32_t address, unsigned size, uint64_t value) = 0;
    // A load from flash, ROM or SRAM; only while Engine::hookLoads(true).
    virtual void onLoad(uint32_t address, unsigned size) = 0;
    virtual void onBadAccess(BadAccess kind, uint32_t address) = 0;
    // Once per instruction decoded: the marks of the client's own checks it
    // asks for (EngineLane::checks says which need the client now).
    virtual uint8_t marks(uint32_t /*address*/, unsigned /*size*/) { return 0; }

  protected:
    ~EngineClient() = default;
};

// What the client lets the engine do for an instruction without calling it:
// count it, while nothing asks for more. The client keeps these up to date.
struct EngineLane {
    uint64_t cycles = 0;   // instructions counted: the client's cycle count
    uint64_t deadline = 0; // from this count on the client hears of each instruction
    uint32_t current = 1;  // the instruction running now (1: none)
    uint32_t previous = 1; // the one before it
    bool open = false;     // false: the client hears of every instruction
    uint8_t checks = 0;    // an instruction with any of these marks needs the client
};

// A data access an instruction made, with its value: what the tests' lockstep
// compares. A doubleword is two word accesses.
struct EngineAccess {
    uint32_t pc;
    uint32_t address;
    uint32_t value;
    uint8_t size;
    bool write;
};

// How a run of the engine ended.
struct EngineStop {
    enum class Kind { Stopped, MemoryError, InvalidInstruction, Failed } kind = Kind::Stopped;
    // A CPU exception the engine raised instead of handling it.
    enum class Trap {
        None,
        ExceptionReturn,
        Svc,
        Bkpt,
        PrefetchAbort,
        DataAbort,
        NoCoprocessor,
        Sleep, // WFI, or WFE with no event: PC at the next instruction
        Other
    };
    Trap trap = Trap::None;
    int trapNumber = -1; // the engine's own number, for Other
    std::string error;   // the engine's text, for Failed
};

class Mpu;

class Engine {
  public:
    static constexpr uint8_t kSramFill = 0xA5;

    // SRAM gets `ramSeed`'s pseudo-random bytes, or kSramFill without one.
    Engine(EngineClient& client, std::optional<uint64_t> ramSeed);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs from `pc` until a hook calls stop() or an instruction traps or faults.
    // A stop from onInstruction comes before that instruction; one from a memory
    // callback after the instruction making the access.
    EngineStop run(uint32_t pc);
    void stop() { stop_ = true; }

    uint32_t reg(Reg r) const;
    void setReg(Reg r, uint32_t value);
    // R0-R12, SP, LR and xPSR in one call.
    std::array<uint32_t, 16> registers() const;
    // Every Reg in one call.
    std::array<uint32_t, kRegCount> state() const;
    // D0-D15, low word first, then FPSCR.
    std::array<uint32_t, 33> fpState() const;
    void setFpState(const std::array<uint32_t, 33>& values); // as fpState() gives them
    // Whether loads from memory reach EngineClient::onLoad; off, they cost nothing.
    void hookLoads(bool on) {
        loadsHooked_ = on;
        updatePlain();
    }
    // Calls of run() so far.
    uint64_t runs() const { return runs_; }
    // Every data access of every instruction from now on, in order (none: off).
    void tapAccesses(std::function<void(const EngineAccess&)> tap) {
        tap_ = std::move(tap);
        updatePlain();
    }
    // The MPU that checks every access and fetch while it is enabled (none: no MPU).
    void setMpu(const Mpu* mpu) {
        mpu_ = mpu;
        mpuChanged();
    }
    // FPCCR.ASPEN and FPDSCR as the system control block holds them: an FP
    // instruction with no FP context yet (CONTROL.FPCA clear) starts one, its
    // FPSCR the AHP, DN, FZ and RMode of FPDSCR (the reset values: set, 0).
    void setFpContextDefaults(bool aspen, uint32_t fpdscr) {
        fpAspen_ = aspen;
        fpDefaults_ = fpdscr & 0x07C00000u;
    }
    // The MPU's registers may have changed (MPU_CTRL is read again): after a
    // store to the system control space, a reset, a debugger's write.
    void mpuChanged();
    // Whether the instruction the client hears of in onInstruction will execute:
    // false for one whose IT condition fails (it takes its slot and cycle only).
    bool conditionPasses() const { return conditionPasses_; }

    EngineLane& lane() { return lane_; }
    // Every decoded instruction forgotten: the client's marks are asked again.
    void dropDecoded();

    // The state before the instruction running now, so that a fault can undo it:
    // an instruction changes its registers only after its last access.
    void saveContext() { saved_ = st_; }
    void restoreContext() {
        st_ = saved_;
        forgetHotPage(); // EPSR.T may be what it was
    }

    // Flash, SRAM or ROM; false where nothing is. Writes go past the protection
    // of flash and ROM, as a loader's do, and drop the decoded code they change.
    bool read(uint32_t address, std::span<uint8_t> bytes) const;
    bool write(uint32_t address, std::span<const uint8_t> bytes);
    // A segment of the image: also what the stack measurement compares SRAM against.
    void load(uint32_t address, std::span<const uint8_t> bytes);
    void loadRom(std::span<const uint8_t> bytes);
    bool inRom(uint32_t address, uint32_t n) const {
        return romSize_ && within(address, n, kRomBaseAddress, romSize_);
    }
    // Writes and loads outside SRAM so far: what was read of flash and ROM before
    // one may have changed.
    uint64_t codeWrites() const { return codeWrites_; }
    // Puts SRAM back as it was before the first run: a power-on.
    void restoreSram();
    // SRAM as it was before the run: the fill and the loaded segments.
    std::span<const uint8_t> initialSram() const { return fill(); }

    // The execution units' memory path (loads and stores of an instruction).
    bool load(uint32_t address, unsigned size, uint32_t& value);
    bool store(uint32_t address, unsigned size, uint32_t value);
    arm::State& cpuState() { return st_; }
    // An exception entry or return: an event for WFE.
    void signalEvent() { st_.eventRegister = true; }

  private:
    // An instruction as decoded once at its address: the operation that runs it
    // and its fields taken out of the halfwords, so that a run extracts nothing.
    // What the address fixes is worked out here: a branch's target, a literal's
    // address, a modified immediate and its carry.
    struct Decoded {
        uint32_t imm = 0; // the immediate, offset, target, address or list; for an
                          // operation that decodes as it runs, hw1 | hw2 << 16
        uint16_t gate = kGateUndecoded | kGateAny; // the client's marks and the kGate bits
        uint8_t op = 0;                            // thumb.cpp's Op; 0: not decoded yet
        uint8_t size = 0;                          // 2 or 4 bytes
        uint8_t d = 0, n = 0, m = 0;               // register numbers
        uint8_t x = 0, y = 0;                      // the operation's own: flags, size, shift amount
        uint8_t marks() const { return static_cast<uint8_t>(gate); }
    };
    // Decoded::gate's bits above the client's marks; the short way takes an
    // instruction whose gate has none of gateChecks_'s bits.
    static constexpr uint16_t kGateUndecoded = 0x100; // in every entry not decoded yet
    static constexpr uint16_t kGateAny = 0x200;       // in every entry
    static_assert(sizeof(Decoded) == 16);
    static constexpr uint32_t kCodePage = 1024;
    // A page's entries, and two that are never decoded past its end, where
    // the short way walking on from the last instruction stops.
    using CodePage = std::array<Decoded, kCodePage / 2 + 2>;
    // One memory's decoded code, a page at a time as it is first run.
    struct CodeCache {
        std::vector<std::unique_ptr<CodePage>> pages;
        void drop(uint32_t offset, uint32_t n);
        void reset(size_t n) {
            pages.clear();
            pages.resize(n);
        }
    };
    // Where no page is hot: nothing decoded in it, so every look there misses.
    static const CodePage kNoCode;

    const Decoded* fetch(uint32_t pc);
    // The hot page's entry for `pc`, decoded; else the full fetch.
    const Decoded* fetchFast(uint32_t pc) {
        const Decoded* d = hotEntry(pc);
        return d->op ? d : fetch(pc);
    }
    // The hot page's entry for `pc`, or one not decoded.
    const Decoded* hotEntry(uint32_t pc) const {
        uint32_t offset = pc - hotBase_;
        return offset < kCodePage ? &(*hotPage_)[offset / 2] : kNoCode.data();
    }
    // Where a branch lands: on the hot page, else on the page of its memory.
    const Decoded* entryAt(uint32_t pc) {
        uint32_t offset = pc - hotBase_;
        return offset < kCodePage ? &(*hotPage_)[offset / 2] : enterPage(pc);
    }
    [[gnu::noinline]] const Decoded* enterPage(uint32_t pc);
    // Looked at again after every instruction that may have called the client or
    // set ITSTATE: what of an instruction's gate keeps it off the short way.
    // kGateAny while the lane is closed, in an IT block or once a stop is asked for.
    void refreshLane() {
        bool open = lane_.open && !st_.itState && !stop_;
        gateChecks_ = static_cast<uint16_t>(lane_.checks | kGateUndecoded | (open ? 0 : kGateAny));
    }
    void forgetHotPage() { hotPage_ = &kNoCode; }
    static void decode(Decoded& d, uint32_t pc, uint32_t hw1, uint32_t hw2);
    static void decode16(Decoded& d, uint32_t pc, uint32_t hw);
    static void decode32(Decoded& d, uint32_t pc, uint32_t hw1, uint32_t hw2);
    // One instruction off the short way (code not decoded yet or off the hot
    // page, the client's hook, an IT slot), PC after it in st_.r[15]; false:
    // the run ends with `s`.
    [[gnu::noinline]] bool stepFully(uint32_t at, EngineStop& s);
    // What ends a run after an instruction's outcome other than Done and
    // Branched; `next`: the address after the instruction.
    [[gnu::noinline]] void ended(arm::Outcome o, uint32_t next, bool inIt, EngineStop& s);
    // Runs a decoded instruction; `anyIt`: it may be in an IT block (else it is
    // known not to be, as on the short way).
    template <bool anyIt>
    [[gnu::always_inline]] arm::Outcome execute(const Decoded& d, uint32_t at);
    [[gnu::noinline]] arm::Outcome executeAnywhere(const Decoded& d, uint32_t at);
    // An instruction that may have called the client goes on as a branch does,
    // so that the run looks at its lane and its hot page again.
    arm::Outcome goOn(arm::Outcome o, uint32_t next) {
        refreshLane();
        if (o != arm::Outcome::Done) return o;
        st_.r[15] = next;
        return arm::Outcome::Branched;
    }
    template <unsigned form, unsigned op, bool anyIt>
    [[gnu::always_inline]] arm::Outcome dataProcessing(const Decoded& d);
    [[gnu::always_inline]] arm::Outcome loadTo(const Decoded& d, uint32_t address, uint32_t next);
    [[gnu::always_inline]] bool loadInPlace(uint32_t address, unsigned size, uint32_t& v);
    [[gnu::always_inline]] arm::Outcome loadBack(const Decoded& d, uint32_t address, uint32_t base,
                                                 uint32_t next);
    [[gnu::always_inline]] arm::Outcome storeBack(const Decoded& d, uint32_t address, uint32_t base,
                                                  uint32_t next);
    [[gnu::noinline]] arm::Outcome highRegisters(const Decoded& d);
    [[gnu::noinline]] arm::Outcome push(uint32_t list);
    [[gnu::noinline]] arm::Outcome pop(uint32_t list);
    [[gnu::noinline]] arm::Outcome storeMultiple16(unsigned n, uint32_t list);
    [[gnu::noinline]] arm::Outcome loadMultiple16(unsigned n, uint32_t list);
    arm::Outcome changeProcessorState(uint32_t hw);
    arm::Outcome packHalfword(uint32_t hw1, uint32_t hw2);
    // the groups decoded as they run
    arm::Outcome loadStoreMultiple(uint32_t hw1, uint32_t hw2);
    arm::Outcome loadStoreDualExclusive(uint32_t hw1, uint32_t hw2);
    arm::Outcome systemMisc(uint32_t hw1, uint32_t hw2);
    arm::Outcome loadStoreSingle(uint32_t hw1, uint32_t hw2);
    arm::Outcome coprocessor(uint32_t hw1, uint32_t hw2);
    arm::Outcome moveToSpecial(uint32_t sysm, uint32_t mask, uint32_t value);
    uint32_t moveFromSpecial(uint32_t sysm) const;
    arm::Outcome hint(uint32_t op);
    // PC writes: a plain branch, and an interworking one (BX, a load to PC),
    // which in handler mode may be an exception return
    arm::Outcome branchTo(uint32_t address);
    arm::Outcome bxTo(uint32_t address);
    uint32_t readPc() const { return st_.r[15] + 4; }
    uint32_t regOrPc(unsigned n) const { return n == 15 ? readPc() : st_.r[n]; }
    // ConditionPassed for a condition field, from APSR's flags
    bool conditionHolds(unsigned cond) const {
        return (kConditions[cond & 15] >> (st_.apsr >> 28)) & 1;
    }
    // For each condition field, bit NZCV: whether it holds under those flags.
    static constexpr std::array<uint16_t, 16> kConditions = [] {
        std::array<uint16_t, 16> t{};
        for (unsigned cond = 0; cond < 16; ++cond)
            for (unsigned f = 0; f < 16; ++f) {
                bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
                bool r = true; // AL (and 1111, which IT does not allow)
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
                    break;
                }
                if (cond >> 1 != 7 && (cond & 1)) r = !r;
                if (r) t[cond] = static_cast<uint16_t>(t[cond] | 1u << f);
            }
        return t;
    }();
    // which stack pointer r13 is: LookUpSP
    bool usingPsp() const { return st_.ipsr == 0 && (st_.control & 2u); }
    void rebank(bool wasPsp);

    // The host is little-endian, as the core is; each size a copy of its own, so
    // that none is a call of memcpy.
    static uint32_t littleEndian(const uint8_t* p, unsigned size) {
        if (size == 1) return p[0];
        if (size == 2) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    bool mpuAllows(uint32_t address, uint8_t access) const;
    // The accesses that fault off their alignment whatever CCR says (UNALIGNED).
    bool aligned(uint32_t address, uint32_t mask) {
        if (!(address & mask)) return true;
        client_.onBadAccess(BadAccess::Unaligned, address);
        return false;
    }
    bool mpuEnabled() const { return mpuOn_; }
    bool mpuOn_ = false;        // MPU_CTRL.ENABLE as last read
    bool fpAspen_ = true;       // FPCCR.ASPEN
    uint32_t fpDefaults_ = 0;   // FPDSCR's AHP, DN, FZ, RMode
    bool fetchRefused_ = false; // the last fetch the MPU refused (reported already)
    bool mmioOrAlias(uint32_t address, unsigned size, uint32_t& value, bool write);
    uint8_t* flashAt(uint32_t address) const; // erased on first use
    void touchSram(uint32_t address, uint32_t n);
    void dropCode(uint32_t address, uint32_t n);
    void writeFill(std::span<uint8_t> to) const;
    std::vector<uint8_t>& fill() const;

    EngineClient& client_;
    EngineLane lane_;
    std::function<void(const EngineAccess&)> tap_;
    const Mpu* mpu_ = nullptr;
    arm::State st_, saved_;
    bool stop_ = false, loadsHooked_ = false, conditionPasses_ = true;
    // No MPU, load hook or tap: a load from SRAM or erased flash is read in place.
    bool plainLoads_ = true;
    void updatePlain() { plainLoads_ = !mpuOn_ && !loadsHooked_ && !tap_; }
    EngineStop::Trap trap_ = EngineStop::Trap::None;
    // SRAM itself, each byte held XORed with `sramMask_` (the fill, without a
    // seed): memory the operating system hands out zeroed then reads as filled,
    // so a run touches only the pages it uses.
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], FreeDeleter> sram_;
    uint8_t sramMask_ = 0;
    bool sramLoaded_ = false; // a segment of the image is in SRAM
    uint32_t sramMask32_ = 0;
    std::optional<uint64_t> ramSeed_;
    mutable std::vector<uint8_t> sramFill_;        // as it was before the run, once asked for
    mutable std::vector<uint8_t> flashPageErased_; // 1 where erased
    // flash's bytes; a page is touched (erased) only once used
    std::unique_ptr<uint8_t[]> flash_{new uint8_t[kFlashSize]};
    std::vector<uint8_t> rom_;
    uint32_t romSize_ = 0;
    CodeCache flashCode_, romCode_, sramCode_;
    // where the short way looks: never null, kNoCode while EPSR.T is clear or
    // the MPU is on (then every fetch asks it), dropped with its page
    const CodePage* hotPage_ = &kNoCode;
    uint32_t hotBase_ = 0;
    uint16_t gateChecks_ = kGateUndecoded | kGateAny; // refreshLane's
    uint64_t runs_ = 0, codeWrites_ = 0;
    // the SRAM offsets written since the fill: what a power-on puts back
    uint32_t dirtyBegin_ = kSramSize, dirtyEnd_ = 0;
};

} // namespace board
