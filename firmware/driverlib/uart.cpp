/*
 * One plain register store picks the clock the baud divisor divides.
 */
#include "driverlib/uart.hpp"

#include "hw/reg.hpp"
#include "hw/uart.hpp"

extern "C" void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source) {
    hw::reg(ui32Base + hw::uart::CC) = ui32Source;
}
