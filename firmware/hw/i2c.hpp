// I2C module registers: the master block, then the slave block at 0x800.
#pragma once

#include <stdint.h>

namespace hw::i2c {

constexpr uint32_t I2C0_BASE = 0x40020000;

constexpr uint32_t MSA = 0x000;
constexpr uint32_t MCS = 0x004;
constexpr uint32_t MDR = 0x008;
constexpr uint32_t MTPR = 0x00C;
constexpr uint32_t MCR = 0x020;
constexpr uint32_t SOAR = 0x800;
constexpr uint32_t SCSR = 0x804;
constexpr uint32_t SDR = 0x808;

constexpr uint32_t MCS_BUSY = 1u << 0;
constexpr uint32_t MCR_LPBK = 1u << 0;
constexpr uint32_t MCR_MFE = 1u << 4;
constexpr uint32_t MCR_SFE = 1u << 5;
constexpr uint32_t MTPR_TPR_MASK = 0x7F;
constexpr uint32_t SCSR_DA = 1u << 0;

// SCL period = 20 x (1 + TPR) system clocks.
constexpr uint32_t SCL_CLOCKS_PER_TPR = 20;

} // namespace hw::i2c
