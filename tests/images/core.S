@ Scenarios for the core's tests. The test starts each one by setting PC to
@ its label after a reset; every handler parks at a label of its own.
    .syntax unified
    .thumb

    .section .vectors, "a"
vectors:
    .word 0x20001000        @ initial SP
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word memmanage_handler
    .word busfault_handler
    .word usagefault_handler
    .word 0, 0, 0, 0
    .word svc_handler
    .word 0, 0, 0, 0

    .text
#include "handler.inc"

handler reset
    movs r0, #1
    movs r1, #2
    movs r2, #3
handler park
    b park

@ five instructions after the first, then the self-loop
handler count5
    movs r0, #1
    movs r0, #2
    movs r0, #3
    movs r0, #4
    movs r0, #5
    b .

handler count_loop
    adds r0, #1
    b count_loop

handler undefined
    movs r0, #7
    udf #0
    b .

handler unclocked_load      @ I2C0 without its RCGC bit
    ldr r1, =0x40020000
    movs r0, #9
handler unclocked_load_insn
    ldr r1, [r1]
    b .

handler enabled_busfault
    ldr r2, =0xE000ED24     @ SHCSR
    ldr r3, =0x00020000     @ BUSFAULTENA
    str r3, [r2]
    ldr r1, =0x40020000
    ldr r1, [r1]
    b .

handler unmapped_load
    ldr r1, =0x30000000
handler unmapped_load_insn
    ldr r0, [r1]
    b .

handler flash_write
    ldr r1, =0x00000100
handler flash_write_insn
    str r0, [r1]
    b .

handler rom_write
    ldr r1, =0x01000010
handler rom_write_insn
    str r0, [r1]
    b .

handler erased_flash_write
    ldr r1, =0x00080000
handler erased_flash_write_insn
    str r0, [r1]
    b .

handler bad_fetch
    ldr r1, =0x30000001
    bx r1

handler even_branch
    ldr r1, =park           @ bit 0 clear: ARM state
    bic r1, r1, #1
    bx r1

@ an SVC whose handler adds one to the stacked R0 and returns
handler svc_call
    movs r0, #41
    movs r1, #5
    svc #0
handler after_svc
    b .

handler svc_handler
    ldr r1, [sp]
    adds r1, #1
    str r1, [sp]
    bx lr
    .size svc_handler, . - svc_handler

handler nmi_pend
    ldr r1, =0xE000ED04     @ ICSR
    mov r2, #0x80000000     @ NMIPENDSET
    str r2, [r1]
handler after_nmi_pend
    b .

@ switch to the second table, whose HardFault handler faults itself
handler lockup
    ldr r1, =0xE000ED08     @ VTOR
    ldr r2, =vectors2
    str r2, [r1]
    udf #1

handler push_four
    push {r0-r3}
    b .

handler rom_call
    ldr r1, =0x01000001
    blx r1
    b .

handler nmi_handler
    b .
handler hardfault_handler
    b .
handler memmanage_handler
    b .
handler busfault_handler
    b .
handler usagefault_handler
    b .
handler faulting_hardfault
    udf #2

    .ltorg

    .balign 1024
vectors2:
    .word 0x20001000
    .word reset
    .word nmi_handler
    .word faulting_hardfault
