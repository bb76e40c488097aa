// The oracle's binding to Unicorn: the board's engine binding as it was before
// the board had its own interpreter, with a tap on every data access.
#include "oracle/unicorn_engine.hpp"

#include "base/memory_map.hpp"
#include "base/text.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace oracle {

using namespace board;

namespace {

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("corvale-board: unicorn: ") + what + ": " +
                                 uc_strerror(err));
}

// A page of the oracle's own, where no board memory is (in the code region:
// the architecture's map executes nothing from the peripheral region).
constexpr uint32_t kSettleCode = 0x1F000000;

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Unicorn's id of each Reg, in the enum's order.
constexpr std::array<int, kRegCount> kUnicornRegs = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,     UC_ARM_REG_R4,
    UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,        UC_ARM_REG_R8,     UC_ARM_REG_R9,
    UC_ARM_REG_R10,     UC_ARM_REG_R11,     UC_ARM_REG_R12,       UC_ARM_REG_SP,     UC_ARM_REG_LR,
    UC_ARM_REG_PC,      UC_ARM_REG_XPSR,    UC_ARM_REG_IPSR,      UC_ARM_REG_MSP,    UC_ARM_REG_PSP,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

int unicornReg(Reg r) {
    return kUnicornRegs[static_cast<size_t>(r)];
}

constexpr std::array<int, 16> kSnapshotRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

// Unicorn's internal exception numbers, seen by UC_HOOK_INTR.
EngineStop::Trap trapOf(uint32_t intno) {
    using enum EngineStop::Trap;
    switch (intno) {
    case 2:
        return Svc;
    case 3:
        return PrefetchAbort;
    case 4:
        return DataAbort;
    case 7:
        return Bkpt;
    case 8:
        return ExceptionReturn;
    case 17: // a coprocessor the core lacks
        return NoCoprocessor;
    default:
        return Other;
    }
}

} // namespace

// Unicorn's callbacks, with its exact signatures.
struct EngineHooks {
    using Engine = UnicornEngine;
    static void code(uc_engine*, uint64_t address, uint32_t size, void* self) {
        auto* e = static_cast<Engine*>(self);
        if (e->settling_) return; // the oracle's own code: no client's
        e->pc_ = static_cast<uint32_t>(address);
        e->client_.onInstruction(static_cast<uint32_t>(address), size);
    }
    // Loads after the value is read, stores before they are made; a doubleword
    // (VLDR.64, VPUSH of D registers) as two words, the lower address first.
    static void tap(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value,
                    void* self) {
        auto* e = static_cast<Engine*>(self);
        bool write = type == UC_MEM_WRITE;
        auto a = static_cast<uint32_t>(address);
        auto v = static_cast<uint64_t>(value);
        if (size == 8) {
            e->tap_({e->pc_, a, static_cast<uint32_t>(v), 4, write});
            e->tap_({e->pc_, a + 4, static_cast<uint32_t>(v >> 32), 4, write});
            return;
        }
        if (size < 4) v &= (uint64_t{1} << (8 * size)) - 1;
        e->tap_({e->pc_, a, static_cast<uint32_t>(v), static_cast<uint8_t>(size), write});
    }
    static bool invalid(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* self) {
        return static_cast<Engine*>(self)->invalid(type, static_cast<uint32_t>(address));
    }
    static void sramWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value,
                          void* self) {
        static_cast<Engine*>(self)->touchSram(static_cast<uint32_t>(address),
                                              static_cast<uint32_t>(size));
        static_cast<Engine*>(self)->client_.onSramWrite(static_cast<uint32_t>(address),
                                                        static_cast<unsigned>(size),
                                                        static_cast<uint64_t>(value));
    }
    static void load(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
        static_cast<Engine*>(self)->client_.onLoad(static_cast<uint32_t>(address),
                                                   static_cast<unsigned>(size));
    }
    static void intr(uc_engine* uc, uint32_t intno, void* self) {
        auto* e = static_cast<Engine*>(self);
        e->trap_ = trapOf(intno);
        e->trapNumber_ = static_cast<int>(intno);
        uc_emu_stop(uc);
    }
    static uint64_t read(uc_engine*, uint64_t offset, unsigned size, void* window) {
        auto* w = static_cast<Engine::Window*>(window);
        return w->engine->client_.onMmioRead(w->base + static_cast<uint32_t>(offset), size);
    }
    static void write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window) {
        auto* w = static_cast<Engine::Window*>(window);
        w->engine->client_.onMmioWrite(w->base + static_cast<uint32_t>(offset),
                                       static_cast<uint32_t>(value), size);
    }
};

UnicornEngine::UnicornEngine(EngineClient& client, std::optional<uint64_t> ramSeed)
    : client_(client), windows_{{{this, kPeripheralBase}, {this, kSystemControlBase}}} {
    snapshotIds_ = kSnapshotRegs;
    for (size_t i = 0; i < snapshot_.size(); ++i) snapshotPtrs_[i] = &snapshot_[i];
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_context_alloc(uc_, &saved_), "context");
    addHooks();
    mapMemory(ramSeed);
}

UnicornEngine::~UnicornEngine() {
    if (saved_) uc_context_free(saved_);
    if (uc_) uc_close(uc_);
}

void UnicornEngine::addHooks() {
    uc_hook h;
    // one code hook over everything: it counts cycles and makes PC exact in mmio callbacks
    check(
        uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&EngineHooks::code), this, 1, 0),
        "code hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&EngineHooks::invalid),
                      this, 1, 0),
          "memory hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&EngineHooks::sramWrite),
                      this, kSramBase, kSramBase + kSramSize - 1),
          "SRAM hook");
    check(
        uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&EngineHooks::intr), this, 1, 0),
        "interrupt hook");
}

void UnicornEngine::hookLoads(bool on) {
    if (on == loadHook_.has_value()) return;
    if (on) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&EngineHooks::load),
                          this, kFlashBase, kSramBase + kSramSize - 1),
              "load hook");
        loadHook_ = h;
    } else {
        check(uc_hook_del(uc_, *loadHook_), "load hook");
        loadHook_.reset();
    }
    // Unicorn looks for memory hooks at each access: code translated before hears it too
}

void UnicornEngine::tapAccesses(std::function<void(const EngineAccess&)> tap) {
    tap_ = std::move(tap);
    if (tap_.operator bool() == tapHook_.has_value()) return;
    if (tap_) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ_AFTER | UC_HOOK_MEM_WRITE,
                          reinterpret_cast<void*>(&EngineHooks::tap), this, 1, 0),
              "tap hook");
        tapHook_ = h;
    } else {
        check(uc_hook_del(uc_, *tapHook_), "tap hook");
        tapHook_.reset();
    }
}

void UnicornEngine::mapMemory(std::optional<uint64_t> ramSeed) {
    // Flash is mapped whole, erased: the comparisons touch pages all over it,
    // more than Unicorn takes as regions of their own.
    std::fill_n(flash_.get(), kFlashSize, uint8_t{0xFF});
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
          "map flash");
    flashPageMapped_.assign(kFlashSize / kFlashPage, true);
    ramSeed_ = ramSeed;
    // SRAM is the board's own memory, so that reading it costs no more than a
    // copy; it starts filled, with no translated code yet to go stale. The fill
    // is kept apart only once something needs it: a run that ends with the
    // process touches no second quarter megabyte.
    sram_.assign(kSramSize, kSramFill);
    if (ramSeed_) writeFill(sram_);
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
    // settleMode()'s code: CLREX; MSR CONTROL, R0; VMOV.F32 S0, S0 (for an FP
    // context: Unicorn takes CONTROL.FPCA only from an FP instruction it runs);
    // and the same without the CLREX
    static const uint8_t kSettle[] = {0xBF, 0xF3, 0x2F, 0x8F, 0x80, 0xF3, 0x14,
                                      0x88, 0xB0, 0xEE, 0x40, 0x0A, 0x00, 0xBF};
    check(uc_mem_map(uc_, kSettleCode, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map settle code");
    check(uc_mem_write(uc_, kSettleCode, kSettle, sizeof kSettle), "settle code");
    check(uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize, &EngineHooks::read, &windows_[0],
                      &EngineHooks::write, &windows_[0]),
          "map peripherals");
    check(uc_mmio_map(uc_, kSystemControlBase, kSystemControlSize, &EngineHooks::read, &windows_[1],
                      &EngineHooks::write, &windows_[1]),
          "map system control space");
}

// Each page is mapped over the board's own buffer, erased, with its share of
// `bytes` already in it: one change of the engine's memory map a page. Before
// any code ran, bytes for a page already mapped go into the buffer as well;
// later, only the engine's own write drops the translations they overwrite.
void UnicornEngine::mapFlash(uint32_t address, size_t n, std::span<const uint8_t> bytes) const {
    if (n == 0) return;
    uint64_t end = std::min<uint64_t>(uint64_t{address} + n, kFlashBase + kFlashSize);
    uint64_t bytesEnd = uint64_t{address} + bytes.size();
    for (uint64_t page = address & ~uint64_t{kFlashPage - 1}; page < end; page += kFlashPage) {
        size_t index = (page - kFlashBase) / kFlashPage;
        uint8_t* buffer = flash_.get() + (page - kFlashBase);
        uint64_t from = std::max<uint64_t>(page, address);
        uint64_t to = std::min<uint64_t>(page + kFlashPage, bytesEnd);
        std::span<const uint8_t> part;
        if (from < to) part = bytes.subspan(from - address, to - from);
        if (!flashPageMapped_[index]) {
            std::fill_n(buffer, kFlashPage, uint8_t{0xFF});
            std::copy(part.begin(), part.end(), buffer + (from - page));
            check(uc_mem_map_ptr(uc_, page, kFlashPage, UC_PROT_READ | UC_PROT_EXEC, buffer),
                  "map flash");
            flashPageMapped_[index] = true;
        } else if (!part.empty() && runs_ == 0) {
            std::copy(part.begin(), part.end(), buffer + (from - page));
        } else if (!part.empty()) {
            check(uc_mem_write(uc_, from, part.data(), part.size()), "load segment");
        }
    }
}

bool UnicornEngine::invalid(int type, uint32_t address) {
    bool unmapped = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED ||
                    type == UC_MEM_FETCH_UNMAPPED;
    if (unmapped && inFlash(address) && !flashPageMapped_[(address - kFlashBase) / kFlashPage]) {
        mapFlash(address, 1); // erased flash: the access is retried on the new page
        return true;
    }
    switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
        client_.onBadAccess(BadAccess::Fetch, address);
        break;
    case UC_MEM_WRITE_PROT:
        client_.onBadAccess(BadAccess::WriteProtected, address);
        break;
    default:
        client_.onBadAccess(BadAccess::Unmapped, address);
    }
    return false;
}

void UnicornEngine::settleMode(bool clearMonitor) {
    uint32_t r0 = 0, pc = 0, xpsr = 0, control = 0;
    uc_reg_read(uc_, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    uc_reg_write(uc_, UC_ARM_REG_R0, &control);
    uint32_t plain = (xpsr & ~0x0600FC00u) | 1u << 24; // no IT block around it
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &plain);
    uint32_t from = kSettleCode + (clearMonitor ? 0 : 4);
    bool fpContext = control & 4u; // CONTROL.FPCA
    std::array<uint32_t, 33> fp = fpState();
    settling_ = true;
    uc_err err = uc_emu_start(uc_, from | 1, kSettleCode + (fpContext ? 12 : 8), 0, 0);
    settling_ = false;
    check(err, "settle");
    if (fpContext) setFpState(fp); // the context's own S0 and FPSCR, not a new one's
    uc_reg_write(uc_, UC_ARM_REG_R0, &r0);
    setReg(Reg::Xpsr, xpsr);
    setReg(Reg::Pc, pc);
}

EngineStop UnicornEngine::run(uint32_t pc, uint32_t until) {
    trap_ = EngineStop::Trap::None;
    trapNumber_ = -1;
    ++runs_;
    // A run of one instruction (to `until`): Unicorn 2.0.1 keeps a stop at an
    // earlier run's `until` in the code it translated there, and a translation
    // made under other flags (an IT state, the mode) outlives a write of new
    // code. What it would run now is dropped, found under the flags of now.
    if (until != 0xFFFFFFFF) check(uc_ctl_remove_cache(uc_, pc, uint64_t{pc} + 4), "drop code");
    // Unicorn does not stop at an `until` of 0 (after a BX to 1, say): there one
    // instruction is counted instead
    uc_err err = until == 0 ? uc_emu_start(uc_, pc | 1, 0xFFFFFFFF, 0, 1)
                            : uc_emu_start(uc_, pc | 1, until, 0, 0);
    EngineStop s;
    s.trap = trap_;
    s.trapNumber = trapNumber_;
    switch (err) {
    case UC_ERR_OK:
        s.kind = EngineStop::Kind::Stopped;
        break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_READ_PROT:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
        s.kind = EngineStop::Kind::MemoryError;
        break;
    case UC_ERR_INSN_INVALID:
        s.kind = EngineStop::Kind::InvalidInstruction;
        break;
    default:
        s.kind = EngineStop::Kind::Failed;
        s.error = uc_strerror(err);
    }
    return s;
}

void UnicornEngine::stop() {
    uc_emu_stop(uc_);
}

namespace {

// Unicorn reads MSP, PSP and the masks as MRS does and writes them and CONTROL as
// MSR does: from unprivileged thread code they read as 0 and ignore writes. A
// debugger's or the reset's access is privileged, so for it CONTROL.nPRIV is
// cleared (from handler mode for a moment, where MSR takes that write and leaves
// SPSEL), and set again after. Returns the CONTROL to put back, if any.
std::optional<uint32_t> privilege(uc_struct* uc, Reg r, bool write) {
    if (r < Reg::Msp || (r == Reg::Control && !write)) return std::nullopt; // MRS reads CONTROL
    uint32_t control = 0, ipsr = 0;
    uc_reg_read(uc, UC_ARM_REG_CONTROL, &control);
    uc_reg_read(uc, UC_ARM_REG_IPSR, &ipsr);
    if (ipsr != 0 || !(control & 1u)) return std::nullopt;
    uint32_t handler = 1, privileged = control & ~1u;
    uc_reg_write(uc, UC_ARM_REG_IPSR, &handler);
    uc_reg_write(uc, UC_ARM_REG_CONTROL, &privileged);
    uc_reg_write(uc, UC_ARM_REG_IPSR, &ipsr);
    return control;
}

} // namespace

uint32_t UnicornEngine::reg(Reg r) const {
    uint32_t v = 0;
    std::optional<uint32_t> control = privilege(uc_, r, false);
    uc_reg_read(uc_, unicornReg(r), &v);
    if (control) uc_reg_write(uc_, UC_ARM_REG_CONTROL, &*control); // privileged thread code: taken
    return v;
}

void UnicornEngine::setReg(Reg r, uint32_t value) {
    // Unicorn takes a PC's bit 0 for the T bit; on the core only an interworking
    // branch or an exception changes EPSR.T, never a write of the PC itself
    if (r == Reg::Pc) value = (value & ~1u) | ((reg(Reg::Xpsr) >> 24) & 1u);
    std::optional<uint32_t> control = privilege(uc_, r, true);
    check(uc_reg_write(uc_, unicornReg(r), &value), "reg");
    // A write of XPSR leaves the GE bits as they were (its reads show them);
    // XPSR_NZCVQG, written as MSR writes it, takes them with the flags.
    if (r == Reg::Xpsr) check(uc_reg_write(uc_, UC_ARM_REG_XPSR_NZCVQG, &value), "GE bits");
    if (control && r != Reg::Control) uc_reg_write(uc_, UC_ARM_REG_CONTROL, &*control);
}

// A poll check takes one at every register read: the ids and the pointers into
// the engine's own buffer are set up once.
std::array<uint32_t, 16> UnicornEngine::registers() const {
    uc_reg_read_batch(uc_, snapshotIds_.data(), snapshotPtrs_.data(),
                      static_cast<int>(snapshotIds_.size()));
    return snapshot_;
}

std::array<uint32_t, kRegCount> UnicornEngine::state() const {
    std::array<uint32_t, kRegCount> values{};
    std::array<void*, kRegCount> ptrs{};
    for (size_t i = 0; i < values.size(); ++i) ptrs[i] = &values[i];
    auto ids = kUnicornRegs;
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(ids.size()));
    return values;
}

std::array<uint32_t, 33> UnicornEngine::fpState() const {
    std::array<uint64_t, 16> d{};
    std::array<void*, 17> ptrs{};
    std::array<int, 17> ids{};
    for (size_t i = 0; i < d.size(); ++i) {
        ids[i] = UC_ARM_REG_D0 + static_cast<int>(i);
        ptrs[i] = &d[i];
    }
    uint32_t fpscr = 0;
    ids[16] = UC_ARM_REG_FPSCR;
    ptrs[16] = &fpscr;
    uc_reg_read_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(ids.size()));
    std::array<uint32_t, 33> values{};
    for (size_t i = 0; i < d.size(); ++i) {
        values[2 * i] = static_cast<uint32_t>(d[i]);
        values[2 * i + 1] = static_cast<uint32_t>(d[i] >> 32);
    }
    values[32] = fpscr;
    return values;
}

void UnicornEngine::setFpState(const std::array<uint32_t, 33>& values) {
    std::array<uint64_t, 16> d{};
    std::array<void*, 17> ptrs{};
    std::array<int, 17> ids{};
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = values[2 * i] | uint64_t{values[2 * i + 1]} << 32;
        ids[i] = UC_ARM_REG_D0 + static_cast<int>(i);
        ptrs[i] = &d[i];
    }
    uint32_t fpscr = values[32];
    ids[16] = UC_ARM_REG_FPSCR;
    ptrs[16] = &fpscr;
    check(uc_reg_write_batch(uc_, ids.data(), ptrs.data(), static_cast<int>(ids.size())),
          "FP registers");
}

void UnicornEngine::saveContext() {
    check(uc_context_save(uc_, saved_), "save context");
}

void UnicornEngine::restoreContext() {
    check(uc_context_restore(uc_, saved_), "restore context");
}

bool UnicornEngine::read(uint32_t address, std::span<uint8_t> bytes) const {
    if (inSram(address, bytes.size())) {
        std::copy_n(sram_.begin() + (address - kSramBase), bytes.size(), bytes.begin());
        return true;
    }
    if (inFlash(address)) mapFlash(address, bytes.size());
    return bytes.empty() || uc_mem_read(uc_, address, bytes.data(), bytes.size()) == UC_ERR_OK;
}

bool UnicornEngine::write(uint32_t address, std::span<const uint8_t> bytes) {
    if (!inSram(address, bytes.size()))
        ++codeWrites_;
    else
        touchSram(address, static_cast<uint32_t>(bytes.size()));
    if (inFlash(address)) mapFlash(address, bytes.size());
    if (bytes.empty()) return true;
    if (uc_mem_write(uc_, address, bytes.data(), bytes.size()) != UC_ERR_OK) return false;
    // Unicorn does not see a write from outside as one to code: a translation made
    // before would run the old bytes (SRAM included, where the comparisons place
    // one instruction after another)
    if (runs_ != 0)
        check(uc_ctl_remove_cache(uc_, address, uint64_t{address} + bytes.size()), "drop code");
    return true;
}

void UnicornEngine::load(uint32_t address, std::span<const uint8_t> bytes) {
    if (!inSram(address, bytes.size())) ++codeWrites_;
    if (inFlash(address, bytes.size()))
        mapFlash(address, bytes.size(), bytes);
    else {
        if (inFlash(address)) mapFlash(address, bytes.size());
        check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "load segment");
    }
    if (inSram(address, bytes.size()))
        std::copy(bytes.begin(), bytes.end(), fill().begin() + (address - kSramBase));
}

void UnicornEngine::writeFill(std::span<uint8_t> to) const {
    if (!ramSeed_) {
        std::fill(to.begin(), to.end(), kSramFill);
        return;
    }
    uint64_t state = *ramSeed_;
    for (size_t i = 0; i < to.size(); i += 8) {
        uint64_t r = splitmix(state);
        for (size_t b = 0; b < 8; ++b) to[i + b] = static_cast<uint8_t>(r >> (8 * b));
    }
}

// SRAM as loaded before any instruction ran: the fill, then the segments.
std::vector<uint8_t>& UnicornEngine::fill() const {
    if (sramFill_.empty()) {
        sramFill_.resize(kSramSize);
        writeFill(sramFill_);
    }
    return sramFill_;
}

void UnicornEngine::loadRom(std::span<const uint8_t> bytes) {
    ++codeWrites_;
    if (romSize_) check(uc_mem_unmap(uc_, kRomBaseAddress, romSize_), "unmap ROM");
    romSize_ =
        static_cast<uint32_t>(std::max<size_t>((bytes.size() + 0xFFF) & ~size_t{0xFFF}, 0x1000));
    // the board's own buffer, filled before it is mapped read-only, as a flash page is
    rom_.assign(romSize_, 0);
    std::copy(bytes.begin(), bytes.end(), rom_.begin());
    check(uc_mem_map_ptr(uc_, kRomBaseAddress, romSize_, UC_PROT_READ | UC_PROT_EXEC, rom_.data()),
          "map ROM");
}

// Only what was written since the last power-on: the rest still holds its fill.
void UnicornEngine::restoreSram() {
    if (dirtyEnd_ <= dirtyBegin_) return;
    check(uc_mem_write(uc_, kSramBase + dirtyBegin_, fill().data() + dirtyBegin_,
                       dirtyEnd_ - dirtyBegin_),
          "fill SRAM");
    dirtyBegin_ = kSramSize;
    dirtyEnd_ = 0;
}

void UnicornEngine::touchSram(uint32_t address, uint32_t n) {
    uint32_t begin = address - kSramBase;
    uint32_t end = std::min<uint32_t>(begin + n, kSramSize);
    dirtyBegin_ = std::min(dirtyBegin_, begin);
    dirtyEnd_ = std::max(dirtyEnd_, end);
}

bool UnicornEngine::inRom(uint32_t address, uint32_t n) const {
    return romSize_ && within(address, n, kRomBaseAddress, romSize_);
}

} // namespace oracle
