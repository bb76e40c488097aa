/* UART0 at 115200 baud 7-E-1 (WLEN 7 bits, PEN, EPS, FIFO). */
#define UART_IBRD 8
#define UART_FBRD 44
#define UART_LCRH 0x56
#include "console_line.inc"
