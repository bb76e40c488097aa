#include "driverlib/sysctl.hpp"

#include "driverlib/periph_id.hpp"
#include "hw/reg.hpp"
#include "hw/sysctl.hpp"

using hw::reg;
namespace sc = hw::sysctl;

namespace {

constexpr uint32_t CFG_PATH_MASK = 7u << 11;
constexpr uint32_t CFG_XTAL_SHIFT = 6;
constexpr uint32_t CFG_XTAL_MASK = 0x1Fu << 6;
constexpr uint32_t CFG_OSC_MASK = 7u << 3;

// Crystal frequencies for codes 9 to 26; codes below 9 are too slow for the
// main oscillator.
constexpr uint32_t FIRST_XTAL_CODE = 9;
constexpr uint32_t XTAL_COUNT = 26 - FIRST_XTAL_CODE + 1;
constexpr uint32_t XTAL_HZ[XTAL_COUNT] = {
    5000000,  5120000,  6000000,  6144000,  7372800,  8000000,  8192000,  10000000, 12000000,
    12288000, 13560000, 14318180, 16000000, 16384000, 18000000, 20000000, 24000000, 25000000,
};

// In flash each frequency is a halfword of 400 Hz units. All but 14.31818 MHz
// are an even number of them; that one is odd, and an odd count carries 180 Hz more.
constexpr uint32_t XTAL_UNIT_HZ = 400;
constexpr uint32_t XTAL_ODD_EXTRA_HZ = 180;

constexpr uint32_t XtalHz(uint32_t ui32Units) {
    return ui32Units * XTAL_UNIT_HZ + (ui32Units & 1) * XTAL_ODD_EXTRA_HZ;
}

struct XtalTable {
    uint16_t pui16Units[XTAL_COUNT];
};
constexpr XtalTable XtalUnits() {
    XtalTable sTable{};
    for (uint32_t ui32Idx = 0; ui32Idx < XTAL_COUNT; ui32Idx++)
        sTable.pui16Units[ui32Idx] = static_cast<uint16_t>(XTAL_HZ[ui32Idx] / XTAL_UNIT_HZ);
    return sTable;
}
constexpr XtalTable g_sXtals asm("g_sXtals") = XtalUnits();

constexpr bool XtalsDecode() {
    for (uint32_t ui32Idx = 0; ui32Idx < XTAL_COUNT; ui32Idx++) {
        if (XTAL_HZ[ui32Idx] / XTAL_UNIT_HZ > 0xFFFF) return false;
        if (XtalHz(g_sXtals.pui16Units[ui32Idx]) != XTAL_HZ[ui32Idx]) return false;
    }
    return true;
}
static_assert(XtalsDecode(), "every crystal's halfword gives back its frequency");

// The main oscillator needs at most a few hundred microseconds; this bounds the
// wait far beyond that at the 16 MHz the chip runs on meanwhile.
constexpr uint32_t MOSC_POLLS = 200000;

constexpr uint32_t OSCRNG_MIN_HZ = 10000000;

constexpr uint32_t GATE_SETTLE_CLOCKS = 3;

// Flash and EEPROM timing, in the MEMTIM0 layout. The oscillator path never
// runs above 25 MHz, so two rows of the timing table cover it.
constexpr uint32_t MEMTIM0_UP_TO_16MHZ = 0x00200020; // no wait state, hold on the falling edge
constexpr uint32_t MEMTIM0_UP_TO_40MHZ = 0x00810081; // one wait state, 1.5-cycle hold

// OSYSDIV holds divisors 1 to 1024: a larger one would spill into OSCSRC.
constexpr uint32_t DIVISOR_MAX = (sc::RSCLKCFG_OSYSDIV_MASK >> sc::RSCLKCFG_OSYSDIV_SHIFT) + 1;

bool MoscPowerUp(uint32_t ui32Xtal) {
    uint32_t ui32Ctl = reg(sc::BASE + sc::MOSCCTL) & ~(sc::MOSCCTL_NOXTAL | sc::MOSCCTL_PWRDN);
    if (ui32Xtal >= OSCRNG_MIN_HZ) {
        ui32Ctl |= sc::MOSCCTL_OSCRNG;
    } else {
        ui32Ctl &= ~sc::MOSCCTL_OSCRNG;
    }
    reg(sc::BASE + sc::MOSCCTL) = ui32Ctl;
    for (uint32_t ui32Poll = 0; ui32Poll < MOSC_POLLS; ui32Poll++) {
        if (reg(sc::BASE + sc::RIS) & sc::RIS_MOSCPUPRIS) {
            reg(sc::BASE + sc::MISC) = sc::RIS_MOSCPUPRIS;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" uint32_t SysCtlClockFreqSet(uint32_t ui32Config, uint32_t ui32SysClock) {
    if ((ui32Config & CFG_PATH_MASK) != SYSCTL_USE_OSC || ui32SysClock == 0) return 0;

    uint32_t ui32Osc;
    uint32_t ui32Src;
    switch (ui32Config & CFG_OSC_MASK) {
    case SYSCTL_OSC_MAIN: {
        uint32_t ui32Code = (ui32Config & CFG_XTAL_MASK) >> CFG_XTAL_SHIFT;
        if (ui32Code < FIRST_XTAL_CODE || ui32Code > 26) return 0;
        ui32Osc = XtalHz(g_sXtals.pui16Units[ui32Code - FIRST_XTAL_CODE]);
        ui32Src = sc::RSCLKCFG_OSCSRC_MOSC;
        break;
    }
    case SYSCTL_OSC_INT:
        ui32Osc = sc::PIOSC_HZ;
        ui32Src = sc::RSCLKCFG_OSCSRC_PIOSC;
        break;
    default:
        return 0;
    }

    // a setting that cannot be applied is refused before the oscillator is touched
    uint32_t ui32Div = ui32Osc / ui32SysClock;
    if (ui32Div > DIVISOR_MAX) return 0;
    if (ui32Src == sc::RSCLKCFG_OSCSRC_MOSC && !MoscPowerUp(ui32Osc)) return 0;
    if (ui32Div == 0) ui32Div = 1;
    uint32_t ui32Hz = ui32Osc / ui32Div;

    // The new timing takes effect together with the switch (MEMTIMU).
    reg(sc::BASE + sc::MEMTIM0) =
        (reg(sc::BASE + sc::MEMTIM0) & ~sc::MEMTIM0_FIELDS) |
        (ui32Hz <= sc::PIOSC_HZ ? MEMTIM0_UP_TO_16MHZ : MEMTIM0_UP_TO_40MHZ);
    uint32_t ui32Cfg =
        reg(sc::BASE + sc::RSCLKCFG) &
        ~(sc::RSCLKCFG_OSCSRC_MASK | sc::RSCLKCFG_OSYSDIV_MASK | sc::RSCLKCFG_USEPLL);
    reg(sc::BASE + sc::RSCLKCFG) =
        ui32Cfg | ui32Src | ((ui32Div - 1) << sc::RSCLKCFG_OSYSDIV_SHIFT) | sc::RSCLKCFG_MEMTIMU;
    return ui32Hz;
}

// A peripheral's registers answer 3 system clocks after its gate bit is set: the
// gate is read back as often, so that the caller may use them on return.
extern "C" void SysCtlPeripheralEnable(uint32_t ui32Peripheral) {
    periph_id::enableClock(ui32Peripheral);
    uint32_t ui32Gate = periph_id::bankRegister(sc::RCGC_BANK, ui32Peripheral);
    for (uint32_t ui32Read = 0; ui32Read < GATE_SETTLE_CLOCKS; ui32Read++) {
        uint32_t ui32Seen = reg(ui32Gate);
        (void)ui32Seen;
    }
}
