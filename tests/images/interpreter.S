@ The core's own behaviour where a register or memory shows it: the bit-band
@ aliases, BASEPRI's three bits, the hints, the exclusive monitor and code that
@ rewrites itself in SRAM. Each scenario starts at its label and parks at its
@ "_done" label with its results in R0-R3.
    .syntax unified
    .thumb

    .equ WORD, 0x20000200             @ bit-band target in SRAM
    .equ WORD_ALIAS, 0x22000000 + 0x200 * 32
    .equ DEVICE_ALIAS, 0x42000000     @ bit 0 of the fake device's offset 0
    .equ CODE, 0x20000400             @ a routine copied to SRAM

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word 0, 0
    .word usagefault_handler

    .text
#include "handler.inc"

handler reset
    b .
handler nmi_handler
    b .
handler hardfault_handler
    b .
handler usagefault_handler
    b .

@ bit 5 set through its alias word, bit 0 read back through its own, and the
@ fake device's ready bit read through the peripheral alias: R0 = the word,
@ R1 = bit 5 as read, R2 = bit 0 as read, R3 = the device bit
handler bitband
    ldr r4, =WORD
    ldr r5, =0x80000001
    str r5, [r4]
    ldr r6, =WORD_ALIAS
    movs r5, #1
    str r5, [r6, #5 * 4]
    ldr r1, [r6, #5 * 4]
    ldrb r2, [r6]
    ldr r0, [r4]
    ldr r6, =DEVICE_ALIAS
    ldr r3, [r6]
    .global bitband_done
bitband_done:
    b bitband_done

@ R0 = BASEPRI after 0xFF, R1 after BASEPRI_MAX 0x40 (raises), R2 after
@ BASEPRI_MAX 0x80 (would lower: kept), R3 after BASEPRI_MAX 1 (compared as
@ written, kept in the three bits: 0)
handler basepri
    movs r4, #0xFF
    msr basepri, r4
    mrs r0, basepri
    movs r4, #0
    msr basepri, r4
    movs r4, #0x60
    msr basepri, r4
    movs r4, #0x40
    msr basepri_max, r4
    mrs r1, basepri
    movs r4, #0x80
    msr basepri_max, r4
    mrs r2, basepri
    movs r4, #1                 @ below 0x40 as written: taken, and reads 0
    msr basepri_max, r4
    mrs r3, basepri
    movs r4, #0
    msr basepri, r4
    .global basepri_done
basepri_done:
    b basepri_done

@ YIELD and NOP run on; SEV registers an event that the WFE then takes without
@ sleeping: R0 = 1 after them
handler hints
    movs r0, #0
    yield
    nop
    sev
    wfe
    movs r0, #1
    .global hints_done
hints_done:
    b hints_done

@ nothing will ever wake the core: the WFI loop is where it parks
handler sleep_loop
    .global sleep_loop_wfi
sleep_loop_wfi:
    wfi
    b sleep_loop_wfi

@ R0 = STREX's status after LDREX (0: stored), R1 = a STREX with no LDREX (1),
@ R2 = a STREX after CLREX (1), R3 = the word as stored
handler exclusive
    ldr r4, =WORD
    movs r5, #7
    ldrex r6, [r4]
    strex r0, r5, [r4]
    movs r5, #9
    strex r1, r5, [r4]
    ldrex r6, [r4]
    clrex
    strex r2, r5, [r4]
    ldr r3, [r4]
    .global exclusive_done
exclusive_done:
    b exclusive_done

@ a routine copied to SRAM and called; its first instruction rewritten by a
@ store and the routine called again: R0 = the first call's result (1),
@ R1 = the second's (2)
handler sram_code
    ldr r4, =CODE
    ldr r5, =routine
    ldr r6, [r5]            @ movs r0, #1 ; bx lr
    str r6, [r4]
    dsb
    isb
    adds r7, r4, #1
    blx r7
    mov r8, r0
    ldr r5, =0x2002         @ movs r0, #2
    strh r5, [r4]
    dsb
    isb
    blx r7
    mov r1, r0
    mov r0, r8
    .global sram_code_done
sram_code_done:
    b sram_code_done
    .align 2
routine:
    movs r0, #1
    bx lr
    .ltorg
