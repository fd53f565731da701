// The camtap program as a user runs it, on the virtual cameras CAMTAP_VIRTUAL_CAMERAS installs.
#include "toolTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using tooltest::runProgram;
using tooltest::runResult;

// The number of virtual cameras to install, then the whole of standard output and of standard
// error for that number.
struct listCase {
    int cameras;
    std::string expected;
    std::string err;
};
void PrintTo(const listCase& c, std::ostream* os) {
    *os << c.cameras << " cameras";
}

// The whole listing: a device left out, misnumbered, or with a wrong path or format shows.
class camtapList : public ::testing::TestWithParam<listCase> {};

TEST_P(camtapList, ListsEveryDeviceWithPathAndFormat) {
    // The second argument sets how many cameras the program starts with. They belong to that
    // separate process, so nothing has to be reset here between tests.
    runResult r = runProgram({"list"}, GetParam().cameras);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, GetParam().expected);
    EXPECT_EQ(r.err, GetParam().err);
}

// Shared by two expectations: the hint after an empty list and the end of the message when a grab
// finds no device. A change of wording has to be made only here.
const std::string withoutACamera = "without a camera, try CAMTAP_VIRTUAL_CAMERAS=2 camtap list";

// With no camera the list still succeeds with status 0: the statement goes to standard output and
// the hint to standard error, so a script reading the list doesn't get the hint. The generated
// names hold only letters and digits, because GoogleTest accepts no spaces or punctuation in them.
INSTANTIATE_TEST_SUITE_P(
    Cameras, camtapList,
    ::testing::Values(listCase{0, "no video capture devices\n", "camtap: " + withoutACamera + "\n"},
                      listCase{1,
                               "0: camTap Virtual Camera 0\n"
                               "   path:    \\\\?\\root#camtap_virtual_camera#0\n"
                               "   id:      root\\camtap_virtual_camera\\0\n"
                               "   formats: BGR3\n",
                               ""},
                      listCase{2,
                               "0: camTap Virtual Camera 0\n"
                               "   path:    \\\\?\\root#camtap_virtual_camera#0\n"
                               "   id:      root\\camtap_virtual_camera\\0\n"
                               "   formats: BGR3\n"
                               "1: camTap Virtual Camera 1\n"
                               "   path:    \\\\?\\root#camtap_virtual_camera#1\n"
                               "   id:      root\\camtap_virtual_camera\\1\n"
                               "   formats: BGR3\n",
                               ""}),
    [](const auto& info) { return "cameras" + std::to_string(info.param.cameras); });

// Quiet by default, the library's own banner and listing with -v, before the tool's list.
TEST(camtapProgram, VerboseAddsTheLibrarysMessagesOnly) {
    // The quiet run supplies the end of the expected text, so this test checks only what -v adds
    // and where. The content of the list itself is checked by camtapList.
    runResult quiet = runProgram({"list"}, 1);
    runResult loud = runProgram({"-v", "list"}, 1);
    ASSERT_TRUE(loud.ran);
    EXPECT_EQ(loud.status, 0);
    // An exact comparison, including the blank lines and the space after the camera's name. The
    // library's lines come first because the tool prints its list after the search for devices has
    // finished.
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

// The default cameras differ in size: device 0 gives 320 x 240 and device 1 gives 640 x 480.
// Opening the wrong one therefore shows in the size on the wrote line as well as in the picture.
TEST_P(camtapGrab, WritesTheCamerasFrameAsRgbTopRowFirst) {
    int device = GetParam();
    platform_testing::VirtualCamera camera = platform_testing::defaultCamera(device);
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("frame.png");
    // Two cameras are installed for both parameters, so index 0 is a real choice between devices
    // too and not just the only one there.
    runResult r = runProgram({"grab", "-d", std::to_string(device), "-o", file}, 2);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + file + " (" + std::to_string(camera.width) + " x " +
                         std::to_string(camera.height) + ")\n");
    EXPECT_EQ(r.err, "");

    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::readPng(file, decoded, error)) << error;
    // Fatal on purpose: the lines below index straight into the pixel bytes, which is valid only
    // once the picture is known to have the camera's size.
    ASSERT_TRUE(tooltest::showsCamerasFrame(decoded, camera));
    // The markers say so in words: red top-left, blue top-right.
    EXPECT_EQ((std::vector<int>{decoded.rgb[0], decoded.rgb[1], decoded.rgb[2]}),
              (std::vector<int>{255, 0, 0}));
    // Byte offset of the last pixel in the first row, at three bytes a pixel without padding. For
    // a width of 320 it is 319 * 3 = 957, so bytes 957 to 959 are its red, green and blue. Blue
    // must be in the last of them: swapped channels or a mirrored row would fail here.
    size_t topRight = (decoded.width - 1) * 3;
    EXPECT_EQ((std::vector<int>{decoded.rgb[topRight], decoded.rgb[topRight + 1],
                                decoded.rgb[topRight + 2]}),
              (std::vector<int>{0, 0, 255}));
}

// The parameter is the device index. Values above 1 would need more cameras than the two the test
// installs.
INSTANTIATE_TEST_SUITE_P(Devices, camtapGrab, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "device" + std::to_string(info.param);
                         });

// With %d every frame is written under its own number, in the order collected.
TEST(camtapProgram, GrabWithANumberInTheNameWritesEachFrame) {
    tooltest::scratchDirectory scratch;
    // The tool, not the test, expands the %02d. Numbering starts at 1 and is padded to two digits,
    // so three frames give f01, f02 and f03.
    std::string pattern = scratch.path("f%02d.png");
    runResult r = runProgram({"grab", "-n", "3", "-o", pattern}, 1);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + scratch.path("f01.png") + " (320 x 240)\n" + "wrote " +
                         scratch.path("f02.png") + " (320 x 240)\n" + "wrote " +
                         scratch.path("f03.png") + " (320 x 240)\n");
    EXPECT_EQ(r.err, ""); // no progress line off a terminal
    // Compares the complete folder, so a missing frame, a fourth one or a leftover temporary file
    // fails before the pictures are read.
    ASSERT_EQ(scratch.files(), (std::vector<std::string>{"f01.png", "f02.png", "f03.png"}));
    std::uint32_t previous = 0;
    platform_testing::VirtualCamera camera = platform_testing::defaultCamera(0);
    for (int i = 1; i <= 3; ++i) {
        tooltest::picture decoded;
        std::string error;
        ASSERT_TRUE(
            tooltest::readPng(scratch.path("f0" + std::to_string(i) + ".png"), decoded, error))
            << error;
        // Filled in by showsCamerasFrame with the number of the frame it recognised in the
        // picture, which is what lets the order of the files be checked.
        std::uint32_t number = 0;
        EXPECT_TRUE(tooltest::showsCamerasFrame(decoded, camera, &number));
        // The first file has no predecessor, so its number is only remembered. Later ones must be
        // strictly greater: the same frame written twice fails, but gaps are allowed, since the
        // camera may move on between two frames collected. Numbers 4, 5, 7 pass and 4, 4, 5 fail.
        if (i > 1) {
            EXPECT_GT(number, previous) << "file " << i << " holds an older frame";
        }
        previous = number;
    }
}

// Without %d only the last frame is written, once.
TEST(camtapProgram, GrabOfSeveralFramesWritesTheLastOnce) {
    // The output must hold a single wrote line for five frames, and the folder a single file. The
    // comparison of the folder also catches temporary files left behind.
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("last.png");
    runResult r = runProgram({"grab", "-n", "5", "-o", file}, 1);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + file + " (320 x 240)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"last.png"});
}

// The two integers stand side by side as cameras, then status. Swapping them still compiles, so
// take care when adding a case: {2, 1} means two cameras and exit status 1.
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
    // Nothing here clears up an output file, so a new case has to be one that fails before a
    // picture is written.
    runResult r = runProgram(c.args, c.cameras);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
}

// Only binds a reference, so the text isn't read while static objects are still being set up. The
// cases below that append it are built later, when GoogleTest registers the parameterised tests.
const std::string& usage = tooltest::usage;

// The status decides the shape of the message. Errors in the command line give 2 and end with the
// usage text. A missing device or an unwritable file gives 1 and no usage, since the command
// itself was well formed. The limits are tried just outside: 16385 against 16384, 1000.5 against
// 1000, and 0 below the lowest count of 1. A missing index is one past the last where it can be: 2
// with two cameras, 1 with one. Case names must be unique within the suite.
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
                    {"grab", "-d", "1x"},
                    2,
                    2,
                    "camtap: -d needs a device index from 0 to 9999, a device node or a device "
                    "path, not '1x'\n" +
                        usage},
        failureCase{"NegativeDevice",
                    {"grab", "-d", "-1"},
                    2,
                    2,
                    "camtap: -d needs a device index from 0 to 9999, a device node or a device "
                    "path, not '-1'\n" +
                        usage},
        failureCase{"DeviceNamedByNothingInstalled",
                    {"grab", "-d", "/dev/null"},
                    2,
                    1,
                    "camtap: device /dev/null not found: 2 devices are installed, 0 to 1 (camtap "
                    "list shows them)\n"},
        failureCase{"DevicePathOfNoDevice",
                    {"formats", "-d", "\\\\?\\root#camtap_virtual_camera#2"},
                    2,
                    1,
                    "camtap: device \\\\?\\root#camtap_virtual_camera#2 not found: 2 devices "
                    "are installed, 0 to 1 (camtap list shows them)\n"},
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
        // Only decimal digits: strtol would skip any white space before them and take a sign.
        failureCase{"CountAfterASpace",
                    {"grab", "-n", " 3"},
                    2,
                    2,
                    "camtap: -n needs a frame count from 1 to 1000000, not ' 3'\n" + usage},
        failureCase{"CountAfterATab",
                    {"grab", "-n", "\t3"},
                    2,
                    2,
                    "camtap: -n needs a frame count from 1 to 1000000, not '\t3'\n" + usage},
        failureCase{"CountAfterANewline",
                    {"grab", "-n", "\n3"},
                    2,
                    2,
                    "camtap: -n needs a frame count from 1 to 1000000, not '\n3'\n" + usage},
        failureCase{"CountWithASign",
                    {"grab", "-n", "+3"},
                    2,
                    2,
                    "camtap: -n needs a frame count from 1 to 1000000, not '+3'\n" + usage},
        failureCase{"HeightAfterATab",
                    {"grab", "--size", "640x\t480"},
                    2,
                    2,
                    "camtap: --size needs WIDTHxHEIGHT, each from 1 to 16384, not '640x\t480'\n" +
                        usage},
        failureCase{"OtherPercentInFile",
                    {"grab", "-o", "%s.png"},
                    2,
                    2,
                    "camtap: -o FILE may hold %d (the frame number) and %% but no other '%'\n" +
                        usage},
        failureCase{"OutputOfAnotherFormat",
                    {"grab", "-o", "frame.jpg"},
                    2,
                    2,
                    "camtap: -o FILE is written as PNG: its extension must be .png, not '.jpg'\n" +
                        usage},
        failureCase{"NumberedOutputOfAnotherFormat",
                    {"grab", "-o", "shots/f%03d.bmp"},
                    2,
                    2,
                    "camtap: -o FILE is written as PNG: its extension must be .png, not '.bmp'\n" +
                        usage},
        failureCase{"SizeWithoutHeight",
                    {"grab", "--size", "640"},
                    2,
                    2,
                    "camtap: --size needs WIDTHxHEIGHT, each from 1 to 16384, not '640'\n" + usage},
        failureCase{"SizeOfZero",
                    {"grab", "--size=0x480"},
                    2,
                    2,
                    "camtap: --size needs WIDTHxHEIGHT, each from 1 to 16384, not '0x480'\n" +
                        usage},
        failureCase{"SizeBeyondTheLargest",
                    {"grab", "--size", "16385x16"},
                    2,
                    2,
                    "camtap: --size needs WIDTHxHEIGHT, each from 1 to 16384, not '16385x16'\n" +
                        usage},
        failureCase{"SizeWithThreeSides",
                    {"grab", "--size", "640x480x2"},
                    2,
                    2,
                    "camtap: --size needs WIDTHxHEIGHT, each from 1 to 16384, not '640x480x2'\n" +
                        usage},
        failureCase{
            "SizeWithoutValue", {"grab", "--size"}, 2, 2, "camtap: --size needs a value\n" + usage},
        failureCase{"RateOfZero",
                    {"grab", "--fps", "0"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'0'\n" +
                        usage},
        failureCase{"NegativeRate",
                    {"grab", "--fps", "-30"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'-30'\n" +
                        usage},
        failureCase{"RateBeyondTheFastest",
                    {"grab", "--fps=1000.5"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'1000.5'\n" +
                        usage},
        failureCase{"RateInWords",
                    {"grab", "--fps", "nan"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'nan'\n" +
                        usage},
        // Decimals only: strtod would also read hexadecimal and exponents.
        failureCase{"RateInHexadecimal",
                    {"grab", "--fps", "0x1e"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'0x1e'\n" +
                        usage},
        failureCase{"RateWithAnExponent",
                    {"grab", "--fps", "3e1"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'3e1'\n" +
                        usage},
        failureCase{"RateWithTwoPoints",
                    {"grab", "--fps", "7.5.1"},
                    2,
                    2,
                    "camtap: --fps needs a rate in frames per second from 1/3600 to 1000, not "
                    "'7.5.1'\n" +
                        usage},
        failureCase{"UnknownFormat",
                    {"grab", "--format", "H264"},
                    2,
                    2,
                    "camtap: --format needs YUYV, YUY2, UYVY, MJPG, NV12, YU12, I420, GREY, Y800, "
                    "Y10, Y12, Y16, RGB3, BGR3 or RGB24, not 'H264'\n" +
                        usage},
        failureCase{"SizeForFormats",
                    {"formats", "--size", "640x480"},
                    2,
                    2,
                    "camtap: --size does not apply to formats\n" + usage},
        failureCase{"FormatForList",
                    {"list", "--format=MJPG"},
                    2,
                    2,
                    "camtap: --format does not apply to list\n" + usage},
        failureCase{"OptionForHelp",
                    {"help", "-n", "2"},
                    2,
                    2,
                    "camtap: -n does not apply to help\n" + usage},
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
                    "camtap: device 2 not found: 2 devices are installed, 0 to 1 (camtap list "
                    "shows them)\n"},
        failureCase{"GrabWithoutDevices",
                    {"grab"},
                    0,
                    1,
                    "camtap: device 0 not found: no video capture device is installed; " +
                        withoutACamera + "\n"},
        failureCase{"FormatsMissingDevice",
                    {"formats", "-d", "1"},
                    1,
                    1,
                    "camtap: device 1 not found: 1 device is installed, device 0 (camtap list "
                    "shows it)\n"},
        failureCase{"SettingsMissingDevice",
                    {"settings", "-d", "7"},
                    2,
                    1,
                    "camtap: device 7 not found: 2 devices are installed, 0 to 1 (camtap list "
                    "shows them)\n"},
        failureCase{"UnwritableFile",
                    {"grab", "-o", "/nonexistent/dir/frame.png"},
                    1,
                    1,
                    "camtap: cannot write /nonexistent/dir/frame.png: No such file or "
                    "directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The part of the help that follows the usage text, compared byte for byte. The literals join
// without separators, so each line carries its own newline. The %d is plain text here, because the
// string is never used as a printf format.
const std::string helpText =
    "\n"
    "Commands:\n"
    "  list      the video capture devices: index, name, device node, device path, id (with\n"
    "            a USB device's vendor:product and serial), formats\n"
    "  grab      collect COUNT frames from the device and write the last one as a PNG (RGB,\n"
    "            top row first) to FILE; with %d in FILE every frame is written, numbered\n"
    "            from 1\n"
    "  formats   the device's modes: each format, its sizes, and the rates of each size\n"
    "  settings  open the device's settings window; returns when it is closed\n"
    "  controls  the device's controls: name, kind, range, step, default, value, automatic\n"
    "            setting and flags; exposure in log2 seconds (the driver's unit beside it)\n"
    "  set       set controls in the order given: NAME=VALUE for a manual value (automatic\n"
    "            is switched off first), NAME=auto for the automatic setting; prints what\n"
    "            the device then reports. Unknown names change nothing; a value outside the\n"
    "            range is refused, one off the step rounded by the device\n"
    "  watch     devices as they arrive and go, a line each (arrived: or removed:, then the\n"
    "            name, id and device node), after a line for each device present; ends at\n"
    "            SIGINT or SIGTERM with status 0\n"
    "  help      this text\n"
    "\n"
    "Options:\n"
    "  -d DEVICE   the device: its index as `camtap list` shows it (default 0), its id, its\n"
    "              device node (/dev/video0), its device path or its name (the first of\n"
    "              that name); the library opens devices 0 to 19 only\n"
    "  -n COUNT    number of frames to collect (default 1)\n"
    "  --size WxH  the frame size to ask the device for (e.g. 1280x720); it gives the\n"
    "              nearest it offers\n"
    "  --fps N     the frame rate to ask for (e.g. 30 or 7.5); it gives the nearest it offers\n"
    "              at that size\n"
    "  --format FOURCC\n"
    "              the pixel format, which the device must offer: YUYV (YUY2), UYVY, MJPG,\n"
    "              NV12, YU12 (I420), GREY (Y800), Y10, Y12, Y16, RGB3 or BGR3 (RGB24);\n"
    "              without it the format that reaches the rate with the least work\n"
    "  --raw       write each frame as the device sent it, exactly its bytes (a JPEG for\n"
    "              MJPG) to FILE of any name (default frame.jpg for MJPG, else frame.raw);\n"
    "              its format, size and stride go in a line to standard error\n"
    "  --output-format GREY16\n"
    "              a grey device's values as they come, in a 16-bit grey PNG\n"
    "  --decode accurate|fast\n"
    "              MJPEG decode: libjpeg-turbo's defaults (accurate, the default) or its\n"
    "              fast IDCT and upsampling\n"
    "  -o FILE     output file, PNG only: a name ending in .png or without an extension,\n"
    "              such as /dev/stdout (default frame.png). A file is replaced only by a\n"
    "              complete picture; the 'wrote' line goes to standard error when the\n"
    "              picture goes to standard output\n"
    "  -v          show the library's own messages\n"
    "  -h, --help  this text\n"
    "\n"
    "SIGINT or SIGTERM stops a grab between frames: the device is closed, and files already\n"
    "written stay, the one being written is completed or left as it was.\n"
    "Exit status: 0 done, 1 the device is missing, busy or failed, or a control is unknown or\n"
    "refused its value, 2 usage error, 128 + the signal's number after a signal.\n"
    "Without a camera: CAMTAP_VIRTUAL_CAMERAS=2 camtap list\n";

TEST(camtapProgram, HelpAndVersionGoToStandardOutput) {
    // The help command and both options print the same whole text.
    for (const char* asked : {"help", "--help", "-h"}) {
        // Run with no cameras installed: help must work, and stay silent on standard error, on a
        // machine without a device, where list would add its hint.
        runResult help = runProgram({asked}, 0);
        ASSERT_TRUE(help.ran);
        EXPECT_EQ(help.status, 0) << asked;
        EXPECT_EQ(help.out, usage + helpText) << asked;
        EXPECT_EQ(help.err, "") << asked;
    }
    // --help wins over a command line that is otherwise wrong.
    EXPECT_EQ(runProgram({"snap", "-h"}, 0).status, 0);
    // With -v the text must be the same to the byte, so asking for help may not bring out the
    // library's banner.
    EXPECT_EQ(runProgram({"-v", "help"}, 0).out, usage + helpText);

    // The version macro is joined to the literals around it by the preprocessor's string
    // concatenation, so the build must define it as a quoted string.
    runResult version = runProgram({"--version"}, 0);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "camtap " CAMTAP_TEST_VERSION "\n");
}

// Standard output redirected to a file and named as the output: the file holds the picture and
// nothing else, the tool's line goes to standard error; with -v the library's lines go there
// too, in the order a grab to a named file prints them on standard output.
TEST(camtapProgram, GrabToStandardOutputKeepsTheLinesOffThePicture) {
    // A grab to a named file comes first, because its output shows which lines the library prints
    // and where the tool's own line falls among them. That text, with the file name exchanged, is
    // what the loud run below must put on standard error.
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("frame.png");
    runResult named = runProgram({"-v", "grab", "-o", file}, 1);
    ASSERT_EQ(named.status, 0) << named.err;
    std::string wroteFile = "wrote " + file + " (320 x 240)\n";
    size_t wrote = named.out.find(wroteFile);
    // Must be fatal: replace throws std::out_of_range when given npos as its position.
    ASSERT_NE(wrote, std::string::npos) << named.out;
    std::string libraryLines = named.out;
    // Replaced in place and not cut out and appended, so the position of the wrote line among the
    // library's lines stays part of the expectation.
    libraryLines.replace(wrote, wroteFile.size(), "wrote /dev/stdout (320 x 240)\n");

    for (bool loud : {false, true}) {
        std::vector<std::string> args = {"grab", "-o", "/dev/stdout"};
        if (loud) {
            // The option goes in front of the command, as in the run to the named file, so the two
            // runs differ only in their output.
            args.insert(args.begin(), "-v");
        }
        runResult r = runProgram(args, 1);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, loud ? libraryLines : "wrote /dev/stdout (320 x 240)\n");
        tooltest::picture decoded;
        std::string error;
        // Decodes the captured standard output as it came. A line of text printed ahead of the
        // picture would take the place of the PNG signature and make decoding fail.
        ASSERT_TRUE(tooltest::decodePng(r.out, decoded, error)) << error;
        EXPECT_TRUE(tooltest::showsCamerasFrame(decoded, platform_testing::defaultCamera(0)));
    }
}

// The maker is a plain function pointer, so a case can use a lambda only if it captures nothing.
// The path it needs comes in as the argument.
struct deviceTargetCase {
    const char* name;
    // Makes the target in the scratch folder; false when this machine does not allow it.
    bool (*make)(const std::string& path);
};
void PrintTo(const deviceTargetCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapDeviceTarget : public ::testing::TestWithParam<deviceTargetCase> {};

// A write that fails on a device (the full device: every write is refused) leaves the device's
// name as it was, and no file beside it: nothing the tool did not create is removed.
TEST_P(camtapDeviceTarget, AFailedWriteLeavesTheNameAsItWas) {
    tooltest::scratchDirectory scratch;
    std::string target = scratch.path("full.png");
    // Creating a device node needs a privilege that ordinary users and many containers lack. The
    // case is then skipped and not failed, because the tool hasn't been run yet.
    if (!GetParam().make(target)) {
        GTEST_SKIP() << "cannot make the target here";
    }
    // Uses lstat and not stat, so for the link case the link itself is recorded. With stat a link
    // replaced by a regular file could be confused with a change to the device behind it.
    struct stat before = {};
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    runResult r = runProgram({"grab", "-o", target}, 1);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, 1);
    // The reason is the system's text for ENOSPC, the error Linux gives for writes to the full
    // device. Another reason here would mean that the tool failed at some other step, such as
    // opening the target.
    EXPECT_EQ(r.err, "camtap: cannot write " + target + ": No space left on device\n");
    EXPECT_EQ(r.out, "");
    struct stat after = {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0) << "the target is gone";
    // Together these show that the name still stands for the same object. Writing a temporary file
    // and renaming it over the target would give another inode, and st_mode holds the file type as
    // well as the permissions, so a device or link turned into a regular file shows too.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // Only the target may be in the folder, so a temporary file made beside it and not removed
    // fails the test.
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"full.png"});
}

INSTANTIATE_TEST_SUITE_P(Targets, camtapDeviceTarget,
                         ::testing::Values(
                             // A node of its own: the machine's /dev/full is never put at risk.
                             deviceTargetCase{"DeviceNode",
                                              [](const std::string& path) {
                                                  // Major 1, minor 7 is the full device on Linux. The
                                                  // process umask may reduce the 0666, which doesn't
                                                  // matter, because the test compares the mode before
                                                  // and after and not with a fixed value.
                                                  return mknod(path.c_str(), S_IFCHR | 0666,
                                                               makedev(1, 7)) == 0;
                                              }},
                             deviceTargetCase{"LinkToDevice",
                                              [](const std::string& path) {
                                                  // The node behind the link is the system's own, but
                                                  // the name handed to the tool is the link. Replacing
                                                  // that link is the mistake this case would reveal
                                                  // through lstat.
                                                  return symlink("/dev/full", path.c_str()) == 0;
                                              }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parameter is the signal to send, which is also the signal the program must be reported as
// ended by.
class camtapStopSignal : public ::testing::TestWithParam<int> {};

// SIGINT or SIGTERM in the middle of a long grab: the device is closed (the library's teardown
// lines), the file the output names keeps what it held and no temporary file stays, and the
// program ends by that signal, as a shell expects of it.
TEST_P(camtapStopSignal, EndsByTheSignalWithTheDeviceClosedAndTheOldFileKept) {
    // A grab that runs to its end shows the library's lines from opening to closing the device.
    // With the tool's wrote line removed, they are what an interrupted grab has to print: if the
    // teardown were missed, the closing lines would be absent.
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("shot.png");
    runResult complete = runProgram({"-v", "grab", "-o", file}, 1);
    ASSERT_EQ(complete.status, 0) << complete.err;
    std::string wrote = "wrote " + file + " (320 x 240)\n";
    size_t at = complete.out.find(wrote);
    // Fatal, because erase throws std::out_of_range for a position of npos.
    ASSERT_NE(at, std::string::npos) << complete.out;
    std::string expected = complete.out;
    expected.erase(at, wrote.size());

    const std::string old = "the picture from before";
    // Overwrites the picture of the first run with text that can't be taken for a PNG, so a new
    // picture in its place can't pass for the old content.
    tooltest::writeFile(file, old);
    // The condition is tried on the output gathered so far, and the signal goes out once it holds.
    // Waiting for this line, and not for a fixed time, makes sure that the device has been opened.
    // It is one of the library's messages, so the run below needs -v or the condition would never
    // be met.
    tooltest::signalWhen when{GetParam(), [](const std::string& out) {
                                  return out.find("ready to capture.\n") != std::string::npos;
                              }};
    // One million is the largest count the tool accepts, chosen so that the grab is still under
    // way when the signal arrives.
    runResult r = runProgram({"-v", "grab", "-n", "1000000", "-o", file}, 1, &when);
    // Ending by the signal is different from exiting with a status: the shell derives its 128 plus
    // number from the former. The program must therefore finish its closing work and then still
    // die of the signal.
    EXPECT_EQ(r.signal, GetParam());
    EXPECT_EQ(r.err, std::string("camtap: interrupted by ") +
                         (GetParam() == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
    // Equality rules out extra lines as well as missing ones, so a wrote line for an interrupted
    // picture would fail here.
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(tooltest::readFile(file), old);
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"shot.png"});
}

// Needs its own names for the cases: the bare numbers, 2 and 15 on Linux, would say little in a
// test report.
INSTANTIATE_TEST_SUITE_P(Signals, camtapStopSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// Also takes the signal as its parameter. It is a suite apart from camtapStopSignal because here
// the program is stopped while waiting to open its output, not between frames.
class camtapFifo : public ::testing::TestWithParam<int> {};

// A FIFO nobody reads: the tool says it waits for a reader, and SIGINT or SIGTERM still stop
// it as they stop a grab, the FIFO left as it was.
TEST_P(camtapFifo, NobodyReadingStillStopsOnTheSignal) {
    tooltest::scratchDirectory scratch;
    std::string fifo = scratch.path("pipe");
    // No reader is ever attached to this FIFO. Opening one for writing normally blocks until a
    // reader appears, which is the wait the signal has to break.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string waiting = "camtap: waiting for a reader of " + fifo + "\n";
    // The final true makes the condition look at standard error, where the waiting line goes,
    // instead of standard output. The lambda refers to waiting by reference, so that string has to
    // outlive the run. Demanding equality means the signal is sent only when the line is complete
    // and stands alone.
    tooltest::signalWhen when{GetParam(), [&](const std::string& err) { return err == waiting; },
                              true};
    runResult r = runProgram({"grab", "-o", fifo}, 1, &when);
    EXPECT_EQ(r.signal, GetParam());
    // The waiting line must appear once only, followed by the line about the signal. A tool that
    // repeated its notice while waiting would fail.
    EXPECT_EQ(r.err, waiting + "camtap: interrupted by " +
                         (GetParam() == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
    EXPECT_EQ(r.out, "");
    // The type is checked with lstat because a name that still exists isn't enough: a regular file
    // of the same name, put there by a rename, would pass the check of the folder below.
    struct stat status = {};
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"pipe"});
}

INSTANTIATE_TEST_SUITE_P(Signals, camtapFifo, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A FIFO with a reader gets the whole picture, with no word of waiting.
TEST(camtapProgram, GrabIntoAFifoThatIsRead) {
    tooltest::scratchDirectory scratch;
    std::string fifo = scratch.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string bytes;
    // A thread of its own is needed because opening a FIFO blocks each side until the other has
    // come. If this thread read the FIFO before starting the program, neither could go on.
    std::thread reader([&] {
        // Blocks until the tool opens its end; reads to the end of the picture.
        bytes = tooltest::readFile(fifo);
    });
    runResult r = runProgram({"grab", "-o", fifo}, 1);
    // Joins ahead of the first ASSERT: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable ends the whole test program. The join also makes it valid to read
    // bytes here, since the other thread has finished writing it.
    reader.join();
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.status, 0) << r.err;
    // For a FIFO the wrote line stays on standard output, unlike a grab to /dev/stdout, because
    // the picture travels elsewhere and can't be mixed with it.
    EXPECT_EQ(r.out, "wrote " + fifo + " (320 x 240)\n");
    EXPECT_EQ(r.err, "");
    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::decodePng(bytes, decoded, error)) << error;
    EXPECT_TRUE(tooltest::showsCamerasFrame(decoded, platform_testing::defaultCamera(0)));
}

// The device by index or by its path: the same modes.
TEST(camtapProgram, FormatsShowsTheModesOfTheDevice) {
    // Asks for the second of two cameras, not the default device 0. If -d were ignored, the 320 x
    // 240 camera would be shown instead of the 640 x 480 one. The heading gives the index even
    // when the device was named by its path, so one expected text serves both.
    for (const char* device : {"1", "\\\\?\\root#camtap_virtual_camera#1"}) {
        runResult r = runProgram({"formats", "-d", device}, 2);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "device 1 (camTap Virtual Camera 1)\n"
                         "BGR3 (24-bit BGR 8-8-8)\n"
                         "  640 x 480: 30 fps\n")
            << device;
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
