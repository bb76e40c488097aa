/* UART0 at 115200 baud 8-N-1 from 16 MHz: 8 + 44/64. */
#define UART_IBRD 8
#define UART_FBRD 44
#define UART_LCRH 0x70
#include "console_line.inc"
