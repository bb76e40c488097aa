/* The interrupt image: vectors at 0, code and constants after them; in RAM the
   stack first, so that an overflow faults below SRAM, then data and zeroes. */
ENTRY(ResetISR)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 1024K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

/* main's frames under a handler's frame, with the FP state it may carry */
STACK_SIZE = 0x400;

SECTIONS
{
    .vectors 0x00000000 : ALIGN(4)
    {
        KEEP(*(.vectors))
    } > FLASH

    .text : ALIGN(4)
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > FLASH

    /* Start-up runs no constructors: a static one would silently not run. */
    .init_array : ALIGN(4)
    {
        KEEP(*(.init_array .init_array.*))
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "irq_selftest: static constructors are not run")

    .stack 0x20000000 (NOLOAD) : ALIGN(8)
    {
        . += STACK_SIZE;
        __stack_top = .;
    } > SRAM

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    /DISCARD/ :
    {
        *(.ARM.exidx*) *(.ARM.extab*)
    }
}
