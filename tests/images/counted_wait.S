@ A counted wait: start the fake device (ready 100 us after the write), then
@ read its status at most R5 times, counting R5 down. The test sets R5. Parks
@ at `ready` if the device answered in time, at `timed_out` if not.
#include "fake_device.inc"

handler reset
    start_device r1
wait:
    ldr r0, [r1]
    cmp r0, #0
    bne ready
    subs r5, #1
    bne wait
    .global timed_out
timed_out:
    b timed_out
    .global ready
ready:
    b ready
    .ltorg
