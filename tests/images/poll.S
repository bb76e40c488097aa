@ Three rounds of: start the fake device (write its offset 4), poll its status
@ word at offset 0 until it reads non-zero. Then park.
#include "fake_device.inc"

handler reset
    ldr r1, =FAKE_DEVICE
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
