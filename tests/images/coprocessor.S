@ Coprocessor instructions on a core whose only coprocessor is the FPU (CP10
@ and CP11). The reset runs an MRC to coprocessor 2 with the UsageFault
@ disabled, as reset leaves it; a test may start at another scenario's label
@ instead. Every handler parks at a label of its own.
    .syntax unified
    .thumb

    .equ SHCSR, 0xE000ED24
    .equ USGFAULTENA, 0x00040000
    .equ CPACR, 0xE000ED88

    .section .vectors, "a"
    .word 0x20001000        @ initial SP
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word 0, 0              @ MemManage, BusFault
    .word usagefault_handler
    .word 0, 0, 0, 0
    .word svc_handler

    .text
#include "handler.inc"

handler reset
    movs r0, #5
handler mrc_insn
    mrc p2, 0, r0, c1, c2, 3
    b .

handler cdp_insn
    cdp p3, 1, c1, c2, c3, 4
    b .

handler mcrr_insn
    mcrr p7, 0, r0, r1, c7
    b .

handler ldc_insn
    ldr r1, =0x20000100
    ldc p5, c4, [r1]
    b .

handler mrc_cp15_insn       @ no system coprocessor on an M-profile core
    mrc p15, 0, r0, c0, c0, 0
    b .

@ the UsageFault enabled: taken itself, not escalated
handler usagefault_on
    ldr r1, =SHCSR
    ldr r2, =USGFAULTENA
    str r2, [r1]
handler usagefault_on_insn
    mrc p2, 0, r0, c1, c2, 3
    b .

@ CPACR as reset leaves it
handler fp_off
    movs r0, #0
handler fp_off_insn
    vadd.f32 s0, s1, s2
    b .

handler fp_off_vmrs
    vmrs r0, fpscr
    b .

handler fp_off_vldr
    ldr r1, =0x20000100
handler fp_off_vldr_insn
    vldr s0, [r1]
    b .

@ R2 is written to CPACR before the FP instruction; the result lands in R0
handler fp_with_cpacr
    ldr r1, =CPACR
    str r2, [r1]
    dsb
    isb
handler fp_with_cpacr_insn
    vmov.f32 s1, #1.0
    vadd.f32 s0, s1, s1
    vmov r0, s0
handler fp_done
    b .

@ the same from unprivileged thread mode (CONTROL.nPRIV)
handler fp_unprivileged
    ldr r1, =CPACR
    str r2, [r1]
    dsb
    isb
    movs r3, #1
    msr control, r3
    isb
handler fp_unprivileged_insn
    vmov.f32 s1, #1.0
    vmov r0, s1
handler fp_unprivileged_done
    b .

@ a failing condition: the instruction does nothing, so it cannot fault
handler fp_off_skipped
    movs r0, #0
    cmp r0, #0
    it ne
    vaddne.f32 s0, s1, s1
handler fp_off_skipped_done
    b .

handler nmi_handler
    b .
handler hardfault_handler
    b .
handler usagefault_handler
    b .
handler svc_handler
    b .

    .ltorg
