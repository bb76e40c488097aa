// The one way firmware code touches a register: a volatile 32-bit word.
#pragma once

#include <stdint.h>

namespace hw {

inline volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

} // namespace hw
