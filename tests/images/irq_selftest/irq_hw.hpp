// The registers the interrupt image uses beyond the firmware's map: the I2C
// and UART interrupt blocks, and the core's NVIC, SysTick and handler priorities.
#pragma once

#include <stdint.h>

#include "hw/i2c.hpp"
#include "hw/uart.hpp"

namespace hw::i2c {

constexpr uint32_t MIMR = 0x010;
constexpr uint32_t MMIS = 0x018;
constexpr uint32_t MICR = 0x01C;
constexpr uint32_t SIMR = 0x80C;
constexpr uint32_t SMIS = 0x814;
constexpr uint32_t SICR = 0x818;

constexpr uint32_t MINT_DONE = 1u << 0; // the master's command has ended
constexpr uint32_t SINT_DATA = 1u << 0; // the slave raised RREQ or TREQ
constexpr uint32_t MINT_ALL = 0xFFF;
constexpr uint32_t SINT_ALL = 0x1FF;

} // namespace hw::i2c

namespace hw::uart {

constexpr uint32_t IFLS = 0x034;
constexpr uint32_t IM = 0x038;
constexpr uint32_t MIS = 0x040;
constexpr uint32_t ICR = 0x044;

constexpr uint32_t INT_TX = 1u << 5;
constexpr uint32_t IFLS_TX_MASK = 0x7;
constexpr uint32_t IFLS_TX_QUARTER = 1; // interrupt once 4 of the FIFO's 16 entries are left

constexpr uint32_t LCRH_8N1 = 0x60;

} // namespace hw::uart

namespace hw::nvic {

constexpr uint32_t ISER0 = 0xE000E100;
constexpr uint32_t ICER0 = 0xE000E180;
constexpr uint32_t IPR0 = 0xE000E400; // a byte per interrupt, four to a word

constexpr uint32_t IRQ_UART0 = 5;
constexpr uint32_t IRQ_I2C0 = 8;
constexpr uint32_t FIRST_IRQ_SLOT = 16;

// Three priority bits, at the top of each byte.
constexpr uint32_t PRIORITY_SHIFT = 5;

} // namespace hw::nvic

namespace hw::scb {

constexpr uint32_t SHPR3 = 0xE000ED20; // PendSV in 23:16, SysTick in 31:24
constexpr uint32_t SHPR3_SYSTICK_SHIFT = 24;

} // namespace hw::scb

namespace hw::systick {

constexpr uint32_t CSR = 0xE000E010;
constexpr uint32_t RVR = 0xE000E014;
constexpr uint32_t CVR = 0xE000E018;

constexpr uint32_t CSR_ENABLE = 1u << 0;
constexpr uint32_t CSR_TICKINT = 1u << 1;
constexpr uint32_t CSR_CLKSOURCE_CPU = 1u << 2;
constexpr uint32_t RELOAD_MAX = 0xFFFFFF;

} // namespace hw::systick
