/* Calls entry 0 of the ROM's SSI routine table (table 2), which the board's ROM
   leaves unimplemented. */
#define ROM_TABLE_WORD 0x01000018
#define ROM_ENTRY 0
#include "rom_call.inc"
