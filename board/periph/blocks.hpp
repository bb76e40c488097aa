// The chip's peripheral blocks and which of them the board models. Each one it
// does not model has its name: setting its clock gate or touching its
// registers says which block the firmware reached for (docs/hardware.md,
// "Blocks the board does not model"), instead of a bus fault at an address
// nothing names.
#pragma once

#include "base/bus.hpp"
#include "base/diagnostics.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

namespace blocks {

// One class of the chip's per-peripheral banks (RCGC at 0x600 + offset, PP, SR,
// SCGC, DCGC, PC and PR at the same offset of theirs), one bit per instance.
struct GateClass {
    uint32_t offset;
    std::string_view suffix; // of the banks' names: RCGC + TIMER
    unsigned instances;      // bits 0 .. instances - 1 are the chip's instances
};
constexpr GateClass kGateClasses[] = {
    {0x00, "WD", 2},     {0x04, "TIMER", 8}, {0x08, "GPIO", 15}, {0x0C, "DMA", 1},
    {0x10, "EPI", 1},    {0x14, "HIB", 1},   {0x18, "UART", 8},  {0x1C, "SSI", 4},
    {0x20, "I2C", 10},   {0x28, "USB", 1},   {0x30, "EPHY", 1},  {0x34, "CAN", 2},
    {0x38, "ADC", 2},    {0x3C, "ACMP", 1},  {0x40, "PWM", 1},   {0x44, "QEI", 1},
    {0x58, "EEPROM", 1}, {0x74, "CRC", 1},   {0x90, "LCD", 1},   {0x98, "OWIRE", 1},
    {0x9C, "EMAC", 1},
};

// The instances the board models, by class: GPIO ports A and B, UART0-2 and I2C0,
// the models board/periph/chip.cpp attaches.
constexpr uint32_t modelledInstances(uint32_t classOffset) {
    switch (classOffset) {
    case 0x08:
        return 0x3;
    case 0x18:
        return 0x7;
    case 0x20:
        return 0x1;
    default:
        return 0;
    }
}

// An instance as the board names it: the diagnostics' source ("TIMER0") and the
// words of its report ("timer 0").
struct Named {
    std::string source;
    std::string words;
};
// The instance at a gate bit, if the chip has one there and the board does not model it.
std::optional<Named> instance(uint32_t classOffset, unsigned bit);
// The one report of a block: "timer 0 is not modelled".
std::string notModelled(const Named& block);

// A block of the chip's peripheral map the board does not model: where its
// registers are (one 4 KiB window each; a GPIO port has an APB and an AHB one)
// and the gate that clocks it, if the chip gates it.
struct Gate {
    uint32_t classOffset;
    unsigned bit;
};
struct Block {
    Named named;
    std::vector<uint32_t> bases;
    std::optional<Gate> gate;
};
constexpr uint32_t kWindowSize = 0x1000;
// Every one the board does not model, each once; no window overlaps another or a
// modelled block's.
const std::vector<Block>& unmodelled();

} // namespace blocks

// What answers at an unmodelled block's window. A gated block's gate never opens
// (the board keeps none of its RCGC bits), so the firmware's access is the bus
// fault a gated block gives, after the block's report; a block the chip never
// gates reads 0 and ignores writes, as an unmodelled register does, with the
// same report. Either way the report is one entry a run, its repeats counted.
class UnmodelledBlock : public Peripheral {
  public:
    UnmodelledBlock(const blocks::Block& block, Diagnostics& diagnostics)
        : source_(block.named.source), text_(blocks::notModelled(block.named)),
          gated_(block.gate.has_value()), diagnostics_(diagnostics) {}

    std::string_view name() const override { return source_; }
    uint32_t peek(uint32_t) const override { return 0; }
    uint32_t read(uint32_t) override {
        report();
        return 0;
    }
    void write(uint32_t, uint32_t) override { report(); }
    std::string_view regName(uint32_t) const override { return {}; }
    // No register of it is named; an ungated block answers everywhere, a gated one
    // nowhere (a debugger's look there finds nothing).
    bool decodes(uint32_t) const override { return !gated_; }
    void gateRefused(uint32_t) override { report(); }
    void reset() override {} // no state

  private:
    void report() { diagnostics_.unimplemented(source_, text_); }

    std::string source_, text_;
    bool gated_;
    Diagnostics& diagnostics_;
};

} // namespace board
