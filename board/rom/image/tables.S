/* The ROM's vector table, its table of routine tables at 0x01000010 and the
   routine tables. Entries with a routine lead to the driverlib's ROM routines;
   every other entry leads to a stub of its own, a branch to itself, so the board
   can say which entry a program called. */
    .syntax unified
    .thumb

    .equ ENTRIES, 32            /* entries in every routine table */
    .equ TABLES, 16             /* the table of tables, index 0 being the version */

/* the stub of table t, entry k (Thumb address) */
.macro STUB t, k
    .word rom_stubs + 2 * (ENTRIES * (\t) + (\k)) + 1
.endm

/* stubs for entries k to last of table t */
.macro STUBS t, k, last
    STUB \t, \k
    .if (\k) < (\last)
    STUBS \t, "(\k + 1)", \last
    .endif
.endm

    .section .rom_header, "a"
    .global rom_vectors
rom_vectors:
    .word 0                     /* the ROM boot loader is not modelled */
    STUB 0, 1
    STUB 0, 2
    STUB 0, 3

    .global rom_api_table
rom_api_table:                  /* at 0x01000010 */
    .word 0x00010000            /* version */
    .word rom_uart_table        /* 1: UART */
    .irp t, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    .word rom_tables + 4 * ENTRIES * (\t)
    .endr
    .word rom_sysctl_table      /* 13: system control */
    .word rom_tables + 4 * ENTRIES * 14
    .word rom_tables + 4 * ENTRIES * 15

    .section .rom_tables, "a"
    .balign 4
rom_tables:                     /* table t at rom_tables + 4 * ENTRIES * t */
    STUBS 0, 0, ENTRIES - 1
rom_uart_table:
    .word RomUARTCharPut        /* 0: character output */
    STUBS 1, 1, 4
    .word RomUARTConfigSetExpClk /* 5: configure */
    STUB 1, 6
    .word RomUARTEnable         /* 7: enable */
    STUBS 1, 8, ENTRIES - 1
    .irp t, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    STUBS \t, 0, ENTRIES - 1
    .endr
rom_sysctl_table:
    STUBS 13, 0, 3
    .word RomSysCtlPeripheralPresent /* 4: presence test */
    STUB 13, 5
    .word RomSysCtlPeripheralEnable  /* 6: peripheral enable */
    STUBS 13, 7, ENTRIES - 1
    STUBS 14, 0, ENTRIES - 1
    STUBS 15, 0, ENTRIES - 1

    .global rom_stubs
rom_stubs:
    .rept ENTRIES * TABLES
    b .
    .endr
