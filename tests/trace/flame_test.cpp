// The flame graph from made-up folded stacks: where each frame goes, and the
// picture an SVG viewer reads.
#include "trace/flame.hpp"

#include "flame_svg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using board::FlameFrame;

// main ran 10 cycles itself, f 20 (5 of them in g), g 7 called by main; an
// NMI's handler 3 on top of nothing; a name a viewer must see escaped.
const std::string kFolded = "main 10\n"
                            "main;f 15\n"
                            "main;f;g 5\n"
                            "main;g 7\n"
                            "nmi 3\n"
                            "operator<<&\"x\" 2\n";

TEST(FlameLayout, FramesStackOnTheirCallersLeftToRightByName) {
    struct Expected {
        const char* name;
        unsigned depth;
        uint64_t start, cycles;
    };
    const Expected kFrames[] = {{"all", 0, 0, 42},
                                {"main", 1, 0, 37},
                                {"f", 2, 0, 20},
                                {"g", 3, 0, 5},
                                {"g", 2, 20, 7},
                                {"nmi", 1, 37, 3},
                                {"operator<<&\"x\"", 1, 40, 2}};
    std::vector<FlameFrame> frames = board::flameLayout(kFolded);
    ASSERT_EQ(frames.size(), std::size(kFrames));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(kFrames[i].name);
        EXPECT_EQ(frames[i].name, kFrames[i].name);
        EXPECT_EQ(frames[i].depth, kFrames[i].depth);
        EXPECT_EQ(frames[i].start, kFrames[i].start);
        EXPECT_EQ(frames[i].cycles, kFrames[i].cycles);
    }
}

TEST(FlameLayout, LinesThatAreNoStackAndCountAreSkipped) {
    std::vector<FlameFrame> frames = board::flameLayout("\nmain 4\nno count\nmain x\n 9\nmain;f 2");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].cycles, 6u);
    EXPECT_EQ(frames[1].name, "main");
    EXPECT_EQ(frames[2].name, "f");
    EXPECT_EQ(frames[2].cycles, 2u);
}

TEST(FlameSvg, IsWellFormedAndEachWidthIsItsFramesCycles) {
    std::string svg = board::flameSvg(kFolded, "cycles & <stacks>");
    flametest::expectSoundFlameGraph(svg, 42);
    std::string why;
    auto doc = flametest::parseXml(svg, why);
    ASSERT_TRUE(doc.has_value()) << why;
    std::vector<flametest::Rect> rects = flametest::frameRects(*doc);
    ASSERT_EQ(rects.size(), 7u) << "one rectangle per frame";
    EXPECT_EQ(rects[6].title, "operator<<&\"x\" (2 cycles, 4.76 %)");
    // the callee above its caller, one row up per call
    EXPECT_LT(rects[3].y, rects[2].y);
    EXPECT_LT(rects[2].y, rects[1].y);
    EXPECT_EQ(rects[4].y, rects[2].y);
    bool titled = std::any_of(doc->begin(), doc->end(), [](const flametest::Element& e) {
        return e.name == "text" && e.text == "cycles & <stacks>";
    });
    EXPECT_TRUE(titled);
}

// The checker itself refuses what a viewer refuses.
// Names from the image and a title from the command line may hold any byte: the
// document still holds only what XML 1.0 allows (escaped, references for the rest).
TEST(FlameSvg, AnyByteInANameOrTheTitleLeavesWellFormedXml) {
    std::string svg = board::flameSvg("main;a\x1b[41m\xff\x01"
                                      "b 5\nmain 3\n",
                                      "run of x\x1by\xe9.elf");
    for (char ch : svg) {
        auto c = static_cast<unsigned char>(ch);
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "byte " << unsigned{c};
    }
    std::string why;
    EXPECT_TRUE(flametest::parseXml(svg, why).has_value()) << why;
    EXPECT_NE(svg.find("&#x241B;[41m&#xFF;&#x2401;b"), std::string::npos) << svg;
}

TEST(FlameSvg, CheckerRefusesBrokenXml) {
    for (const char* broken :
         {"<svg><rect></svg>", "<svg a=1/>", "<svg>&nbsp;</svg>", "<svg/><svg/>", "<svg>a<b</svg>",
          "<svg x=\"1\" x=\"2\"/>", "<svg>"}) {
        std::string why;
        EXPECT_FALSE(flametest::parseXml(broken, why).has_value()) << broken;
    }
    std::string why;
    EXPECT_TRUE(
        flametest::parseXml("<?xml version=\"1.0\"?>\n<a b=\"&amp;\"><c/>t&#38;</a>\n", why))
        << why;
}

} // namespace
