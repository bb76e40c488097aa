// Figures for the self-test on the virtual board: simulated run time against the
// console's line time, the board's real-time factor and the stack's high-water
// mark. Prints; asserts nothing.
#include "core/elf.hpp"
#include "machine/machine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace board;

namespace {

struct Figures {
    Picos parkedAt = 0;
    double wallSeconds = 0; // machine set-up, loading and the run
    double runSeconds = 0;  // the run alone
    uint32_t stackBytes = 0;
    size_t consoleBytes = 0;
};

Figures runOnce(const ElfImage& image) {
    auto start = std::chrono::steady_clock::now();
    Machine machine;
    size_t bytes = 0;
    machine.chip().uart0.setTxSink([&bytes](uint8_t) { bytes++; });
    machine.boot(image);
    uint32_t initialSp = machine.reg(Reg::Sp);
    auto running = std::chrono::steady_clock::now();
    RunResult r = machine.run();
    auto end = std::chrono::steady_clock::now();
    return {r.parkedAt, std::chrono::duration<double>(end - start).count(),
            std::chrono::duration<double>(end - running).count(),
            initialSp - machine.stackHighWater(initialSp), bytes};
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : CORVALE_ELF;
    ElfImage image = loadElf(path);

    constexpr int kRuns = 21;
    std::vector<Figures> runs;
    for (int i = 0; i < kRuns; i++) runs.push_back(runOnce(image));
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.wallSeconds < b.wallSeconds; });
    const Figures& median = runs[kRuns / 2];

    // 10 bit times a character at 115200 baud
    double lineMs = static_cast<double>(median.consoleBytes) * 10.0 / 115200.0 * 1e3;
    double simMs = static_cast<double>(median.parkedAt) / 1e9;
    std::printf("image                       %s\n", path);
    std::printf("simulated reset->final loop %.3f ms\n", simMs);
    std::printf("console line time           %.3f ms for %zu bytes at 115200 8-N-1\n", lineMs,
                median.consoleBytes);
    std::printf("ratio                       %.3f (goal <= 1.05)\n", simMs / lineMs);
    std::printf("board wall time, whole run  %.3f ms (median of %d, machine set-up included)\n",
                median.wallSeconds * 1e3, kRuns);
    std::printf("  of which the run alone    %.3f ms\n", median.runSeconds * 1e3);
    std::printf("real-time factor            %.1f (simulated / wall; goal >= 20)\n",
                simMs / (median.wallSeconds * 1e3));
    std::printf("stack high-water            %u of 512 bytes (goal <= 256)\n", median.stackBytes);
    return 0;
}
