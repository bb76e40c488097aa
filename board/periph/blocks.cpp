#include "blocks.hpp"

#include <algorithm>
#include <iterator>

namespace board::blocks {

namespace {

// The port letters by port index: no I and no O.
constexpr std::string_view kPortLetters = "ABCDEFGHJKLMNPQRST";

// What the board calls an instance, by class: numbered ones ("timer 3") and the
// single blocks ("the Ethernet MAC").
struct Words {
    uint32_t classOffset;
    std::string_view source; // + the instance number where there are several
    std::string_view words;  // likewise
};
constexpr Words kWords[] = {
    {0x00, "WATCHDOG", "watchdog "},
    {0x04, "TIMER", "timer "},
    {0x0C, "UDMA", "the uDMA controller"},
    {0x10, "EPI", "the external peripheral interface"},
    {0x14, "HIB", "the hibernation module"},
    {0x18, "UART", "UART"},
    {0x1C, "SSI", "SSI"},
    {0x20, "I2C", "I2C"},
    {0x28, "USB", "the USB controller"},
    {0x30, "EPHY", "the Ethernet PHY"},
    {0x34, "CAN", "CAN"},
    {0x38, "ADC", "ADC"},
    {0x3C, "COMP", "the analog comparator block"},
    {0x40, "PWM0", "PWM0"},
    {0x44, "QEI0", "QEI0"},
    {0x58, "EEPROM", "the EEPROM controller"},
    {0x74, "CRC", "the CRC module"},
    {0x90, "LCD", "the LCD controller"},
    {0x98, "ONEWIRE", "the 1-Wire master"},
    {0x9C, "EMAC", "the Ethernet MAC"},
};

const GateClass* gateClass(uint32_t classOffset) {
    auto it = std::ranges::find(kGateClasses, classOffset, &GateClass::offset);
    return it == std::end(kGateClasses) ? nullptr : &*it;
}

Named port(unsigned n) {
    char letter = kPortLetters[n];
    return {std::string("GPIO") + letter, std::string("GPIO port ") + letter};
}

} // namespace

std::optional<Named> instance(uint32_t classOffset, unsigned bit) {
    const GateClass* c = gateClass(classOffset);
    if (!c || bit >= c->instances || ((modelledInstances(classOffset) >> bit) & 1))
        return std::nullopt;
    if (classOffset == 0x08) return port(bit);
    auto w = std::ranges::find(kWords, classOffset, &Words::classOffset);
    if (c->instances == 1) return Named{std::string(w->source), std::string(w->words)};
    std::string n = std::to_string(bit);
    return Named{std::string(w->source) + n, std::string(w->words) + n};
}

std::string notModelled(const Named& block) {
    return block.words + " is not modelled";
}

const std::vector<Block>& unmodelled() {
    static const std::vector<Block> kBlocks = [] {
        std::vector<Block> list;
        // numbered instances of a gate class, `count` of them from `first`, 4 KiB apart
        auto run = [&list](uint32_t classOffset, unsigned first, unsigned count, uint32_t base) {
            for (unsigned i = 0; i < count; ++i)
                list.push_back({*instance(classOffset, first + i),
                                {base + i * kWindowSize},
                                Gate{classOffset, first + i}});
        };
        run(0x00, 0, 2, 0x40000000); // watchdogs 0-1
        // GPIO ports: C and D also at APB 0x40006000, E-H at APB 0x40024000; all at AHB
        for (unsigned n = 2; n < kPortLetters.size(); ++n) {
            Block b{port(n), {}, Gate{0x08, n}};
            if (n < 4) b.bases.push_back(0x40004000 + n * kWindowSize);
            if (4 <= n && n < 8) b.bases.push_back(0x40024000 + (n - 4) * kWindowSize);
            b.bases.push_back(0x40058000 + n * kWindowSize);
            list.push_back(std::move(b));
        }
        run(0x1C, 0, 4, 0x40008000); // SSI0-3
        run(0x18, 3, 5, 0x4000F000); // UART3-7
        run(0x20, 1, 3, 0x40021000); // I2C1-3
        run(0x40, 0, 1, 0x40028000); // PWM0
        run(0x44, 0, 1, 0x4002C000); // QEI0
        run(0x04, 0, 6, 0x40030000); // timers 0-5
        run(0x38, 0, 2, 0x40038000); // ADC0-1
        run(0x3C, 0, 1, 0x4003C000); // analog comparators
        run(0x34, 0, 2, 0x40040000); // CAN0-1
        run(0x28, 0, 1, 0x40050000); // USB
        run(0x58, 0, 1, 0x400AF000); // EEPROM
        run(0x20, 4, 6, 0x400C0000); // I2C4-9
        run(0x04, 6, 2, 0x400E0000); // timers 6-7
        run(0x9C, 0, 1, 0x400EC000); // Ethernet MAC
        list.push_back({{"SYSEXC", "the system exception module"}, {0x400F9000}, std::nullopt});
        run(0x14, 0, 1, 0x400FC000); // hibernation
        list.push_back({{"FLASH", "the flash controller"}, {0x400FD000}, std::nullopt});
        run(0x0C, 0, 1, 0x400FF000); // uDMA
        return list;
    }();
    return kBlocks;
}

} // namespace board::blocks
