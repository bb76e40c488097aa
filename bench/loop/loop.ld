/* The loop image: vectors and code in flash at 0, where the board boots from. */
ENTRY(reset)
SECTIONS
{
    .text 0x00000000 : {
        KEEP(*(.vectors))
        *(.text*)
    }
}
