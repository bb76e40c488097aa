#include "driverlib/gpio.hpp"

#include "hw/gpio.hpp"
#include "hw/reg.hpp"

using hw::reg;
namespace gp = hw::gpio;

namespace {

// How a peripheral pin is set up, register by register: each register in turn
// gets the pins' bits set or cleared.
constexpr uint16_t g_pui16PinSetup[] = {
    gp::DIR,   // cleared: input, the peripheral drives it
    gp::AFSEL, // set: alternate function
    gp::DR2R,  // set: 2 mA (clears the pins' 4 mA and 8 mA bits)
    gp::ODR,   // open-drain or push-pull, chosen per call
    gp::PUR,   // cleared: no pull-up
    gp::PDR,   // cleared: no pull-down
    gp::DEN,   // set: digital function on
    gp::AMSEL, // cleared: analog function off
};
// Bit n set: the register of entry n gets the pins' bits set.
constexpr uint32_t SET_ALWAYS = (1u << 1) | (1u << 2) | (1u << 6);
constexpr uint32_t SET_OPEN_DRAIN = 1u << 3;
static_assert(g_pui16PinSetup[1] == gp::AFSEL && g_pui16PinSetup[2] == gp::DR2R &&
                  g_pui16PinSetup[3] == gp::ODR && g_pui16PinSetup[6] == gp::DEN,
              "the set masks name the table's entries by position");

void PeripheralPins(uint32_t ui32Port, uint8_t ui8Pins, bool bOpenDrain) {
    uint32_t ui32Set = bOpenDrain ? SET_ALWAYS | SET_OPEN_DRAIN : SET_ALWAYS;
    for (uint16_t ui16Offset : g_pui16PinSetup) {
        volatile uint32_t& rReg = reg(ui32Port + ui16Offset);
        rReg = (ui32Set & 1) ? (rReg | ui8Pins) : (rReg & ~uint32_t{ui8Pins});
        ui32Set >>= 1;
    }
}

} // namespace

extern "C" void GPIOPinConfigure(uint32_t ui32PinConfig) {
    uint32_t ui32PortIdx = (ui32PinConfig >> 16) & 0xFF;
    if (ui32PortIdx >= gp::PORT_COUNT) return;
    uint32_t ui32Shift = (ui32PinConfig >> 8) & 0x1C;
    uint32_t ui32Port = gp::PORTA_AHB + ui32PortIdx * gp::AHB_STRIDE;
    reg(ui32Port + gp::PCTL) =
        (reg(ui32Port + gp::PCTL) & ~(0xFu << ui32Shift)) | ((ui32PinConfig & 0xF) << ui32Shift);
}

extern "C" void GPIOPinTypeI2CSCL(uint32_t ui32Port, uint8_t ui8Pins) {
    PeripheralPins(ui32Port, ui8Pins, false);
}

extern "C" void GPIOPinTypeI2C(uint32_t ui32Port, uint8_t ui8Pins) {
    PeripheralPins(ui32Port, ui8Pins, true);
}

extern "C" void GPIOPinTypeUART(uint32_t ui32Port, uint8_t ui8Pins) {
    PeripheralPins(ui32Port, ui8Pins, false);
}
