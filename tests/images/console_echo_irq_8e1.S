/* The interrupt-driven echo at 8-E-1 (WLEN 8 bits, PEN, EPS, FIFO): its parity checked. */
#define UART_LCRH 0x76
#include "console_echo_irq.inc"
