@ Counted waits of several shapes, each entered by setting the PC to its label
@ with the count in R4. Each starts the fake device (ready 100 us after the
@ write), then polls it at most R4 times; it parks at its `_ready` label if the
@ device answered in time, at `_timed_out` if the count ran out, and at
@ `_early` where the loop leaves on a value of the count itself.
#include "fake_device.inc"

    .macro park name
    .global \name
\name:
    b \name
    .endm

    .macro start
    start_device r2
    movs r3, #1
    .endm

@ As compiled C polls a driver call: the status read in a function of its own,
@ a 32-bit SUBS.
handler reset
    .global call_wait
call_wait:
    start
1:  mov r0, r2
    bl status
    tst r0, r3
    bne call_wait_ready
    subs.w r4, r4, #1
    bne 1b
    park call_wait_timed_out
    park call_wait_ready

    .thumb_func
status:
    ldr.w r0, [r0, #0]
    bx lr

@ Three at a time while the count stays above 3 (unsigned).
    .global step3
    .thumb_func
step3:
    start
1:  ldr r0, [r2]
    cmp r0, #0
    bne step3_ready
    subs r4, #3
    bhi 1b
    park step3_timed_out
    park step3_ready

@ Up to the wrap to 0: the test gives R4 as 2^32 minus the count.
    .global count_up
    .thumb_func
count_up:
    start
1:  ldr r0, [r2]
    cmp r0, #0
    bne count_up_ready
    adds r4, r4, #1
    bne 1b
    park count_up_timed_out
    park count_up_ready

@ The count is compared besides being counted: it leaves at 50.
    .global compared
    .thumb_func
compared:
    start
1:  ldr r0, [r2]
    cmp r0, #0
    bne compared_ready
    cmp r4, #50
    beq compared_early
    subs r4, #1
    bne 1b
    park compared_timed_out
    park compared_ready
    park compared_early

@ The count's low bits are tested besides: it leaves at a multiple of 512.
    .global shifted
    .thumb_func
shifted:
    start
1:  ldr r0, [r2]
    cmp r0, #0
    bne shifted_ready
    lsls r5, r4, #23
    beq shifted_early
    subs r4, #1
    bne 1b
    park shifted_timed_out
    park shifted_ready
    park shifted_early
    .ltorg
