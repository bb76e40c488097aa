// --profile-svg on the real image: the flame graph of the folded stacks, as
// wide at its root as the run's cycles, each frame on its caller, readable XML.
#include "../trace/flame_svg.hpp"
#include "board_process.hpp"
#include "observer_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using systest::board;
using systest::ScratchPath;
using systest::slurp;

class FlameGraphOf : public ::testing::TestWithParam<const char*> {};

TEST_P(FlameGraphOf, FramesAddUpToTheRunsCyclesAndSitOnTheirCallers) {
    ScratchPath svg("flame.svg"), folded("flame.folded");
    systest::Result r = board(std::string(GetParam()) + " --profile " + folded.path +
                              " --profile-svg " + svg.path + " " CORVALE_ELF);
    ASSERT_NE(r.status, 2) << r.err;
    uint64_t cycles = systest::summaryCycles(r.err);
    ASSERT_GT(cycles, 0u);
    std::string picture = slurp(svg.path);
    flametest::expectSoundFlameGraph(picture, cycles);
    std::string why;
    auto doc = flametest::parseXml(picture, why);
    ASSERT_TRUE(doc.has_value()) << why;
    // one rectangle per frame: as many as the folded stacks' distinct prefixes, and the root
    std::set<std::string> prefixes;
    for (const auto& [stack, count] : systest::readFolded(slurp(folded.path)))
        for (size_t at = stack.find(';');; at = stack.find(';', at + 1)) {
            prefixes.insert(stack.substr(0, at));
            if (at == std::string::npos) break;
        }
    std::vector<flametest::Rect> rects = flametest::frameRects(*doc);
    EXPECT_EQ(rects.size(), prefixes.size() + 1);
    EXPECT_TRUE(std::any_of(rects.begin(), rects.end(), [](const flametest::Rect& f) {
        return f.title.rfind("main (", 0) == 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Runs, FlameGraphOf,
                         ::testing::Values("", "--slave-nack", "--inject nmi@20"));

} // namespace
