#include "driverlib/gpio.hpp"

#include "hw/gpio.hpp"
#include "hw/reg.hpp"

using hw::reg;
namespace gp = hw::gpio;

namespace {

// Hands pins to their peripheral: 2 mA, no pull, digital; open-drain or push-pull.
void PeripheralPins(uint32_t ui32Port, uint8_t ui8Pins, bool bOpenDrain) {
    reg(ui32Port + gp::DIR) &= ~uint32_t{ui8Pins};
    reg(ui32Port + gp::AFSEL) |= ui8Pins;
    reg(ui32Port + gp::DR2R) |= ui8Pins; // clears the pins' 4 mA and 8 mA bits
    if (bOpenDrain) {
        reg(ui32Port + gp::ODR) |= ui8Pins;
    } else {
        reg(ui32Port + gp::ODR) &= ~uint32_t{ui8Pins};
    }
    reg(ui32Port + gp::PUR) &= ~uint32_t{ui8Pins};
    reg(ui32Port + gp::PDR) &= ~uint32_t{ui8Pins};
    reg(ui32Port + gp::DEN) |= ui8Pins;
    reg(ui32Port + gp::AMSEL) &= ~uint32_t{ui8Pins};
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
