// The camtap program as a user runs it, on the virtual cameras CAMTAP_VIRTUAL_CAMERAS installs.
#include "toolTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tooltest::runProgram;
using tooltest::runResult;

struct listCase {
    int cameras;
    std::string expected;
};
void PrintTo(const listCase& c, std::ostream* os) {
    *os << c.cameras << " cameras";
}

// The whole listing: a device left out, misnumbered, or with a wrong path or format shows.
class camtapList : public ::testing::TestWithParam<listCase> {};

TEST_P(camtapList, ListsEveryDeviceWithPathAndFormat) {
    runResult r = runProgram({"list"}, GetParam().cameras);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetParam().expected);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, camtapList,
    ::testing::Values(listCase{0, "no video capture devices\n"},
                      listCase{1, "0: camTap Virtual Camera 0\n"
                                  "   path:   \\\\?\\root#camtap_virtual_camera#0\n"
                                  "   format: 320 x 240 RGB24, 30 fps\n"},
                      listCase{2, "0: camTap Virtual Camera 0\n"
                                  "   path:   \\\\?\\root#camtap_virtual_camera#0\n"
                                  "   format: 320 x 240 RGB24, 30 fps\n"
                                  "1: camTap Virtual Camera 1\n"
                                  "   path:   \\\\?\\root#camtap_virtual_camera#1\n"
                                  "   format: 640 x 480 RGB24, 30 fps\n"}),
    [](const auto& info) { return "cameras" + std::to_string(info.param.cameras); });

// Quiet by default, the library's own banner and listing with -v, before the tool's list.
TEST(camtapProgram, VerboseAddsTheLibrarysMessagesOnly) {
    runResult quiet = runProgram({"list"}, 1);
    runResult loud = runProgram({"-v", "list"}, 1);
    ASSERT_TRUE(loud.ran);
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.out, "\n***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****\n\n"
                        "\nCAMTAP SPY MODE!\n\n"
                        "SETUP: Looking For Capture Devices\n"
                        "SETUP: 0) camTap Virtual Camera 0 \n"
                        "SETUP: 1 Device(s) found\n\n" +
                            quiet.out);
    EXPECT_EQ(loud.err, "");
}

// The PNG holds the camera's frame exactly: RGB order, top row first, the full size.
class camtapGrab : public ::testing::TestWithParam<int> {};

TEST_P(camtapGrab, WritesTheCamerasFrameAsRgbTopRowFirst) {
    int device = GetParam();
    platform_testing::VirtualCamera camera = platform_testing::defaultCamera(device);
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("frame.png");
    runResult r = runProgram({"grab", "-d", std::to_string(device), "-o", file}, 2);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + file + " (" + std::to_string(camera.width) + " x " +
                         std::to_string(camera.height) + ")\n");
    EXPECT_EQ(r.err, "");

    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::readPng(file, decoded, error)) << error;
    ASSERT_EQ(decoded.width, camera.width);
    ASSERT_EQ(decoded.height, camera.height);
    std::vector<std::uint8_t> delivered = tooltest::asBottomUpBgr(decoded);
    std::uint32_t number = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(delivered.data(), decoded.width, decoded.height,
                                                  &number));
    EXPECT_TRUE(delivered == platform_testing::expectedFrame(camera, number))
        << "frame " << number << " differs from the camera's picture";
    // The markers say so in words: red top-left, blue top-right.
    EXPECT_EQ((std::vector<int>{decoded.rgb[0], decoded.rgb[1], decoded.rgb[2]}),
              (std::vector<int>{255, 0, 0}));
    size_t topRight = (decoded.width - 1) * 3;
    EXPECT_EQ((std::vector<int>{decoded.rgb[topRight], decoded.rgb[topRight + 1],
                                decoded.rgb[topRight + 2]}),
              (std::vector<int>{0, 0, 255}));
}

INSTANTIATE_TEST_SUITE_P(Devices, camtapGrab, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "device" + std::to_string(info.param);
                         });

// With %d every frame is written under its own number, in the order collected.
TEST(camtapProgram, GrabWithANumberInTheNameWritesEachFrame) {
    tooltest::scratchDirectory scratch;
    std::string pattern = scratch.path("f%02d.png");
    runResult r = runProgram({"grab", "-n", "3", "-o", pattern}, 1);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + scratch.path("f01.png") + " (320 x 240)\n" + "wrote " +
                         scratch.path("f02.png") + " (320 x 240)\n" + "wrote " +
                         scratch.path("f03.png") + " (320 x 240)\n");
    EXPECT_EQ(r.err, ""); // no progress line off a terminal
    ASSERT_EQ(scratch.files(), (std::vector<std::string>{"f01.png", "f02.png", "f03.png"}));
    std::uint32_t previous = 0;
    platform_testing::VirtualCamera camera = platform_testing::defaultCamera(0);
    for (int i = 1; i <= 3; ++i) {
        tooltest::picture decoded;
        std::string error;
        ASSERT_TRUE(
            tooltest::readPng(scratch.path("f0" + std::to_string(i) + ".png"), decoded, error))
            << error;
        std::vector<std::uint8_t> delivered = tooltest::asBottomUpBgr(decoded);
        std::uint32_t number = 0;
        ASSERT_TRUE(platform_testing::readFrameNumber(delivered.data(), decoded.width,
                                                      decoded.height, &number));
        EXPECT_TRUE(delivered == platform_testing::expectedFrame(camera, number));
        if (i > 1) {
            EXPECT_GT(number, previous) << "file " << i << " holds an older frame";
        }
        previous = number;
    }
}

// Without %d only the last frame is written, once.
TEST(camtapProgram, GrabOfSeveralFramesWritesTheLastOnce) {
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("last.png");
    runResult r = runProgram({"grab", "-n", "5", "-o", file}, 1);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + file + " (320 x 240)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"last.png"});
}

struct failureCase {
    const char* name;
    std::vector<std::string> args;
    int cameras;
    int status;
    std::string err; // the whole of standard error
};
void PrintTo(const failureCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapFailure : public ::testing::TestWithParam<failureCase> {};

// Each failure: its exit status, one line (plus the usage for a usage error), nothing on
// standard output, no library messages.
TEST_P(camtapFailure, ExitsWithItsStatusAndOneLine) {
    const failureCase& c = GetParam();
    runResult r = runProgram(c.args, c.cameras);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

const std::string& usage = tooltest::usage;

INSTANTIATE_TEST_SUITE_P(
    Cases, camtapFailure,
    ::testing::Values(
        failureCase{"NoCommand", {}, 2, 2, "camtap: no command given\n" + usage},
        failureCase{"UnknownCommand", {"snap"}, 2, 2, "camtap: unknown command 'snap'\n" + usage},
        failureCase{"UnknownOption", {"list", "-x"}, 2, 2, "camtap: unknown option '-x'\n" + usage},
        failureCase{
            "ExtraArgument", {"list", "now"}, 2, 2, "camtap: unexpected argument 'now'\n" + usage},
        failureCase{
            "DeviceWithoutValue", {"grab", "-d"}, 2, 2, "camtap: -d needs a value\n" + usage},
        failureCase{"DeviceNotANumber",
                    {"grab", "-d", "one"},
                    2,
                    2,
                    "camtap: -d needs a device index from 0 to 9999, not 'one'\n" + usage},
        failureCase{"NegativeDevice",
                    {"grab", "-d", "-1"},
                    2,
                    2,
                    "camtap: -d needs a device index from 0 to 9999, not '-1'\n" + usage},
        failureCase{"ZeroFrames",
                    {"grab", "-n", "0"},
                    2,
                    2,
                    "camtap: -n needs a frame count from 1 to 1000000, not '0'\n" + usage},
        failureCase{"CountWithTrailingText",
                    {"grab", "-n", "3x"},
                    2,
                    2,
                    "camtap: -n needs a frame count from 1 to 1000000, not '3x'\n" + usage},
        failureCase{"OtherPercentInFile",
                    {"grab", "-o", "%s.png"},
                    2,
                    2,
                    "camtap: -o FILE may hold %d (the frame number) and %% but no other '%'\n" +
                        usage},
        failureCase{"DeviceForList",
                    {"list", "-d", "0"},
                    2,
                    2,
                    "camtap: -d does not apply to list\n" + usage},
        failureCase{"CountForFormats",
                    {"formats", "-n", "2"},
                    2,
                    2,
                    "camtap: -n does not apply to formats\n" + usage},
        failureCase{"GrabMissingDevice",
                    {"grab", "-d", "2"},
                    2,
                    1,
                    "camtap: device 2 not found: 2 devices installed\n"},
        failureCase{"GrabWithoutDevices",
                    {"grab"},
                    0,
                    1,
                    "camtap: device 0 not found: no devices installed\n"},
        failureCase{"FormatsMissingDevice",
                    {"formats", "-d", "1"},
                    1,
                    1,
                    "camtap: device 1 not found: 1 device installed\n"},
        failureCase{"SettingsMissingDevice",
                    {"settings", "-d", "7"},
                    2,
                    1,
                    "camtap: device 7 not found: 2 devices installed\n"},
        failureCase{"UnwritableFile",
                    {"grab", "-o", "/nonexistent/dir/frame.png"},
                    1,
                    1,
                    "camtap: cannot write /nonexistent/dir/frame.png: No such file or "
                    "directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(camtapProgram, HelpAndVersionGoToStandardOutput) {
    runResult help = runProgram({"--help"}, 0);
    ASSERT_TRUE(help.ran);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    EXPECT_NE(help.out.find("\nCommands:\n"), std::string::npos);
    EXPECT_EQ(help.err, "");
    // --help wins over a command line that is otherwise wrong.
    EXPECT_EQ(runProgram({"snap", "-h"}, 0).status, 0);

    runResult version = runProgram({"--version"}, 0);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "camtap " CAMTAP_TEST_VERSION "\n");
}

TEST(camtapProgram, FormatsShowsTheCurrentFormatAndTheCapabilities) {
    runResult r = runProgram({"formats", "-d", "1"}, 2);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "device 1 (camTap Virtual Camera 1)\n"
                     "current: 640 x 480 RGB24, 30 fps\n"
                     "0: 640 x 480 RGB24, 30 fps\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
