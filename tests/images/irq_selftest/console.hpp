// The interrupt image's console: the uartstdio interface (console/uartstdio.hpp)
// over a ring buffer that UART0's transmit interrupt empties into the FIFO.
#pragma once

#include <stdint.h>

#include "named.hpp"

extern "C" {
CORVALE_NAMED void UART0IntHandler(void);
// Returns once every byte written has been handed to the UART's FIFO.
CORVALE_NAMED void UARTFlushTx(void);
}
