#include "gpio.hpp"

#include <algorithm>
#include <iterator>

namespace board {

using namespace gpio;

namespace {

// Pins that come out of reset locked (CR = 0) and what they carry then.
struct SpecialPins {
    char port;
    uint32_t pins;
    bool jtag; // reset AFSEL = DEN = PUR = 1, PCTL = 1
};
constexpr SpecialPins kSpecial[] = {{'C', 0x0F, true}, {'D', 0x80, false}, {'E', 0x80, false}};

constexpr uint32_t kDrive[] = {DR2R, DR4R, DR8R};
constexpr uint32_t kPull[] = {PUR, PDR};

bool inDataWindow(uint32_t offset) {
    return offset <= DATA_LAST;
}
// Address bits 9:2 select the pins a DATA access touches.
uint32_t dataMask(uint32_t offset) {
    return (offset >> 2) & 0xFF;
}

} // namespace

std::vector<RegDef<GpioPort>> GpioPort::table(char letter) {
    using P = GpioPort;
    static constexpr RegDef<GpioPort> kRegs[] = {
        // Stands for the whole DATA window, which read/write/peek decode before the table; it
        // holds the output latch.
        {.offset = DATA_LAST, .name = "DATA", .writable = 0xFF, .view = &P::levelsView},
        {DIR, "DIR", 0, 0xFF},
        {IS, "IS", 0, 0xFF},
        {IBE, "IBE", 0, 0xFF},
        {IEV, "IEV", 0, 0xFF},
        {IM, "IM", 0, 0xFF},
        // holds the edges caught; a pin sensed by its level shows the level instead
        {.offset = RIS, .name = "RIS", .view = &P::rawStatusView},
        {.offset = MIS, .name = "MIS", .view = &P::maskedStatusView},
        {.offset = ICR, .name = "ICR", .onWrite = &P::interruptClearWritten, .acts = 0xFF},
        {.offset = AFSEL,
         .name = "AFSEL",
         .writable = 0xFF,
         .onWrite = &P::committedWritten<AFSEL>},
        {.offset = DR2R,
         .name = "DR2R",
         .reset = 0xFF,
         .writable = 0xFF,
         .onWrite = &P::driveWritten<DR2R>},
        {.offset = DR4R, .name = "DR4R", .writable = 0xFF, .onWrite = &P::driveWritten<DR4R>},
        {.offset = DR8R, .name = "DR8R", .writable = 0xFF, .onWrite = &P::driveWritten<DR8R>},
        {ODR, "ODR", 0, 0xFF},
        {.offset = PUR, .name = "PUR", .writable = 0xFF, .onWrite = &P::pullWritten<PUR>},
        {.offset = PDR, .name = "PDR", .writable = 0xFF, .onWrite = &P::pullWritten<PDR>},
        {SLR, "SLR", 0, 0xFF},
        {.offset = DEN, .name = "DEN", .writable = 0xFF, .onWrite = &P::committedWritten<DEN>},
        // holds what it reads: 1 locked, 0 unlocked
        {.offset = LOCK, .name = "LOCK", .reset = 1, .onWrite = &P::lockWritten},
        {.offset = CR, .name = "CR", .reset = 0xFF, .writable = 0xFF, .onWrite = &P::commitWritten},
        {AMSEL, "AMSEL", 0, 0xFF},
        {PCTL, "PCTL", 0, 0xFFFFFFFF},
        {ADCCTL, "ADCCTL", 0, 0xFF},
        {DMACTL, "DMACTL", 0, 0xFF},
        {SI, "SI", 0, 0x1},
        {DR12R, "DR12R", 0, 0xFF},
        {WAKEPEN, "WAKEPEN", 0, 0xFF},
        {WAKELVL, "WAKELVL", 0, 0xFF},
        {WAKESTAT, "WAKESTAT"}, // no wake event happens on the board
        {PP, "PP"},             // no extended drive
        {PC, "PC", 0, 0xFFFF},
    };
    std::vector<RegDef<GpioPort>> defs(std::begin(kRegs), std::end(kRegs));
    auto resetOf = [&defs](uint32_t offset) -> uint32_t& {
        return std::ranges::find(defs, offset, &RegDef<GpioPort>::offset)->reset;
    };
    for (const auto& s : kSpecial) {
        if (s.port != letter) continue;
        resetOf(CR) &= ~s.pins;
        if (!s.jtag) continue;
        resetOf(AFSEL) |= s.pins;
        resetOf(DEN) |= s.pins;
        resetOf(PUR) |= s.pins;
        for (unsigned pin = 0; pin < PINS; ++pin)
            if (s.pins & (1u << pin)) resetOf(PCTL) |= 1u << (4 * pin);
    }
    return defs;
}

GpioPort::GpioPort(char letter, Diagnostics& diagnostics, unsigned irq)
    : letter_(letter), name_(std::string("GPIO") + letter), diagnostics_(diagnostics),
      defs_(table(letter)), regs_(*this, defs_, diagnostics_), line_(irq) {
    seen_ = detectorInputs();
}

std::string_view GpioPort::regName(uint32_t offset) const {
    return regs_.name(inDataWindow(offset) ? DATA_LAST : offset);
}

uint32_t GpioPort::reg(uint32_t offset) const {
    return inDataWindow(offset) ? at(DATA_LAST) : regs_.peek(offset);
}

uint32_t GpioPort::pinLevels() const {
    return levelsView(at(DATA_LAST));
}

uint32_t GpioPort::levelsView(uint32_t latch) const {
    uint32_t outputs = latch & at(DIR);
    uint32_t pulledHigh = ~at(DIR) & at(PUR) & at(DEN); // nothing outside drives the pins
    return (outputs | pulledHigh) & 0xFF;
}

// A level-sensed pin (IS) is raised while its level is the one IEV names.
uint32_t GpioPort::rawStatusView(uint32_t edges) const {
    return edges | (at(IS) & ~(seen_ ^ at(IEV)) & 0xFF);
}

uint32_t GpioPort::maskedStatusView(uint32_t) const {
    return rawStatusView(at(RIS)) & at(IM);
}

uint32_t GpioPort::peek(uint32_t offset) const {
    if (inDataWindow(offset)) return regs_.peek(DATA_LAST) & dataMask(offset);
    return regs_.peek(offset);
}

uint32_t GpioPort::read(uint32_t offset) {
    if (inDataWindow(offset)) return peek(offset);
    return regs_.read(offset);
}

void GpioPort::write(uint32_t offset, uint32_t value) {
    if (inDataWindow(offset))
        writeData(offset, value);
    else
        regs_.write(offset, value);
    // only the port's own registers move its pins (a DATA write, DIR, a pull, DEN) or
    // change what the detector looks for, so every change is seen here
    sense();
}

void GpioPort::writeData(uint32_t offset, uint32_t value) {
    uint32_t mask = dataMask(offset);
    at(DATA_LAST) = (at(DATA_LAST) & ~mask) | (value & mask);
}

// Clears caught edges; a level holds its bit for as long as it lasts.
void GpioPort::interruptClearWritten(uint32_t value, uint32_t) {
    at(RIS) &= ~(value & 0xFF);
}

void GpioPort::lockWritten(uint32_t value, uint32_t) {
    at(LOCK) = value == LOCK_KEY ? 0 : 1;
}

void GpioPort::commitWritten(uint32_t, uint32_t before) {
    if (locked()) at(CR) = before;
}

template <uint32_t Offset> void GpioPort::committedWritten(uint32_t, uint32_t before) {
    keepUncommitted(Offset, before);
}

// Drive strengths and pulls are groups in which setting a bit clears it elsewhere.
template <uint32_t Offset> void GpioPort::driveWritten(uint32_t, uint32_t before) {
    clearInOthers(Offset, kDrive, before);
}

template <uint32_t Offset> void GpioPort::pullWritten(uint32_t, uint32_t before) {
    keepUncommitted(Offset, before);
    clearInOthers(Offset, kPull, before);
}

// Pins whose commit bit is clear keep their value.
void GpioPort::keepUncommitted(uint32_t offset, uint32_t before) {
    uint32_t cr = at(CR);
    at(offset) = (before & ~cr) | (at(offset) & cr);
}

void GpioPort::clearInOthers(uint32_t offset, std::span<const uint32_t> group, uint32_t before) {
    uint32_t setting = at(offset) & ~before;
    for (uint32_t other : group)
        if (other != offset) at(other) &= ~setting;
}

// --- interrupt detection ---

// The detector watches each pin's level through its digital input, which DEN enables.
uint32_t GpioPort::detectorInputs() const {
    return pinLevels() & at(DEN);
}

// Edges since the last look, caught on the pins sensed by edge (IS clear): IBE both,
// else IEV rising (1) or falling (0), whatever IM says; IM only gates the line.
void GpioPort::sense() {
    uint32_t in = detectorInputs();
    uint32_t rising = in & ~seen_, falling = seen_ & ~in;
    seen_ = in;
    uint32_t both = at(IBE), iev = at(IEV);
    uint32_t edges = (rising & (both | iev)) | (falling & (both | ~iev));
    // a pin sensed by its level keeps no edge from before
    at(RIS) = (at(RIS) | edges) & ~at(IS) & 0xFF;
    line_.set(maskedStatusView(0) != 0);
}

// The port schedules nothing on the clock: its registers and its pins are all its state.
void GpioPort::reset() {
    regs_.reset();
    seen_ = detectorInputs();
    line_.set(false);
}

} // namespace board
