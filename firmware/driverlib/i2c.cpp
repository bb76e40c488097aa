#include "driverlib/i2c.hpp"

#include "hw/i2c.hpp"
#include "hw/reg.hpp"

using hw::reg;
namespace i2c = hw::i2c;

namespace {

constexpr uint32_t STANDARD_HZ = 100000;
constexpr uint32_t FAST_HZ = 400000;

// The smallest timer period whose SCL rate does not exceed the target. A clock
// the 7-bit field cannot serve (0 from a failed clock set-up, or too fast) gets
// the slowest period: the bus then stays below its rate whatever the real clock.
uint32_t TimerPeriod(uint32_t ui32Clk, uint32_t ui32Scl) {
    uint32_t ui32Step = i2c::SCL_CLOCKS_PER_TPR * ui32Scl;
    uint32_t ui32Periods = ui32Clk / ui32Step + (ui32Clk % ui32Step != 0);
    if (ui32Periods == 0 || ui32Periods > i2c::MTPR_TPR_MASK + 1) return i2c::MTPR_TPR_MASK;
    return ui32Periods - 1;
}

// The master's and the slave's enables, shared by the operations that do their
// work: each named operation is entered only by its own callers.
inline void MasterEnable(uint32_t ui32Base) {
    reg(ui32Base + i2c::MCR) |= i2c::MCR_MFE;
}

inline void SlaveEnable(uint32_t ui32Base) {
    reg(ui32Base + i2c::MCR) |= i2c::MCR_SFE;
    reg(ui32Base + i2c::SCSR) = i2c::SCSR_DA;
}

} // namespace

extern "C" void I2CLoopbackEnable(uint32_t ui32Base) {
    reg(ui32Base + i2c::MCR) |= i2c::MCR_LPBK;
}

extern "C" void I2CMasterEnable(uint32_t ui32Base) {
    MasterEnable(ui32Base);
}

extern "C" void I2CMasterInitExpClk(uint32_t ui32Base, uint32_t ui32I2CClk, bool bFast) {
    MasterEnable(ui32Base);
    uint32_t ui32Tpr = TimerPeriod(ui32I2CClk, bFast ? FAST_HZ : STANDARD_HZ);
    reg(ui32Base + i2c::MTPR) = ui32Tpr;
}

extern "C" void I2CSlaveEnable(uint32_t ui32Base) {
    SlaveEnable(ui32Base);
}

extern "C" void I2CSlaveInit(uint32_t ui32Base, uint8_t ui8SlaveAddr) {
    SlaveEnable(ui32Base);
    reg(ui32Base + i2c::SOAR) = ui8SlaveAddr;
}

extern "C" void I2CMasterSlaveAddrSet(uint32_t ui32Base, uint8_t ui8SlaveAddr, bool bReceive) {
    reg(ui32Base + i2c::MSA) = (uint32_t{ui8SlaveAddr} << 1) | (bReceive ? 1u : 0u);
}

extern "C" void I2CMasterDataPut(uint32_t ui32Base, uint8_t ui8Data) {
    reg(ui32Base + i2c::MDR) = ui8Data;
}

extern "C" void I2CMasterControl(uint32_t ui32Base, uint32_t ui32Cmd) {
    reg(ui32Base + i2c::MCS) = ui32Cmd;
}

extern "C" uint32_t I2CSlaveStatus(uint32_t ui32Base) {
    return reg(ui32Base + i2c::SCSR);
}

extern "C" uint32_t I2CSlaveDataGet(uint32_t ui32Base) {
    return reg(ui32Base + i2c::SDR);
}

extern "C" bool I2CMasterBusy(uint32_t ui32Base) {
    return (reg(ui32Base + i2c::MCS) & i2c::MCS_BUSY) != 0;
}

extern "C" void I2CSlaveDataPut(uint32_t ui32Base, uint8_t ui8Data) {
    reg(ui32Base + i2c::SDR) = ui8Data;
}

extern "C" uint32_t I2CMasterDataGet(uint32_t ui32Base) {
    return reg(ui32Base + i2c::MDR);
}
