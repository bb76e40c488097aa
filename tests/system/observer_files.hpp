// What the board's observers write, read back: an lcov tracefile's records, a
// folded profile's stacks, and the summary's cycle count.
#pragma once

#include "board_process.hpp"

#include <cstdint>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace systest {

struct SourceFile {
    std::map<unsigned, uint64_t> lines;                             // DA
    std::map<std::string, std::pair<unsigned, uint64_t>> functions; // FN line, FNDA count
    unsigned lf = 0, lh = 0, fnf = 0, fnh = 0;
    bool ended = false; // end_of_record seen
};

// Path -> records; throws on a line that is none of the record kinds.
inline std::map<std::string, SourceFile> readTracefile(const std::string& text) {
    std::map<std::string, SourceFile> files;
    SourceFile* f = nullptr;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        std::string kind = line.substr(0, colon), value = line.substr(colon + 1);
        auto comma = value.find(',');
        if (kind == "TN") continue;
        if (kind == "SF") {
            f = &files[value];
        } else if (!f) {
            throw std::runtime_error("record before SF: " + line);
        } else if (kind == "DA") {
            f->lines[static_cast<unsigned>(std::stoul(value))] =
                std::stoull(value.substr(comma + 1));
        } else if (kind == "FN") {
            f->functions[value.substr(comma + 1)].first = static_cast<unsigned>(std::stoul(value));
        } else if (kind == "FNDA") {
            f->functions[value.substr(comma + 1)].second = std::stoull(value);
        } else if (kind == "LF" || kind == "LH" || kind == "FNF" || kind == "FNH") {
            unsigned n = static_cast<unsigned>(std::stoul(value));
            (kind == "LF" ? f->lf : kind == "LH" ? f->lh : kind == "FNF" ? f->fnf : f->fnh) = n;
        } else if (line == "end_of_record") {
            f->ended = true;
            f = nullptr;
        } else {
            throw std::runtime_error("not a tracefile record: " + line);
        }
    }
    return files;
}

// Stack -> cycles.
inline std::map<std::string, uint64_t> readFolded(const std::string& text) {
    std::map<std::string, uint64_t> stacks;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto space = line.rfind(' ');
        if (space == std::string::npos) throw std::runtime_error("not a folded line: " + line);
        stacks[line.substr(0, space)] += std::stoull(line.substr(space + 1));
    }
    return stacks;
}

// "ran  890772 cycles (one cycle per instruction), ..." of the summary.
inline uint64_t summaryCycles(const std::string& summary) {
    std::smatch m;
    if (!std::regex_search(summary, m, std::regex(R"(\n  ran +([0-9]+) cycles)")))
        throw std::runtime_error("no cycle count in the summary");
    return std::stoull(m[1]);
}

// The summary without its one figure of the host: the wall time of the run.
inline std::string withoutWallTime(const std::string& summary) {
    return std::regex_replace(summary, std::regex(R"( simulated in [0-9.]+ [a-z]+)"), "");
}

} // namespace systest
