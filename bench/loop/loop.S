@ The core alone: rounds of straight-line data processing, 16-bit and 32-bit
@ forms as compiled code mixes them, with no load, store or peripheral in them,
@ then a self-branch that parks the core. Run with the polling fast-forward off,
@ every instruction is interpreted and counted as one cycle. The bench sets the
@ rounds (62 instructions each) in the word at `rounds`, so that a run takes a few
@ milliseconds on the host it measures, whatever the build.
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0x20001000
    .word reset

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, rounds
    movs r1, #1
    movs r2, #3
    movs r3, #5
    movs r4, #7
    movs r5, #11
    movs r6, #13
    movs r7, #17
    mov r8, r1
    mov r9, r2
round:
    .rept 4
    adds r1, r1, r2
    eors r2, r2, r3
    lsls r3, r1, #3
    subs r4, r4, r1
    orrs r5, r5, r4
    movs r6, #200
    ands r7, r7, r5
    add r8, r8, r7
    add.w r9, r9, r8, lsl #2
    eor.w r1, r1, r9, ror #7
    orr.w r2, r2, r1, lsr #3
    sub.w r3, r3, #0x55
    bic.w r4, r4, #0xff00
    mvn.w r5, r4
    and.w r6, r6, r5, asr #1
    .endr
    subs r0, r0, #1
    bne round
park:
    b park

    .align 2
    .global rounds
rounds:
    .word 500
