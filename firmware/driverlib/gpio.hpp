// GPIO: pin multiplexing and pin types for peripherals.
#pragma once

#include <stdint.h>

#include "named.hpp"

#include "hw/gpio.hpp"

// Pin configuration word: bits 23:16 port index, 15:8 the pin's field position
// in the port-control register, 3:0 the function number.
constexpr uint32_t GPIO_PB2_I2C0SCL = 0x00010802;
constexpr uint32_t GPIO_PB3_I2C0SDA = 0x00010C02;
constexpr uint32_t GPIO_PA0_U0RX = 0x00000001;
constexpr uint32_t GPIO_PA1_U0TX = 0x00000401;

constexpr uint32_t GPIO_PORTA_BASE = hw::gpio::PORTA_APB;
constexpr uint32_t GPIO_PORTB_BASE = hw::gpio::PORTB_APB;

constexpr uint8_t GPIO_PIN_0 = 0x01;
constexpr uint8_t GPIO_PIN_1 = 0x02;
constexpr uint8_t GPIO_PIN_2 = 0x04;
constexpr uint8_t GPIO_PIN_3 = 0x08;

extern "C" {
CORVALE_NAMED void GPIOPinConfigure(uint32_t ui32PinConfig);
CORVALE_NAMED void GPIOPinTypeI2CSCL(uint32_t ui32Port, uint8_t ui8Pins);
CORVALE_NAMED void GPIOPinTypeI2C(uint32_t ui32Port, uint8_t ui8Pins);
CORVALE_NAMED void GPIOPinTypeUART(uint32_t ui32Port, uint8_t ui8Pins);
}
