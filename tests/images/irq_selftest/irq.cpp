#include "irq.hpp"

#include "hw/reg.hpp"
#include "irq_hw.hpp"

using hw::reg;
namespace st = hw::systick;

volatile bool g_bWaitTimedOut asm("g_bWaitTimedOut") = false;

extern "C" void IntEnableAt(uint32_t ui32Irq, uint32_t ui32Level) {
    uint32_t ui32Word = hw::nvic::IPR0 + (ui32Irq & ~3u);
    uint32_t ui32Shift = (ui32Irq & 3u) * 8;
    reg(ui32Word) = (reg(ui32Word) & ~(0xFFu << ui32Shift)) |
                    (ui32Level << (ui32Shift + hw::nvic::PRIORITY_SHIFT));
    reg(hw::nvic::ISER0 + 4 * (ui32Irq / 32)) = 1u << (ui32Irq % 32);
}

extern "C" void WaitTimerInit(void) {
    reg(st::CSR) = 0;
    uint32_t ui32Shpr3 = reg(hw::scb::SHPR3) & ~(0xFFu << hw::scb::SHPR3_SYSTICK_SHIFT);
    reg(hw::scb::SHPR3) =
        ui32Shpr3 | PRIORITY_SYSTICK << (hw::scb::SHPR3_SYSTICK_SHIFT + hw::nvic::PRIORITY_SHIFT);
}

// One period of the processor's own clock, so that a time-out in clocks holds at
// any system clock; the counter starts from its reload at once (CVR cleared).
extern "C" void WaitTimerStart(uint32_t ui32Clocks) {
    reg(st::CSR) = 0;
    g_bWaitTimedOut = false;
    reg(st::RVR) = ui32Clocks - 1;
    reg(st::CVR) = 0;
    reg(st::CSR) = st::CSR_ENABLE | st::CSR_TICKINT | st::CSR_CLKSOURCE_CPU;
}

extern "C" void WaitTimerStop(void) {
    reg(st::CSR) = 0;
}

// Once per wait: the timer stops itself, so a late wait sees one time-out.
extern "C" void SysTickIntHandler(void) {
    reg(st::CSR) = 0;
    g_bWaitTimedOut = true;
}
