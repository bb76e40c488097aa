// The run-time between the reset entry and main, and the exit path after it.
// It does only what this image needs: no memory protection to set up, no
// constructors to run (the linker script refuses any), no profiler to call.
#include <stdint.h>

#include "hw/scb.hpp"
#include "named.hpp"

using StatusHook = void (*)(int);
using Hook = void (*)(void);

extern "C" {
// linker symbols
extern uint32_t __stack;
extern uint32_t __STACK_SIZE;
// where .data's initial values go, how many bytes, where they are in flash
extern uint8_t __cinit_dest;
extern uint8_t __cinit_size; // absolute: its address is the length
extern const uint8_t __cinit_src;

CORVALE_NAMED int main(void);
CORVALE_NAMED [[noreturn]] void _c_int00(void);
CORVALE_NAMED [[noreturn]] void exit(int status);
CORVALE_NAMED [[noreturn]] void abort(void);
CORVALE_NAMED void corvale_copy_data(void);
CORVALE_NAMED void corvale_loader_exit(void);

// The stack pointer the run-time set for main; nothing reads it back. It is set
// before the initial values are written, so the .cinit record leaves it out.
__attribute__((section(".data.main_func_sp"), used)) uint32_t main_func_sp = 0;
}

// The run-time's initialisation table: one record for .data.
struct CinitRecord {
    uint8_t* pui8Dest;
    uint32_t ui32Size;
    const uint8_t* pui8Src;
};
__attribute__((section(".cinit"), used)) static const CinitRecord g_sCinit asm("g_sCinit") = {
    &__cinit_dest, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&__cinit_size)), &__cinit_src};

// What exit calls before it stops, when registered: destructors with the exit
// status, then a clean-up. Nothing registers either here; a single thread needs
// no lock around them.
struct ExitHooks {
    StatusHook pfnDestructors;
    Hook pfnCleanup;
};
extern "C" ExitHooks g_sExitHooks;
__attribute__((used)) ExitHooks g_sExitHooks = {nullptr, nullptr};

// _c_int00 is plain assembly (no operands in a naked function): the address and
// access bits it writes are checked against the register map here.
static_assert(hw::scb::CPACR == 0xE000ED88 && hw::scb::CPACR_CP10_CP11_FULL == 0x00F00000);

// The FPU is opened before anything else (CP10 and CP11 full access), then the
// stack is set from the linker's symbols, so a start at this entry without a
// reset behaves the same. main gets argc 0 and a null argv; its result is dropped.
extern "C" __attribute__((naked)) void _c_int00(void) {
    __asm volatile("ldr   r0, =0xE000ED88\n"
                   "ldr   r1, [r0]\n"
                   "orr   r1, r1, #0x00F00000\n"
                   "str   r1, [r0]\n"
                   "dsb\n"
                   "isb\n"
                   "ldr   r0, =__stack\n"
                   "ldr   r1, =__STACK_SIZE\n"
                   "add   r0, r0, r1\n"
                   "bic   r0, r0, #7\n"
                   "mov   sp, r0\n"
                   "ldr   r1, =main_func_sp\n"
                   "str   r0, [r1]\n"
                   "bl    corvale_copy_data\n"
                   "movs  r0, #0\n"
                   "movs  r1, #0\n"
                   "bl    main\n"
                   "movs  r0, #1\n"
                   "bl    exit\n"
                   ".ltorg\n");
}

extern "C" void corvale_copy_data(void) {
    // read the record as stored, not as the compiler knows it
    const volatile CinitRecord& rRecord = g_sCinit;
    uint8_t* pui8Dest = rRecord.pui8Dest;
    const uint8_t* pui8Src = rRecord.pui8Src;
    uint32_t ui32Size = rRecord.ui32Size;
    for (uint32_t ui32Idx = 0; ui32Idx < ui32Size; ui32Idx++) pui8Dest[ui32Idx] = pui8Src[ui32Idx];
}

extern "C" void exit(int status) {
    // read as stored: a debugger may have registered a hook
    const volatile ExitHooks& rHooks = g_sExitHooks;
    if (StatusHook pfnDestructors = rHooks.pfnDestructors) pfnDestructors(status);
    if (Hook pfnCleanup = rHooks.pfnCleanup) pfnCleanup();
    abort();
}

// Where a loader or debugger sees that the program has ended.
extern "C" void corvale_loader_exit(void) {
    __asm volatile("");
}

extern "C" void abort(void) {
    corvale_loader_exit();
    for (;;) __asm volatile("");
}
