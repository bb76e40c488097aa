// GPIO port registers (offsets from a port's base).
#pragma once

#include <stdint.h>

namespace hw::gpio {

constexpr uint32_t PORTA_APB = 0x40004000;
constexpr uint32_t PORTB_APB = 0x40005000;
constexpr uint32_t PORTA_AHB = 0x40058000;
constexpr uint32_t AHB_STRIDE = 0x1000;
constexpr uint32_t PORT_COUNT = 15; // A..H, J..N, P, Q: no port I or O

constexpr uint32_t DIR = 0x400;
constexpr uint32_t AFSEL = 0x420;
constexpr uint32_t DR2R = 0x500;
constexpr uint32_t ODR = 0x50C;
constexpr uint32_t PUR = 0x510;
constexpr uint32_t PDR = 0x514;
constexpr uint32_t DEN = 0x51C;
constexpr uint32_t AMSEL = 0x528;
constexpr uint32_t PCTL = 0x52C;

} // namespace hw::gpio
