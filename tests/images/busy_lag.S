@ A wait with a time-out for I2C0's master to show BUSY after a command: the
@ test brings the module up, then sets R0 to I2C0's base, R1 to the command
@ and R3 to the polls. MCS goes on reading as it did before the write for a
@ moment (the BUSY lag), so the first rounds read the same value. Parks at
@ `busy` once MCS reads BUSY, at `gave_up` when the polls run out.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word reset, reset

    .text
#include "handler.inc"

handler reset
    str r1, [r0, #4]        @ MCS: the command
wait:
    ldr r2, [r0, #4]
    lsls r2, r2, #31        @ BUSY is bit 0
    bne busy
    subs r3, #1
    bne wait
handler gave_up
    b gave_up
handler busy
    b busy
