@ Exception entry and return on either stack, nested, with FP frames, and the
@ faults of entry and return. The test sets PC to `run` after a reset, and:
@   r4  PSP before the SVC      r5  CONTROL before the SVC (MSR)
@   r6  EXC_RETURN the SVC handler returns with (0: its LR)
@   r7  nonzero: the SVC handler pends NMI
@   r8  nonzero: the SVC handler loads S0-S15 (its first FP instruction)
@   r9  SHCSR                   r10 EXC_RETURN the NMI handler returns with (0: its LR)
@   r11 nonzero: the SVC handler sets MSP to it before returning
@   r12 nonzero: FPCCR
@ Each step appends a record to the log at log_base (log_ptr points past its
@ last): id, LR, SP, IPSR, CONTROL, PSP, MSP, FPCCR, FPCAR. Thread code sets
@ S0-S15 and FPSCR before the SVC and stores them at fp_record after it.
    .syntax unified
    .thumb


    .equ ICSR, 0xE000ED04
    .equ SHCSR, 0xE000ED24
    .equ CPACR, 0xE000ED88
    .equ FPCCR, 0xE000EF34
    .equ NMIPENDSET, 0x80000000
    .equ log_ptr, 0x20000400
    .equ log_base, 0x20000404
    .equ fp_record, 0x20000600    @ S0-S15, FPSCR
    .equ thread_fpscr, 0x80C00000 @ N, RMode 3

    .section .vectors, "a"
    .word 0x20001000
    .word run
    .word nmi_handler
    .word hardfault_handler
    .word park, busfault_handler, usagefault_handler
    .word 0, 0, 0, 0
    .word svc_handler
    .word park, 0, park, park

    .text
#include "handler.inc"

    .macro record id
    ldr r0, =log_ptr
    ldr r1, [r0]
    movs r2, #\id
    str r2, [r1], #4
    str lr, [r1], #4
    mov r2, sp
    str r2, [r1], #4
    mrs r2, ipsr
    str r2, [r1], #4
    mrs r2, control
    str r2, [r1], #4
    mrs r2, psp
    str r2, [r1], #4
    mrs r2, msp
    str r2, [r1], #4
    ldr r3, =FPCCR
    ldr r2, [r3]
    str r2, [r1], #4
    ldr r2, [r3, #4]
    str r2, [r1], #4
    str r1, [r0]
    .endm

handler run
    ldr r0, =log_ptr
    ldr r1, =log_base
    str r1, [r0]
    ldr r0, =CPACR
    ldr r1, =0x00F00000
    str r1, [r0]
    dsb
    isb
    ldr r0, =SHCSR
    str r9, [r0]
    cmp r12, #0
    beq 1f
    ldr r0, =FPCCR
    str r12, [r0]
1:  ldr r0, =thread_fp
    vldm r0, {s0-s15}
    ldr r1, =thread_fpscr
    vmsr fpscr, r1
    msr psp, r4
    msr control, r5
    isb
    record 0xA0
    svc #0
handler after_svc
    record 0xA1
    ldr r0, =fp_record
    vstm r0, {s0-s15}
    vmrs r1, fpscr
    str r1, [r0, #64]
handler done
    b done

handler svc_handler
    record 0xB0
    cbz r7, 1f
    ldr r0, =ICSR
    ldr r1, =NMIPENDSET
    str r1, [r0]
1:  cmp r8, #0
    beq 2f
    ldr r0, =handler_fp
    vldm r0, {s0-s15}
    record 0xB1
2:  cmp r11, #0
    beq 3f
    msr msp, r11
3:  cbz r6, 4f
    mov lr, r6
4:  bx lr

handler nmi_handler
    record 0xC0
    cmp r10, #0
    beq 1f
    mov lr, r10
1:  bx lr

handler hardfault_handler
    record 0xD3
handler hardfault_park
    b hardfault_park

handler busfault_handler
    record 0xD5
handler busfault_park
    b busfault_park

handler usagefault_handler
    record 0xD6
handler usagefault_park
    b usagefault_park

handler park
    b park

    .ltorg
    .align 2
thread_fp:
    .word 0x3F800000, 0x40000000, 0x40400000, 0x40800000
    .word 0x40A00000, 0x40C00000, 0x40E00000, 0x41000000
    .word 0x41100000, 0x41200000, 0x41300000, 0x41400000
    .word 0x41500000, 0x41600000, 0x41700000, 0x41800000
handler_fp:
    .word 0xBF800000, 0xC0000000, 0xC0400000, 0xC0800000
    .word 0xC0A00000, 0xC0C00000, 0xC0E00000, 0xC1000000
    .word 0xC1100000, 0xC1200000, 0xC1300000, 0xC1400000
    .word 0xC1500000, 0xC1600000, 0xC1700000, 0xC1800000
