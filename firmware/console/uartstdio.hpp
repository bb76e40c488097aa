// The console: one UART bound for output, with a small printf-style formatter.
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {
void UARTStdioConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock);
int UARTwrite(const char* pcBuf, uint32_t ui32Len);
void UARTprintf(const char* pcString, ...);
void UARTvprintf(const char* pcString, va_list vaArgP);
}
