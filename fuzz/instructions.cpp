// libFuzzer target: the board's engine against the oracle (Unicorn) on the
// fuzzer's bytes. They choose the state (registers, flags, ITSTATE, the FP
// registers and FPSCR), where the code goes and a stream of up to eight
// instructions from the encoding table, IT blocks among them; both engines run
// it one instruction at a time and any difference aborts with its lines.
//
// Every group of the encoding table is drawn from; CORVALE_FUZZ_GROUPS
// (comma-separated, e.g. "int,mem,exclusive,fp") narrows it.
#include "oracle/lockstep.hpp"
#include "oracle/random_instructions.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

std::vector<std::string> groups() {
    const char* env = std::getenv("CORVALE_FUZZ_GROUPS");
    std::string list =
        env ? env : "int,mem,exclusive,branch,it,hint,trap,sys,register,bitfield,multiply,dsp,fp";
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        if (comma > from) out.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return out;
}

// One pair of engines for every input: making them costs far more than a run.
oracle::Lockstep& engines() {
    static std::unique_ptr<oracle::Lockstep> l = [] {
        auto made = std::make_unique<oracle::Lockstep>();
        oracle::SeededChoices c(1);
        std::vector<uint8_t> window(oracle::kWindowSize);
        for (uint8_t& b : window) b = static_cast<uint8_t>(c.bits(8));
        made->write(oracle::kWindowBase, window);
        return made;
    }();
    return *l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> kGroups = groups();
    oracle::ByteChoices c(std::span<const uint8_t>(data, size));
    oracle::Lockstep& l = engines();
    uint32_t pc = oracle::codeAddress(c.chance(70), c.bits(16), 64);
    oracle::CoreState s = oracle::randomState(c, pc);
    int length = 1 + static_cast<int>(c.below(8));
    oracle::Stream stream = oracle::randomStream(c, s, kGroups, length);
    oracle::StreamRun run = oracle::runStream(l, s, stream);
    if (!run.differences.empty()) {
        std::fprintf(stderr, "finding: the engines differ\n%s\n", run.context.c_str());
        for (const std::string& d : run.differences) std::fprintf(stderr, "  %s\n", d.c_str());
        std::abort();
    }
    return 0;
}
