/* Memory layout of corvale on a TM4C129-class chip: vectors at 0, code and constants
   after them; in RAM the 512-byte stack first, then the initialised data. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 1024K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

__STACK_SIZE = 0x200;
ENTRY(_c_int00)

SECTIONS
{
    .intvecs 0x00000000 : ALIGN(4)
    {
        KEEP(*(.intvecs))
    } > FLASH

    .text : ALIGN(4)
    {
        *(.text .text.*)
    } > FLASH

    .const : ALIGN(4)
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(.init_array .init_array.*))
        __init_array_end = .;
    } > FLASH
    /* The run-time runs no constructors: a static one would silently not run. */
    ASSERT(__init_array_end == __init_array_start, "corvale: static constructors are not run")

    /* The run-time's one record: where .data goes, how long it is, where its
       values are. It starts after main_func_sp, which start-up has set by then. */
    .cinit : ALIGN(8)
    {
        KEEP(*(.cinit))
    } > FLASH
    __cinit_dest = __data_init;
    __cinit_size = ABSOLUTE(ADDR(.data) + SIZEOF(.data) - __data_init);
    __cinit_src = LOADADDR(.data) + (__data_init - ADDR(.data));

    .stack 0x20000000 (NOLOAD) : ALIGN(8)
    {
        __stack = .;
        . += __STACK_SIZE;
        __STACK_TOP = .;
    } > SRAM

    /* Zero-initialised variables live here too: start-up writes every byte. */
    .data : ALIGN(4)
    {
        KEEP(*(.data.main_func_sp))
        __data_init = .;
        *(.data .data.*)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
    } > SRAM AT > FLASH

    /DISCARD/ :
    {
        *(.ARM.exidx*) *(.ARM.extab*) *(.ARM.attributes) *(.comment) *(.note*)
    }
}
