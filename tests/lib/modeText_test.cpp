// How the tool words a device's modes: grouped by format, then size, with the rates of each size
// on its line, nothing twice. The virtual cameras cannot offer every shape a driver lists, so
// the wording is checked here on modes written out.
#include "modeText.h"

#include <gtest/gtest.h>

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
};
void PrintTo(const modeTextCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapModeText : public ::testing::TestWithParam<modeTextCase> {};

TEST_P(camtapModeText, GroupsFormatSizeAndRates) {
    EXPECT_EQ(camtap_text::modeLines(GetParam().modes), GetParam().lines);
    EXPECT_EQ(camtap_text::formatList(GetParam().modes), GetParam().formats);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, camtapModeText,
    ::testing::Values(
        modeTextCase{"None", {}, {}, ""},
        modeTextCase{"OneMode",
                     {one(bgr3, 320, 240, 30)},
                     {"BGR3 (24-bit BGR 8-8-8)", "  320 x 240: 30 fps"},
                     "BGR3"},
        // A webcam's list: formats in the order the device gives them, each size once.
        modeTextCase{"Webcam",
                     {one(yuy2, 640, 480, 30), one(mjpg, 1280, 720, 30), one(yuy2, 1280, 720, 10),
                      one(mjpg, 1920, 1080, 30), one(bgr3, 320, 240, 60)},
                     {"YUY2 (YUYV 4:2:2)", "  640 x 480: 30 fps", "  1280 x 720: 10 fps",
                      "MJPG (Motion-JPEG)", "  1280 x 720: 30 fps", "  1920 x 1080: 30 fps",
                      "BGR3 (24-bit BGR 8-8-8)", "  320 x 240: 60 fps"},
                     "YUY2, MJPG, BGR3"},
        // A driver that lists one capability per rate: the rates join on the size's line, a
        // capability listed twice shows once.
        modeTextCase{
            "RatesOfOneSize",
            {one(yuy2, 640, 480, 30), one(yuy2, 640, 480, 15), one(yuy2, 640, 480, 30),
             one(yuy2, 640, 480, 29.97), one(yuy2, 320, 240, 7.5)},
            {"YUY2 (YUYV 4:2:2)", "  640 x 480: 30, 15, 29.97 fps", "  320 x 240: 7.5 fps"},
            "YUY2"},
        modeTextCase{"Ranges",
                     {range(yuy2, 16, 16, 1920, 1080, 2, 2, 1, 60),
                      range(yuy2, 16, 16, 1920, 1080, 2, 2, 1, 60),
                      range(mjpg, 640, 120, 640, 480, 1, 1, 5, 30),
                      range(mjpg, 640, 480, 640, 480, 0, 0, 7.5, 30)},
                     {"YUY2 (YUYV 4:2:2)",
                      "  16 x 16 to 1920 x 1080 in steps of 2 x 2: 1 to 60 fps",
                      "MJPG (Motion-JPEG)", "  640 x 120 to 640 x 480: 5 to 30 fps",
                      "  640 x 480: 7.5 to 30 fps"},
                     "YUY2, MJPG"},
        // A rate the device does not say is left out; a format the library has no name for
        // shows its four characters.
        modeTextCase{"UnknownRateAndFormat",
                     {one(h264, 1920, 1080, 0), one(h264, 1280, 720, 25)},
                     {"H264", "  1920 x 1080", "  1280 x 720: 25 fps"},
                     "H264"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(camtapModeText, NamesEveryCode) {
    EXPECT_EQ(camtap_text::formatText(CAMTAP_FOURCC('N', 'V', '1', '2')), "NV12");
    EXPECT_EQ(camtap_text::formatText(h264), "H264");
    EXPECT_EQ(camtap_text::formatText(0x01020304), "0x01020304");
    EXPECT_EQ(camtap_text::rateText(30000.0 / 1001.0), "29.97");
    EXPECT_EQ(camtap_text::rateText(25), "25");
    EXPECT_EQ(camtap_text::rateText(12.5), "12.5");
}

} // namespace
