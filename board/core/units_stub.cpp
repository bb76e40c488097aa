// Until the DSP and FP units land: the few the self-test uses.
#include "core/fpu.hpp"
#include "core/mpu.hpp"
namespace board::arm {
Outcome executeFp(uint32_t, uint32_t, State&, MemoryPort&) { return Outcome::Undefined; }
} // namespace board::arm
namespace board {
bool Mpu::enabled() const { return false; }
bool Mpu::allows(uint32_t, MpuAccess, bool, bool) const { return true; }
} // namespace board
