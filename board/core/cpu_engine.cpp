// The engine side of the core: memory map, hooks, simulated time and the
// polling fast-forward.
#include "base/text.hpp"
#include "core/cpu.hpp"

#include "base/memory_map.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace board {

namespace {

// Advances the caller's state and returns one mixed 64-bit value, so successive calls walk a fixed
// sequence and the same seed gives the same SRAM contents in each run.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The registers that must match for two reads to count as the same polling round. XPSR is among
// them, so a changed flag counts as a change; the PC is compared separately through `last_.pc`.
constexpr std::array<int, 16> kSnapshotRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

} // namespace

// Unicorn's callbacks, with its exact signatures.
struct CpuHooks {
    static void code(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Cpu*>(self)->step(static_cast<uint32_t>(address));
    }
    // Returning true makes Unicorn retry the access; false ends the emulation with an error.
    static bool invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
        return static_cast<Cpu*>(self)->memInvalid(type, static_cast<uint32_t>(address));
    }
    // Only the fact of a store is counted, not its value: a polling loop that rewrites SRAM with
    // the same bytes still counts as changing something.
    static void sramWrite(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
        ++static_cast<Cpu*>(self)->sramWrites_;
    }
    static void intr(uc_engine* uc, uint32_t intno, void* self) {
        static_cast<Cpu*>(self)->intno_ = static_cast<int>(intno);
        uc_emu_stop(uc);
    }
    // Unicorn passes an offset into the mapped window, so the window's base is added back to get
    // the bus address.
    static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* window) {
        auto* w = static_cast<Cpu::Window*>(window);
        return w->cpu->mmioRead(w->base + static_cast<uint32_t>(offset), size);
    }
    static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window) {
        auto* w = static_cast<Cpu::Window*>(window);
        w->cpu->mmioWrite(w->base + static_cast<uint32_t>(offset), static_cast<uint32_t>(value),
                          size);
    }
};

// Unicorn keeps `this` and the addresses of the `windows_` entries as callback arguments, so the
// object must stay where it was built.
Cpu::Cpu(Clock& clock, Bus& bus, CpuOptions options)
    : clock_(clock), bus_(bus),
      options_(options), windows_{{{this, kPeripheralBase}, {this, kSystemControlBase}}} {
    bus_.attach(kSystemControlBase, kSystemControlSize, scb_);
    bus_.setPcSource([this] { return pc_; });
    scb_.setOnPend([this] { stopFor(Why::Pending); });
    openEngine();
    mapMemory();
}

Cpu::~Cpu() {
    if (saved_) uc_context_free(saved_);
    if (uc_) uc_close(uc_);
}

void Cpu::openEngine() {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_context_alloc(uc_, &saved_), "context");
    // The handle is overwritten by each registration, as no hook is removed singly. A begin of 1
    // above an end of 0 is Unicorn's form for the whole address space.
    uc_hook h;
    // one code hook over everything: it counts cycles and makes PC exact in mmio callbacks
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&CpuHooks::code), this, 1, 0),
          "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&CpuHooks::invalid),
                      this, 1, 0),
          "memory hook");
    // Unicorn's hook range includes its end address, hence the minus one.
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&CpuHooks::sramWrite),
                      this, kSramBase, kSramBase + kSramSize - 1),
          "SRAM hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&CpuHooks::intr), this, 1, 0),
          "interrupt hook");
}

void Cpu::mapMemory() {
    // Flash is mapped page by page as it is used: erasing the whole megabyte up
    // front costs more than the rest of a run.
    flashPageMapped_.assign(kFlashSize / kFlashPage, false);
    check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "map SRAM");
    sramFill_.assign(kSramSize, kSramFill);
    if (options_.ramSeed) {
        uint64_t state = *options_.ramSeed;
        // Each 64-bit value fills eight bytes, low byte first, so the SRAM size must be a multiple
        // of eight. `sramFill_` stays as the baseline that stackHighWater() compares with.
        for (size_t i = 0; i < sramFill_.size(); i += 8) {
            uint64_t r = splitmix(state);
            for (size_t b = 0; b < 8; ++b) sramFill_[i + b] = static_cast<uint8_t>(r >> (8 * b));
        }
    }
    check(uc_mem_write(uc_, kSramBase, sramFill_.data(), sramFill_.size()), "fill SRAM");
    check(uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize, &CpuHooks::read, &windows_[0],
                      &CpuHooks::write, &windows_[0]),
          "map peripherals");
    check(uc_mmio_map(uc_, kSystemControlBase, kSystemControlSize, &CpuHooks::read, &windows_[1],
                      &CpuHooks::write, &windows_[1]),
          "map system control space");
}

// The caller passes an address inside flash, since the page index is not checked below that; the
// end is clipped to the end of flash. It is const because readMemory() needs it too. The page size
// must be a power of two for the mask to find the page start.
void Cpu::mapFlash(uint32_t address, size_t n) const {
    static const std::vector<uint8_t> erased(kFlashPage, 0xFF);
    if (n == 0) return;
    uint64_t end = std::min<uint64_t>(uint64_t{address} + n, kFlashBase + kFlashSize);
    for (uint64_t page = address & ~uint64_t{kFlashPage - 1}; page < end; page += kFlashPage) {
        size_t index = (page - kFlashBase) / kFlashPage;
        // A mapped page keeps its contents; mapping it again would be an error in Unicorn.
        if (flashPageMapped_[index]) continue;
        check(uc_mem_map(uc_, page, kFlashPage, UC_PROT_READ | UC_PROT_EXEC), "map flash");
        check(uc_mem_write(uc_, page, erased.data(), erased.size()), "erase flash");
        flashPageMapped_[index] = true;
    }
}

void Cpu::load(const ElfImage& image) {
    for (const auto& s : image.segments) {
        // The pages must exist before the write. uc_mem_write ignores page protection, so the
        // image can be stored although the firmware cannot write there.
        if (inFlash(s.paddr)) mapFlash(s.paddr, s.bytes.size());
        check(uc_mem_write(uc_, s.paddr, s.bytes.data(), s.bytes.size()), "load segment");
        if (s.paddr >= kSramBase) // what the stack measurement compares against
            std::copy(s.bytes.begin(), s.bytes.end(), sramFill_.begin() + (s.paddr - kSramBase));
    }
    entry_ = image.entry;
}

void Cpu::loadRom(std::span<const uint8_t> bytes) {
    if (romSize_) check(uc_mem_unmap(uc_, kRomBaseAddress, romSize_), "unmap ROM");
    // Unicorn maps whole 4 KiB pages: 0x1234 bytes give a size of 0x2000, and an empty image still
    // gets 0x1000.
    romSize_ =
        static_cast<uint32_t>(std::max<size_t>((bytes.size() + 0xFFF) & ~size_t{0xFFF}, 0x1000));
    check(uc_mem_map(uc_, kRomBaseAddress, romSize_, UC_PROT_READ | UC_PROT_EXEC), "map ROM");
    check(uc_mem_write(uc_, kRomBaseAddress, bytes.data(), bytes.size()), "load ROM");
}

void Cpu::reset() {
    scb_.reset();
    active_.clear();
    lockedUp_ = false;
    reason_.clear();
    setReg(UC_ARM_REG_IPSR, 0);
    // Bit 24 is the Thumb state bit, which a Cortex-M core needs set to execute anything.
    setReg(UC_ARM_REG_XPSR, 1u << 24);
    uint32_t sp = options_.startAtEntry ? kGarbageSp : readWord(0);
    uint32_t pc = options_.startAtEntry ? entry_ | 1 : readWord(4);
    setReg(UC_ARM_REG_MSP, sp & ~3u);
    setReg(UC_ARM_REG_LR, 0xFFFFFFFF);
    setReg(UC_ARM_REG_PC, pc & ~1u);
    // Bit 0 of the reset vector selects Thumb state. A clear bit is only remembered here; the
    // entry address has it set above, so that path never marks an invalid state.
    resetInvalidState_ = !(pc & 1);
    // Without this, a first instruction at the address that ran last before the reset would look
    // like a branch to itself.
    prevPc_ = kNoPc;
}

// ---- per instruction ----

void Cpu::step(uint32_t address) {
    // The same address twice running is a branch to itself. This comes first, so a parked core
    // neither counts another cycle nor runs the hooks again.
    if (address == prevPc_ && selfBranch()) return;
    // The deadline is the earlier of the next event and the time limit, so one comparison covers
    // both for an ordinary instruction.
    if (cycles_ >= deadline_) {
        syncClock(cycles_);
        if (timeAt(cycles_) >= options_.maxTime) stopFor(Why::TimeLimit);
        updateDeadline();
    }
    // With runFor(2) the first two instructions take the count to 1 and 0, and the third is
    // stopped here before it runs.
    if (stepsLeft_ == 0) {
        stepsLeft_ = -1;
        stopFor(Why::Requested);
    }
    // Also catches stops asked for by events that syncClock() just ran. `prevPc_` is left alone,
    // so the instruction that resumes is not mistaken for a self-branch.
    if (stopRequested_) {
        uc_emu_stop(uc_);
        return;
    }
    pc_ = address;
    if (!onExecute_.empty() && !skipHooksOnce_) {
        auto it = onExecute_.find(address);
        if (it != onExecute_.end()) {
            ++hookCalls_;
            auto fns = it->second; // a callback may add breakpoints
            for (auto& fn : fns) fn();
            if (stopRequested_) {
                skipHooksOnce_ = true; // the restart runs this instruction, not its hooks again
                uc_emu_stop(uc_);
                return;
            }
        }
    }
    skipHooksOnce_ = false;
    prevPc_ = address;
    if (stepsLeft_ > 0) --stepsLeft_;
    // From here on the running instruction's own cycle is `cycles_ - 1`, which is what the
    // register accesses use.
    ++cycles_;
}

// A branch to itself. With an injection still to come, time jumps to the next
// event instead of spinning; otherwise the core has parked.
bool Cpu::selfBranch() {
    if (injectionsScheduled_ > 0) {
        // With `cycles_` at 100 and the deadline at 5000, the count becomes 5000, and the deadline
        // check in step() then runs the event at once.
        if (deadline_ > cycles_) cycles_ = deadline_;
        return false;
    }
    // The self-branch was already counted when it first ran, so its start is one cycle back.
    parkedAt_ = timeAt(cycles_ - 1);
    stopFor(Why::Parked);
    uc_emu_stop(uc_);
    return true;
}

void Cpu::stopFor(Why why) {
    // The first reason is kept, except that a bus error replaces it, because its instruction has
    // not completed.
    if (why_ == Why::None || why == Why::BusError) why_ = why;
    stopRequested_ = true;
}

void Cpu::requestStop() {
    stopFor(Why::Requested);
}

RunResult Cpu::runFor(uint64_t instructions) {
    stepsLeft_ = static_cast<int64_t>(instructions);
    RunResult r = run();
    // The run may have ended early for another reason; a leftover count would cut short the next
    // run().
    stepsLeft_ = -1;
    return r;
}

void Cpu::onExecute(uint32_t address, std::function<void()> fn) {
    // Thumb function addresses carry bit 0, while step() sees the even instruction address.
    // Callbacks at one address run in the order they were added.
    onExecute_[address & ~1u].push_back(std::move(fn));
}

// ---- memory-mapped registers ----

uint64_t Cpu::mmioRead(uint32_t address, unsigned size) {
    // An instruction with several accesses may go on after one has faulted; the rest must not
    // reach the peripherals.
    if (fault_) return 0;
    syncClock(cycles_ - 1);
    // Comes before the bus read, so that after a skip the read sees the register as the events
    // left it.
    if (options_.pollFastForward) fastForwardPoll(address, size);
    BusResult r = bus_.read(address, size);
    if (!r.ok()) {
        busFault(address, r.error);
        return 0;
    }
    // The sample that the next read is compared with. Its cycle is taken after any skip, so the
    // loop length measured next time is that of one real round.
    last_ = {true, true, pc_, address, r.value, cycles_ - 1, sramWrites_, hookCalls_, snapshot()};
    // The read itself may have changed what is scheduled.
    updateDeadline();
    return r.value;
}

void Cpu::mmioWrite(uint32_t address, uint32_t value, unsigned size) {
    if (fault_) return;
    syncClock(cycles_ - 1);
    BusResult r = bus_.write(address, value, size);
    if (!r.ok()) return busFault(address, r.error);
    last_.valid = false;    // a write ends any polling loop
    syncClock(cycles_ - 1); // the write may have changed the system clock
    updateDeadline();
}

// The access has not completed: keep the registers as they were before the
// instruction, so that the fault is precise.
void Cpu::busFault(uint32_t address, BusError error) {
    std::string why = "no device";
    if (error == BusError::ClockGated) {
        Peripheral* p = bus_.modelAt(address);
        why = std::string(p ? p->name() : "peripheral") + " clock off";
    }
    fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                      "precise bus fault at " + hexWord(address) + " (" + why + ")"};
    check(uc_context_save(uc_, saved_), "save context");
    stopFor(Why::BusError);
    uc_emu_stop(uc_);
}

bool Cpu::memInvalid(int type, uint32_t address) {
    bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
                    type == UC_MEM_FETCH_UNMAPPED;
    if (unmapped && inFlash(address) && !flashPageMapped_[(address - kFlashBase) / kFlashPage]) {
        mapFlash(address, 1); // erased flash: the access is retried on the new page
        return true;
    }
    switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT: {
        // The fetch failed before step() saw the target, so `pc_` still holds the previous
        // instruction; the target serves as both PC and fault address.
        Fault f = executeNever(address) ? Fault::InstructionAccess : Fault::InstructionBusError;
        fault_ = MemFault{f, address, address,
                          std::string(faultInfo(f).what) + " at " + hexWord(address)};
        break;
    }
    // Flash and ROM are mapped without write permission. The faulting PC is the storing
    // instruction, which step() recorded.
    case UC_MEM_WRITE_PROT:
        fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                          "precise bus fault at " + hexWord(address) + " (write to " +
                              (inFlash(address) ? "flash" : "ROM") + ")"};
        break;
    default:
        fault_ = MemFault{Fault::PreciseBusError, pc_, address,
                          "precise bus fault at " + hexWord(address) + " (unmapped)"};
    }
    // Unicorn ends the run by itself on false, so no stop is requested here as busFault() does.
    return false;
}

std::array<uint32_t, 16> Cpu::snapshot() const {
    std::array<uint32_t, 16> values{};
    std::array<void*, 16> ptrs{};
    // Unicorn's batch read takes one pointer per register, each to the slot its value goes to.
    for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
    auto ids = kSnapshotRegs;
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(ids.size()));
    return values;
}

std::optional<uint32_t> Cpu::peekBus(uint32_t address, unsigned size) const {
    for (const auto& w : bus_.windows()) {
        // The unsigned difference wraps for an address below the base, so one comparison checks
        // both ends of the window.
        if (address - w.base >= w.size) continue;
        if (w.gate && !w.gate()) return std::nullopt;
        uint32_t offset = address - w.base;
        // Models are peeked by whole word and the part is cut out: a halfword at offset 6 peeks
        // the word at 4, shifts it by 16 and masks with 0xFFFF. Size 4 has its own mask because a
        // 32-bit shift would be undefined.
        uint32_t word = w.model->peek(offset & ~3u);
        uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (size * 8)) - 1;
        return (word >> ((offset & 3u) * 8)) & mask;
    }
    return std::nullopt;
}

// The same instruction reads the same register again, sees the same value, and
// nothing else changed since the last read (registers, SRAM, other accesses):
// the loop in between can only end when an event changes the register, so its
// iterations up to that event are skipped whole.
void Cpu::fastForwardPoll(uint32_t address, unsigned size) {
    // With no event pending there is nothing to skip to, and the loop runs normally.
    if (!last_.valid || !last_.read || last_.pc != pc_ || last_.address != address ||
        last_.sramWrites != sramWrites_ || last_.hookCalls != hookCalls_ || !clock_.pending())
        return;
    uint64_t cycle = cycles_ - 1;
    uint64_t loop = cycle - last_.cycle;
    if (loop == 0) return;
    // Peeked, because a real read could have side effects before the skip is decided. A gated or
    // unknown register gives no value and so no skip.
    std::optional<uint32_t> value = peekBus(address, size);
    if (!value || *value != last_.value || snapshot() != last_.regs) return;
    uint64_t target = cycleAt(clock_.nextEventTime());
    uint64_t limit = cycleAt(options_.maxTime);
    if (target <= cycle || limit <= cycle) return;
    // Rounds up to the first poll at or after the event: at cycle 1000 with a loop of 4 and an
    // event at 1010, k is 3 and the poll lands on 1012.
    uint64_t k = (target - cycle + loop - 1) / loop;
    // Rounds down so that the skip does not pass the time limit: with the limit at 1009, k becomes
    // 2 and the poll lands on 1008.
    k = std::min(k, (limit - cycle) / loop);
    if (k == 0) return;
    // Only whole rounds are added, so the registers are still right for this point in the loop.
    cycles_ += k * loop;
    syncClock(cycles_ - 1);
}

// ---- time ----

Picos Cpu::timeAt(uint64_t cycle) const {
    // A cycle before the anchor is counted back at the anchor's frequency and held at zero.
    if (cycle < anchorCycle_) {
        Picos back = Clock::cyclesAt(anchorCycle_ - cycle, anchorHz_);
        return back < anchorTime_ ? anchorTime_ - back : 0;
    }
    return anchorTime_ + Clock::cyclesAt(cycle - anchorCycle_, anchorHz_);
}

// The first cycle that starts at or after `when`, the inverse of timeAt() rounded up: at 100 MHz,
// 25000 ps past the anchor is 2.5 cycles and gives 3. A time at or before the anchor gives the
// anchor's cycle.
uint64_t Cpu::cycleAt(Picos when) const {
    if (when <= anchorTime_) return anchorCycle_;
    // One second in picoseconds times 100 MHz is already 10^20, beyond 64 bits.
    auto span = static_cast<unsigned __int128>(when - anchorTime_) * anchorHz_;
    return anchorCycle_ + static_cast<uint64_t>((span + kPicosPerSecond - 1) / kPicosPerSecond);
}

// Brings the Clock to the start of instruction `cycle`, running what falls due.
void Cpu::syncClock(uint64_t cycle) {
    Picos t = timeAt(cycle);
    if (t > clock_.now()) clock_.advanceTo(t);
    // A new frequency applies only from this cycle on; without a new anchor, the cycles already
    // run would be timed at the new rate too. The anchor also moves when the Clock is ahead of the
    // computed time.
    if (clock_.sysclkHz() != anchorHz_ || clock_.now() > t) {
        anchorCycle_ = cycle;
        anchorTime_ = clock_.now();
        anchorHz_ = clock_.sysclkHz();
    }
}

// Must follow whatever may change the schedule or the anchor, or step() would run an event late.
void Cpu::updateDeadline() {
    deadline_ = cycleAt(options_.maxTime);
    if (clock_.pending()) deadline_ = std::min(deadline_, cycleAt(clock_.nextEventTime()));
}

// ---- state ----

uint32_t Cpu::reg(int ucRegId) const {
    uint32_t v = 0;
    uc_reg_read(uc_, ucRegId, &v);
    return v;
}

void Cpu::setReg(int ucRegId, uint32_t value) {
    check(uc_reg_write(uc_, ucRegId, &value), "reg");
    // a debugger moved the core: hooks at the new address run as on any arrival
    if (ucRegId == UC_ARM_REG_PC) skipHooksOnce_ = false;
}

uint32_t Cpu::ipsr() const {
    // The low nine bits hold the exception number; zero means thread mode.
    return reg(UC_ARM_REG_IPSR) & 0x1FF;
}

std::vector<uint8_t> Cpu::readMemory(uint32_t address, size_t n) const {
    std::vector<uint8_t> bytes(n);
    // Flash not yet touched is mapped here, so it reads as erased 0xFF bytes instead of failing.
    if (inFlash(address)) mapFlash(address, n);
    if (n && uc_mem_read(uc_, address, bytes.data(), n) != UC_ERR_OK)
        throw std::out_of_range("corvale-board: no memory at " + hexWord(address));
    return bytes;
}

void Cpu::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
    if (inFlash(address)) mapFlash(address, bytes.size());
    if (!bytes.empty() && uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw std::out_of_range("corvale-board: no memory at " + hexWord(address));
}

uint32_t Cpu::readWord(uint32_t address) const {
    auto b = readMemory(address, 4);
    // Little-endian. The top byte is cast first, so that the shift does not run into the sign bit
    // of an int.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint32_t Cpu::stackHighWater(uint32_t initialSp) const {
    // The byte below is tested because an initial SP may point just past the end of SRAM.
    if (!inSram(initialSp - 1)) return initialSp;
    auto now = readMemory(kSramBase, initialSp - kSramBase);
    // Scans upward from the bottom, so the first difference is the lowest changed address; a
    // change at offset 0x7F0 returns the SRAM base plus 0x7F0. A byte overwritten with its own
    // fill value goes unnoticed.
    for (size_t i = 0; i < now.size(); ++i)
        if (now[i] != sramFill_[i]) return kSramBase + static_cast<uint32_t>(i);
    return initialSp;
}

} // namespace board

namespace board {
// Turns a Unicorn error code into an exception; `what` names the step that failed.
void Cpu::check(int err, const char* what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("corvale-board: unicorn: ") + what + ": " +
                                 uc_strerror(static_cast<uc_err>(err)));
}
} // namespace board
