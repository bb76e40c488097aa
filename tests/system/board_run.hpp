// Runs a firmware image on the virtual board the way corvale-board does, and
// keeps everything the silicon saw for the test to look at.
#pragma once

#include "core/elf.hpp"
#include "machine/machine.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace systest {

struct BoardRun {
    board::ElfImage image;
    std::unique_ptr<board::Machine> machine;
    board::Chip* chip = nullptr;
    board::Cpu* cpu = nullptr;
    std::string console;
    board::RunResult result{};

    uint32_t symbol(const std::string& name) const {
        auto a = image.symbol(name);
        if (!a) throw std::runtime_error("no symbol " + name);
        return *a;
    }
};

// `prepare` runs after reset, before the first instruction (breakpoints, injections).
inline std::unique_ptr<BoardRun> runImage(const std::string& path,
                                          board::MachineOptions options = {},
                                          std::function<void(BoardRun&)> prepare = {}) {
    auto run = std::make_unique<BoardRun>();
    run->image = board::loadElf(path);
    run->machine = std::make_unique<board::Machine>(options);
    run->chip = &run->machine->chip();
    run->cpu = &run->machine->cpu();
    BoardRun* r = run.get();
    run->chip->uart0.setTxSink(
        [r](uint8_t byte) { r->console.push_back(static_cast<char>(byte)); });
    run->machine->boot(run->image);
    if (prepare) prepare(*run);
    run->result = run->machine->run();
    return run;
}

} // namespace systest
