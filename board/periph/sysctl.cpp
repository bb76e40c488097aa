#include "sysctl.hpp"

#include "base/text.hpp"
#include "model_util.hpp"

#include <cstdio>

namespace board {

using namespace sysctl;

namespace {

// One row per peripheral class the board models; PP values per Board decision 6.
struct ClassInfo {
    uint32_t offset;
    std::string_view suffix;
    uint32_t present;
};
constexpr std::array<ClassInfo, 3> kClasses{{
    {CLASS_GPIO, "GPIO", 0x7FFF},
    {CLASS_UART, "UART", 0xFF},
    {CLASS_I2C, "I2C", 0x3FF},
}};

struct GroupInfo {
    uint32_t base;
    std::string_view prefix;
};
constexpr std::array<GroupInfo, 7> kGroups{{
    {PP, "PP"},
    {SR, "SR"},
    {RCGC, "RCGC"},
    {SCGC, "SCGC"},
    {DCGC, "DCGC"},
    {PC, "PC"},
    {PR, "PR"},
}};

constexpr detail::RegName kRegs[] = {
    {DID0, "DID0"},         {DID1, "DID1"},
    {RIS, "RIS"},           {IMC, "IMC"},
    {MISC, "MISC"},         {RESC, "RESC"},
    {MOSCCTL, "MOSCCTL"},   {RSCLKCFG, "RSCLKCFG"},
    {MEMTIM0, "MEMTIM0"},   {ALTCLKCFG, "ALTCLKCFG"},
    {DSCLKCFG, "DSCLKCFG"}, {DIVSCLK, "DIVSCLK"},
    {PLLFREQ0, "PLLFREQ0"}, {PLLFREQ1, "PLLFREQ1"},
    {PLLSTAT, "PLLSTAT"},
};

// The bank register names ("RCGCI2C"), built once.
const std::map<uint32_t, std::string>& bankNames() {
    static const std::map<uint32_t, std::string> names = [] {
        std::map<uint32_t, std::string> m;
        for (const auto& g : kGroups)
            for (const auto& c : kClasses)
                m[g.base + c.offset] = std::string(g.prefix) + std::string(c.suffix);
        return m;
    }();
    return names;
}

int classIndex(uint32_t classOffset) {
    for (size_t i = 0; i < kClasses.size(); ++i)
        if (kClasses[i].offset == classOffset) return static_cast<int>(i);
    return -1;
}

// Memory timing the chip needs per system clock range (registers.md, MEMTIM0 table).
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

SysCtl::SysCtl(Clock& clock, Diagnostics& diagnostics) : clock_(clock), diagnostics_(diagnostics) {
    clock_.setSysclkHz(sysclkHz_);
}

std::string_view SysCtl::regName(uint32_t offset) const {
    if (auto n = detail::findReg(kRegs, offset); !n.empty()) return n;
    auto it = bankNames().find(offset);
    return it == bankNames().end() ? std::string_view{} : std::string_view(it->second);
}

SysCtl::Gating* SysCtl::gating(uint32_t classOffset) {
    int i = classIndex(classOffset);
    return i < 0 ? nullptr : &gating_[static_cast<size_t>(i)];
}

const SysCtl::Gating* SysCtl::gating(uint32_t classOffset) const {
    int i = classIndex(classOffset);
    return i < 0 ? nullptr : &gating_[static_cast<size_t>(i)];
}

uint32_t SysCtl::peek(uint32_t offset) const {
    switch (offset) {
    case RIS:
        return ris_;
    case IMC:
        return imc_;
    case MISC:
        return ris_ & imc_;
    case MOSCCTL:
        return moscctl_;
    case RSCLKCFG:
        return rsclkcfg_;
    case MEMTIM0:
        return memtim0_;
    case ALTCLKCFG:
        return altclkcfg_;
    case PLLSTAT:
        return 0; // the PLL never locks: it is not modelled
    default:
        break;
    }
    if (offset >= PP && offset < PR + 0x100) return readBank(offset);
    auto it = plain_.find(offset);
    return it == plain_.end() ? 0 : it->second;
}

uint32_t SysCtl::readBank(uint32_t offset) const {
    uint32_t group = offset & 0xF00, cls = offset & 0xFF;
    int i = classIndex(cls);
    if (i < 0) return 0;
    const auto idx = static_cast<size_t>(i);
    if (group == PP) return kClasses[idx].present & ~absent_[idx];
    if (group == RCGC) return gating_[idx].rcgc;
    if (group == PR) {
        uint32_t pr = 0;
        for (unsigned bit = 0; bit < 32; ++bit)
            if (ready(cls, bit)) pr |= 1u << bit;
        return pr;
    }
    auto it = plain_.find(offset);
    return it == plain_.end() ? 0 : it->second;
}

void SysCtl::write(uint32_t offset, uint32_t value) {
    switch (offset) {
    case RIS:
        return; // read-only
    case IMC:
        imc_ = value & 0x1FF;
        return;
    case MISC:
        ris_ &= ~value;
        return; // write 1 to clear
    case MOSCCTL:
        return writeMoscctl(value & MOSCCTL_MASK);
    case RSCLKCFG:
        return writeRsclkcfg(value);
    case MEMTIM0:
        memtim0_ = value & MEMTIM0_MASK;
        return;
    case ALTCLKCFG:
        altclkcfg_ = value & 0xF;
        return;
    case PLLSTAT:
        return;
    case PLLFREQ0:
        if (value & PLLFREQ0_PLLPWR) warn("PLL not modelled: PLLFREQ0.PLLPWR set, it never locks");
        break;
    default:
        break;
    }
    if (offset >= PP && offset < PR + 0x100) return writeBank(offset, value);
    plain_[offset] = value;
}

void SysCtl::writeBank(uint32_t offset, uint32_t value) {
    uint32_t group = offset & 0xF00;
    if (group == PP || group == PR) return; // read-only
    if (group == RCGC) {
        if (Gating* g = gating(offset & 0xFF)) return writeRcgc(*g, value);
    }
    plain_[offset] = value;
}

void SysCtl::writeRcgc(Gating& g, uint32_t value) {
    uint32_t rising = value & ~g.rcgc;
    Picos readyAt = clock_.now() + clock_.cycles(kReadyCycles);
    for (unsigned bit = 0; bit < 32; ++bit)
        if (rising & (1u << bit)) g.readyAt[bit] = readyAt;
    g.rcgc = value;
    // nothing happens then, but a core skipping a PR poll loop ahead lands on the moment
    if (rising) clock_.scheduleAt(readyAt, [] {});
}

bool SysCtl::ready(uint32_t classOffset, unsigned bit) const {
    const Gating* g = gating(classOffset);
    if (!g || bit >= 32 || !(g->rcgc & (1u << bit))) return false;
    return clock_.now() >= g->readyAt[bit];
}

Bus::Gate SysCtl::gate(uint32_t classOffset, unsigned bit) const {
    return [this, classOffset, bit] { return ready(classOffset, bit); };
}

void SysCtl::setAbsent(uint32_t classOffset, unsigned bit) {
    int i = classIndex(classOffset);
    if (i >= 0 && bit < 32) absent_[static_cast<size_t>(i)] |= 1u << bit;
}

// --- main oscillator ---

void SysCtl::writeMoscctl(uint32_t value) {
    moscctl_ = value;
    bool powered = !(value & (MOSCCTL_NOXTAL | MOSCCTL_PWRDN));
    if (!powered) {
        if (mosc_ == Mosc::Starting) clock_.cancel(moscEvent_);
        if (mosc_ != Mosc::Off && source_ == SysclkSource::Mosc)
            warn("main oscillator powered down while it clocks the system; clock kept");
        mosc_ = Mosc::Off;
        return;
    }
    if (mosc_ != Mosc::Off) return;
    if (!(value & MOSCCTL_OSCRNG)) {
        warn("MOSCCTL.OSCRNG clear: the 25 MHz crystal does not start in the low range");
        return;
    }
    mosc_ = Mosc::Starting;
    if (!moscNeverUp_) scheduleMoscStartup();
}

void SysCtl::scheduleMoscStartup() {
    moscEvent_ = clock_.scheduleIn(kMoscStartup, [this] { moscStarted(); });
}

void SysCtl::moscStarted() {
    mosc_ = Mosc::Running;
    ris_ |= RIS_MOSCPUPRIS;
}

// --- system clock ---

void SysCtl::writeRsclkcfg(uint32_t value) {
    // NEWFREQ and MEMTIMU act on the write and read back as 0
    rsclkcfg_ = value & ~(RSCLKCFG_NEWFREQ | RSCLKCFG_MEMTIMU);
    if (value & RSCLKCFG_NEWFREQ) warn("PLL not modelled: RSCLKCFG.NEWFREQ ignored");
    bool memtimu = value & RSCLKCFG_MEMTIMU;
    if (memtimu) memtimApplied_ = memtim0_;
    uint32_t before = sysclkHz_;
    selectSysclk(value);
    if (memtimu || sysclkHz_ != before) checkMemoryTiming();
}

// A source that is not running is refused: the clock stays where it was and the
// board says so, rather than stopping the core as a dead oscillator would.
void SysCtl::selectSysclk(uint32_t cfg) {
    if (cfg & RSCLKCFG_USEPLL) {
        warn("PLL not modelled: RSCLKCFG.USEPLL ignored, system clock unchanged");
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
        warn("RSCLKCFG selects the main oscillator before it powered up; system clock stays at " +
             formatHz(sysclkHz_));
        return;
    default:
        warn("RSCLKCFG.OSCSRC " + std::to_string((cfg >> RSCLKCFG_OSCSRC_SHIFT) & 0xF) +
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
        warn("no memory timing for " + formatHz(sysclkHz_) + " (above 120 MHz)");
        return;
    }
    if (fws(memtimApplied_) < need->ws)
        warn("flash timing too slow: MEMTIM0 FWS " + std::to_string(fws(memtimApplied_)) + at +
             std::to_string(need->ws));
    if (ews(memtimApplied_) < need->ws)
        warn("EEPROM timing too slow: MEMTIM0 EWS " + std::to_string(ews(memtimApplied_)) + at +
             std::to_string(need->ws));
    if ((memtimApplied_ & 0x3FF) != ((memtimApplied_ >> 16) & 0x3FF))
        warn("MEMTIM0 " + hex32(memtimApplied_) + ": flash and EEPROM fields differ");
}

bool SysCtl::flashTimingAdequate() const {
    const TimingRow* need = timingFor(sysclkHz_);
    return need && fws(memtimApplied_) >= need->ws && ews(memtimApplied_) >= need->ws;
}

std::string_view SysCtl::sourceName(SysclkSource s) {
    switch (s) {
    case SysclkSource::Piosc:
        return "the internal oscillator (PIOSC)";
    case SysclkSource::Mosc:
        return "the main oscillator";
    case SysclkSource::Rtc:
        return "the RTC oscillator";
    }
    return "?";
}

uint32_t SysCtl::altclkHz() const {
    switch (altclkcfg_) {
    case ALTCLK_PIOSC:
        return kPioscHz;
    case ALTCLK_RTC:
        return kRtcHz;
    default:
        return 0; // LFIOSC and reserved codes: not modelled, nothing runs from them
    }
}

std::string SysCtl::clockReport() const {
    char mhz[32];
    std::snprintf(mhz, sizeof mhz, "%.3f MHz", sysclkHz_ / 1e6);
    return std::string(mhz) + " from " + std::string(sourceName(source_)) + ", flash timing " +
           (flashTimingAdequate() ? "adequate" : "too slow") + " (MEMTIM0 " +
           hex32(memtimApplied_) + ")";
}

void SysCtl::warn(std::string text) {
    bool gap = text.find("not modelled") != std::string::npos;
    diagnostics_.add(gap ? DiagnosticKind::Unimplemented : DiagnosticKind::GuestError, name(),
                     std::move(text));
}

void SysCtl::reset() {} // STUB: replaced by the register table

} // namespace board
