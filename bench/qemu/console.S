@ The self-test's console text on the UART of QEMU's Cortex-M4 board, then a
@ semihosting exit: the least a console image does, to time an emulator's start,
@ run and end against the board's. CONSOLE_TEXT names the bytes to send.
    .syntax unified
    .thumb

    .equ UART0, 0x40004000
    .equ DATA, 0x0
    .equ STATE, 0x4          @ bit 0: transmit full
    .equ CTRL, 0x8           @ bit 0: transmit enable
    .equ BAUDDIV, 0x10
    .equ SYS_EXIT, 0x18
    .equ APPLICATION_EXIT, 0x20026

    .section .vectors, "a"
    .word 0x20008000
    .word reset

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =UART0
    movs r1, #16             @ the smallest divisor the UART takes
    str r1, [r0, #BAUDDIV]
    movs r1, #1
    str r1, [r0, #CTRL]
    ldr r2, =text
    ldr r3, =text_end
next:
    cmp r2, r3
    beq done
full:
    ldr r1, [r0, #STATE]
    lsls r1, r1, #31
    bne full
    ldrb r1, [r2], #1
    str r1, [r0, #DATA]
    b next
done:
    movs r0, #SYS_EXIT
    ldr r1, =APPLICATION_EXIT
    bkpt 0xab
    b done
    .ltorg

    .section .rodata
text:
    .incbin CONSOLE_TEXT
text_end:
