#include "scb.hpp"

namespace board {

using namespace scb;

// clang-format off
const std::array<Scb::Register, 14> Scb::kRegisters = {{
    // offset  name     reset        writable     w1c
    {ICSR,  "ICSR",  0,           0,           false}, // decoded by writeIcsr
    {VTOR,  "VTOR",  0,           0xFFFFFC00,  false},
    {AIRCR, "AIRCR", 0,           0x00000700,  false}, // PRIGROUP; key checked by writeAircr
    {CCR,   "CCR",   CCR_STKALIGN, 0x0000031B, false},
    {SHPR1, "SHPR1", 0,           0x00E0E0E0,  false}, // 3 priority bits per handler
    {SHPR2, "SHPR2", 0,           0xE0000000,  false},
    {SHPR3, "SHPR3", 0,           0xE0E000E0,  false},
    {SHCSR, "SHCSR", 0,           0x0007FD8B,  false},
    {CFSR,  "CFSR",  0,           0x030FBFBB, true},
    {HFSR,  "HFSR",  0,           0xC0000002,  true},
    {MMFAR, "MMFAR", 0,           0xFFFFFFFF,  false},
    {BFAR,  "BFAR",  0,           0xFFFFFFFF,  false},
    {CPACR, "CPACR", 0,           0x00F00000,  false},
    {FPCCR, "FPCCR", 0xC0000000,  0xC0000000,  false},
}};
// clang-format on

const Scb::Register* Scb::find(uint32_t offset) {
    for (const auto& r : kRegisters)
        if (r.offset == offset) return &r;
    return nullptr;
}

uint32_t& Scb::reg(uint32_t offset) {
    return values_[find(offset) - kRegisters.data()];
}
uint32_t Scb::reg(uint32_t offset) const {
    return values_[find(offset) - kRegisters.data()];
}

void Scb::reset() {
    for (size_t i = 0; i < kRegisters.size(); ++i) values_[i] = kRegisters[i].reset;
    vectActive_ = 0;
    nmiPending_ = pendSv_ = pendSt_ = resetRequested_ = false;
}

uint32_t Scb::peek(uint32_t offset) const {
    if (offset == ICSR)
        return vectActive_ | (pendSt_ ? ICSR_PENDSTSET : 0) | (pendSv_ ? ICSR_PENDSVSET : 0) |
               (nmiPending_ ? ICSR_NMIPENDSET : 0);
    if (offset == AIRCR) return 0xFA050000 | reg(AIRCR);
    const Register* r = find(offset);
    return r ? values_[r - kRegisters.data()] : 0;
}

void Scb::write(uint32_t offset, uint32_t value) {
    if (offset == ICSR) return writeIcsr(value);
    if (offset == AIRCR) return writeAircr(value);
    const Register* r = find(offset);
    if (!r) return;
    uint32_t& v = values_[r - kRegisters.data()];
    if (r->w1c)
        v &= ~(value & r->writable);
    else
        v = (v & ~r->writable) | (value & r->writable);
}

void Scb::writeIcsr(uint32_t value) {
    if (value & ICSR_PENDSVSET) pendSv_ = true;
    if (value & ICSR_PENDSVCLR) pendSv_ = false;
    if (value & ICSR_PENDSTSET) pendSt_ = true;
    if (value & ICSR_PENDSTCLR) pendSt_ = false;
    if (value & ICSR_NMIPENDSET) pendNmi();
}

void Scb::writeAircr(uint32_t value) {
    if (value >> 16 != 0x05FA) return; // without the key the write is ignored
    reg(AIRCR) = value & 0x700;
    if (value & (1u << 2)) resetRequested_ = true;
}

void Scb::pendNmi() {
    nmiPending_ = true;
    if (onPend_) onPend_();
}

std::string_view Scb::regName(uint32_t offset) const {
    const Register* r = find(offset);
    return r ? r->name : std::string_view{};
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
        return true;
    }
}

int Scb::priority(unsigned exception) const {
    if (exception < 4 || exception > 15) return 0;
    uint32_t word = reg(SHPR1 + ((exception - 4) & ~3u));
    return static_cast<int>((word >> (8 * (exception & 3))) & 0xFF);
}

void Scb::recordFault(uint32_t cfsrBits, uint32_t hfsrBits) {
    reg(CFSR) |= cfsrBits;
    reg(HFSR) |= hfsrBits;
}

void Scb::setHandlerActive(unsigned exception, bool active) {
    // SHCSR active bits of the system handlers that have one
    static constexpr std::array<int, 16> kBit = {-1, -1, -1, -1, 0, 1,  3,  -1,
                                                 -1, -1, -1, 7,  8, -1, 10, 11};
    if (exception >= kBit.size() || kBit[exception] < 0) return;
    uint32_t bit = 1u << kBit[exception];
    uint32_t& v = reg(SHCSR);
    v = active ? v | bit : v & ~bit;
}

} // namespace board
