// The five routines of the chip's ROM that the console uses. On silicon they are
// in the ROM; the virtual board's ROM image is built from these sources, and the
// firmware reaches them only through the ROM's routine tables.
#pragma once

#include <stdint.h>

extern "C" {
// system-control table, entry 4: non-zero when the peripheral exists on this part
uint32_t RomSysCtlPeripheralPresent(uint32_t ui32Peripheral);
// system-control table, entry 6
void RomSysCtlPeripheralEnable(uint32_t ui32Peripheral);
// UART table, entry 5: baud rate from the source clock, line format from LCRH's layout
void RomUARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                            uint32_t ui32Config);
// UART table, entry 7
void RomUARTEnable(uint32_t ui32Base);
// UART table, entry 0: waits while the UART cannot take the character
void RomUARTCharPut(uint32_t ui32Base, uint8_t ui8Data);
}
