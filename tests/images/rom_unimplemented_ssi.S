/* Calls entry 0 of the ROM's SSI routine table (table 2), which the board's ROM leaves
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
    ldr r0, =0x01000018     /* the word holding the SSI table's address */
    ldr r0, [r0]
    ldr r1, [r0]            /* entry 0 */
    blx r1
done:
    b done
    .ltorg
