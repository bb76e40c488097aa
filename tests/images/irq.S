@ Interrupts, SysTick and sleep. The test sets the NVIC and SysTick up through
@ the system control space, then PC to a scenario's label (R4, R5 its
@ arguments). IRQ 0-7 share one handler: it logs its IPSR on entry and
@ IPSR | 0x100 before it returns, counts its entries in counts[n], and stores
@ actions[n].value to actions[n].address on the way when that address is not 0
@ (a test device's register, STIR, ...). SysTick's handler logs and counts the
@ same (counts[8]) without an action. Thread code logs 0xA0 at a scenario's
@ midpoint and 0xA1 at its end. The log is a word list at log_base; log_ptr
@ points past its last entry.
    .syntax unified
    .thumb

    .equ log_ptr, 0x20000400
    .equ log_base, 0x20000404
    .equ actions, 0x20000800      @ 8 bytes per IRQ: address, value
    .equ counts, 0x20000880       @ a word per IRQ, then SysTick's
    .equ SYST_CSR, 0xE000E010
    .equ STIR, 0xE000EF00

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word trap, trap, trap, trap, trap @ NMI, HardFault, MemManage, BusFault, UsageFault
    .word 0, 0, 0, 0
    .word trap                  @ SVCall
    .word 0, 0
    .word trap                  @ PendSV
    .word systick_handler
    .rept 8
    .word irq_handler           @ IRQ 0-7
    .endr

    .text
#include "handler.inc"

    @ appends a register to the log; uses r2 and r3
    .macro log reg
    ldr r2, =log_ptr
    ldr r3, [r2]
    str \reg, [r3], #4
    str r3, [r2]
    .endm

    .macro mark value
    movs r0, #\value
    log r0
    .endm

    .macro start
    ldr r2, =log_ptr
    ldr r3, =log_base
    str r3, [r2]
    .endm

@ with nothing set up, nothing will ever wake the core
handler reset
    wfi
    b done

@ pends IRQ R4 by a store to STIR
handler pend_by_store
    start
    ldr r1, =STIR
handler pend_store
    str r4, [r1]
    mark 0xA1
    b done

@ what is pending is taken as the CPSIE unmasks it, in the order of priority
handler irq_unmask
    start
    cpsie i
    mark 0xA1
    b done

@ BASEPRI R5 holds off what it masks until it is cleared
handler irq_basepri
    start
    msr basepri, r5
    cpsie i
    mark 0xA0
    movs r0, #0
    msr basepri, r0
    mark 0xA1
    b done

@ polls the test device's LEVEL until bit 7 is set, unmasked: lines rise meanwhile
handler irq_poll
    start
    cpsie i
    ldr r1, =0x40001000
1:  ldr r0, [r1]
    tst r0, #0x80
    beq 1b
    mark 0xA1
    b done

@ asleep until an interrupt has run, unmasked
handler irq_sleep
    start
    cpsie i
    wfi
    mark 0xA1
    b done

@ masked: WFI wakes for a pending interrupt and goes on; CPSIE then takes it
handler irq_sleep_masked
    start
    cpsid i
    wfi
    mark 0xA0
    cpsie i
    mark 0xA1
    b done

@ asleep between SysTick's interrupts until R4 of them have run, then SysTick off
handler tick_sleep
    start
    cpsie i
1:  wfi
    ldr r2, =counts + 32
    ldr r3, [r2]
    cmp r3, r4
    blo 1b
    ldr r1, =SYST_CSR
    movs r0, #0
    str r0, [r1]
    mark 0xA1
    b done

@ polls COUNTFLAG until it has seen it R4 times (each read clears it)
handler flag_poll
    start
    ldr r1, =SYST_CSR
    movs r6, #0
1:  ldr r0, [r1]
    tst r0, #0x10000
    beq 1b
    adds r6, #1
    cmp r6, r4
    blo 1b
    mark 0xA1
    b done

@ WFE: asleep until an event (SEVONPEND's pend, an exception) is registered
handler event_sleep
    start
    sev
    wfe                         @ takes SEV's event
    wfe
    mark 0xA1
    b done

handler done
    b done

handler irq_handler
    mrs r0, ipsr
    log r0
    sub r1, r0, #16
    ldr r2, =counts
    ldr r3, [r2, r1, lsl #2]
    adds r3, #1
    str r3, [r2, r1, lsl #2]
    ldr r2, =actions
    add r2, r2, r1, lsl #3
    ldr r3, [r2]
    cbz r3, 1f
    ldr r2, [r2, #4]
    str r2, [r3]
1:  mrs r0, ipsr
    orr r0, r0, #0x100
    log r0
handler irq_return
    bx lr

handler systick_handler
    mrs r0, ipsr
    log r0
    ldr r2, =counts + 32
    ldr r3, [r2]
    adds r3, #1
    str r3, [r2]
    mrs r0, ipsr
    orr r0, r0, #0x100
    log r0
    bx lr

handler trap
    b trap

    .ltorg
