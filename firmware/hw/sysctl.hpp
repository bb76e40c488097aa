// System control: clocks, memory timing and the per-peripheral banks.
#pragma once

#include <stdint.h>

namespace hw::sysctl {

constexpr uint32_t BASE = 0x400FE000;

constexpr uint32_t RIS = 0x050;
constexpr uint32_t MISC = 0x058;
constexpr uint32_t MOSCCTL = 0x07C;
constexpr uint32_t RSCLKCFG = 0x0B0;
constexpr uint32_t MEMTIM0 = 0x0C0;
constexpr uint32_t ALTCLKCFG = 0x138;

// Per-peripheral banks; a peripheral identifier's bits 15:8 are the class's
// offset within a bank, bits 7:0 the instance's bit.
constexpr uint32_t PP_BANK = 0x300;
constexpr uint32_t RCGC_BANK = 0x600;
constexpr uint32_t PR_BANK = 0xA00;

constexpr uint32_t RIS_MOSCPUPRIS = 1u << 8;

constexpr uint32_t MOSCCTL_NOXTAL = 1u << 2;
constexpr uint32_t MOSCCTL_PWRDN = 1u << 3;
constexpr uint32_t MOSCCTL_OSCRNG = 1u << 4;

constexpr uint32_t RSCLKCFG_OSYSDIV_SHIFT = 10;
constexpr uint32_t RSCLKCFG_OSYSDIV_MASK = 0x3FFu << 10;
constexpr uint32_t RSCLKCFG_OSCSRC_MASK = 0xFu << 20;
constexpr uint32_t RSCLKCFG_OSCSRC_PIOSC = 0u << 20;
constexpr uint32_t RSCLKCFG_OSCSRC_MOSC = 3u << 20;
constexpr uint32_t RSCLKCFG_USEPLL = 1u << 28;
constexpr uint32_t RSCLKCFG_MEMTIMU = 1u << 31;

// MEMTIM0: flash fields (FWS 3:0, FBCE 5, FBCHT 9:6), the EEPROM's sixteen bits up.
constexpr uint32_t MEMTIM0_FIELDS = 0x03EF03EF; // bit 4 and 20 are reserved: kept

constexpr uint32_t PIOSC_HZ = 16000000;

} // namespace hw::sysctl
