@ A polling loop that also adds in the FPU each round: start the fake device
@ (ready 100 us after the write), then poll it, adding S1 (1.0) to S0 once a
@ round, and park at `done` with the count of rounds in S0.
#include "fake_device.inc"

    .equ CPACR, 0xE000ED88

handler reset
    ldr r0, =CPACR
    ldr r1, [r0]
    orr r1, r1, #0x00F00000
    str r1, [r0]
    dsb
    isb
    vmov.f32 s1, #1.0
    vsub.f32 s0, s1, s1
    start_device r1
poll:
    ldr r0, [r1]
    vadd.f32 s0, s0, s1
    cmp r0, #0
    beq poll
    .global done
done:
    b done
    .ltorg
