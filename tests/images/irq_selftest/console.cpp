#include "console.hpp"

#include "console/rom.hpp"
#include "console/uartstdio.hpp"
#include "driverlib/sysctl.hpp"
#include "hw/reg.hpp"
#include "irq.hpp"
#include "irq_hw.hpp"

using hw::reg;
namespace ua = hw::uart;

// Bytes waiting for the FIFO: a power of two, so free-running counts index it.
// Smaller than the report, so that the writer also waits for room.
static constexpr uint32_t RING_SIZE = 64;
static_assert((RING_SIZE & (RING_SIZE - 1)) == 0);

// The longest wait SysTick can time: 16.7 million clocks, 140 ms even at 120 MHz,
// where a full FIFO leaves the line at 115200 baud in 1.4 ms.
static constexpr uint32_t CONSOLE_WAIT_CLOCKS = hw::systick::RELOAD_MAX + 1;

static volatile uint8_t g_pui8Ring[RING_SIZE] asm("g_pui8Ring");
// Counts of bytes ever put into the ring (by the writer) and ever moved to the
// FIFO (by the fill, in the handler or with interrupts off).
static volatile uint32_t g_ui32RingIn asm("g_ui32RingIn") = 0;
static volatile uint32_t g_ui32RingOut asm("g_ui32RingOut") = 0;

// The bound UART's base address; 0 while no port is bound, or once a console
// that stopped draining has been given up.
static volatile uint32_t g_ui32Base asm("g_ui32Base") = 0;

// internal linkage, plain names in the image's symbol table like the module's data
extern "C" {
static bool RingFull(void);
static void ConsoleFill(void);
static void ConsoleKick(void);
static void ConsoleAbandon(void);
}

static bool RingFull(void) {
    return g_ui32RingIn - g_ui32RingOut == RING_SIZE;
}

// Moves bytes into the FIFO while it has room, and wants the transmit interrupt
// only while bytes are left for it to move.
static void ConsoleFill(void) {
    uint32_t ui32Out = g_ui32RingOut;
    while (ui32Out != g_ui32RingIn && (reg(ua::UART0_BASE + ua::FR) & ua::FR_TXFF) == 0) {
        reg(ua::UART0_BASE + ua::DR) = g_pui8Ring[ui32Out % RING_SIZE];
        ui32Out++;
    }
    g_ui32RingOut = ui32Out;
    if (ui32Out != g_ui32RingIn) {
        reg(ua::UART0_BASE + ua::IM) |= ua::INT_TX;
    } else {
        reg(ua::UART0_BASE + ua::IM) &= ~ua::INT_TX;
    }
}

// The writer fills the FIFO itself after adding bytes: the transmit interrupt
// comes only as the FIFO drains, so an idle UART would never ask for them.
static void ConsoleKick(void) {
    if (g_ui32Base == 0) return;
    __asm volatile("cpsid i" ::: "memory");
    ConsoleFill();
    __asm volatile("cpsie i" ::: "memory");
}

// A UART that takes no byte for a whole wait is given up as an unbound console:
// what is left is dropped, as the polling console drops output with no port.
static void ConsoleAbandon(void) {
    g_ui32Base = 0;
    reg(ua::UART0_BASE + ua::IM) &= ~ua::INT_TX;
}

extern "C" void UART0IntHandler(void) {
    reg(ua::UART0_BASE + ua::ICR) = ua::INT_TX;
    if (g_ui32Base != 0) ConsoleFill();
}

// Only UART0 has its handler in this image's vector table.
extern "C" void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock) {
    if (ui32PortNum != 0) return; // the binding stays as it was
    if (rom::SysCtlPeripheralPresent(SYSCTL_PERIPH_UART0) == 0) return;
    rom::SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    rom::UARTConfigSetExpClk(ua::UART0_BASE, ui32SrcClock, ui32Baud, ua::LCRH_8N1 | ua::LCRH_FEN);
    uint32_t ui32Ifls = reg(ua::UART0_BASE + ua::IFLS) & ~ua::IFLS_TX_MASK;
    reg(ua::UART0_BASE + ua::IFLS) = ui32Ifls | ua::IFLS_TX_QUARTER;
    reg(ua::UART0_BASE + ua::ICR) = ua::INT_TX;
    IntEnableAt(hw::nvic::IRQ_UART0, PRIORITY_UART0);
    rom::UARTEnable(ua::UART0_BASE);
    g_ui32Base = ua::UART0_BASE;
}

extern "C" int UARTwrite(const char* pcBuf, uint32_t ui32Len) {
    const auto* pui8Buf = reinterpret_cast<const uint8_t*>(pcBuf);
    const uint8_t* pui8End = pui8Buf + ui32Len;
    // a line feed goes out as CR, then again as itself
    bool bCrSent = false;
    while (pui8Buf != pui8End && g_ui32Base != 0) {
        uint8_t ui8Char = *pui8Buf;
        if (ui8Char == '\n' && !bCrSent) {
            ui8Char = '\r';
            bCrSent = true;
        } else {
            pui8Buf++;
            bCrSent = false;
        }
        if (RingFull()) {
            ConsoleKick();
            if (!WaitFor([] { return !RingFull(); }, CONSOLE_WAIT_CLOCKS)) {
                ConsoleAbandon();
                break;
            }
        }
        uint32_t ui32In = g_ui32RingIn;
        g_pui8Ring[ui32In % RING_SIZE] = ui8Char;
        g_ui32RingIn = ui32In + 1;
    }
    ConsoleKick();
    return static_cast<int>(ui32Len);
}

extern "C" void UARTprintf(const char* pcString, ...) {
    va_list vaArgP;
    va_start(vaArgP, pcString);
    UARTvprintf(pcString, vaArgP);
    va_end(vaArgP);
}

extern "C" void UARTFlushTx(void) {
    if (g_ui32Base == 0) return;
    if (!WaitFor([] { return g_ui32RingOut == g_ui32RingIn; }, CONSOLE_WAIT_CLOCKS))
        ConsoleAbandon();
}
