/* The board's ROM image at the chip's ROM address. */
MEMORY
{
    ROM (rx) : ORIGIN = 0x01000000, LENGTH = 64K
}
ENTRY(rom_vectors)
SECTIONS
{
    .rom 0x01000000 :
    {
        KEEP(*(.rom_header))
        KEEP(*(.rom_tables))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > ROM
    /DISCARD/ : { *(.data*) *(.bss*) *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
