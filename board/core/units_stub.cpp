// Until the MPU lands.
#include "core/mpu.hpp"
namespace board {
bool Mpu::enabled() const { return false; }
bool Mpu::allows(uint32_t, MpuAccess, bool, bool) const { return true; }
} // namespace board
