/* Reads I2C0's MCR without turning on I2C0's clock: a precise bus fault that
   escalates to HardFault. The traps carry the firmware's names. */
    .syntax unified
    .thumb
    .section .vectors, "a"
vectors:
    .word 0x20000200
    .word reset + 1
    .word NmiSR + 1
    .word FaultISR + 1

    .text
    .global reset
    .thumb_func
    .type reset, %function
reset:
    ldr r0, =0x40020020     /* I2C0 MCR */
    ldr r1, [r0]
done:
    b done
    .ltorg

    .thumb_func
    .type NmiSR, %function
NmiSR:
    b NmiSR
    .size NmiSR, . - NmiSR

    .thumb_func
    .type FaultISR, %function
FaultISR:
    b FaultISR
    .size FaultISR, . - FaultISR
