#include "gpio.hpp"

#include <span>

namespace board {

using namespace gpio;

namespace {

// Pin functions the board names (Board decision 7); others read "function N".
struct PinFunction {
    char port;
    unsigned pin, function;
    std::string_view name;
};
constexpr PinFunction kFunctions[] = {
    {'A', 0, 1, "UART0 RX"},
    {'A', 1, 1, "UART0 TX"},
    {'B', 2, 2, "I2C0 SCL"},
    {'B', 3, 2, "I2C0 SDA"},
};

// Pins that come out of reset locked (CR = 0) and what they carry then.
struct SpecialPins {
    char port;
    uint32_t pins;
    bool jtag; // reset AFSEL = DEN = PUR = 1, PCTL = 1
};
constexpr SpecialPins kSpecial[] = {{'C', 0x0F, true}, {'D', 0x80, false}, {'E', 0x80, false}};

} // namespace

// Drive strengths and pulls are groups in which setting a bit clears it elsewhere.
const GpioPort::RegDef* GpioPort::find(uint32_t offset) {
    static constexpr RegDef kRegs[] = {
        {DIR, "DIR", 0xFF, Kind::Plain},         {IS, "IS", 0xFF, Kind::Plain},
        {IBE, "IBE", 0xFF, Kind::Plain},         {IEV, "IEV", 0xFF, Kind::Plain},
        {IM, "IM", 0xFF, Kind::Plain},           {RIS, "RIS", 0xFF, Kind::ReadOnly},
        {MIS, "MIS", 0xFF, Kind::Masked},        {ICR, "ICR", 0xFF, Kind::ClearOnOne},
        {AFSEL, "AFSEL", 0xFF, Kind::Committed}, {DR2R, "DR2R", 0xFF, Kind::Drive},
        {DR4R, "DR4R", 0xFF, Kind::Drive},       {DR8R, "DR8R", 0xFF, Kind::Drive},
        {ODR, "ODR", 0xFF, Kind::Plain},         {PUR, "PUR", 0xFF, Kind::Pull},
        {PDR, "PDR", 0xFF, Kind::Pull},          {SLR, "SLR", 0xFF, Kind::Plain},
        {DEN, "DEN", 0xFF, Kind::Committed},     {LOCK, "LOCK", 0xFFFFFFFF, Kind::Lock},
        {CR, "CR", 0xFF, Kind::Commit},          {AMSEL, "AMSEL", 0xFF, Kind::Plain},
        {PCTL, "PCTL", 0xFFFFFFFF, Kind::Plain}, {ADCCTL, "ADCCTL", 0xFF, Kind::Plain},
        {DMACTL, "DMACTL", 0xFF, Kind::Plain},   {SI, "SI", 0x1, Kind::Plain},
        {DR12R, "DR12R", 0xFF, Kind::Plain},     {WAKEPEN, "WAKEPEN", 0xFF, Kind::Plain},
        {WAKELVL, "WAKELVL", 0xFF, Kind::Plain}, {WAKESTAT, "WAKESTAT", 0xFF, Kind::ReadOnly},
        {PP, "PP", 0x1, Kind::ReadOnly},         {PC, "PC", 0xFFFF, Kind::Plain},
    };
    for (const auto& r : kRegs)
        if (r.offset == offset) return &r;
    return nullptr;
}

GpioPort::GpioPort(char letter, Diagnostics& diagnostics)
    : letter_(letter), name_(std::string("GPIO") + letter), diagnostics_(diagnostics) {
    at(DR2R) = 0xFF;
    at(CR) = 0xFF;
    resetSpecialPins();
}

void GpioPort::resetSpecialPins() {
    for (const auto& s : kSpecial) {
        if (s.port != letter_) continue;
        at(CR) &= ~s.pins;
        if (!s.jtag) continue;
        at(AFSEL) |= s.pins;
        at(DEN) |= s.pins;
        at(PUR) |= s.pins;
        for (unsigned pin = 0; pin < PINS; ++pin)
            if (s.pins & (1u << pin)) at(PCTL) |= 1u << (4 * pin);
    }
}

std::string_view GpioPort::regName(uint32_t offset) const {
    if (offset <= DATA_LAST) return "DATA";
    const RegDef* def = find(offset);
    return def ? def->name : std::string_view{};
}

uint32_t GpioPort::reg(uint32_t offset) const {
    if (offset == LOCK) return locked_ ? 1 : 0;
    if (offset == MIS) return at(RIS) & at(IM);
    return offset < SIZE ? at(offset) : 0;
}

uint32_t GpioPort::pinLevels() const {
    uint32_t outputs = at(DATA) & at(DIR);
    uint32_t pulledHigh = ~at(DIR) & at(PUR) & at(DEN); // nothing outside drives the pins
    return (outputs | pulledHigh) & 0xFF;
}

uint32_t GpioPort::peek(uint32_t offset) const {
    // address bits 9:2 select the pins a DATA access sees
    if (offset <= DATA_LAST) return pinLevels() & (offset >> 2);
    return find(offset) ? reg(offset) : 0;
}

void GpioPort::write(uint32_t offset, uint32_t value) {
    if (offset <= DATA_LAST) return writeData(offset, value);
    const RegDef* def = find(offset);
    if (!def) {
        diagnostics_.guestError(name_, "write to undecoded offset " + std::to_string(offset));
        return;
    }
    value &= def->mask;
    switch (def->kind) {
    case Kind::Plain:
        at(offset) = value;
        return;
    case Kind::ReadOnly:
    case Kind::Masked:
        return;
    case Kind::ClearOnOne:
        at(RIS) &= ~value;
        return;
    case Kind::Committed:
        at(offset) = committed(offset, value);
        return;
    case Kind::Drive:
    case Kind::Pull:
        return writeExclusive(*def, value);
    case Kind::Lock:
        locked_ = value != LOCK_KEY;
        return;
    case Kind::Commit:
        if (!locked_) at(CR) = value;
        return;
    }
}

void GpioPort::writeData(uint32_t offset, uint32_t value) {
    uint32_t mask = (offset >> 2) & 0xFF;
    at(DATA) = (at(DATA) & ~mask) | (value & mask);
}

// Pins whose commit bit is clear keep their value.
uint32_t GpioPort::committed(uint32_t offset, uint32_t value) const {
    uint32_t cr = at(CR);
    return (at(offset) & ~cr) | (value & cr);
}

void GpioPort::writeExclusive(const RegDef& def, uint32_t value) {
    static constexpr uint32_t kDrive[] = {DR2R, DR4R, DR8R};
    static constexpr uint32_t kPull[] = {PUR, PDR};
    std::span<const uint32_t> group = def.kind == Kind::Drive ? std::span<const uint32_t>(kDrive)
                                                              : std::span<const uint32_t>(kPull);
    if (def.kind == Kind::Pull) value = committed(def.offset, value);
    uint32_t setting = value & ~at(def.offset);
    at(def.offset) = value;
    for (uint32_t other : group)
        if (other != def.offset) at(other) &= ~setting;
}

std::string_view GpioPort::functionName(char port, unsigned pin, unsigned function) {
    for (const auto& f : kFunctions)
        if (f.port == port && f.pin == pin && f.function == function) return f.name;
    return {};
}

std::string_view GpioPort::driveName(unsigned pin) const {
    uint32_t bit = 1u << pin;
    if (at(DR8R) & bit) return "8 mA";
    if (at(DR4R) & bit) return "4 mA";
    if (at(DR2R) & bit) return "2 mA";
    return "no drive strength";
}

std::string GpioPort::pinReport(unsigned pin) const {
    uint32_t bit = 1u << pin;
    std::string text = "P" + std::string(1, letter_) + std::to_string(pin) + ": ";
    if (at(AFSEL) & bit) {
        unsigned fn = (at(PCTL) >> (4 * pin)) & 0xF;
        auto known = functionName(letter_, pin, fn);
        text += known.empty() ? "function " + std::to_string(fn) : std::string(known);
    } else {
        text += (at(DIR) & bit) ? "GPIO output" : "GPIO input";
    }
    text += (at(ODR) & bit) ? ", open-drain, " : ", push-pull, ";
    text += driveName(pin);
    if (at(PUR) & bit) text += ", pull-up";
    if (at(PDR) & bit) text += ", pull-down";
    if (at(AMSEL) & bit) text += ", analog";
    if (!(at(DEN) & bit)) text += ", digital disabled";
    return text;
}

std::vector<std::string> GpioPort::pinReports() const {
    std::vector<std::string> out;
    for (unsigned pin = 0; pin < PINS; ++pin)
        if ((at(AFSEL) | at(DEN)) & (1u << pin)) out.push_back(pinReport(pin));
    return out;
}

void GpioPort::reset() {} // STUB: replaced by the register table

} // namespace board
