// Cycles per call stack, in the folded form flame-graph tools read:
// "main;UARTprintf;UARTvprintf;UARTwrite 123456". The stack is rebuilt from
// what each instruction shows: a branch that leaves its own return address in
// LR is a call, arriving at a frame's return address a return, another function
// reached otherwise a tail call, and an exception's handler sits on top of the
// stack it interrupted until IPSR goes back.
#pragma once

#include "core/elf.hpp"
#include "trace/rounds.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace board {

class Cpu;

// A symbol as a flame graph names its frame: C++ names demangled, without their
// parameter list or the anonymous namespace ("_ZN12_GLOBAL__N_17PinsSetEm" is
// "PinsSet"); C names as they are.
std::string frameName(const std::string& symbol);

class Profile {
  public:
    // The frame name of code without a symbol, by the address it was entered
    // at; empty gives "rom@0x01000a2c" in the ROM, "pc@0x20000010" elsewhere.
    using Namer = std::function<std::string(uint32_t entry)>;

    // `resetPc`: the reset handler, where a system reset starts the stack anew.
    Profile(const ElfImage& image, uint32_t resetPc, Namer namer = {});
    // From now on every instruction of the run is counted, with LR and IPSR.
    void attach(Cpu& cpu);
    void step(uint32_t pc, unsigned size, uint64_t cycle, uint32_t lr, uint32_t ipsr);
    // The run's cycle count: what went with the last instruction.
    void finish(uint64_t totalCycles);

    // One line per stack that ran, by stack; the counts add up to the cycles.
    std::string folded() const;
    uint64_t total() const;

  private:
    struct Range {
        uint32_t low, high;
    };
    struct Frame {
        uint32_t function;  // index in names_
        uint32_t ret;       // where its caller goes on; kNoReturn for the first and handlers
        bool handler;       // entered by an exception
        uint32_t savedIpsr; // a handler's: IPSR of what it interrupted
    };
    struct Node {
        uint32_t parent, function;
        uint64_t cycles = 0;
    };
    static constexpr uint32_t kNoReturn = 1; // never an instruction address
    static constexpr uint32_t kUnnamed = UINT32_MAX;

    uint32_t named(uint32_t pc) const; // the function of the symbol over pc, or kUnnamed
    uint32_t function(uint32_t pc);    // a frame's function entered at pc
    bool within(uint32_t function, uint32_t pc) const;
    void push(uint32_t function, uint32_t ret, bool handler, uint32_t savedIpsr);
    void resize(size_t depth);
    void replaceTop(uint32_t function);
    size_t floor() const; // frames below the innermost handler are out of reach
    void follow(uint32_t pc, uint32_t lr, uint32_t ipsr);
    void spend(uint64_t cycles);

    uint32_t resetPc_;
    Namer namer_;
    std::vector<Range> ranges_;            // the image's function symbols, by address
    std::vector<std::string> names_;       // per function: the ranges', then code without symbols
    std::map<uint32_t, uint32_t> unnamed_; // entry -> function
    std::vector<Frame> stack_;
    std::vector<Node> nodes_{{0, kUnnamed}}; // 0: the root, no frame
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> children_;
    std::vector<uint32_t> depthNodes_{0}; // the node of each prefix of the stack
    Rounds<uint32_t> rounds_;
    bool started_ = false;
    uint32_t prevPc_ = kNoReturn, prevSize_ = 0, prevIpsr_ = 0;
    uint64_t lastCycle_ = 0;
    uint32_t topLow_ = 0, topHigh_ = 0; // the top frame's function, when it has a symbol
};

} // namespace board
