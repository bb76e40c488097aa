// Faults a run can be given on purpose: where and when each strikes, as data. One
// text form serves the board's --fault option and the lines of a campaign plan:
// the family's name, then key=value fields, separated by blanks or commas
// ("sda-flip t=3 phase=d5", "reg-stuck,reg=MCS,bit=0,value=1").
#pragma once

#include "base/clock.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

enum class FaultKind : uint8_t {
    // I2C0 bus, transient: at one phase of one transaction
    SdaFlip,         // SDA inverted for one bit, as whoever drives it then
    SpuriousStop,    // a STOP condition appears on the bus at that phase
    SpuriousStart,   // a START condition appears on the bus at that phase
    ArbitrationLost, // the master loses arbitration at that bit
    // I2C0 bus, permanent: from a phase of a transaction or from a time
    SdaStuckLow,
    SdaStuckHigh,
    SclStuckLow,
    SclStuckHigh,
    StretchForever, // the slave holds SCL low from that phase on
    // I2C0's registers: one bit stuck from power-on or from a time
    RegisterStuck,
    // the main oscillator fails at a time
    MoscFail,
    // core, transient
    SkipInstruction, // the n-th execution of the instruction at an address does nothing
    FlipRegister,    // one bit of a core register inverted after the n-th instruction
    FlipSram,        // one bit of an SRAM byte inverted at a time
    // the faults the board options had before, as families
    SlaveNack,
    SlaveHang,
    AbsentUart,
    RxDamage,
    MoscNeverReady,
    Nmi,
    HardFault,
};

// The phases of one transaction as the bus log counts them.
namespace bus_phase {
constexpr unsigned kStart = 0;
constexpr unsigned kAddressBit6 = 1; // A6 ... A0 are 1 ... 7
constexpr unsigned kReadWrite = 8;
constexpr unsigned kAddressAck = 9;
constexpr unsigned kDataBit7 = 10; // D7 ... D0 are 10 ... 17
constexpr unsigned kDataAck = 18;
constexpr unsigned kStop = 19;
constexpr unsigned kCount = 20;
// "start", "a6" ... "a0", "rw", "aack", "d7" ... "d0", "dack", "stop"
std::string_view name(unsigned phase);
std::optional<unsigned> byName(std::string_view name);
// The bit a phase carries, 7 for A6 and D7 down to 0 for R/W and D0; nothing for the others.
std::optional<unsigned> bitOf(unsigned phase);
} // namespace bus_phase

// The I2C module registers a stuck bit can be in, in their order on the chip.
enum class I2cRegister : uint8_t { MSA, MCS, MDR, MTPR, MCR, SOAR, SCSR, SDR };
constexpr unsigned kI2cRegisters = 8;
std::string_view i2cRegisterName(I2cRegister r);

// A core register a flip can hit: r0-r12, sp (13), lr (14), pc (15), xpsr (16).
constexpr unsigned kCoreRegisters = 17;
std::string_view coreRegisterName(unsigned r);

struct PlantedFault {
    FaultKind kind = FaultKind::SlaveNack;
    // bus kinds: where, as the bus log counts (transaction from 0); a permanent kind
    // given `at` instead starts at that time
    std::optional<unsigned> transaction;
    unsigned phase = 0;
    // when: permanent bus kinds, a stuck register bit (none: from power-on), MoscFail,
    // FlipSram, Nmi and HardFault
    std::optional<Picos> at;
    I2cRegister i2cRegister = I2cRegister::MSA; // RegisterStuck
    unsigned coreRegister = 0;                  // FlipRegister
    unsigned bit = 0;     // RegisterStuck, FlipRegister, FlipSram, RxDamage (0-7)
    bool value = false;   // RegisterStuck: stuck at 1
    bool master = false;  // RxDamage: the master's received byte (MDR), else the slave's
    uint32_t address = 0; // SkipInstruction: the instruction; FlipSram: the byte
    uint64_t count = 0;   // SkipInstruction: the n-th execution; FlipRegister: after the
                          // n-th instruction (both from 1)
    unsigned uart = 0;    // AbsentUart
    bool operator==(const PlantedFault&) const = default;
};

// The family's name as a plan writes it: "sda-flip", "reg-stuck", "nmi", ...
std::string_view familyName(FaultKind kind);
std::optional<FaultKind> familyByName(std::string_view name);
// Every family, in the order tables list them.
const std::vector<FaultKind>& allFamilies();
bool isBusFamily(FaultKind kind); // placed at a phase of a transaction

// The text form, fields in a fixed order: parse(format(f)) == f.
std::string format(const PlantedFault& f);
// What it does, in words, for the summary's fault set: "I2C0 SDA inverted at D5 of
// transaction 4 (the slave drives it)" needs the bus log, so this says where and when
// only: "I2C0 SDA inverted at phase d5 of transaction 4".
std::string describe(const PlantedFault& f);

// An I2C0 receive path's damage in words: "I2C0 slave's received byte (SDR) XOR 0x20".
std::string rxDamageText(bool master, uint8_t mask);

struct FaultSyntaxError {
    std::string field; // the field at fault ("phase", "bit"), or "family"
    std::string message;
};
// One fault from its text form; a bad family, field or value is a FaultSyntaxError naming it.
// Transactions are written from 1 (t=1 is the first), as the summary counts them.
std::optional<PlantedFault> parseFault(std::string_view text, FaultSyntaxError& error);

// "13.2ms", "500us", "2s", "40000ns": a time with its unit.
std::optional<Picos> parseTime(std::string_view text);
std::string formatTime(Picos t); // the shortest exact form of those

} // namespace board
