// The tool's mode options and mode listings on a virtual camera with a webcam's modes: 640x480
// YUY2 at 30 (its own), 1280x720 MJPG at 30 and YUY2 at 10, 1920x1080 MJPG at 30, 320x240
// RGB24 at 60.
#include "camtapTool.h"
#include "toolTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using tooltest::inProcessResult;
using tooltest::runInProcess;

// Installs the webcam in this process before a test and clears it afterwards. The cameras are
// state shared by the whole process, and the tool must see them, so these tests call runInProcess
// instead of starting the program with a number of default cameras.
class camtapModes : public ::testing::Test {
  protected:
    // Resets first, so cameras left by an earlier test can't shift the device index that the
    // expected texts spell out as 0. A failed ASSERT here keeps the test body from running, but
    // TearDown still runs.
    void SetUp() override {
        platform_testing::reset();
        ASSERT_TRUE(platform_testing::installCameras({webcam}));
    }
    void TearDown() override { platform_testing::reset(); }

    // Initialised when the fixture is constructed, so it is ready for SetUp. The grab test later
    // derives its expected picture from this same description.
    const VirtualCamera webcam = platform_testing::multiModeWebcam();
};

TEST_F(camtapModes, FormatsGroupsFormatSizeAndRate) {
    inProcessResult r = runInProcess({"formats"});
    EXPECT_EQ(r.status, 0);
    // 1280 x 720 appears twice, because sizes are grouped under their format: 10 fps under YUY2
    // and 30 fps under MJPG. The camera's RGB24 is shown by its other name, BGR3.
    EXPECT_EQ(r.out, "device 0 (camTap Virtual Webcam)\n"
                     "YUY2 (YUYV 4:2:2)\n"
                     "  640 x 480: 30 fps\n"
                     "  1280 x 720: 10 fps\n"
                     "MJPG (Motion-JPEG)\n"
                     "  1280 x 720: 30 fps\n"
                     "  1920 x 1080: 30 fps\n"
                     "BGR3 (24-bit BGR 8-8-8)\n"
                     "  320 x 240: 60 fps\n");
    EXPECT_EQ(r.err, "");
    // The short listing must name the formats in the same order as the groups above, each once,
    // although YUY2 and MJPG have two sizes each.
    inProcessResult list = runInProcess({"list"});
    EXPECT_EQ(list.out, "0: camTap Virtual Webcam\n"
                        "   path:    \\\\?\\root#camtap_virtual_camera#0\n"
                        "   id:      root\\camtap_virtual_camera\\0\n"
                        "   formats: YUY2, MJPG, BGR3\n");
}

// Options go in; width, height and format are the mode expected back. The rate is checked only
// through the text of chosen, which is null when no such line may appear.
struct modeCase {
    const char* name;
    std::vector<std::string> options;
    int width, height;
    PixelFormat format;
    const char* chosen; // the library's line for the mode; none without a mode asked
};
// GoogleTest finds this overload through the namespace of its argument, so it must stay beside the
// type. Without it a failure message would show the raw bytes of the struct.
void PrintTo(const modeCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapGrabMode : public camtapModes, public ::testing::WithParamInterface<modeCase> {};

// Each choice gives the picture of the mode the library's rule picks, exactly as the grabber
// got it, and the rate shows in the library's line.
TEST_P(camtapGrabMode, WritesTheFrameOfTheChosenMode) {
    // The -v is needed because the chosen mode is read from the library's messages. Those arrive
    // in r.library, apart from the tool's own output, so r.out must still be exactly the one line.
    const modeCase& c = GetParam();
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("frame.png");
    std::vector<std::string> args = {"-v", "grab", "-o", file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    inProcessResult r = runInProcess(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + file + " (" + std::to_string(c.width) + " x " +
                         std::to_string(c.height) + ")\n");
    EXPECT_EQ(r.err, "");
    // Collects all the matching lines instead of stopping at the first, so a mode chosen twice
    // fails as surely as one not reported. The rfind with position 0 tests for a prefix: it can
    // match only at the start of the line.
    std::vector<std::string> chosen;
    std::istringstream library(r.library);
    for (std::string line; std::getline(library, line);) {
        if (line.rfind("SETUP: Mode chosen:", 0) == 0) {
            chosen.push_back(line);
        }
    }
    // A null chosen becomes an empty vector, so NoneAsked also checks that the library reports no
    // choice when no mode option was given.
    EXPECT_EQ(chosen, c.chosen ? std::vector<std::string>{c.chosen} : std::vector<std::string>{});

    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::readPng(file, decoded, error)) << error;
    EXPECT_TRUE(tooltest::showsCamerasFrame(
        decoded, platform_testing::inMode(webcam, c.width, c.height, c.format, 0)));
}

// The cases also vary the spelling: --size with a space or an equals sign, x or X between the
// sides, YUYV for YUY2, and rgb24 in lower case. RateOnly shows that a rate alone doesn't change
// the size: 320 x 240 would reach 60 fps, yet 640 x 480 at 30 is expected.
INSTANTIATE_TEST_SUITE_P(
    Choices, camtapGrabMode,
    ::testing::Values(modeCase{"NoneAsked", {}, 640, 480, PixelFormat::YUY2, nullptr},
                      // The size's fastest rate only MJPG reaches.
                      modeCase{"Size",
                               {"--size", "1280x720"},
                               1280,
                               720,
                               PixelFormat::MJPG,
                               "SETUP: Mode chosen: 1280 x 720 MJPG at 30.00 fps"},
                      modeCase{"SizeAndRate",
                               {"--size=1280x720", "--fps", "10"},
                               1280,
                               720,
                               PixelFormat::YUY2,
                               "SETUP: Mode chosen: 1280 x 720 YUY2 at 10.00 fps"},
                      modeCase{"SizeAndFormat",
                               {"--size", "1280x720", "--format", "YUYV"},
                               1280,
                               720,
                               PixelFormat::YUY2,
                               "SETUP: Mode chosen: 1280 x 720 YUY2 at 10.00 fps"},
                      modeCase{"LargestSize",
                               {"--size", "1920X1080"},
                               1920,
                               1080,
                               PixelFormat::MJPG,
                               "SETUP: Mode chosen: 1920 x 1080 MJPG at 30.00 fps"},
                      // Nearest in area: 640x480 is 292,800 pixels off, 1280x720 321,600.
                      modeCase{"SizeNotOffered",
                               {"--size", "1000x600"},
                               640,
                               480,
                               PixelFormat::YUY2,
                               "SETUP: Mode chosen: 640 x 480 YUY2 at 30.00 fps"},
                      modeCase{"FormatOnly",
                               {"--format", "rgb24"},
                               320,
                               240,
                               PixelFormat::RGB24,
                               "SETUP: Mode chosen: 320 x 240 BGR3 at 60.00 fps"},
                      // A rate the current size does not reach: the nearest it does.
                      modeCase{"RateOnly",
                               {"--fps", "60"},
                               640,
                               480,
                               PixelFormat::YUY2,
                               "SETUP: Mode chosen: 640 x 480 YUY2 at 30.00 fps"}),
    [](const auto& info) { return std::string(info.param.name); });

// The format as typed, and the name the message gives it. They differ where a format has two
// names: YU12 is reported as I420 and GREY as Y800.
struct refusedCase {
    const char* format;
    const char* named;
};

// A format the device does not offer at all: exit 1, one line with what it offers, no file.
TEST_F(camtapModes, AFormatTheDeviceLacksFailsWithWhatItOffers) {
    const refusedCase cases[] = {{"NV12", "NV12"}, {"YU12", "I420"}, {"GREY", "Y800"}};
    for (const refusedCase& c : cases) {
        // A new folder for each case, so the check for no files can't be upset by what an earlier
        // case left.
        tooltest::scratchDirectory scratch;
        inProcessResult r =
            runInProcess({"grab", "--format", c.format, "-o", scratch.path("f.png")});
        // Status 1 and not 2: the name is a valid format and only this device lacks it. An unknown
        // name such as H264 is a usage error instead. EXPECT lets the remaining cases run after a
        // failure.
        EXPECT_EQ(r.status, 1) << c.format;
        EXPECT_EQ(r.err, std::string("camtap: device 0 (camTap Virtual Webcam) does not offer ") +
                             c.named + ": it offers YUY2, MJPG, BGR3\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(scratch.files().empty());
    }
}

} // namespace
