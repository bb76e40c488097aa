@ A system reset requested through AIRCR.SYSRESETREQ. Each start counts itself
@ in an SRAM word (SRAM keeps its contents across a system reset) and leaves a
@ mark in system control's IMC; the first start then requests the reset. The
@ second start reads IMC back into R5 before it sets it (0 after a reset) and
@ parks at `second`; a request that is ignored parks at `ignored`.
    .syntax unified
    .thumb

    .equ starts, 0x20000100
    .equ IMC, 0x400FE054
    .equ AIRCR, 0xE000ED0C

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word trap, trap

    .text
    .global reset
    .thumb_func
    .type reset, %function
reset:
    ldr r0, =starts
    ldr r1, [r0]
    ldr r2, =0xA5A5A5A5     @ SRAM's fill before the first start
    cmp r1, r2
    bne counted
    movs r1, #0
counted:
    adds r1, #1
    str r1, [r0]
    ldr r3, =IMC
    ldr r5, [r3]
    movs r4, #0x40
    str r4, [r3]
    cmp r1, #2
    bge second
    ldr r3, =AIRCR
    ldr r4, =0x05FA0004     @ key and SYSRESETREQ
    str r4, [r3]
    dsb
    .global ignored
ignored:
    b ignored
    .global second
second:
    b second

    .thumb_func
trap:
    b trap
    .ltorg
