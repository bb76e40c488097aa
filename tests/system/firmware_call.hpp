// Calls single firmware functions on the board, as a debugger would: the image
// runs to main, then each call sets the arguments, returns into a stop address
// and hands back r0. What the call did to the chip stays visible in the models.
#pragma once

#include "core/elf.hpp"
#include "machine/machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace systest {

class FirmwareCalls {
  public:
    static constexpr uint32_t kScratch = 0x20010000; // SRAM far above the image's

    explicit FirmwareCalls(board::MachineOptions options = {}, bool toMain = true)
        : machine(options) {
        image = board::loadElf(CORVALE_ELF);
        machine.boot(image);
        // the loader-exit marker returns at once: a safe place to come back to
        returnTo_ = address("corvale_loader_exit");
        machine.onExecute(returnTo_, [this] {
            if (calling_) machine.requestStop();
        });
        if (toMain) {
            machine.onExecute(address("main"), [this] {
                if (!atMain_) machine.requestStop();
                atMain_ = true;
            });
            EXPECT_EQ(machine.run().stop, board::RunResult::Stop::Requested);
        }
    }

    uint32_t address(const std::string& name) const {
        auto a = image.symbol(name);
        if (!a) throw std::runtime_error("no symbol " + name);
        return *a;
    }

    uint32_t call(const std::string& name, std::vector<uint32_t> args = {}) {
        static const board::Reg regs[] = {board::Reg::R0, board::Reg::R1, board::Reg::R2,
                                          board::Reg::R3};
        for (size_t i = 0; i < args.size() && i < 4; i++) machine.setReg(regs[i], args[i]);
        machine.setReg(board::Reg::Lr, returnTo_ | 1);
        machine.setReg(board::Reg::Pc, address(name));
        calling_ = true;
        board::RunResult r = machine.run();
        calling_ = false;
        EXPECT_EQ(r.stop, board::RunResult::Stop::Requested) << name << ": " << r.reason;
        EXPECT_EQ(r.pc, returnTo_) << name;
        return machine.reg(board::Reg::R0);
    }

    // Places bytes in SRAM and returns their address.
    uint32_t put(const std::string& bytes) {
        uint32_t at = kScratch + used_;
        machine.cpu().writeMemory(at,
                                  {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        used_ += static_cast<uint32_t>(bytes.size() + 4) & ~3u;
        return at;
    }

    // Address of entry k of the ROM's routine table at `tableWord`.
    uint32_t romEntry(uint32_t tableWord, unsigned k) const {
        return machine.readWord(machine.readWord(tableWord) + 4 * k) & ~1u;
    }

    board::Machine machine;
    board::ElfImage image;

  private:
    uint32_t returnTo_ = 0;
    uint32_t used_ = 0;
    bool atMain_ = false;
    bool calling_ = false;
};

} // namespace systest
