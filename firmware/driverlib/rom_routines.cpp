#include "driverlib/rom_routines.hpp"

#include "driverlib/periph_id.hpp"
#include "hw/reg.hpp"
#include "hw/sysctl.hpp"
#include "hw/uart.hpp"

using hw::reg;
namespace ua = hw::uart;

extern "C" uint32_t RomSysCtlPeripheralPresent(uint32_t ui32Peripheral) {
    return reg(periph_id::bankRegister(hw::sysctl::PP_BANK, ui32Peripheral)) &
           periph_id::bit(ui32Peripheral);
}

extern "C" void RomSysCtlPeripheralEnable(uint32_t ui32Peripheral) {
    periph_id::enableClock(ui32Peripheral);
}

extern "C" void RomUARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                                       uint32_t ui32Config) {
    // Never reprogram a running UART. What it holds leaves first, while it can
    // still send: a stopped UART keeps a held byte, and BUSY with it, for good.
    // Then stop it and flush the transmit FIFO.
    constexpr uint32_t SENDING = ua::CTL_UARTEN | ua::CTL_TXE;
    if ((reg(ui32Base + ua::CTL) & SENDING) == SENDING) {
        while (reg(ui32Base + ua::FR) & ua::FR_BUSY) {
        }
    }
    reg(ui32Base + ua::CTL) &= ~ua::CTL_UARTEN;
    reg(ui32Base + ua::LCRH) &= ~ua::LCRH_FEN;

    if (ui32Baud * 16 > ui32UARTClk) {
        reg(ui32Base + ua::CTL) |= ua::CTL_HSE; // 8x oversampling for rates above clock / 16
        ui32Baud /= 2;
    } else {
        reg(ui32Base + ua::CTL) &= ~ua::CTL_HSE;
    }
    // divisor in 64ths, rounded to nearest: clock / (16 x baud) x 64
    uint32_t ui32Div = ((ui32UARTClk * 8) / ui32Baud + 1) / 2;
    reg(ui32Base + ua::IBRD) = ui32Div / 64;
    reg(ui32Base + ua::FBRD) = ui32Div % 64;
    reg(ui32Base + ua::LCRH) = ui32Config; // latches the divisor too
}

extern "C" void RomUARTEnable(uint32_t ui32Base) {
    reg(ui32Base + ua::CTL) |= ua::CTL_UARTEN | ua::CTL_TXE | ua::CTL_RXE;
}

extern "C" void RomUARTCharPut(uint32_t ui32Base, uint8_t ui8Data) {
    while (reg(ui32Base + ua::FR) & ua::FR_TXFF) {
    }
    reg(ui32Base + ua::DR) = ui8Data;
}
