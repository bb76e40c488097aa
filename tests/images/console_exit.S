/* UART0 at 115200 baud 8-N-1, then a semihosting exit while the FIFO still holds text. */
#define UART_IBRD 8
#define UART_FBRD 44
#define UART_LCRH 0x70
#define EXIT_AT_ONCE
#include "console_line.inc"
