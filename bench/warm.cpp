// One warm re-run of an image and nothing else, for counting host instructions
// where the bench cannot (no hardware counter): boot and a first run outside
// warmRerun, so that a profiler collecting only inside it sees one reset and run:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='warmRerun*'
//   corvale_bench_warm IMAGE.elf
#include "core/elf.hpp"
#include "machine/machine.hpp"

#include <cstdio>
#include <exception>

// Not inlined: its name is what the profiler toggles on.
[[gnu::noinline]] board::RunResult warmRerun(board::Machine& machine) {
    machine.reset();
    return machine.run();
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvale_bench_warm IMAGE.elf\n");
        return 2;
    }
    try {
        board::ElfImage image = board::loadElf(argv[1]);
        board::Machine machine;
        machine.chip().uart0.setTxSink([](uint8_t) {});
        machine.boot(image);
        machine.run();
        board::RunResult r = warmRerun(machine);
        return board::exitStatus(r);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvale_bench_warm: %s\n", e.what());
        return 2;
    }
}
