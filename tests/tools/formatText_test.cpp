// How the tool words formats and capabilities; the virtual cameras offer only fixed ones, so
// the ranges are checked here on their own.
#include "deviceQuery.h"

#include <gtest/gtest.h>

namespace {

using camtap_tool::formatCapability;
using camtap_tool::videoFormat;

formatCapability capability(int minW, int minH, int maxW, int maxH, double minFps, double maxFps) {
    formatCapability c;
    c.format = videoFormat{"YUY2", 640, 480, 30};
    c.minWidth = minW;
    c.minHeight = minH;
    c.maxWidth = maxW;
    c.maxHeight = maxH;
    c.stepX = 8;
    c.stepY = 4;
    c.minFramesPerSecond = minFps;
    c.maxFramesPerSecond = maxFps;
    return c;
}

TEST(camtapFormatText, WordsEachRangeOnlyWhereThereIsOne) {
    const struct {
        formatCapability c;
        const char* expected;
    } cases[] = {
        {capability(640, 480, 640, 480, 30, 30), "640 x 480 YUY2, 30 fps"},
        {capability(160, 120, 1280, 960, 30, 30),
         "640 x 480 YUY2, 30 fps (sizes 160 x 120 to 1280 x 960 in steps of 8 x 4)"},
        // A range in one dimension only is still a range.
        {capability(640, 120, 640, 480, 30, 30),
         "640 x 480 YUY2, 30 fps (sizes 640 x 120 to 640 x 480 in steps of 8 x 4)"},
        {capability(640, 480, 640, 480, 7.5, 30), "640 x 480 YUY2, 30 fps (7.5 to 30 fps)"},
        {capability(160, 120, 1280, 960, 5, 29.97),
         "640 x 480 YUY2, 30 fps (sizes 160 x 120 to 1280 x 960 in steps of 8 x 4, 5 to 29.97 "
         "fps)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(camtap_tool::describe(c.c), c.expected);
    }
}

TEST(camtapFormatText, LeavesOutARateTheFormatDoesNotGive) {
    EXPECT_EQ(camtap_tool::describe(videoFormat{"MJPG", 320, 240, 0}), "320 x 240 MJPG");
    EXPECT_EQ(camtap_tool::rateText(30000.0 / 1001.0), "29.97");
    EXPECT_EQ(camtap_tool::rateText(25), "25");
    EXPECT_EQ(camtap_tool::rateText(12.5), "12.5");
}

} // namespace
