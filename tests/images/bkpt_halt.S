@ A BKPT that semihosting does not serve, between two moves: under a debugger
@ it halts there, without one it is a HardFault (DEBUGEVT).
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word nmi_handler
    .word hardfault_handler

    .text
#include "handler.inc"

handler reset
    movs r0, #1
handler breakpoint
    bkpt #1
handler after_breakpoint
    movs r0, #2
handler park
    b park

handler nmi_handler
    b .
handler hardfault_handler
    b .
