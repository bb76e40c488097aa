@ Fault loops: a fault whose handler returns to the faulting instruction, which
@ faults again. The reset runs the undefined-instruction loop; a test may start
@ at another scenario's label instead. The HardFault handler saves R4 and LR
@ like compiled code; with R7 non-zero it counts the faults in the word at R7,
@ with R8 non-zero it adds S1 to S0. Neither is the same from round to round.
    .syntax unified
    .thumb

    .equ CPACR, 0xE000ED88

    .section .vectors, "a"
    .word 0x20001000        @ initial SP
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word 0, 0, 0, 0, 0, 0, 0
    .word svc_handler

    .text
#include "handler.inc"

handler reset
    movs r7, #0
    movs r8, #0
handler udf_loop
    udf #0

handler unclocked_loop      @ I2C0 without its RCGC bit
    ldr r1, =0x40020000
handler unclocked_loop_insn
    ldr r0, [r1]

handler unmapped_loop
    ldr r1, =0x30000000
    ldr r0, [r1]

handler nocp_loop
    mrc p2, 0, r0, c1, c2, 3

handler fp_off_loop         @ CPACR as reset leaves it: no FP access
    vadd.f32 s0, s1, s2

handler svc_loop
    svc #0
    b svc_loop

@ the FPU on, so that the handler may add
handler fp_on_udf_loop
    ldr r1, =CPACR
    ldr r2, =0x00F00000
    str r2, [r1]
    dsb
    isb
    vmov.f32 s0, #1.0
    vmov.f32 s1, #1.0
    udf #1

handler hardfault_handler
    push {r4, lr}
    cbz r7, 1f
    ldr r4, [r7]
    adds r4, #1
    str r4, [r7]
1:  cmp r8, #0
    beq 2f
    vadd.f32 s0, s0, s1
2:  pop {r4, pc}

handler svc_handler
    bx lr

handler nmi_handler
    b .

    .ltorg
