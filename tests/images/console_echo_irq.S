/* The interrupt-driven echo at 8-N-1 (WLEN 8 bits, FIFO). */
#define UART_LCRH 0x70
#include "console_echo_irq.inc"
