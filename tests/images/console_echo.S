/* UART0 at 115200 baud 8-N-1 with its FIFO, from the system clock (PIOSC, 16 MHz, as
   out of reset), echoing what it receives by polling: a word with an error bit comes
   back as '?', 0x04 (Ctrl-D) ends the echo (the line drained, then it parks), and
   0x15 (Ctrl-U) waits while sixteen more words fill the receive FIFO, then drops them
   (up to a NUL) with a counted loop of DR reads. */
    .syntax unified
    .thumb
    .section .vectors, "a"
    .word 0x20000200
    .word reset + 1

    .text
    .global reset
    .thumb_func
    .type reset, %function
reset:
    ldr r0, =0x400FE618     /* RCGCUART */
    movs r1, #1
    str r1, [r0]
    ldr r0, =0x400FEA18     /* PRUART: UART0 ready */
ready:
    ldr r1, [r0]
    lsls r1, r1, #31
    beq ready
    ldr r0, =0x4000C000     /* UART0 */
    movs r1, #0
    str r1, [r0, #0x30]     /* CTL: off while set up */
    movs r1, #8
    str r1, [r0, #0x24]     /* IBRD */
    movs r1, #44
    str r1, [r0, #0x28]     /* FBRD */
    movs r1, #0x70
    str r1, [r0, #0x2C]     /* LCRH: 8-N-1, FIFO; latches the divisor too */
    ldr r1, =0x301          /* CTL: UARTEN, TXE, RXE */
    str r1, [r0, #0x30]
echo:
    ldr r1, [r0, #0x18]     /* FR */
    lsls r1, r1, #27        /* RXFE to the sign */
    bmi echo
    ldr r3, [r0]            /* DR: the data and its error bits */
    tst r3, #0xF00
    beq checked
    movs r3, #'?'
checked:
    cmp r3, #0x04
    beq drain
    cmp r3, #0x15
    beq flush
full:
    ldr r1, [r0, #0x18]
    lsls r1, r1, #26        /* TXFF to the sign */
    bmi full
    str r3, [r0]
    b echo
flush:
    ldr r2, =11440          /* 1.43 ms: after the sixteenth word at 115200, before another */
settle:
    subs r2, #1
    bne settle
    movs r2, #16
drop:
    ldr r3, [r0]            /* one read a round: the counter alone tells them apart */
    cmp r3, #0              /* a NUL word ends the dropping early */
    beq echo
    subs r2, #1
    bne drop
    b echo
drain:
    ldr r1, [r0, #0x18]
    lsls r1, r1, #28        /* BUSY to the sign */
    bmi drain
done:
    b done
    .ltorg
