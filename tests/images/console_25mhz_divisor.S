/* UART0 with the divisor for 115200 baud from 25 MHz (13 + 36/64) while it runs
   from 16 MHz: about 73733 baud, 36 % slow. */
#define UART_IBRD 13
#define UART_FBRD 36
#define UART_LCRH 0x70
#include "console_line.inc"
