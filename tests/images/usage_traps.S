@ Divisions by zero and unaligned accesses, as CCR's trap bits make them. Each
@ scenario starts at its label with R2 = the CCR bits to set and R3 = SHCSR; it
@ runs the instruction at its "_insn" label and parks at its "_done" label, or
@ in a handler. The data at 0x20000100 is laid down before each access.
    .syntax unified
    .thumb

    .equ CCR, 0xE000ED14
    .equ SHCSR, 0xE000ED24
    .equ STKALIGN, 0x200
    .equ DATA, 0x20000100

    .section .vectors, "a"
    .word 0x20001000        @ initial SP
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word 0, 0              @ MemManage, BusFault
    .word usagefault_handler

    .text
#include "handler.inc"

handler reset
    b .

@ CCR = STKALIGN | R2, SHCSR = R3; R5 = DATA holding 0x44332211, 0x88776655
handler setup
    ldr r0, =CCR
    orr r2, r2, #STKALIGN
    str r2, [r0]
    ldr r0, =SHCSR
    str r3, [r0]
    dsb
    isb
    ldr r5, =DATA
    ldr r0, =0x44332211
    str r0, [r5]
    ldr r0, =0x88776655
    str r0, [r5, #4]
    movs r0, #0x5A
    bx lr

handler sdiv_zero
    bl setup
    movs r1, #7
    movs r4, #0
handler sdiv_zero_insn
    sdiv r0, r1, r4
handler sdiv_zero_done
    b .

handler udiv_zero
    bl setup
    movs r1, #7
    movs r4, #0
handler udiv_zero_insn
    udiv r0, r1, r4
handler udiv_zero_done
    b .

handler sdiv_two
    bl setup
    movs r1, #7
    movs r4, #2
handler sdiv_two_insn
    sdiv r0, r1, r4
handler sdiv_two_done
    b .

@ its condition fails: it does not execute, so it cannot fault
handler sdiv_skipped
    bl setup
    movs r1, #7
    movs r4, #0
    cmp r4, #0
    it ne
handler sdiv_skipped_insn
    sdivne r0, r1, r4
handler sdiv_skipped_done
    b .

@ 16-bit LDR from DATA + 1
handler ldr_unaligned
    bl setup
    adds r1, r5, #1
handler ldr_unaligned_insn
    ldr r0, [r1]
handler ldr_unaligned_done
    b .

@ 32-bit LDR, register offset: DATA + 2
handler ldr_w_unaligned
    bl setup
    movs r4, #2
handler ldr_w_unaligned_insn
    ldr.w r0, [r5, r4]
handler ldr_w_unaligned_done
    b .

handler ldr_aligned
    bl setup
handler ldr_aligned_insn
    ldr.w r0, [r5, #4]
handler ldr_aligned_done
    b .

@ 16-bit LDRH from DATA + 1
handler ldrh_unaligned
    bl setup
    adds r1, r5, #1
handler ldrh_unaligned_insn
    ldrh r0, [r1]
handler ldrh_unaligned_done
    b .

@ 32-bit LDRH from DATA + 2: aligned
handler ldrh_even
    bl setup
handler ldrh_even_insn
    ldrh.w r0, [r5, #2]
handler ldrh_even_done
    b .

@ 16-bit LDRSH, register offset: DATA + 1
handler ldrsh_reg
    bl setup
    movs r4, #1
handler ldrsh_reg_insn
    ldrsh r0, [r5, r4]
handler ldrsh_reg_done
    b .

@ STR to DATA + 3, then the word back from DATA
handler str_unaligned
    bl setup
    ldr r4, =0xCCBBAA99
handler str_unaligned_insn
    str.w r4, [r5, #3]
    ldr r0, [r5]
handler str_unaligned_done
    b .

@ LDRB never faults
handler ldrb_odd
    bl setup
handler ldrb_odd_insn
    ldrb r0, [r5, #3]
handler ldrb_odd_done
    b .

@ LDRD from DATA + 2: unaligned whatever CCR says
handler ldrd_unaligned
    bl setup
    adds r1, r5, #2
handler ldrd_unaligned_insn
    ldrd r0, r4, [r1]
handler ldrd_unaligned_done
    b .

@ LDRD from DATA + 4: aligned
handler ldrd_aligned
    bl setup
handler ldrd_aligned_insn
    ldrd r0, r4, [r5, #4]
handler ldrd_aligned_done
    b .

@ LDM from DATA + 2
handler ldm_unaligned
    bl setup
    adds r1, r5, #2
handler ldm_unaligned_insn
    ldm r1, {r0, r4}
handler ldm_unaligned_done
    b .

@ STMDB to DATA + 6
handler stm_unaligned
    bl setup
    adds r1, r5, #6
handler stm_unaligned_insn
    stmdb r1!, {r0, r4}
handler stm_unaligned_done
    b .

handler nmi_handler
    b .
handler hardfault_handler
    b .
handler usagefault_handler
    b .

    .ltorg
