// The console: one UART bound for output, with a small printf-style formatter.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "named.hpp"

extern "C" {
CORVALE_NAMED void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock);
CORVALE_NAMED int UARTwrite(const char* pcBuf, uint32_t ui32Len);
CORVALE_NAMED void UARTprintf(const char* pcString, ...);
CORVALE_NAMED void UARTvprintf(const char* pcString, va_list vaArgP);
}
