@ One SVC from thread mode with every stacked register and flag set to a known
@ value. The test sets SP before the run. The handler copies what it finds on
@ entry to `entry_record`; back in thread mode the code stores its registers
@ at `return_record`, then parks.
    .syntax unified
    .thumb

    .equ entry_record, 0x20000100  @ handler SP, LR, then the 8 stacked words
    .equ return_record, 0x20000200 @ R0-R3, R12, LR, SP, APSR

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word park, park, park, park, park
    .word 0, 0, 0, 0
    .word svc_handler

    .text
#include "handler.inc"

handler reset
    ldr r0, =0xA8050000     @ N C Q set, Z V clear, GE = 0b0101
    msr APSR_nzcvqg, r0     @ nothing below changes the flags
    ldr r0, =0x10000001
    ldr r1, =0x20000002
    ldr r2, =0x30000003
    ldr r3, =0x40000004
    ldr r4, =0xC000000C
    mov r12, r4
    ldr lr, =0xE000000E
    svc #0
handler after_svc
    ldr r7, =return_record
    stm r7, {r0-r3, r12, lr}
    mov r6, sp
    str r6, [r7, #24]
    mrs r6, apsr
    str r6, [r7, #28]
handler park
    b park

handler svc_handler
    ldr r0, =entry_record
    mov r1, sp
    stm r0!, {r1, lr}
    ldm r1!, {r2, r3}
    stm r0!, {r2, r3}
    ldm r1!, {r2, r3}
    stm r0!, {r2, r3}
    ldm r1!, {r2, r3}
    stm r0!, {r2, r3}
    ldm r1!, {r2, r3}
    stm r0!, {r2, r3}
    bx lr
    .size svc_handler, . - svc_handler

    .ltorg
