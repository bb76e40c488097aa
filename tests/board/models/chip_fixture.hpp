// A chip driven the way firmware drives it: register accesses through the bus,
// with simulated time moving between them.
#pragma once

#include "periph/chip.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board::test {

class ChipTest : public ::testing::Test {
  protected:
    explicit ChipTest(const MachineOptions& options = {}) : chip(options) {}

    void wr(uint32_t address, uint32_t value) {
        BusResult r = chip.bus.write(address, value);
        EXPECT_TRUE(r.ok()) << "write 0x" << std::hex << address;
    }
    uint32_t rd(uint32_t address) {
        BusResult r = chip.bus.read(address);
        EXPECT_TRUE(r.ok()) << "read 0x" << std::hex << address;
        return r.value;
    }
    void setBits(uint32_t address, uint32_t bits) { wr(address, rd(address) | bits); }

    // Sets the RCGC bit and waits until the block answers.
    void enable(uint32_t classOffset, unsigned bit) {
        setBits(sysctl::BASE + sysctl::RCGC + classOffset, 1u << bit);
        chip.clock.advanceCycles(SysCtl::kReadyCycles);
    }

    // The main oscillator, memory timing for 25 MHz, and the switch to it.
    void runFrom25MHzCrystal() {
        wr(sysctl::BASE + sysctl::MOSCCTL, sysctl::MOSCCTL_OSCRNG);
        ASSERT_TRUE(
            pollUntil(sysctl::BASE + sysctl::RIS, sysctl::RIS_MOSCPUPRIS, sysctl::RIS_MOSCPUPRIS));
        wr(sysctl::BASE + sysctl::MISC, sysctl::RIS_MOSCPUPRIS);
        wr(sysctl::BASE + sysctl::MEMTIM0, 0x00810081);
        wr(sysctl::BASE + sysctl::RSCLKCFG,
           (sysctl::OSCSRC_MOSC << sysctl::RSCLKCFG_OSCSRC_SHIFT) | sysctl::RSCLKCFG_MEMTIMU);
    }

    // Polls like a tight firmware loop: a read every few system clocks.
    std::optional<Picos> pollUntil(uint32_t address, uint32_t mask, uint32_t want,
                                   Picos timeout = microseconds(20'000)) {
        Picos end = chip.clock.now() + timeout;
        while (chip.clock.now() <= end) {
            if ((rd(address) & mask) == want) return chip.clock.now();
            chip.clock.advanceCycles(kPollCycles);
        }
        return std::nullopt;
    }

    void advance(Picos dt) { chip.clock.advanceTo(chip.clock.now() + dt); }

    // What one model reported, in order.
    std::vector<std::string> diagnosticsOf(std::string_view source) const {
        std::vector<std::string> texts;
        for (const Diagnostic& d : chip.diagnostics.entries())
            if (d.source == source) texts.push_back(d.text);
        return texts;
    }

    static constexpr unsigned kPollCycles = 6;
    Chip chip;
};

} // namespace board::test
