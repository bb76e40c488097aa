/*
 * Serves the system control space by sending each access either to the NVIC or to a register table
 * whose hooks reach the MPU regions, SysTick and the pending flags. Exceptions are pended by ICSR
 * writes, by SysTick's wrap, by pendNmi or by the NVIC's callback; these raise onEvent_ under
 * SCR.SEVONPEND and onPend_ when the core should look. The exception logic feeds state back
 * through calls such as setHandlerActive and recordFault, which write the stored registers
 * directly. None of this decides which exception is taken; it only keeps the state and passes on
 * the signals.
 */
#include "scb.hpp"

#include "base/text.hpp"

#include <array>

namespace board {

using namespace scb;

// The four RBAR/RASR pairs share their hooks, so an alias works on whichever region RNR selects at
// that moment, not on a region of its own.
std::span<const RegDef<Scb>> Scb::registers() {
    using enum Support;
    // Static, because the span returned refers to this array after the call has ended.
    static constexpr RegDef<Scb> kRegs[] = {
        // the MPU and ACTLR: the regions are kept beside the table, RNR chooses one
        {.offset = ACTLR,
         .name = "ACTLR",
         .writable =
             ACTLR_DISMCYCINT | ACTLR_DISDEFWBUF | ACTLR_DISFOLD | ACTLR_DISFPCA | ACTLR_DISOOFP},
        {.offset = MPU_TYPE, .name = "MPU_TYPE", .reset = MPU_TYPE_VALUE},
        {.offset = MPU_CTRL,
         .name = "MPU_CTRL",
         .writable = MPU_CTRL_ENABLE | MPU_CTRL_HFNMIENA | MPU_CTRL_PRIVDEFENA},
        {.offset = MPU_RNR, .name = "MPU_RNR", .writable = kMpuRegions - 1},
        {.offset = MPU_RBAR,
         .name = "MPU_RBAR",
         .view = &Scb::rbarView,
         .onWrite = &Scb::rbarWritten},
        {.offset = MPU_RASR,
         .name = "MPU_RASR",
         .view = &Scb::rasrView,
         .onWrite = &Scb::rasrWritten},
        {.offset = MPU_RBAR_A1,
         .name = "MPU_RBAR_A1",
         .view = &Scb::rbarView,
         .onWrite = &Scb::rbarWritten},
        {.offset = MPU_RASR_A1,
         .name = "MPU_RASR_A1",
         .view = &Scb::rasrView,
         .onWrite = &Scb::rasrWritten},
        {.offset = MPU_RBAR_A2,
         .name = "MPU_RBAR_A2",
         .view = &Scb::rbarView,
         .onWrite = &Scb::rbarWritten},
        {.offset = MPU_RASR_A2,
         .name = "MPU_RASR_A2",
         .view = &Scb::rasrView,
         .onWrite = &Scb::rasrWritten},
        {.offset = MPU_RBAR_A3,
         .name = "MPU_RBAR_A3",
         .view = &Scb::rbarView,
         .onWrite = &Scb::rbarWritten},
        {.offset = MPU_RASR_A3,
         .name = "MPU_RASR_A3",
         .view = &Scb::rasrView,
         .onWrite = &Scb::rasrWritten},
        // SysTick's state is its own: the rows reach it
        {.offset = SYST_CSR,
         .name = "SYST_CSR",
         .view = &Scb::systCsrView,
         .onRead = &Scb::systCsrRead,
         .onWrite = &Scb::systCsrWritten},
        {.offset = SYST_RVR,
         .name = "SYST_RVR",
         .view = &Scb::systRvrView,
         .onWrite = &Scb::systRvrWritten},
        {.offset = SYST_CVR,
         .name = "SYST_CVR",
         .view = &Scb::systCvrView,
         .onWrite = &Scb::systCvrWritten},
        {.offset = SYST_CALIB, .name = "SYST_CALIB", .reset = systick::CALIB_VALUE},
        {.offset = CPUID, .name = "CPUID", .support = Unimplemented},
        {.offset = ICSR,
         .name = "ICSR",
         .view = &Scb::icsrView,
         .onWrite = &Scb::icsrWritten,
         .acts =
             ICSR_PENDSTCLR | ICSR_PENDSTSET | ICSR_PENDSVCLR | ICSR_PENDSVSET | ICSR_NMIPENDSET},
        {.offset = VTOR, .name = "VTOR", .writable = 0xFFFFFC00},
        // PRIGROUP is stored only with the key, by the hook
        {.offset = AIRCR, .name = "AIRCR", .view = &Scb::aircrView, .onWrite = &Scb::aircrWritten},
        {.offset = SCR,
         .name = "SCR",
         .writable = SCR_SLEEPONEXIT | SCR_SLEEPDEEP | SCR_SEVONPEND,
         .onWrite = &Scb::scrWritten},
        {.offset = CCR, .name = "CCR", .reset = CCR_STKALIGN, .writable = 0x0000031B},
        // three priority bits per handler
        {.offset = SHPR1, .name = "SHPR1", .writable = 0x00E0E0E0},
        {.offset = SHPR2, .name = "SHPR2", .writable = 0xE0000000},
        {.offset = SHPR3, .name = "SHPR3", .writable = 0xE0E000E0},
        {.offset = SHCSR, .name = "SHCSR", .writable = 0x0007FD8B},
        {.offset = CFSR, .name = "CFSR", .w1c = 0x030FBFBB},
        {.offset = HFSR, .name = "HFSR", .w1c = 0xC0000002},
        {.offset = DFSR, .name = "DFSR", .support = Unimplemented}, // no debug events
        {.offset = MMFAR, .name = "MMFAR", .writable = 0xFFFFFFFF},
        {.offset = BFAR, .name = "BFAR", .writable = 0xFFFFFFFF},
        {.offset = AFSR, .name = "AFSR", .support = Unimplemented},
        {.offset = CPACR, .name = "CPACR", .writable = CPACR_CP10_CP11},
        // the FP context's registers, as exception entry and return use them
        {.offset = FPCCR,
         .name = "FPCCR",
         .reset = FPCCR_ASPEN | FPCCR_LSPEN,
         .writable = FPCCR_ASPEN | FPCCR_LSPEN | FPCCR_MONRDY | FPCCR_BFRDY | FPCCR_MMRDY |
                     FPCCR_HFRDY | FPCCR_THREAD | FPCCR_USER | FPCCR_LSPACT},
        {.offset = FPCAR, .name = "FPCAR", .writable = FPCAR_ADDRESS},
        {.offset = FPDSCR, .name = "FPDSCR", .writable = FPDSCR_DEFAULTS},
        {.offset = MVFR0, .name = "MVFR0", .reset = kMvfr0}, // read-only
        {.offset = MVFR1, .name = "MVFR1", .reset = kMvfr1},
    };
    return kRegs;
}

Scb::Scb(Clock& clock, Diagnostics& diagnostics)
    : diagnostics_(diagnostics), nvic_(diagnostics), sysTick_(clock),
      regs_(*this, registers(), diagnostics) {
    // Both callbacks hold this, so the object must stay at its address once built. The NVIC passes
    // on whether the line is enabled; SysTick's exception has no such enable and always asks for a
    // look.
    nvic_.setOnPend([this](bool enabled) { pendedNow(enabled); });
    sysTick_.setOnWrap([this] { pendSysTick(); });
}

void Scb::reset() {
    regs_.reset();
    // Lines still asserted are pending again after this, without a call to onPend_ or onEvent_.
    nvic_.reset();
    sysTick_.reset();
    regions_ = {};
    vectActive_ = 0;
    returnToBase_ = false;
    // The only place that drops a reset request: resetRequested() stays true until then. The
    // callbacks set by the owner are kept.
    nmiPending_ = pendSv_ = pendSt_ = resetRequested_ = false;
}

// The NVIC's registers are its own; the rest are the table's.
uint32_t Scb::peek(uint32_t offset) const {
    if (Nvic::decodes(offset)) return nvic_.peek(offset);
    return regs_.peek(offset);
}

uint32_t Scb::read(uint32_t offset) {
    // Reading an NVIC register changes nothing, so peek serves here too; the table's read is
    // separate because SYST_CSR has a read hook.
    if (Nvic::decodes(offset)) return nvic_.peek(offset);
    return regs_.read(offset);
}

void Scb::write(uint32_t offset, uint32_t value) {
    if (Nvic::decodes(offset)) return nvic_.write(offset, value);
    regs_.write(offset, value);
}

void Scb::writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) {
    // The NVIC gets the lanes as they are and sorts them out per bank; for the table they are
    // first worked into one value, which then takes the path of a full word write.
    if (Nvic::decodes(offset)) return nvic_.write(offset, merged, lanes);
    write(offset, regs_.laneValue(offset, merged, lanes));
}

std::string_view Scb::regName(uint32_t offset) const {
    if (Nvic::decodes(offset)) return nvic_.regName(offset);
    return regs_.name(offset);
}

// RBAR reads the selected region's base with RNR in REGION; VALID reads 0.
uint32_t Scb::rbarView(uint32_t) const {
    uint32_t n = reg(MPU_RNR);
    // The base has its low five bits clear, so the region number fits beneath it: base 0x20000000
    // with RNR 3 reads 0x20000003.
    return regions_[n].base | n;
}

uint32_t Scb::rasrView(uint32_t) const {
    return regions_[reg(MPU_RNR)].attributes;
}

// With VALID set, REGION chooses the region first, as an RNR write would.
void Scb::rbarWritten(uint32_t value, uint32_t) {
    // Must precede the next line, which takes its region from RNR. Writing 0x20000012 selects
    // region 2 and gives it base 0x20000000; RNR stays 2, so a following RASR write lands in the
    // same region. Without VALID the REGION bits are ignored.
    if (value & MPU_RBAR_VALID) regs_.stored(MPU_RNR) = value & MPU_RBAR_REGION & (kMpuRegions - 1);
    regions_[reg(MPU_RNR)].base = value & MPU_RBAR_ADDR;
}

void Scb::rasrWritten(uint32_t value, uint32_t) {
    uint32_t n = reg(MPU_RNR);
    regions_[n].attributes = value & MPU_RASR_FIELDS;
    unsigned size = (value >> MPU_RASR_SIZE_SHIFT) & MPU_RASR_SIZE_MASK;
    // A region spans 2^(SIZE+1) bytes, so SIZE 4 is the 32-byte minimum. Writing 0x7 enables a
    // region with SIZE 3, 16 bytes, and is reported, though the attributes are stored all the
    // same. A small SIZE in a disabled region passes silently.
    if ((value & MPU_RASR_ENABLE) && size < 4)
        diagnostics_.guestError(name(), "MPU region " + std::to_string(n) + " enabled with SIZE " +
                                            std::to_string(size) +
                                            " (below 32 bytes): it matches no address");
}

uint32_t Scb::icsrView(uint32_t) const {
    // Put together afresh at each read; the stored word is not used. Until the exception model has
    // set its callback, VECTPENDING reads 0; exception 15 pending would show as 0xF000.
    uint32_t pending = vectPending_ ? vectPending_() : 0;
    return vectActive_ | (returnToBase_ ? ICSR_RETTOBASE : 0) |
           ((pending << ICSR_VECTPENDING_SHIFT) & ICSR_VECTPENDING) |
           (nvic_.anyPending() ? ICSR_ISRPENDING : 0) | (pendSt_ ? ICSR_PENDSTSET : 0) |
           (pendSv_ ? ICSR_PENDSVSET : 0) | (nmiPending_ ? ICSR_NMIPENDSET : 0);
}

void Scb::icsrWritten(uint32_t value, uint32_t) {
    // Worked out before the flags change, since the event is due only when something was not
    // pending already.
    bool newly = ((value & ICSR_PENDSVSET) && !pendSv_) || ((value & ICSR_PENDSTSET) && !pendSt_) ||
                 ((value & ICSR_NMIPENDSET) && !nmiPending_);
    if (value & ICSR_PENDSVSET) pendSv_ = true;
    // The clear bits are tried after the set bits, so a write with both leaves the exception not
    // pending. NMI has no clear bit here.
    if (value & ICSR_PENDSVCLR) pendSv_ = false;
    if (value & ICSR_PENDSTSET) pendSt_ = true;
    if (value & ICSR_PENDSTCLR) pendSt_ = false;
    if (value & ICSR_NMIPENDSET) nmiPending_ = true;
    if (newly && sevOnPend() && onEvent_) onEvent_();
    // Unlike the event, this follows any set bit written, even for an exception already pending.
    if ((value & (ICSR_PENDSVSET | ICSR_PENDSTSET | ICSR_NMIPENDSET)) && onPend_) onPend_();
}

// Deep sleep would stop clocks as the system control's deep-sleep registers say,
// which the board does not model: the core sleeps as in sleep mode.
void Scb::scrWritten(uint32_t value, uint32_t) {
    if (value & SCR_SLEEPDEEP)
        diagnostics_.unimplemented(name(), "SCR.SLEEPDEEP: deep sleep is slept as sleep");
}

void Scb::pendedNow(bool look) {
    // Does not depend on look: under SEVONPEND even a disabled interrupt wakes WFE when it becomes
    // pending.
    if (sevOnPend() && onEvent_) onEvent_();
    if (look && onPend_) onPend_();
}

void Scb::pendSysTick() {
    // The pending state is one flag, so a further wrap before the handler is entered merges with
    // the first and raises no second event.
    if (pendSt_) return;
    pendSt_ = true;
    pendedNow(true);
}

uint32_t Scb::aircrView(uint32_t stored) const {
    // The upper half reads 0xFA05, not the 0x05FA a write needs, so a value read and written back
    // unchanged is refused. PRIGROUP 3 reads as 0xFA050300.
    return AIRCR_VECTKEYSTAT | stored;
}

void Scb::aircrWritten(uint32_t value, uint32_t) {
    if ((value & 0xFFFF0000) != AIRCR_VECTKEY) {
        diagnostics_.guestError(name(),
                                "AIRCR write of " + hex32(value) + " without the key ignored");
        return;
    }
    // Every write with the key replaces PRIGROUP, a reset request included: 0x05FA0004 also sets
    // it to 0.
    regs_.stored(AIRCR) = value & AIRCR_PRIGROUP;
    if (!(value & AIRCR_SYSRESETREQ)) return;
    // Set before the call, so the callback already finds resetRequested() true.
    resetRequested_ = true;
    if (onResetRequest_) onResetRequest_();
}

void Scb::pendNmi() {
    bool newly = !nmiPending_;
    nmiPending_ = true;
    // The event marks the change to pending only, while onPend_ below is called each time.
    if (newly && sevOnPend() && onEvent_) onEvent_();
    if (onPend_) onPend_();
}

bool Scb::pended(unsigned exception) const {
    // Covers only PendSV and SysTick; NMI has nmiPending(), and any other number gives false.
    return exception == 14 ? pendSv_ : exception == 15 ? pendSt_ : false;
}

// Sets the flag alone, with neither onPend_ nor onEvent_. Numbers other than 2, 14 and 15 are
// ignored.
void Scb::pend(unsigned exception) {
    if (exception == 2) nmiPending_ = true;
    if (exception == 14) pendSv_ = true;
    if (exception == 15) pendSt_ = true;
}

// NMI is not handled here, although pend() accepts it; clearNmiPending() does that.
void Scb::clearPended(unsigned exception) {
    if (exception == 14) pendSv_ = false;
    if (exception == 15) pendSt_ = false;
}

void Scb::setBusFaultPended(bool pended) {
    uint32_t& v = regs_.stored(SHCSR);
    v = pended ? v | SHCSR_BUSFAULTPENDED : v & ~SHCSR_BUSFAULTPENDED;
}

bool Scb::faultEnabled(unsigned exception) const {
    switch (exception) {
    case 4:
        return reg(SHCSR) & SHCSR_MEMFAULTENA;
    case 5:
        return reg(SHCSR) & SHCSR_BUSFAULTENA;
    case 6:
        return reg(SHCSR) & SHCSR_USGFAULTENA;
    default:
        // Exceptions without an enable bit in SHCSR count as enabled.
        return true;
    }
}

int Scb::priority(unsigned exception) const {
    // Exceptions 1-3 have fixed negative priorities in the architecture, which this does not
    // supply, and interrupts keep theirs in the NVIC; both get 0 here.
    if (exception < 4 || exception > 15) return 0;
    // Four exceptions share a word, one byte each. For 14, (14 - 4) & ~3 = 8 selects SHPR3, and 14
    // & 3 = 2 selects bits 16-23.
    uint32_t word = reg(SHPR1 + ((exception - 4) & ~3u));
    return static_cast<int>((word >> (8 * (exception & 3))) & 0xFF);
}

void Scb::recordFault(uint32_t cfsrBits, uint32_t hfsrBits) {
    // Bits are added to those already there, so earlier faults stay visible until cleared. It goes
    // to the stored word because a register write of 1 would clear the bit instead.
    regs_.stored(CFSR) |= cfsrBits;
    regs_.stored(HFSR) |= hfsrBits;
}

void Scb::setHandlerActive(unsigned exception, bool active) {
    // SHCSR active bits of the system handlers that have one
    static constexpr std::array<int, 16> kBit = {-1, -1, -1, -1, 0, 1,  3,  -1,
                                                 -1, -1, -1, 7,  8, -1, 10, 11};
    // Interrupts, from 16 up, leave here, as do handlers marked -1, which must not reach the
    // shift. SVCall, 11, has bit 7 and so sets 0x80.
    if (exception >= kBit.size() || kBit[exception] < 0) return;
    uint32_t bit = 1u << kBit[exception];
    uint32_t& v = regs_.stored(SHCSR);
    v = active ? v | bit : v & ~bit;
}

} // namespace board
