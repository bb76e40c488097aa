// The Cortex-M4 system control space (0xE000E000, 4 KiB): the registers that
// exception entry and the fault handlers use, SCR's sleep controls, and the two
// blocks it holds, the NVIC and SysTick (periph/nvic.*, periph/systick.*); other
// offsets are undecoded.
#pragma once

#include "base/bus.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/regs.hpp"
#include "periph/nvic.hpp"
#include "periph/systick.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace board {

namespace scb {
// offsets from 0xE000E000
constexpr uint32_t ACTLR = 0x008, SYST_CSR = 0x010, SYST_RVR = 0x014, SYST_CVR = 0x018,
                   SYST_CALIB = 0x01C, CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C,
                   SCR = 0xD10, CCR = 0xD14, SHPR1 = 0xD18, SHPR2 = 0xD1C, SHPR3 = 0xD20,
                   SHCSR = 0xD24, CFSR = 0xD28, HFSR = 0xD2C, DFSR = 0xD30, MMFAR = 0xD34,
                   BFAR = 0xD38, AFSR = 0xD3C, CPACR = 0xD88, MPU_TYPE = 0xD90, FPCCR = 0xF34,
                   FPCAR = 0xF38, FPDSCR = 0xF3C, MVFR0 = 0xF40, MVFR1 = 0xF44;
constexpr uint32_t ICSR_VECTACTIVE = 0x1FF, ICSR_RETTOBASE = 1u << 11, ICSR_VECTPENDING_SHIFT = 12,
                   ICSR_VECTPENDING = 0x1FFu << ICSR_VECTPENDING_SHIFT, ICSR_ISRPENDING = 1u << 22,
                   ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSTSET = 1u << 26, ICSR_PENDSVCLR = 1u << 27,
                   ICSR_PENDSVSET = 1u << 28, ICSR_NMIPENDSET = 1u << 31;
constexpr uint32_t SCR_SLEEPONEXIT = 1u << 1, SCR_SLEEPDEEP = 1u << 2, SCR_SEVONPEND = 1u << 4;
constexpr uint32_t AIRCR_VECTKEY = 0x05FA0000, AIRCR_VECTKEYSTAT = 0xFA050000,
                   AIRCR_PRIGROUP = 0x700, AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t SHCSR_MEMFAULTENA = 1u << 16, SHCSR_BUSFAULTENA = 1u << 17,
                   SHCSR_USGFAULTENA = 1u << 18;
constexpr uint32_t CCR_NONBASETHRDENA = 1u << 0, CCR_UNALIGN_TRP = 1u << 3, CCR_DIV_0_TRP = 1u << 4,
                   CCR_STKALIGN = 1u << 9;
constexpr uint32_t CFSR_IACCVIOL = 1u << 0, CFSR_DACCVIOL = 1u << 1, CFSR_MUNSTKERR = 1u << 3,
                   CFSR_MSTKERR = 1u << 4, CFSR_MMARVALID = 1u << 7, CFSR_IBUSERR = 1u << 8,
                   CFSR_PRECISERR = 1u << 9, CFSR_UNSTKERR = 1u << 11, CFSR_STKERR = 1u << 12,
                   CFSR_BFARVALID = 1u << 15, CFSR_UNDEFINSTR = 1u << 16, CFSR_INVSTATE = 1u << 17,
                   CFSR_INVPC = 1u << 18, CFSR_NOCP = 1u << 19, CFSR_IMPRECISERR = 1u << 10,
                   CFSR_UNALIGNED = 1u << 24, CFSR_DIVBYZERO = 1u << 25;
constexpr uint32_t HFSR_VECTTBL = 1u << 1, HFSR_FORCED = 1u << 30, HFSR_DEBUGEVT = 1u << 31;
constexpr uint32_t CPACR_CP10_CP11 = 0xFu << 20;

// The MPU's registers and ACTLR
constexpr uint32_t MPU_CTRL = 0xD94, MPU_RNR = 0xD98, MPU_RBAR = 0xD9C, MPU_RASR = 0xDA0,
                   MPU_RBAR_A1 = 0xDA4, MPU_RASR_A1 = 0xDA8, MPU_RBAR_A2 = 0xDAC,
                   MPU_RASR_A2 = 0xDB0, MPU_RBAR_A3 = 0xDB4, MPU_RASR_A3 = 0xDB8;
constexpr unsigned kMpuRegions = 8;
constexpr uint32_t MPU_TYPE_VALUE = kMpuRegions << 8; // DREGION; unified regions
constexpr uint32_t MPU_CTRL_ENABLE = 1u << 0, MPU_CTRL_HFNMIENA = 1u << 1,
                   MPU_CTRL_PRIVDEFENA = 1u << 2;
constexpr uint32_t MPU_RBAR_ADDR = 0xFFFFFFE0, MPU_RBAR_VALID = 1u << 4, MPU_RBAR_REGION = 0xF;
constexpr uint32_t MPU_RASR_ENABLE = 1u << 0, MPU_RASR_SIZE_SHIFT = 1, MPU_RASR_SIZE_MASK = 0x1F,
                   MPU_RASR_SRD_SHIFT = 8, MPU_RASR_AP_SHIFT = 24, MPU_RASR_XN = 1u << 28;
// XN, AP, TEX, S, C, B, SRD, SIZE, ENABLE
constexpr uint32_t MPU_RASR_FIELDS = 0x173FFF3F;
constexpr uint32_t ACTLR_DISMCYCINT = 1u << 0, ACTLR_DISDEFWBUF = 1u << 1, ACTLR_DISFOLD = 1u << 2,
                   ACTLR_DISFPCA = 1u << 8, ACTLR_DISOOFP = 1u << 9;
constexpr uint32_t CFSR_MLSPERR = 1u << 5;
constexpr uint32_t SHCSR_BUSFAULTPENDED = 1u << 14;
// the FP context: lazy preservation, the frame's FP space, the new context's FPSCR
constexpr uint32_t FPCCR_LSPACT = 1u << 0, FPCCR_USER = 1u << 1, FPCCR_THREAD = 1u << 3,
                   FPCCR_HFRDY = 1u << 4, FPCCR_MMRDY = 1u << 5, FPCCR_BFRDY = 1u << 6,
                   FPCCR_MONRDY = 1u << 8, FPCCR_LSPEN = 1u << 30, FPCCR_ASPEN = 1u << 31;
constexpr uint32_t FPCAR_ADDRESS = 0xFFFFFFF8, FPDSCR_DEFAULTS = 0x07C00000; // AHP DN FZ RMode
constexpr uint32_t CFSR_LSPERR = 1u << 13;
// FPv4-SP, single precision only: what the M4F's feature registers report
constexpr uint32_t kMvfr0 = 0x10110021, kMvfr1 = 0x11000011;
} // namespace scb

class Scb : public Peripheral {
  public:
    Scb(Clock& clock, Diagnostics& diagnostics);
    void reset() override;

    std::string_view name() const override { return "SCB"; }
    uint32_t peek(uint32_t offset) const override;
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void writeLanes(uint32_t offset, uint32_t merged, uint32_t lanes) override;
    std::string_view regName(uint32_t offset) const override;

    Nvic& nvic() { return nvic_; }
    const Nvic& nvic() const { return nvic_; }
    SysTick& sysTick() { return sysTick_; }
    const SysTick& sysTick() const { return sysTick_; }
    bool sleepOnExit() const { return reg(scb::SCR) & scb::SCR_SLEEPONEXIT; }
    bool sleepDeep() const { return reg(scb::SCR) & scb::SCR_SLEEPDEEP; }
    bool sevOnPend() const { return reg(scb::SCR) & scb::SCR_SEVONPEND; }

    // For the exception logic.
    uint32_t vtor() const { return reg(scb::VTOR); }
    uint32_t cfsr() const { return reg(scb::CFSR); }
    uint32_t hfsr() const { return reg(scb::HFSR); }
    uint32_t bfar() const { return reg(scb::BFAR); }
    uint32_t mmfar() const { return reg(scb::MMFAR); }
    uint32_t cpacr() const { return reg(scb::CPACR); }
    uint32_t ccr() const { return reg(scb::CCR); }
    bool stackAlign() const { return reg(scb::CCR) & scb::CCR_STKALIGN; }
    uint32_t fpccr() const { return reg(scb::FPCCR); }
    void setFpccr(uint32_t value) { regs_.stored(scb::FPCCR) = value; }
    bool lazyFpActive() const { return reg(scb::FPCCR) & scb::FPCCR_LSPACT; }
    uint32_t fpcar() const { return reg(scb::FPCAR); }
    void setFpcar(uint32_t address) { regs_.stored(scb::FPCAR) = address & scb::FPCAR_ADDRESS; }
    uint32_t fpdscr() const { return reg(scb::FPDSCR); }
    // AIRCR.PRIGROUP: priority bits [PRIGROUP:0] are the subpriority.
    unsigned priorityGroup() const { return (reg(scb::AIRCR) & scb::AIRCR_PRIGROUP) >> 8; }
    // MemManage, BusFault and UsageFault (4, 5, 6) have an enable bit in SHCSR.
    bool faultEnabled(unsigned exception) const;

    // The MPU as programmed: MPU_CTRL, and region n's base (RBAR's ADDR) and attributes (RASR).
    uint32_t mpuControl() const { return reg(scb::MPU_CTRL); }
    struct MpuRegion {
        uint32_t base = 0, attributes = 0;
    };
    const MpuRegion& mpuRegion(unsigned n) const { return regions_[n % scb::kMpuRegions]; }
    // ACTLR.DISDEFWBUF: stores are not buffered, so a bus error on one is precise.
    bool writeBufferDisabled() const { return reg(scb::ACTLR) & scb::ACTLR_DISDEFWBUF; }
    // SHCSR.BUSFAULTPENDED: an imprecise bus fault waits to be taken.
    void setBusFaultPended(bool pended);
    // Priority of a system exception 4..15 as programmed in SHPR1-3 (0 = highest).
    int priority(unsigned exception) const;

    void recordFault(uint32_t cfsrBits, uint32_t hfsrBits = 0);
    void setBfar(uint32_t address) { regs_.stored(scb::BFAR) = address; }
    void setMmfar(uint32_t address) { regs_.stored(scb::MMFAR) = address; }
    void setVectActive(uint32_t exception) { vectActive_ = exception; }
    // ICSR.RETTOBASE: exactly one exception is active, so that returning goes to thread mode.
    void setActiveCount(size_t n) { returnToBase_ = n == 1; }
    void setHandlerActive(unsigned exception, bool active);

    bool nmiPending() const { return nmiPending_; }
    void pendNmi();
    void clearNmiPending() { nmiPending_ = false; }
    bool pendSvPending() const { return pendSv_; }
    bool sysTickPending() const { return pendSt_; }
    // PendSV (14) or SysTick (15) set pending through ICSR.
    bool pended(unsigned exception) const;
    // Anything pending that the core should look at before each instruction: PendSV,
    // SysTick, an enabled interrupt.
    bool anyPended() const { return pendSv_ || pendSt_ || nvic_.anyEnabledPending(); }
    // SysTick's count to 0 with TICKINT.
    void pendSysTick();
    void clearPended(unsigned exception);
    // Pended again: an exception whose entry gave way to a derived one.
    void pend(unsigned exception);
    bool resetRequested() const { return resetRequested_; }
    // Called when software pends an exception that the core should look at now.
    void setOnPend(std::function<void()> fn) { onPend_ = std::move(fn); }
    // Called when an exception becomes pending while SCR.SEVONPEND is set: an
    // event for WFE.
    void setOnEvent(std::function<void()> fn) { onEvent_ = std::move(fn); }
    // ICSR.VECTPENDING, which the exception model computes (it knows BASEPRI and
    // FAULTMASK).
    void setVectPending(std::function<uint32_t()> fn) { vectPending_ = std::move(fn); }
    // Called when software requests a system reset (AIRCR.SYSRESETREQ).
    void setOnResetRequest(std::function<void()> fn) { onResetRequest_ = std::move(fn); }

  private:
    static std::span<const RegDef<Scb>> registers();
    uint32_t reg(uint32_t offset) const { return regs_.stored(offset); }
    uint32_t icsrView(uint32_t stored) const;
    uint32_t aircrView(uint32_t stored) const;
    void icsrWritten(uint32_t value, uint32_t before);
    void aircrWritten(uint32_t value, uint32_t before);
    // An exception became pending: WFE's event under SEVONPEND, and `look`: the core
    // should consider taking it.
    void pendedNow(bool look);
    void scrWritten(uint32_t value, uint32_t before);
    uint32_t systCsrView(uint32_t) const { return sysTick_.csr(); }
    void systCsrRead() { sysTick_.readCsr(); }
    void systCsrWritten(uint32_t value, uint32_t) { sysTick_.writeCsr(value); }
    uint32_t systRvrView(uint32_t) const { return sysTick_.rvr(); }
    void systRvrWritten(uint32_t value, uint32_t) { sysTick_.writeRvr(value); }
    uint32_t systCvrView(uint32_t) const { return sysTick_.cvr(); }
    void systCvrWritten(uint32_t value, uint32_t) { sysTick_.writeCvr(value); }
    uint32_t rbarView(uint32_t stored) const;
    uint32_t rasrView(uint32_t stored) const;
    void rbarWritten(uint32_t value, uint32_t before);
    void rasrWritten(uint32_t value, uint32_t before);

    Diagnostics& diagnostics_;
    Nvic nvic_;
    SysTick sysTick_;
    RegisterFile<Scb> regs_;
    std::array<MpuRegion, scb::kMpuRegions> regions_{};
    uint32_t vectActive_ = 0;
    bool returnToBase_ = false;
    bool nmiPending_ = false, pendSv_ = false, pendSt_ = false, resetRequested_ = false;
    std::function<void()> onPend_, onResetRequest_, onEvent_;
    std::function<uint32_t()> vectPending_;
};

} // namespace board
