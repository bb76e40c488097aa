@ Three rounds of: start the fake device (write its offset 4), poll its status
@ word at offset 0 until it reads non-zero. Then park.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word reset, reset

    .text
    .global reset
    .thumb_func
    .type reset, %function
reset:
    ldr r1, =0x40000000
    movs r4, #3
round:
    str r4, [r1, #4]
poll:
    ldr r0, [r1]
    cmp r0, #0
    beq poll
    subs r4, #1
    bne round
    .global done
done:
    b done
    .ltorg
