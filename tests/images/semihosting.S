@ Semihosting calls (BKPT 0xAB, the operation in r0, the block in r1). From the
@ reset: ":tt" opened for writing and appending, a line to each, SYS_WRITEC and
@ SYS_WRITE0, then about 25 ms of waiting and SYS_CLOCK's and SYS_TIME's results
@ as digits ("2", "0"), an operation the board does not serve (SYS_HEAPINFO),
@ whose -1 prints "-1", and SYS_EXIT_EXTENDED with code 42. The other entries
@ each make one call that ends or refuses; plain_bkpt is a BKPT of another
@ immediate.
    .syntax unified
    .thumb

    .equ SYS_OPEN, 0x01
    .equ SYS_WRITEC, 0x03
    .equ SYS_WRITE0, 0x04
    .equ SYS_WRITE, 0x05
    .equ SYS_CLOCK, 0x10
    .equ SYS_TIME, 0x11
    .equ SYS_HEAPINFO, 0x16
    .equ SYS_EXIT, 0x18
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ApplicationExit, 0x20026
    .equ RunTimeErrorUnknown, 0x20023

    .section .vectors, "a"
    .word 0x20001000        @ initial SP
    .word reset
    .word 0
    .word hardfault_handler

    .macro semihost op, block
    movs r0, #\op
    ldr r1, =\block
    bkpt 0xAB
    .endm

    .text
#include "handler.inc"

handler reset
    semihost SYS_OPEN, open_out
    ldr r2, =out_text
    movs r3, #out_length
    ldr r4, =write_out
    stm r4, {r0, r2, r3}     @ SYS_WRITE's block: handle, data, length
    semihost SYS_OPEN, open_err
    ldr r2, =err_text
    movs r3, #err_length
    ldr r4, =write_err
    stm r4, {r0, r2, r3}
    semihost SYS_WRITE, write_out
    semihost SYS_WRITE, write_err
    semihost SYS_WRITEC, letter
    semihost SYS_WRITE0, zero_text
    ldr r2, =200000          @ two instructions a round at 16 MHz: 25 ms
wait:
    subs r2, #1
    bne wait
    semihost SYS_CLOCK, 0
    bl digit
    semihost SYS_TIME, 0
    bl digit
    semihost SYS_HEAPINFO, heap_block
    adds r0, #1              @ -1 + 1
    bne 1f
    semihost SYS_WRITE0, minus_one
1:  semihost SYS_EXIT_EXTENDED, exit_42
handler after_exit
    b .

@ r0 as one decimal digit through SYS_WRITEC
digit:
    push {lr}
    adds r0, #'0'
    ldr r1, =digit_byte
    strb r0, [r1]
    movs r0, #SYS_WRITEC
    bkpt 0xAB
    pop {pc}

handler exit_plain
    movs r0, #SYS_EXIT
    ldr r1, =ApplicationExit
    bkpt 0xAB
    b .

handler exit_error
    movs r0, #SYS_EXIT
    ldr r1, =RunTimeErrorUnknown
    bkpt 0xAB
    b .

handler exit_extended_error
    semihost SYS_EXIT_EXTENDED, exit_error_7
    b .

handler open_file
    semihost SYS_OPEN, open_file_block
    adds r0, #1
    bne 1f
    semihost SYS_WRITE0, minus_one
1:  b .

handler bad_block
    movs r0, #SYS_WRITE
    ldr r1, =0x30000000      @ no memory there
    bkpt 0xAB
    b .

handler plain_bkpt
    bkpt 0x01
    b .

handler hardfault_handler
    b .

    .ltorg

    .section .rodata
tt: .asciz ":tt"
file_name: .asciz "x.txt"
out_text: .ascii "hello, stdout\n"
    .equ out_length, . - out_text
err_text: .ascii "hello, stderr\n"
    .equ err_length, . - err_text
letter: .byte 'A'
zero_text: .asciz "zero\n"
minus_one: .asciz "-1\n"
    .balign 4
open_out: .word tt, 4, 3         @ "w"
open_err: .word tt, 8, 3         @ "a"
open_file_block: .word file_name, 4, 5
exit_42: .word ApplicationExit, 42
exit_error_7: .word RunTimeErrorUnknown, 7

    @ in SRAM, written before they are read: no run-time copies data here
    .equ write_out, 0x20000100
    .equ write_err, 0x2000010C
    .equ heap_block, 0x20000118
    .equ digit_byte, 0x20000128
