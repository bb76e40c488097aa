// The interrupt image's start-up: its vector table with the three handlers, the
// reset entry and the traps of every other exception.
#include <stdint.h>

#include "console.hpp"
#include "irq.hpp"
#include "irq_hw.hpp"
#include "named.hpp"

using Vector = void (*)(void);

extern "C" {
// linker symbols
extern uint32_t __stack_top;
extern uint32_t __data_start;
extern uint32_t __data_end;
extern const uint32_t __data_load;
extern uint32_t __bss_start;
extern uint32_t __bss_end;

CORVALE_NAMED int main(void);
CORVALE_NAMED void I2C0IntHandler(void);
CORVALE_NAMED void ResetISR(void);
CORVALE_NAMED [[noreturn]] void SelfTestEnd(void);
// The traps keep plain C names (internal linkage) so a parked PC names its event.
CORVALE_NAMED static void NmiSR(void);
CORVALE_NAMED static void FaultISR(void);
CORVALE_NAMED static void IntDefaultHandler(void);
}

__attribute__((naked, no_icf)) static void NmiSR(void) {
    __asm volatile("1: b 1b");
}
__attribute__((naked, no_icf)) static void FaultISR(void) {
    __asm volatile("1: b 1b");
}
__attribute__((naked, no_icf)) static void IntDefaultHandler(void) {
    __asm volatile("1: b 1b");
}

// Where a finished run parks: with interrupts off, nothing can take the core away.
extern "C" __attribute__((naked)) void SelfTestEnd(void) {
    __asm volatile("cpsid i\n"
                   "1: b 1b");
}

// The FPU first (CP10 and CP11 full access), then the initial values and zeroes;
// the stores go through volatile pointers so that no library call stands in for
// the loops.
extern "C" void ResetISR(void) {
    __asm volatile("ldr   r0, =0xE000ED88\n"
                   "ldr   r1, [r0]\n"
                   "orr   r1, r1, #0x00F00000\n"
                   "str   r1, [r0]\n"
                   "dsb\n"
                   "isb\n" ::
                       : "r0", "r1", "memory");
    const uint32_t* pui32Src = &__data_load;
    for (volatile uint32_t* pui32Dst = &__data_start; pui32Dst != &__data_end; pui32Dst++)
        *pui32Dst = *pui32Src++;
    for (volatile uint32_t* pui32Dst = &__bss_start; pui32Dst != &__bss_end; pui32Dst++)
        *pui32Dst = 0;
    main();
    SelfTestEnd();
}

namespace {

// The core's sixteen exceptions, then IRQs 0 to 15: the image enables only 5 and 8.
constexpr uint32_t SLOT_COUNT = hw::nvic::FIRST_IRQ_SLOT + 16;

constexpr Vector HandlerOf(uint32_t ui32Slot) {
    switch (ui32Slot) {
    case 1:
        return ResetISR;
    case 2:
        return NmiSR;
    case 3:
        return FaultISR;
    case 7:
    case 8:
    case 9:
    case 10:
    case 13:
        return nullptr; // reserved by the core
    case 15:
        return SysTickIntHandler;
    case hw::nvic::FIRST_IRQ_SLOT + hw::nvic::IRQ_UART0:
        return UART0IntHandler;
    case hw::nvic::FIRST_IRQ_SLOT + hw::nvic::IRQ_I2C0:
        return I2C0IntHandler;
    default:
        return IntDefaultHandler;
    }
}

// Slots 1 and up; slot 0 is the stack top.
struct Handlers {
    Vector ppfnSlot[SLOT_COUNT - 1];
};

constexpr Handlers AllHandlers() {
    Handlers sHandlers{};
    for (uint32_t ui32Slot = 1; ui32Slot < SLOT_COUNT; ui32Slot++)
        sHandlers.ppfnSlot[ui32Slot - 1] = HandlerOf(ui32Slot);
    return sHandlers;
}

struct VectorTable {
    const void* pvStackTop;
    Handlers sHandlers;
};
static_assert(sizeof(VectorTable) == 4 * SLOT_COUNT);

} // namespace

// Nothing refers to the table by name: the linker keeps it at address 0.
extern "C" __attribute__((section(".vectors"), used))
const VectorTable g_sVectorTable = {&__stack_top, AllHandlers()};
