// How the tool and the Python module word a device's modes: grouped by format, then size, with
// the rates of each size on its line, nothing twice; in short for an error line. The virtual
// cameras cannot offer every shape a driver lists, so the wording is checked here on modes written
// out.
#include "modeText.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

const unsigned long yuy2 = CAMTAP_FOURCC('Y', 'U', 'Y', '2');
const unsigned long mjpg = CAMTAP_FOURCC('M', 'J', 'P', 'G');
const unsigned long bgr3 = CAMTAP_FOURCC('B', 'G', 'R', '3');
const unsigned long h264 = CAMTAP_FOURCC('H', '2', '6', '4');

deviceMode one(unsigned long format, int width, int height, double fps) {
    return deviceMode{format, width, height, width, height, 0, 0, fps, fps};
}

deviceMode range(unsigned long format, int minW, int minH, int maxW, int maxH, int stepW, int stepH,
                 double minFps, double maxFps) {
    return deviceMode{format, minW, minH, maxW, maxH, stepW, stepH, minFps, maxFps};
}

struct modeTextCase {
    const char* name;
    std::vector<deviceMode> modes;
    std::vector<std::string> lines;
    std::string formats;
    std::string inShort;
};
void PrintTo(const modeTextCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapModeText : public ::testing::TestWithParam<modeTextCase> {};

TEST_P(camtapModeText, GroupsFormatSizeAndRates) {
    EXPECT_EQ(camtap_text::modeLines(GetParam().modes), GetParam().lines);
    EXPECT_EQ(camtap_text::formatList(GetParam().modes), GetParam().formats);
    EXPECT_EQ(camtap_text::modesInShort(GetParam().modes), GetParam().inShort);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, camtapModeText,
    ::testing::Values(
        modeTextCase{"None", {}, {}, "", ""},
        modeTextCase{"OneMode",
                     {one(bgr3, 320, 240, 30)},
                     {"BGR3 (24-bit BGR 8-8-8)", "  320 x 240: 30 fps"},
                     "BGR3",
                     "BGR3 320x240"},
        // A webcam's list: formats in the order the device gives them, each size once.
        modeTextCase{"Webcam",
                     {one(yuy2, 640, 480, 30), one(mjpg, 1280, 720, 30), one(yuy2, 1280, 720, 10),
                      one(mjpg, 1920, 1080, 30), one(bgr3, 320, 240, 60)},
                     {"YUY2 (YUYV 4:2:2)", "  640 x 480: 30 fps", "  1280 x 720: 10 fps",
                      "MJPG (Motion-JPEG)", "  1280 x 720: 30 fps", "  1920 x 1080: 30 fps",
                      "BGR3 (24-bit BGR 8-8-8)", "  320 x 240: 60 fps"},
                     "YUY2, MJPG, BGR3",
                     "YUY2 640x480 1280x720, MJPG 1280x720 1920x1080, BGR3 320x240"},
        // A driver that lists one capability per rate: the rates join on the size's line, a
        // capability listed twice shows once.
        modeTextCase{
            "RatesOfOneSize",
            {one(yuy2, 640, 480, 30), one(yuy2, 640, 480, 15), one(yuy2, 640, 480, 30),
             one(yuy2, 640, 480, 29.97), one(yuy2, 320, 240, 7.5)},
            {"YUY2 (YUYV 4:2:2)", "  640 x 480: 30, 15, 29.97 fps", "  320 x 240: 7.5 fps"},
            "YUY2",
            "YUY2 640x480 320x240"},
        modeTextCase{"Ranges",
                     {range(yuy2, 16, 16, 1920, 1080, 2, 2, 1, 60),
                      range(yuy2, 16, 16, 1920, 1080, 2, 2, 1, 60),
                      range(mjpg, 640, 120, 640, 480, 1, 1, 5, 30),
                      range(mjpg, 640, 480, 640, 480, 0, 0, 7.5, 30)},
                     {"YUY2 (YUYV 4:2:2)",
                      "  16 x 16 to 1920 x 1080 in steps of 2 x 2: 1 to 60 fps",
                      "MJPG (Motion-JPEG)", "  640 x 120 to 640 x 480: 5 to 30 fps",
                      "  640 x 480: 7.5 to 30 fps"},
                     "YUY2, MJPG",
                     "YUY2 16x16-1920x1080, MJPG 640x120-640x480 640x480"},
        // A rate the device does not say is left out; a format the library has no name for
        // shows its four characters.
        modeTextCase{"UnknownRateAndFormat",
                     {one(h264, 1920, 1080, 0), one(h264, 1280, 720, 25)},
                     {"H264", "  1920 x 1080", "  1280 x 720: 25 fps"},
                     "H264",
                     "H264 1920x1080 1280x720"},
        // More than three sizes of a format: its smallest and largest by area, and how many
        // (a size listed at several rates counts once). Listed largest first here.
        modeTextCase{"ManySizes",
                     {one(yuy2, 1920, 1080, 30), one(yuy2, 1280, 720, 30), one(yuy2, 1280, 720, 15),
                      one(yuy2, 640, 480, 30), one(yuy2, 320, 180, 30), one(mjpg, 640, 480, 30)},
                     {"YUY2 (YUYV 4:2:2)", "  1920 x 1080: 30 fps", "  1280 x 720: 30, 15 fps",
                      "  640 x 480: 30 fps", "  320 x 180: 30 fps", "MJPG (Motion-JPEG)",
                      "  640 x 480: 30 fps"},
                     "YUY2, MJPG",
                     "YUY2 320x180..1920x1080 (4 sizes), MJPG 640x480"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(camtapModeText, NamesEveryCode) {
    EXPECT_EQ(camtap_text::formatText(CAMTAP_FOURCC('N', 'V', '1', '2')), "NV12");
    EXPECT_EQ(camtap_text::formatText(h264), "H264");
    EXPECT_EQ(camtap_text::formatText(0x01020304), "0x01020304");
    EXPECT_EQ(camtap_text::rateText(30000.0 / 1001.0), "29.97");
    EXPECT_EQ(camtap_text::rateText(25), "25");
    EXPECT_EQ(camtap_text::rateText(12.5), "12.5");
    // Rates two decimals would show as 0.
    EXPECT_EQ(camtap_text::rateText(1.0 / 3600), "0.000278");
    EXPECT_EQ(camtap_text::rateText(1e-9), "1e-09");
    EXPECT_EQ(camtap_text::rateText(0.01), "0.01");
}

// The library's own error line names every size: the short form lists as many as it is told.
TEST(camtapModeText, EverySizeWhenAsked) {
    const std::vector<deviceMode> modes = {one(yuy2, 320, 180, 30), one(yuy2, 640, 360, 30),
                                           one(yuy2, 640, 480, 30), one(yuy2, 1280, 720, 30)};
    EXPECT_EQ(camtap_text::modesInShort(modes, modes.size()),
              "YUY2 320x180 640x360 640x480 1280x720");
    EXPECT_EQ(camtap_text::modesInShort(modes), "YUY2 320x180..1280x720 (4 sizes)");
}

// The grouping the texts stand on, public for applications: formats, sizes and rates each once,
// in the order listed, a rate the device does not say left out.
TEST(groupModes, FormatsThenSizesThenRates) {
    std::vector<modeGroup> groups =
        camTap::groupModes({one(yuy2, 640, 480, 30), one(mjpg, 1280, 720, 30),
                            one(yuy2, 640, 480, 15), one(yuy2, 640, 480, 30),
                            range(yuy2, 16, 16, 64, 64, 2, 2, 1, 30), one(mjpg, 1280, 720, 0)});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].format, yuy2);
    EXPECT_EQ(groups[1].format, mjpg);
    ASSERT_EQ(groups[0].sizes.size(), 2u);
    const modeSize& fixed = groups[0].sizes[0];
    EXPECT_EQ((std::vector<int>{fixed.minWidth, fixed.minHeight, fixed.maxWidth, fixed.maxHeight}),
              (std::vector<int>{640, 480, 640, 480}));
    ASSERT_EQ(fixed.rates.size(), 2u);
    EXPECT_EQ(fixed.rates[0].maxFps, 30);
    EXPECT_EQ(fixed.rates[1].maxFps, 15);
    const modeSize& ranged = groups[0].sizes[1];
    EXPECT_EQ(
        (std::vector<int>{ranged.minWidth, ranged.maxWidth, ranged.stepWidth, ranged.stepHeight}),
        (std::vector<int>{16, 64, 2, 2}));
    ASSERT_EQ(ranged.rates.size(), 1u);
    EXPECT_EQ(ranged.rates[0].minFps, 1);
    ASSERT_EQ(groups[1].sizes.size(), 1u);
    ASSERT_EQ(groups[1].sizes[0].rates.size(), 1u);
    EXPECT_TRUE(camTap::groupModes({}).empty());
}

struct fractionCase {
    long long interval; // in 100 ns units, as DirectShow states a rate
    long long numerator, denominator;
};

// The rate of an interval as the device stated it: the first fraction that gives the interval,
// NTSC's over 1001 before any with a smaller denominator (59.9403 = 4016/67 for 166833).
TEST(rateFraction, TheSimplestFractionOfTheInterval) {
    const fractionCase cases[] = {
        {333333, 30, 1},          {400000, 25, 1},       {1333333, 15, 2},      {800000, 25, 2},
        {333667, 30000, 1001},    {166833, 60000, 1001}, {417083, 24000, 1001}, {10000000, 1, 1},
        {36000000000LL, 1, 3600}, {1000000, 10, 1},      {250000, 40, 1},       {123457, 81, 1},
    };
    for (const fractionCase& c : cases) {
        long long numerator = 0;
        long long denominator = 0;
        ASSERT_TRUE(camtap_text::rateFraction(1e7 / static_cast<double>(c.interval), numerator,
                                              denominator))
            << c.interval;
        EXPECT_EQ(std::make_pair(numerator, denominator),
                  std::make_pair(c.numerator, c.denominator))
            << c.interval;
        EXPECT_EQ(
            std::llround(1e7 * static_cast<double>(denominator) / static_cast<double>(numerator)),
            c.interval);
    }
    long long numerator = 5;
    long long denominator = 5;
    EXPECT_FALSE(camtap_text::rateFraction(0, numerator, denominator));
    EXPECT_FALSE(camtap_text::rateFraction(-30, numerator, denominator));
    EXPECT_EQ(numerator, 5);
}

} // namespace
