/* Calls entry 3 of the ROM's UART routine table, which the board's ROM leaves
   unimplemented. */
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
    ldr r0, =0x01000014     /* the word holding the UART table's address */
    ldr r0, [r0]
    ldr r1, [r0, #12]       /* entry 3 */
    blx r1
done:
    b done
    .ltorg
