@ System exceptions pended through ICSR, and an SVC. The test sets PC to a
@ scenario's label after a reset, R4 to the value written to ICSR and R5 to
@ BASEPRI. Every handler logs its IPSR on entry; thread code logs 0xA0 before
@ it unmasks and 0xA1 at the end, the SVC handler 0xB0 before it returns. The
@ log is a word list at log_base; log_ptr points past its last entry.
    .syntax unified
    .thumb

    .equ ICSR, 0xE000ED04
    .equ log_ptr, 0x20000400
    .equ log_base, 0x20000404

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word trap, trap, trap, trap, trap @ NMI, HardFault, MemManage, BusFault, UsageFault
    .word 0, 0, 0, 0
    .word svc_handler
    .word 0, 0
    .word pendsv_handler
    .word systick_handler

    .text
#include "handler.inc"

    @ appends a register to the log; uses r2 and r3
    .macro log reg
    ldr r2, =log_ptr
    ldr r3, [r2]
    str \reg, [r3], #4
    str r3, [r2]
    .endm

    .macro mark value
    movs r0, #\value
    log r0
    .endm

    .macro log_ipsr
    mrs r0, ipsr
    log r0
    .endm

    .macro start
    ldr r2, =log_ptr
    ldr r3, =log_base
    str r3, [r2]
    .endm

handler reset
    b done

@ an SVC; its handler writes R4 to ICSR
handler svc_from_thread
    start
    svc #0
    mark 0xA1
    b done

handler pend_from_thread
    start
    ldr r1, =ICSR
    str r4, [r1]
    mark 0xA1
    b done

handler pend_masked
    start
    cpsid i
    ldr r1, =ICSR
    str r4, [r1]
    mark 0xA0
    cpsie i
    mark 0xA1
    b done

handler pend_basepri
    start
    msr basepri, r5
    ldr r1, =ICSR
    str r4, [r1]
    mark 0xA0
    movs r0, #0
    msr basepri, r0
    mark 0xA1
    b done

handler done
    b done

handler svc_handler
    log_ipsr
    cbz r4, 1f
    ldr r1, =ICSR
    str r4, [r1]
1:  mark 0xB0
    bx lr

handler pendsv_handler
    log_ipsr
    bx lr

handler systick_handler
    log_ipsr
    bx lr

handler trap
    b trap

    .ltorg
