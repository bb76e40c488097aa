// Which source lines of the image ran, from its DWARF line table (read with
// libdw), written as an lcov tracefile.
#pragma once

#include "core/elf.hpp"
#include "trace/rounds.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace board {

class Cpu;

// The image's line table and its out-of-line functions, as addresses of the
// loaded image map to them.
struct LineTable {
    struct Function {
        std::string name;
        uint32_t file = 0; // index in files
        uint32_t line = 0;
        uint32_t entry = 0;
        uint32_t end = 0; // past its code: arriving at entry from outside is a call
    };
    struct Line {
        uint32_t file = 0; // index in files
        uint32_t line = 0;
    };
    std::vector<std::string> files; // as DWARF gives them, absolute where it knows the directory
    std::vector<Line> lines;        // each (file, line) once
    std::vector<Function> functions;
    uint32_t base = 0; // the lowest address with a line
    // per halfword from base: the lines (indices in lines) whose code covers it
    std::vector<std::vector<uint32_t>> at;
};

// Throws ElfError, one line: "corvale-board: x.elf: --coverage: no DWARF line
// information (built without -g?)". Only rows inside the image's loaded
// segments count: a section the linker dropped leaves rows at address 0.
LineTable readLineTable(const std::string& path, const ElfImage& image);

class Coverage {
  public:
    explicit Coverage(LineTable table);
    // From now on every instruction of the run is counted.
    void attach(Cpu& cpu);
    void step(uint32_t pc, uint64_t cycle);
    // The run's last cycle count: what went with the last instruction.
    void finish(uint64_t totalCycles);

    // An instruction's count, fast-forwarded rounds included.
    uint64_t executions(uint32_t address) const;
    // Arrivals at a function's entry from outside it: a loop back to its first
    // instruction is no call.
    // TN, SF, FN, FNDA, FNF, FNH, DA, LF, LH, end_of_record; files by path, lines
    // in order. A line's count is the most any of its instructions ran.
    std::string tracefile() const;

  private:
    void add(uint32_t pc, uint64_t times);

    LineTable table_;
    std::vector<uint64_t> counts_;  // per halfword from table_.base
    std::vector<uint64_t> entries_; // per function
    std::vector<int32_t> entryAt_;  // per halfword: the function entered there, or -1
    uint32_t prevPc_ = 1;
    // each step's address and the function it entered (-1: none), so that a
    // skipped round's calls count as well as its lines
    struct Step {
        uint32_t pc = 1;
        int32_t entered = -1;
    };
    Rounds<Step> rounds_;
    void add(const Step& s, uint64_t times);
    uint64_t lastCycle_ = 0;
    bool started_ = false;
};

} // namespace board
