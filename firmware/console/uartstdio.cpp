#include "console/uartstdio.hpp"

#include "console/rom.hpp"
#include "driverlib/sysctl.hpp"
#include "hw/uart.hpp"

static constexpr uint32_t PORT_COUNT = 3;

// Module data is private but keeps its plain name in the image's symbol table.
static const uint32_t g_ui32UARTBase[PORT_COUNT] asm("g_ui32UARTBase") = {
    hw::uart::UART0_BASE, hw::uart::UART1_BASE, hw::uart::UART2_BASE};
// UART n's identifier for the ROM's system-control routines
static const uint32_t g_ui32UARTPeriph[PORT_COUNT] asm("g_ui32UARTPeriph") = {
    SYSCTL_PERIPH_UART0, SYSCTL_PERIPH_UART0 + 1, SYSCTL_PERIPH_UART0 + 2};

// 8 data bits, no parity, one stop bit, FIFO off, in the line-control layout.
static constexpr uint32_t LINE_CONFIG = 0x60;

// The bound UART's base address; 0 while no port is bound. Start-up writes it
// from the initial values on every reset.
static uint32_t g_ui32Base asm("g_ui32Base") = 0;

extern "C" void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock) {
    if (ui32PortNum >= PORT_COUNT) return; // no such port: the binding stays as it was
    uint32_t ui32Periph = g_ui32UARTPeriph[ui32PortNum];
    if (rom::SysCtlPeripheralPresent(ui32Periph) == 0) return;
    g_ui32Base = g_ui32UARTBase[ui32PortNum];
    rom::SysCtlPeripheralEnable(ui32Periph);
    rom::UARTConfigSetExpClk(g_ui32Base, ui32SrcClock, ui32Baud, LINE_CONFIG);
    rom::UARTEnable(g_ui32Base);
}

extern "C" int UARTwrite(const char* pcBuf, uint32_t ui32Len) {
    const auto* pui8Buf = reinterpret_cast<const uint8_t*>(pcBuf);
    const uint8_t* pui8End = pui8Buf + ui32Len;
    // a line feed goes out as CR, then again as itself
    bool bCrSent = false;
    // an unbound console drops its output rather than writing through address 0
    while (pui8Buf != pui8End && g_ui32Base != 0) {
        uint8_t ui8Char = *pui8Buf;
        if (ui8Char == '\n' && !bCrSent) {
            ui8Char = '\r';
            bCrSent = true;
        } else {
            pui8Buf++;
            bCrSent = false;
        }
        rom::UARTCharPut(g_ui32Base, ui8Char);
    }
    return static_cast<int>(ui32Len);
}

extern "C" void UARTprintf(const char* pcString, ...) {
    va_list vaArgP;
    va_start(vaArgP, pcString);
    UARTvprintf(pcString, vaArgP);
    va_end(vaArgP);
}
