#include "sysctl.hpp"

#include "base/text.hpp"
#include "periph/blocks.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

namespace board {

using namespace sysctl;

namespace {

// One row per peripheral class the board models. PP advertises only the
// instances the chip attaches a model for (blocks::modelledInstances), so that a
// present instance is one the firmware can use; the same bits are the instances
// every bank keeps (docs/hardware.md). The chip's other classes have their banks
// too, keeping no bit (blocks::kGateClasses).
struct ClassInfo {
    uint32_t offset;
    uint32_t present;
};
constexpr std::array<ClassInfo, 3> kClasses{{
    {CLASS_GPIO, blocks::modelledInstances(CLASS_GPIO)},
    {CLASS_UART, blocks::modelledInstances(CLASS_UART)},
    {CLASS_I2C, blocks::modelledInstances(CLASS_I2C)},
}};

size_t classIndex(uint32_t classOffset) {
    for (size_t i = 0; i < kClasses.size(); ++i)
        if (kClasses[i].offset == classOffset) return i;
    return kClasses.size();
}

// Memory timing the chip needs per system clock range (docs/hardware.md, MEMTIM0).
struct TimingRow {
    uint32_t maxHz;
    unsigned bcht, bce, ws;
};
constexpr TimingRow kTiming[] = {
    {16'000'000, 0, 1, 0}, {40'000'000, 2, 0, 1},  {60'000'000, 3, 0, 2},
    {80'000'000, 4, 0, 3}, {100'000'000, 5, 0, 4}, {120'000'000, 6, 0, 5},
};

const TimingRow* timingFor(uint32_t hz) {
    for (const auto& row : kTiming)
        if (hz <= row.maxHz) return &row;
    return nullptr;
}

unsigned fws(uint32_t m) {
    return m & MEMTIM0_FWS_MASK;
}
unsigned ews(uint32_t m) {
    return (m >> MEMTIM0_EWS_SHIFT) & 0xF;
}

} // namespace

std::span<const RegDef<SysCtl>> SysCtl::registers() {
    using Def = RegDef<SysCtl>;
    constexpr auto kNotModelled = Support::Unimplemented;
    // The banks' hooks need the class at compile time: one instantiation per class.
    struct BankHooks {
        uint32_t (SysCtl::*present)(uint32_t) const;
        uint32_t (SysCtl::*ready)(uint32_t) const;
        void (SysCtl::*rcgc)(uint32_t, uint32_t);
        void (SysCtl::*scgc)(uint32_t, uint32_t);
        void (SysCtl::*dcgc)(uint32_t, uint32_t);
    };
    static constexpr std::array<BankHooks, kClasses.size()> kHooks{{
        {&SysCtl::presentView<CLASS_GPIO>, &SysCtl::readyView<CLASS_GPIO>,
         &SysCtl::rcgcWritten<CLASS_GPIO>, &SysCtl::sleepGateWritten<SCGC + CLASS_GPIO>,
         &SysCtl::sleepGateWritten<DCGC + CLASS_GPIO>},
        {&SysCtl::presentView<CLASS_UART>, &SysCtl::readyView<CLASS_UART>,
         &SysCtl::rcgcWritten<CLASS_UART>, &SysCtl::sleepGateWritten<SCGC + CLASS_UART>,
         &SysCtl::sleepGateWritten<DCGC + CLASS_UART>},
        {&SysCtl::presentView<CLASS_I2C>, &SysCtl::readyView<CLASS_I2C>,
         &SysCtl::rcgcWritten<CLASS_I2C>, &SysCtl::sleepGateWritten<SCGC + CLASS_I2C>,
         &SysCtl::sleepGateWritten<DCGC + CLASS_I2C>},
    }};
    // A class the board models nothing of: its three gates name the instance set.
    static constexpr auto kUnmodelledGates = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<void (SysCtl::*)(uint32_t, uint32_t), sizeof...(I)>{
            &SysCtl::unmodelledGateWritten<blocks::kGateClasses[I].offset>...};
    }
    (std::make_index_sequence<std::size(blocks::kGateClasses)>{});
    // What each bank's row does: SR (software reset) and PC (power control) would
    // act on the peripheral and are not modelled; the sleep-mode gates only hold
    // their bits, as nothing here sleeps.
    enum class Bank { Present, NotModelled, RunGate, SleepGate, Ready };
    struct Group {
        uint32_t base;
        std::string_view prefix;
        Bank kind;
    };
    static constexpr Group kGroups[] = {
        {PP, "PP", Bank::Present},       {SR, "SR", Bank::NotModelled},
        {RCGC, "RCGC", Bank::RunGate},   {SCGC, "SCGC", Bank::SleepGate},
        {DCGC, "DCGC", Bank::SleepGate}, {PC, "PC", Bank::NotModelled},
        {PR, "PR", Bank::Ready},
    };

    struct Table {
        std::vector<std::string> bankNames; // complete before any row points into it
        std::vector<Def> rows;
    };
    static const Table table = [] {
        Table t;
        for (const Group& g : kGroups)
            for (const blocks::GateClass& c : blocks::kGateClasses)
                t.bankNames.push_back(std::string(g.prefix) + std::string(c.suffix));
        t.rows = {
            {.offset = DID0, .name = "DID0", .support = kNotModelled},
            {.offset = DID1, .name = "DID1", .support = kNotModelled},
            {.offset = RIS, .name = "RIS"}, // set by the oscillator, cleared through MISC
            {.offset = IMC, .name = "IMC", .writable = IMC_MASK, .onWrite = &SysCtl::imcWritten},
            {.offset = MISC,
             .name = "MISC",
             .view = &SysCtl::miscView,
             .onWrite = &SysCtl::miscWritten,
             .acts = ~0u},
            {.offset = RESC, .name = "RESC", .support = kNotModelled},
            {.offset = MOSCCTL,
             .name = "MOSCCTL",
             .reset = MOSCCTL_RESET,
             .writable = MOSCCTL_MASK,
             .onWrite = &SysCtl::moscctlWritten},
            // NEWFREQ and MEMTIMU act on the write and read back as 0
            {.offset = RSCLKCFG,
             .name = "RSCLKCFG",
             .writable = ~(RSCLKCFG_NEWFREQ | RSCLKCFG_MEMTIMU),
             .onWrite = &SysCtl::rsclkcfgWritten},
            // the reserved bits read as they reset (bit 4 set) whatever is written
            {.offset = MEMTIM0,
             .name = "MEMTIM0",
             .reset = MEMTIM0_RESET,
             .writable = MEMTIM0_MASK},
            {.offset = ALTCLKCFG, .name = "ALTCLKCFG", .writable = ALTCLKCFG_MASK},
            {.offset = DSCLKCFG, .name = "DSCLKCFG", .support = kNotModelled},
            {.offset = DIVSCLK, .name = "DIVSCLK", .support = kNotModelled},
            {.offset = PLLFREQ0,
             .name = "PLLFREQ0",
             .writable = PLLFREQ0_MASK,
             .onWrite = &SysCtl::pllfreq0Written},
            {.offset = PLLFREQ1, .name = "PLLFREQ1", .writable = PLLFREQ1_MASK},
            {.offset = PLLSTAT, .name = "PLLSTAT"}, // LOCK never sets: the PLL is not modelled
        };
        size_t name = 0;
        for (const Group& g : kGroups)
            for (size_t k = 0; k < std::size(blocks::kGateClasses); ++k) {
                uint32_t offset = blocks::kGateClasses[k].offset;
                Def row{.offset = g.base + offset, .name = t.bankNames[name++]};
                size_t i = classIndex(offset);
                if (i == kClasses.size()) {
                    // PP and PR read 0; the gates keep nothing and name what was set
                    if (g.kind == Bank::NotModelled) row.support = kNotModelled;
                    if (g.kind == Bank::RunGate || g.kind == Bank::SleepGate)
                        row.onWrite = kUnmodelledGates[k];
                    t.rows.push_back(row);
                    continue;
                }
                const ClassInfo& c = kClasses[i];
                switch (g.kind) {
                case Bank::Present:
                    row.reset = c.present;
                    row.view = kHooks[i].present;
                    break;
                case Bank::NotModelled:
                    row.support = kNotModelled;
                    break;
                case Bank::RunGate:
                    row.writable = c.present;
                    row.onWrite = kHooks[i].rcgc;
                    break;
                case Bank::SleepGate:
                    row.writable = c.present;
                    row.onWrite = g.base == SCGC ? kHooks[i].scgc : kHooks[i].dcgc;
                    break;
                case Bank::Ready:
                    row.view = kHooks[i].ready;
                    break;
                }
                t.rows.push_back(row);
            }
        return t;
    }();
    return table.rows;
}

SysCtl::SysCtl(Clock& clock, Diagnostics& diagnostics, unsigned irq)
    : clock_(clock), diagnostics_(diagnostics), regs_(*this, registers(), diagnostics), line_(irq) {
    clock_.setSysclkHz(sysclkHz_);
}

// --- registers ---

uint32_t SysCtl::miscView(uint32_t) const {
    return regs_.stored(RIS) & regs_.stored(IMC);
}

void SysCtl::miscWritten(uint32_t value, uint32_t) {
    regs_.stored(RIS) &= ~value; // write 1 to clear the raw bit
    updateLine();
}

void SysCtl::imcWritten(uint32_t, uint32_t) {
    updateLine();
}

template <uint32_t Class> uint32_t SysCtl::presentView(uint32_t) const {
    return presentBits(Class);
}

template <uint32_t Class> uint32_t SysCtl::readyView(uint32_t) const {
    return readyBits(Class);
}

// A gate bit of an instance a board option removed does not stick, nor one of an
// instance the board does not model, which says so.
template <uint32_t Class> void SysCtl::rcgcWritten(uint32_t value, uint32_t before) {
    regs_.stored(RCGC + Class) &= presentBits(Class);
    reportUnmodelled(Class, value);
    clockGateChanged(Class, before);
}

template <uint32_t Offset> void SysCtl::sleepGateWritten(uint32_t value, uint32_t) {
    regs_.stored(Offset) &= presentBits(Offset & 0xFF);
    reportUnmodelled(Offset & 0xFF, value);
}

template <uint32_t Class> void SysCtl::unmodelledGateWritten(uint32_t value, uint32_t) {
    reportUnmodelled(Class, value);
}

// The report is the block's own, the one its registers give: one entry a block.
void SysCtl::reportUnmodelled(uint32_t classOffset, uint32_t bits) {
    for (unsigned bit = 0; bit < 32; ++bit)
        if ((bits >> bit) & 1)
            if (auto block = blocks::instance(classOffset, bit))
                diagnostics_.unimplemented(block->source, blocks::notModelled(*block));
}

void SysCtl::pllfreq0Written(uint32_t value, uint32_t before) {
    if ((value & PLLFREQ0_PLLPWR) && !(before & PLLFREQ0_PLLPWR))
        diagnostics_.unimplemented(name(), "PLL not modelled: PLLFREQ0.PLLPWR set, it never locks");
}

// --- gating ---

uint32_t SysCtl::presentBits(uint32_t classOffset) const {
    size_t i = classIndex(classOffset);
    return i < kClasses.size() ? kClasses[i].present & ~absent_[i] : 0;
}

uint32_t SysCtl::readyBits(uint32_t classOffset) const {
    uint32_t pr = 0;
    for (unsigned bit = 0; bit < 32; ++bit)
        if (ready(classOffset, bit)) pr |= 1u << bit;
    return pr;
}

void SysCtl::clockGateChanged(uint32_t classOffset, uint32_t before) {
    uint32_t rising = regs_.stored(RCGC + classOffset) & ~before;
    if (!rising) return;
    Picos readyAt = clock_.now() + clock_.cycles(kReadyCycles);
    auto& at = readyAt_[classIndex(classOffset)];
    for (unsigned bit = 0; bit < 32; ++bit)
        if (rising & (1u << bit)) at[bit] = readyAt;
    markReadyAt(readyAt);
}

// Nothing happens then, but a core skipping a PR poll loop ahead lands on the moment.
void SysCtl::markReadyAt(Picos when) {
    std::erase_if(readyMarks_, [&](const auto& mark) { return mark.first < clock_.now(); });
    readyMarks_.emplace_back(when, clock_.scheduleAt(when, [] {}));
}

bool SysCtl::ready(uint32_t classOffset, unsigned bit) const {
    size_t i = classIndex(classOffset);
    if (i >= kClasses.size() || bit >= 32 || !(regs_.stored(RCGC + classOffset) & (1u << bit)))
        return false;
    return clock_.now() >= readyAt_[i][bit];
}

// Asked at every access to the block: the gate bit's word and the time it
// answers from are found once.
Bus::Gate SysCtl::gate(uint32_t classOffset, unsigned bit) const {
    size_t i = classIndex(classOffset);
    if (i >= kClasses.size() || bit >= 32) return [] { return false; };
    const uint32_t* rcgc = regs_.storedAt(RCGC + classOffset);
    const Picos* at = &readyAt_[i][bit];
    return [this, rcgc, at, mask = 1u << bit] { return (*rcgc & mask) && clock_.now() >= *at; };
}

Bus::Gate SysCtl::gateOrAbsent(uint32_t classOffset, unsigned bit) const {
    size_t i = classIndex(classOffset);
    if (i >= kClasses.size() || bit >= 32) return [] { return true; }; // nothing there: absent
    const uint32_t* rcgc = regs_.storedAt(RCGC + classOffset);
    const Picos* at = &readyAt_[i][bit];
    const uint32_t* absent = &absent_[i];
    uint32_t mask = 1u << bit;
    bool missing = !(kClasses[i].present & mask);
    return [this, rcgc, at, absent, mask, missing] {
        return ((*rcgc & mask) && clock_.now() >= *at) || missing || (*absent & mask);
    };
}

void SysCtl::setAbsent(uint32_t classOffset, unsigned bit, bool absent) {
    size_t i = classIndex(classOffset);
    if (i >= kClasses.size() || bit >= 32) return;
    absent_[i] = absent ? absent_[i] | 1u << bit : absent_[i] & ~(1u << bit);
}

// --- main oscillator ---

void SysCtl::moscctlWritten(uint32_t value, uint32_t) {
    bool powered = !(value & (MOSCCTL_NOXTAL | MOSCCTL_PWRDN));
    if (!powered) {
        if (mosc_ == Mosc::Starting) clock_.cancel(moscEvent_);
        clock_.cancel(failEvent_);
        if (mosc_ != Mosc::Off && source_ == SysclkSource::Mosc)
            diagnostics_.guestError(
                name(), "main oscillator powered down while it clocks the system; clock kept");
        mosc_ = Mosc::Off;
        return;
    }
    if (mosc_ != Mosc::Off) return;
    if (!(value & MOSCCTL_OSCRNG)) {
        diagnostics_.guestError(
            name(), "MOSCCTL.OSCRNG clear: the 25 MHz crystal does not start in the low range");
        return;
    }
    mosc_ = Mosc::Starting;
    if (!moscNeverUp_) scheduleMoscStartup();
    // a crystal that fails fails whenever it is powered at or after its time
    if (moscFailAt_)
        failEvent_ =
            clock_.scheduleAt(std::max(clock_.now(), *moscFailAt_), [this] { moscFails(); });
}

void SysCtl::scheduleMoscStartup() {
    moscEvent_ = clock_.scheduleIn(kMoscStartup, [this] { moscStarted(); });
}

void SysCtl::moscStarted() {
    mosc_ = Mosc::Running;
    regs_.stored(RIS) |= RIS_MOSCPUPRIS;
    updateLine();
}

// docs/hardware.md, "The main oscillator failing": before it is up it never comes
// up; without CVAL nothing sees the failure, and a system clock made by the
// oscillator stops; with CVAL, RIS.MOFRIS records it and, while it clocks the
// system, MOSCIM chooses a reset or the interrupt with the clock moved to PIOSC.
void SysCtl::moscFails() {
    failEvent_ = 0;
    if (mosc_ == Mosc::Starting) clock_.cancel(moscEvent_);
    bool running = mosc_ == Mosc::Running;
    bool clocking = running && source_ == SysclkSource::Mosc;
    mosc_ = Mosc::Failed;
    uint32_t ctl = regs_.stored(MOSCCTL);
    if (!running) return; // it never comes up: MOSCPUPRIS says so, and nothing else
    if (!(ctl & MOSCCTL_CVAL)) {
        if (!clocking) return;
        sysclkStopped_ = true;
        if (onSysclkStopped_)
            onSysclkStopped_("the system clock stopped at " + formatMs(clock_.now()) +
                             ": the main oscillator failed with its failure detection off "
                             "(MOSCCTL.CVAL 0)");
        return;
    }
    regs_.stored(RIS) |= RIS_MOFRIS;
    updateLine(); // the interrupt, where IMC unmasks it, whatever MOSCIM
    if (!clocking) return;
    if (!(ctl & MOSCCTL_MOSCIM)) {
        if (onFailureReset_) onFailureReset_();
        return;
    }
    uint32_t div = ((regs_.stored(RSCLKCFG) >> RSCLKCFG_OSYSDIV_SHIFT) & 0x3FF) + 1;
    setSysclk(SysclkSource::Piosc, kPioscHz / div);
}

// --- system clock ---

void SysCtl::rsclkcfgWritten(uint32_t value, uint32_t) {
    if (value & RSCLKCFG_NEWFREQ)
        diagnostics_.unimplemented(name(), "PLL not modelled: RSCLKCFG.NEWFREQ ignored");
    bool memtimu = value & RSCLKCFG_MEMTIMU;
    if (memtimu) memtimApplied_ = regs_.stored(MEMTIM0) & MEMTIM0_MASK;
    uint32_t before = sysclkHz_;
    selectSysclk(value);
    if (memtimu || sysclkHz_ != before) checkMemoryTiming();
}

// A source that is not running is refused: the clock stays where it was and the
// board says so, rather than stopping the core as a dead oscillator would.
void SysCtl::selectSysclk(uint32_t cfg) {
    if (cfg & RSCLKCFG_USEPLL) {
        diagnostics_.unimplemented(
            name(), "PLL not modelled: RSCLKCFG.USEPLL ignored, system clock unchanged");
        return;
    }
    uint32_t div = ((cfg >> RSCLKCFG_OSYSDIV_SHIFT) & 0x3FF) + 1;
    switch ((cfg >> RSCLKCFG_OSCSRC_SHIFT) & 0xF) {
    case OSCSRC_PIOSC:
        return setSysclk(SysclkSource::Piosc, kPioscHz / div);
    case OSCSRC_RTC:
        return setSysclk(SysclkSource::Rtc, kRtcHz / div);
    case OSCSRC_MOSC:
        if (mosc_ == Mosc::Running) return setSysclk(SysclkSource::Mosc, kMoscHz / div);
        diagnostics_.guestError(
            name(), std::string("RSCLKCFG selects the main oscillator ") +
                        (mosc_ == Mosc::Failed ? "after it failed" : "before it powered up") +
                        "; system clock stays at " + formatHz(sysclkHz_));
        return;
    default:
        diagnostics_.unimplemented(
            name(), "RSCLKCFG.OSCSRC " + std::to_string((cfg >> RSCLKCFG_OSCSRC_SHIFT) & 0xF) +
                        " not modelled; system clock unchanged");
    }
}

void SysCtl::setSysclk(SysclkSource src, uint32_t hz) {
    source_ = src;
    if (hz == 0) hz = 1; // a clock of 0 Hz would stop time; keep it crawling
    sysclkHz_ = hz;
    clock_.setSysclkHz(hz);
}

void SysCtl::checkMemoryTiming() {
    const TimingRow* need = timingFor(sysclkHz_);
    std::string at = " at " + formatHz(sysclkHz_) + " needs ";
    if (!need) {
        diagnostics_.guestError(name(),
                                "no memory timing for " + formatHz(sysclkHz_) + " (above 120 MHz)");
        return;
    }
    if (fws(memtimApplied_) < need->ws)
        diagnostics_.guestError(name(), "flash timing too slow: MEMTIM0 FWS " +
                                            std::to_string(fws(memtimApplied_)) + at +
                                            std::to_string(need->ws));
    if (ews(memtimApplied_) < need->ws)
        diagnostics_.guestError(name(), "EEPROM timing too slow: MEMTIM0 EWS " +
                                            std::to_string(ews(memtimApplied_)) + at +
                                            std::to_string(need->ws));
    if ((memtimApplied_ & 0x3FF) != ((memtimApplied_ >> 16) & 0x3FF))
        diagnostics_.guestError(name(), "MEMTIM0 " + hex32(memtimApplied_) +
                                            ": flash and EEPROM fields differ");
}

bool SysCtl::flashTimingAdequate() const {
    const TimingRow* need = timingFor(sysclkHz_);
    return need && fws(memtimApplied_) >= need->ws && ews(memtimApplied_) >= need->ws;
}

uint32_t SysCtl::altclkHz() const {
    switch (regs_.stored(ALTCLKCFG)) {
    case ALTCLK_PIOSC:
        return kPioscHz;
    case ALTCLK_RTC:
        return kRtcHz;
    default:
        return 0; // LFIOSC and reserved codes: not modelled, nothing runs from them
    }
}

void SysCtl::reset() {
    clock_.cancel(moscEvent_);
    clock_.cancel(failEvent_);
    moscEvent_ = failEvent_ = 0;
    sysclkStopped_ = false;
    for (const auto& mark : readyMarks_) clock_.cancel(mark.second);
    readyMarks_.clear();
    regs_.reset();
    memtimApplied_ = MEMTIM0_RESET & MEMTIM0_MASK;
    mosc_ = Mosc::Off;
    readyAt_ = {};
    setSysclk(SysclkSource::Piosc, kPioscHz);
    updateLine();
}

} // namespace board
