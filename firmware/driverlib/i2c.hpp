// I2C: master and slave of one module, single-byte transactions.
#pragma once

#include <stdint.h>

#include "named.hpp"

#include "hw/i2c.hpp"

constexpr uint32_t I2C0_BASE = hw::i2c::I2C0_BASE;

// Master commands (MCS write): run, start and stop make one whole transaction.
constexpr uint32_t I2C_MASTER_CMD_SINGLE_SEND = 0x07;
constexpr uint32_t I2C_MASTER_CMD_SINGLE_RECEIVE = 0x07;

// Slave status (SCSR read).
constexpr uint32_t I2C_SLAVE_ACT_RREQ = 1u << 0;
constexpr uint32_t I2C_SLAVE_ACT_TREQ = 1u << 1;

extern "C" {
CORVALE_NAMED void I2CLoopbackEnable(uint32_t ui32Base);
CORVALE_NAMED void I2CMasterEnable(uint32_t ui32Base);
CORVALE_NAMED void I2CMasterInitExpClk(uint32_t ui32Base, uint32_t ui32I2CClk, bool bFast);
CORVALE_NAMED void I2CSlaveEnable(uint32_t ui32Base);
CORVALE_NAMED void I2CSlaveInit(uint32_t ui32Base, uint8_t ui8SlaveAddr);
CORVALE_NAMED void I2CMasterSlaveAddrSet(uint32_t ui32Base, uint8_t ui8SlaveAddr, bool bReceive);
CORVALE_NAMED void I2CMasterDataPut(uint32_t ui32Base, uint8_t ui8Data);
CORVALE_NAMED void I2CMasterControl(uint32_t ui32Base, uint32_t ui32Cmd);
CORVALE_NAMED uint32_t I2CSlaveStatus(uint32_t ui32Base);
CORVALE_NAMED uint32_t I2CSlaveDataGet(uint32_t ui32Base);
CORVALE_NAMED bool I2CMasterBusy(uint32_t ui32Base);
CORVALE_NAMED void I2CSlaveDataPut(uint32_t ui32Base, uint8_t ui8Data);
CORVALE_NAMED uint32_t I2CMasterDataGet(uint32_t ui32Base);
}
