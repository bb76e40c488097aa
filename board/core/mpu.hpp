// The core's memory protection unit: eight regions whose registers live in the
// system control block. It decides each access and instruction fetch the core
// makes while it is enabled; the core raises the MemManage fault it refuses.
#pragma once

#include "periph/scb.hpp"

#include <cstdint>

namespace board {

enum class MpuAccess : uint8_t { Read, Write, Fetch };

class Mpu {
  public:
    explicit Mpu(const Scb& scb) : scb_(scb) {}
    // MPU_CTRL.ENABLE: when false no access is checked (the core's fast way).
    bool enabled() const { return scb_.mpuControl() & scb::MPU_CTRL_ENABLE; }
    // Whether the access may proceed. `negativePriority`: the execution priority
    // is below 0 (HardFault, NMI, FAULTMASK), where HFNMIENA decides whether the
    // MPU applies at all. Addresses in the system space (0xE0000000 and above)
    // are never checked, as the architecture says.
    bool allows(uint32_t address, MpuAccess access, bool privileged, bool negativePriority) const;

  private:
    const Scb& scb_;
};

} // namespace board
