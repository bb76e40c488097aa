@ Scenarios for the core's planted faults (skipped instructions, flipped
@ register and SRAM bits). Each starts at its label, which the test puts in PC
@ after the reset, and parks at its "_done" label (or in a handler). The polling
@ ones use the fake device at 0x40000000 (ready 100 us after the start).
    .syntax unified
    .thumb

#define FAKE_DEVICE 0x40000000
#define FLAG_WORD 0x20000200

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word nmi_handler
    .word hardfault_handler

    .text
#include "handler.inc"

handler reset
    b .
handler nmi_handler
    b .
handler hardfault_handler
    b .

@ R0 = 5 + 4 + 3 + 2 + 1: the k-th execution of the add brings in 6 - k.
handler accumulate
    movs r0, #0
    movs r2, #5
acc_loop:
    .global acc_add
acc_add:
    adds r0, r0, r2
    subs r2, #1
    bne acc_loop
    .global accumulate_done
accumulate_done:
    b accumulate_done

@ Instruction 1 sets R0, 2 copies it to R1, 3 to R2 (R1 and R2 start as the
@ test sets them). 8-aligned, so that PC bit 2 flipped after instruction 1
@ lands on the parking branch.
    .balign 8
handler flip_seen
    movs r0, #0
    mov r1, r0
    mov r2, r0
    .global flip_seen_done
flip_seen_done:
    b flip_seen_done

@ An IT block: two adds whose condition holds, one whose condition fails, then
@ an add after the block. Unfaulted: R0 = 17, R1 = 2.
handler it_block
    movs r0, #0
    movs r1, #0
    cmp r0, #0
    .global it_insn
it_insn:
    itte eq
    .global it_first
it_first:
    addeq r0, r0, #1
    .global it_second
it_second:
    addeq r1, r1, #2
    .global it_third
it_third:
    addne r1, r1, #4
    .global it_after
it_after:
    add r0, r0, #16
    .global it_block_done
it_block_done:
    b it_block_done

@ Start the device, then poll its status until it is ready: 3 instructions a
@ round. Parks at poll_exit_done with R0 as the last read left it.
handler poll_exit
    ldr r1, =FAKE_DEVICE
    movs r0, #0
    str r0, [r1, #4]
poll_exit_loop:
    ldr r0, [r1]
    cmp r0, #0
    .global poll_branch
poll_branch:
    beq poll_exit_loop
    .global poll_exit_done
poll_exit_done:
    b poll_exit_done

@ Poll a flag word in SRAM and the device in one round (5 instructions): parks
@ at sram_flagged once the SRAM word reads non-zero, at sram_wait_done once the
@ device is ready first.
handler sram_wait
    ldr r2, =FLAG_WORD
    movs r3, #0
    str r3, [r2]
    ldr r1, =FAKE_DEVICE
    str r3, [r1, #4]
    .global sram_poll
sram_poll:
    ldr r3, [r2]
    cbnz r3, .Lflagged
    ldr r0, [r1]
    cmp r0, #0
    beq sram_poll
    .global sram_wait_done
sram_wait_done:
    b sram_wait_done
    .global sram_flagged
sram_flagged:
.Lflagged:
    b sram_flagged
    .ltorg

@ A counted wait: read the device at most R5 times (the test sets R5),
@ counting R5 down; parks at counted_done once ready, at counted_timed_out if not.
handler counted
    ldr r1, =FAKE_DEVICE
    movs r0, #0
    str r0, [r1, #4]
counted_loop:
    ldr r0, [r1]
    cmp r0, #0
    bne counted_done
    .global counted_step
counted_step:
    subs r5, #1
    bne counted_loop
    .global counted_timed_out
counted_timed_out:
    b counted_timed_out
    .global counted_done
counted_done:
    b counted_done
    .ltorg

@ An IT block that adds one to the flag word in SRAM after its first slot:
@ the engine runs past a skip in the block, and what it stored must not count.
handler it_store
    ldr r3, =FLAG_WORD
    movs r0, #0
    movs r2, #7
    str r2, [r3]
    cmp r0, #0
    itttt eq
    .global it_store_first
it_store_first:
    addeq r0, r0, #1
    ldreq r2, [r3]
    addeq r2, r2, #1
    streq r2, [r3]
    .global it_store_done
it_store_done:
    b it_store_done
    .ltorg
