@ Scenarios for the faults of the memory system: stores the bus refuses
@ (imprecise unless ACTLR.DISDEFWBUF), and accesses and fetches the MPU
@ refuses. The test puts each label in PC after the reset; every handler parks
@ at its own label. I2C0 (0x40020000) has no clock: its registers bus-fault.
    .syntax unified
    .thumb

#define GATED 0x40020000
#define ACTLR 0xE000E008
#define SHCSR 0xE000ED24
#define MPU_RNR 0xE000ED98
#define MPU_CTRL 0xE000ED94
#define MEMFAULTENA 0x00010000
#define BUSFAULTENA 0x00020000
@ RASR: AP << 24 | SIZE << 1 | ENABLE, SIZE = log2(bytes) - 1
#define RASR_FLASH_READ_ONLY ((6 << 24) | (19 << 1) | 1)     @ 1 MiB, AP 110
#define RASR_SRAM_PRIVILEGED ((1 << 24) | (7 << 1) | 1)      @ 256 bytes, AP 001
#define RASR_SRAM_READ_ONLY ((5 << 24) | (7 << 1) | 1)       @ 256 bytes, AP 101
#define RASR_SRAM_FULL ((3 << 24) | (7 << 1) | 1)           @ 256 bytes, AP 011
#define RASR_SRAM_NO_ACCESS ((0 << 24) | (7 << 1) | 1)      @ 256 bytes, AP 000
#define MPU_RASR 0xE000EDA0
#define RASR_CODE_XN ((1 << 28) | (3 << 24) | (7 << 1) | 1)  @ 256 bytes, full, XN
#define GUARDED 0x20002000

    .section .vectors, "a"
    .word 0x20001000
    .word reset
    .word nmi_handler
    .word hardfault_handler
    .word memmanage_handler
    .word busfault_handler
    .word usagefault_handler
    .word 0, 0, 0, 0
    .word svc_handler

    .text
#include "handler.inc"

handler reset
    b .

@ ---- stores the bus refuses ----

@ R1 = the gated block, R0 = 9, R2 = R3 = 0, then the store with writeback
@ and two instructions after it. The fault comes before the first of them.
    .macro gated_store name
    ldr r1, =GATED
    movs r0, #9
    movs r2, #0
    movs r3, #0
handler \name\()_store
    str r0, [r1], #4
handler \name\()_next
    movs r2, #1
    movs r3, #2
    b .
    .endm

    .macro enable_faults bits
    ldr r4, =SHCSR
    ldr r5, =\bits
    str r5, [r4]
    .endm

handler buffered_busfault
    enable_faults BUSFAULTENA
    gated_store buffered_busfault

handler buffered_hardfault      @ BusFault disabled: escalated
    gated_store buffered_hardfault

handler unbuffered_busfault     @ DISDEFWBUF: precise, as a load is
    ldr r4, =ACTLR
    movs r5, #2
    str r5, [r4]
    enable_faults BUSFAULTENA
    gated_store unbuffered_busfault

@ PRIMASK holds the BusFault off: two instructions run, SHCSR read into R6,
@ and it is taken once CPSIE lets it.
handler masked_busfault
    enable_faults BUSFAULTENA
    ldr r4, =SHCSR
    ldr r1, =GATED
    movs r0, #9
    movs r2, #0
    movs r3, #0
    cpsid i
    str r0, [r1]
    movs r2, #1
    ldr r6, [r4]
    cpsie i
handler masked_busfault_taken
    movs r3, #2
    b .

@ FAULTMASK: the escalated HardFault waits too; no lock-up.
handler faultmasked_hardfault
    ldr r1, =GATED
    movs r0, #9
    movs r2, #0
    cpsid f
    str r0, [r1]
    movs r2, #1
    cpsie f
handler faultmasked_hardfault_taken
    movs r2, #2
    b .

@ ---- accesses the MPU refuses ----

@ Flash readable and executable by all (region 0), the guarded SRAM block as
@ region 1 with `rasr`, region 2 execute-never over mpu_xn_code, the
@ privileged background on, then the MPU enabled.
    .macro mpu_setup rasr
    ldr r4, =MPU_RNR
    ldr r5, =0                  @ RNR, RBAR, RASR in one STM
    ldr r6, =0x00000000
    ldr r7, =RASR_FLASH_READ_ONLY
    stm r4, {r5, r6, r7}
    ldr r5, =1
    ldr r6, =GUARDED
    ldr r7, =\rasr
    stm r4, {r5, r6, r7}
    ldr r5, =2
    ldr r6, =mpu_xn_code
    ldr r7, =RASR_CODE_XN
    stm r4, {r5, r6, r7}
    ldr r4, =MPU_CTRL
    movs r5, #5                 @ ENABLE, PRIVDEFENA
    str r5, [r4]
    dsb
    isb
    .endm

@ A privileged store to a privileged read-only region: R1 keeps its value.
handler mpu_store
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_READ_ONLY
    ldr r1, =GUARDED
    movs r0, #7
handler mpu_store_insn
    str r0, [r1], #4
    b .

handler mpu_store_disabled      @ MemManage disabled: escalated
    mpu_setup RASR_SRAM_READ_ONLY
    ldr r1, =GUARDED
    movs r0, #7
handler mpu_store_disabled_insn
    str r0, [r1], #4
    b .

@ Unprivileged thread mode loads from a privileged-only region. Its stack is a
@ region it may use: the fault's frame is stored with its privilege.
handler mpu_user_load
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_PRIVILEGED
    ldr r4, =MPU_RNR
    ldr r5, =3
    ldr r6, =0x20000F00
    ldr r7, =RASR_SRAM_FULL
    stm r4, {r5, r6, r7}
    ldr r1, =GUARDED + 8
    movs r0, #1
    msr control, r0
    isb
handler mpu_user_load_insn
    ldr r0, [r1]
    b .

@ A privileged load from the same region passes.
handler mpu_privileged_load
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_PRIVILEGED
    ldr r1, =GUARDED + 8
    ldr r0, [r1]
handler mpu_privileged_load_done
    b .

@ A branch into the execute-never region.
handler mpu_fetch
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_READ_ONLY
    ldr r0, =mpu_xn_code + 1
    bx r0

@ A branch into the peripherals, execute-never in the default map the MPU's
@ PRIVDEFENA leaves in force.
handler mpu_peripheral_fetch
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_READ_ONLY
    ldr r0, =0x40000001
    bx r0

@ An exception whose frame would go on a read-only region: the stacking's
@ MemManage (MSTKERR) is taken in the SVC's place.
handler mpu_stacking
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_READ_ONLY
    ldr r0, =GUARDED + 0x80
    mov sp, r0
    svc #0
    b .

@ The SVC's handler takes every access from its own frame's region before it
@ returns: the unstacking's MemManage (MUNSTKERR).
handler mpu_unstacking
    enable_faults MEMFAULTENA
    mpu_setup RASR_SRAM_FULL
    ldr r0, =GUARDED + 0x80
    mov sp, r0
    svc #0
    b .

handler svc_handler
    ldr r4, =MPU_RNR
    movs r5, #1
    str r5, [r4]
    ldr r4, =MPU_RASR
    ldr r5, =RASR_SRAM_NO_ACCESS
    str r5, [r4]
    dsb
    isb
    bx lr

handler nmi_handler
    b .
handler hardfault_handler
    b .
handler memmanage_handler
    b .
handler busfault_handler
    b .
handler usagefault_handler
    b .
    .ltorg

    .balign 256
handler mpu_xn_code
    movs r0, #3
    b .
