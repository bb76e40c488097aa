#include "driverlib/gpio.hpp"

#include "hw/gpio.hpp"
#include "hw/reg.hpp"

using hw::reg;
namespace gp = hw::gpio;

namespace {

// How a peripheral pin is set up, register by register: each entry sets or
// clears the pins' bits. Open drain is chosen per call.
constexpr uint16_t SET = 0x8000;
constexpr uint16_t OPEN_DRAIN = 0x4000;
constexpr uint16_t OFFSET = 0x0FFF;
constexpr uint16_t g_pui16PinSetup[] = {
    gp::DIR,              // input: the peripheral drives it
    gp::AFSEL | SET,      // alternate function
    gp::DR2R | SET,       // 2 mA (clears the pins' 4 mA and 8 mA bits)
    gp::ODR | OPEN_DRAIN, // open-drain or push-pull
    gp::PUR,              // no pull-up
    gp::PDR,              // no pull-down
    gp::DEN | SET,        // digital function on
    gp::AMSEL,            // analog function off
};

void PeripheralPins(uint32_t ui32Port, uint8_t ui8Pins, bool bOpenDrain) {
    for (uint16_t ui16Step : g_pui16PinSetup) {
        volatile uint32_t& rReg = reg(ui32Port + (ui16Step & OFFSET));
        bool bSet = (ui16Step & SET) || ((ui16Step & OPEN_DRAIN) && bOpenDrain);
        rReg = bSet ? (rReg | ui8Pins) : (rReg & ~uint32_t{ui8Pins});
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
