// Calls into the chip's ROM routine tables. The two table addresses and the
// entry are read afresh at every call: nothing is cached.
#pragma once

#include <stdint.h>

namespace rom {

constexpr uint32_t UART_TABLE_WORD = 0x01000014;
constexpr uint32_t SYSCTL_TABLE_WORD = 0x01000044;

template <typename Fn> inline Fn entry(uint32_t ui32TableWord, uint32_t ui32Index) {
    auto pui32Table = reinterpret_cast<const volatile uint32_t*>(
        *reinterpret_cast<const volatile uint32_t*>(ui32TableWord));
    return reinterpret_cast<Fn>(pui32Table[ui32Index]);
}

inline uint32_t SysCtlPeripheralPresent(uint32_t ui32Peripheral) {
    return entry<uint32_t (*)(uint32_t)>(SYSCTL_TABLE_WORD, 4)(ui32Peripheral);
}

inline void SysCtlPeripheralEnable(uint32_t ui32Peripheral) {
    entry<void (*)(uint32_t)>(SYSCTL_TABLE_WORD, 6)(ui32Peripheral);
}

inline void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                                uint32_t ui32Config) {
    entry<void (*)(uint32_t, uint32_t, uint32_t, uint32_t)>(UART_TABLE_WORD, 5)(
        ui32Base, ui32UARTClk, ui32Baud, ui32Config);
}

inline void UARTEnable(uint32_t ui32Base) {
    entry<void (*)(uint32_t)>(UART_TABLE_WORD, 7)(ui32Base);
}

inline void UARTCharPut(uint32_t ui32Base, uint8_t ui8Data) {
    entry<void (*)(uint32_t, uint8_t)>(UART_TABLE_WORD, 0)(ui32Base, ui8Data);
}

} // namespace rom
