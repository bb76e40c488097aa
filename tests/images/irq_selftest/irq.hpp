// Interrupts of the interrupt image: each source's NVIC enable and priority, and
// the one way the image waits: asleep (WFI) until a handler has made the
// condition true, or SysTick has ended the wait.
#pragma once

#include <stdint.h>

#include "named.hpp"

// Priority levels, 0 the most urgent: the bus's events first, the console's
// refills next, a time-out last (it only ends a wait that is already late).
constexpr uint32_t PRIORITY_I2C0 = 1;
constexpr uint32_t PRIORITY_UART0 = 2;
constexpr uint32_t PRIORITY_SYSTICK = 3;

extern "C" {
CORVALE_NAMED void IntEnableAt(uint32_t ui32Irq, uint32_t ui32Level);
CORVALE_NAMED void WaitTimerInit(void);
CORVALE_NAMED void WaitTimerStart(uint32_t ui32Clocks);
CORVALE_NAMED void WaitTimerStop(void);
CORVALE_NAMED void SysTickIntHandler(void);
}

// Set by SysTick's handler when the current wait's time has run out.
extern volatile bool g_bWaitTimedOut;

// True once fnDone() is, false if SysTick ran ui32Clocks system clocks out first.
// The test and the sleep happen with PRIMASK set: WFI still wakes on a pending
// interrupt, which is taken at the CPSIE after it, so none can come between the
// test and the sleep and leave the core asleep until the time-out.
template <typename Done> inline bool WaitFor(Done fnDone, uint32_t ui32Clocks) {
    WaitTimerStart(ui32Clocks);
    __asm volatile("cpsid i" ::: "memory");
    while (!fnDone() && !g_bWaitTimedOut)
        __asm volatile("wfi\n\tcpsie i\n\tisb\n\tcpsid i" ::: "memory");
    __asm volatile("cpsie i" ::: "memory");
    WaitTimerStop();
    return fnDone();
}
