/* Calls entry 3 of the ROM's UART routine table, which the board's ROM leaves
   unimplemented. */
#define ROM_TABLE_WORD 0x01000014
#define ROM_ENTRY 3
#include "rom_call.inc"
