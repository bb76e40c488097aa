@ Lock-ups at a known cycle. The reset runs three instructions and an
@ undefined one, whose HardFault handler runs two more and faults itself: the
@ core locks up at the end of the seventh instruction. A test may start at
@ nmi_fault instead, which pends NMI (cycle 3) and whose handler faults in its
@ third instruction, the sixth of the run.
    .syntax unified
    .thumb

    .equ ICSR, 0xE000ED04
    .equ NMIPENDSET, 0x80000000

    .section .vectors, "a"
    .word 0x20001000        @ initial SP
    .word reset
    .word nmi_handler
    .word hardfault_handler

    .text
#include "handler.inc"

handler reset
    movs r0, #1
    movs r1, #2
    movs r2, #3
handler reset_fault
    udf #0

handler hardfault_handler
    movs r3, #4
    movs r4, #5
handler hardfault_fault
    udf #1

handler nmi_fault
    ldr r1, =ICSR
    ldr r2, =NMIPENDSET
    str r2, [r1]
handler after_nmi_pend
    b .

handler nmi_handler
    movs r3, #4
    movs r4, #5
handler nmi_fault_insn
    udf #2

    .ltorg
