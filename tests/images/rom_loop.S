/* Branches to where the ROM's own reset vector leads: a branch to itself in the
   ROM that no routine table names. */
    .syntax unified
    .thumb
    .section .vectors, "a"
    .word 0x20000200
    .word reset + 1

    .text
    .global reset
    .thumb_func
    .type reset, %function
reset:
    ldr r0, =0x01000004     /* the ROM's reset vector */
    ldr r0, [r0]
    bx r0
    .ltorg
