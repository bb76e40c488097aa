/* QEMU's Cortex-M4 board runs from the memory at 0, where -kernel loads the image. */
ENTRY(reset)
SECTIONS
{
    .text 0x00000000 : {
        KEEP(*(.vectors))
        *(.text*)
        *(.rodata*)
    }
}
