// The tool's work run in-process, where the test sets up the platform: cameras of other
// formats and properties, injected faults, property frames, and a terminal for the progress
// line.
#include "camTap.h"
#include "camtapTool.h"
#include "toolTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <future>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using tooltest::inProcessResult;
using tooltest::runInProcess;

VirtualCamera testCamera() {
    VirtualCamera camera;
    camera.friendlyName = u"Test Camera";
    return camera;
}

// Every case starts from a clean platform; one that leaves a platform object alive fails.
class camtapInProcess : public ::testing::Test {
  protected:
    void SetUp() override { platform_testing::reset(); }
    void TearDown() override {
        platform_testing::reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (platform_testing::liveObjects() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> names = platform_testing::liveObjectNames();
        std::string left;
        for (const std::string& name : names)
            left += name + " ";
        EXPECT_EQ(platform_testing::liveObjects(), 0) << "left alive: " << left;
    }
};

struct openFault {
    const char* name;
    const char* call;
};
void PrintTo(const openFault& c, std::ostream* os) {
    *os << c.name;
}

class camtapOpenFault : public camtapInProcess, public ::testing::WithParamInterface<openFault> {};

// A device whose open fails (in use elsewhere, or broken): exit 1 and one line; the library's
// explanation only with -v.
TEST_P(camtapOpenFault, GrabReportsTheDeviceInOneLine) {
    platform_testing::installCameras({testCamera()});
    platform_testing::failCall(GetParam().call, E_FAIL, 1, false);
    tooltest::scratchDirectory scratch;
    inProcessResult quiet = runInProcess({"grab", "-o", scratch.path("f.png")});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err,
              "camtap: cannot open device 0 (Test Camera): it is busy or failed to start (-v tells "
              "more)\n");
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.library, "");
    EXPECT_TRUE(scratch.files().empty());

    inProcessResult loud = runInProcess({"-v", "grab", "-o", scratch.path("f.png")});
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err,
              "camtap: cannot open device 0 (Test Camera): it is busy or failed to start\n");
    EXPECT_EQ(loud.library.rfind("\n***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****\n", 0), 0u);
    EXPECT_NE(loud.library.find("SETUP: Setting up device 0\n"), std::string::npos) << loud.library;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, camtapOpenFault,
    ::testing::Values(openFault{"RenderStream", "ICaptureGraphBuilder2::RenderStream"},
                      openFault{"SampleGrabber", "CoCreateInstance(CLSID_SampleGrabber)"},
                      openFault{"SourceFilter", "IMoniker::BindToObject"}),
    [](const auto& info) { return std::string(info.param.name); });

// The verbose switch is the library's: the tool sets it for its run and gives it back.
TEST_F(camtapInProcess, RestoresTheLibrarysVerboseSwitch) {
    platform_testing::installCameras({testCamera()});
    verbose = true;
    runInProcess({"list"});
    EXPECT_TRUE(verbose);
    verbose = false;
    runInProcess({"-v", "list"});
    EXPECT_FALSE(verbose);
    verbose = true;
}

struct convertedCase {
    PixelFormat format;
    double meanLimit; // the converter's rounding (YUY2) or compression (MJPG)
};
void PrintTo(const convertedCase& c, std::ostream* os) {
    *os << (c.format == PixelFormat::YUY2 ? "YUY2" : "MJPG");
}

class camtapConvertedGrab : public camtapInProcess,
                            public ::testing::WithParamInterface<convertedCase> {};

// YUY2 and MJPG cameras come out as the same picture within the converter's rounding, in RGB
// order, top row first.
TEST_P(camtapConvertedGrab, WritesThePictureWithinTheConvertersRounding) {
    VirtualCamera camera = testCamera();
    camera.format = GetParam().format;
    platform_testing::installCameras({camera});
    tooltest::scratchDirectory scratch;
    inProcessResult r = runInProcess({"grab", "-o", scratch.path("f.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::readPng(scratch.path("f.png"), decoded, error)) << error;
    ASSERT_EQ(decoded.width, camera.width);
    ASSERT_EQ(decoded.height, camera.height);
    std::vector<std::uint8_t> delivered = tooltest::asBottomUpBgr(decoded);
    std::uint32_t number = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(delivered.data(), decoded.width, decoded.height,
                                                  &number));
    EXPECT_LT(tooltest::meanDifference(delivered, platform_testing::expectedFrame(camera, number)),
              GetParam().meanLimit);
    // Red top-left: a swap of red and blue or of top and bottom cannot hide in the mean.
    EXPECT_GT(decoded.rgb[0], 200);
    EXPECT_LT(decoded.rgb[2], 60);
}

INSTANTIATE_TEST_SUITE_P(Formats, camtapConvertedGrab,
                         ::testing::Values(convertedCase{PixelFormat::YUY2, 4.0},
                                           convertedCase{PixelFormat::MJPG, 6.0}),
                         [](const auto& info) {
                             return info.param.format == PixelFormat::YUY2 ? "YUY2" : "MJPG";
                         });

// Catches: a grab that waits out its misses (or writes the last frame) after an unplug instead
// of ending with a line that says so.
TEST_F(camtapInProcess, GrabEndsAtOnceOnAnUnpluggedDevice) {
    platform_testing::installCameras({testCamera()});
    platform_testing::failCall("VirtualCamera::Unplug", S_OK, 4);
    tooltest::scratchDirectory scratch;
    inProcessResult r = runInProcess({"grab", "-n", "1000", "-o", scratch.path("f.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: device 0 (Test Camera) is lost: it was unplugged or its driver "
                     "went\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(scratch.files().empty());
}

TEST_F(camtapInProcess, GrabGivesUpOnADeviceThatSendsNothing) {
    VirtualCamera camera = testCamera();
    camera.delivers = false;
    platform_testing::installCameras({camera});
    tooltest::scratchDirectory scratch;
    inProcessResult r = runInProcess({"grab", "-o", scratch.path("f.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: device 0 (Test Camera) sent no frame for 3 seconds\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(scratch.files().empty());
}

struct listCase {
    const char* name;
    VirtualCamera camera;
    std::string list;    // what `list` prints
    std::string formats; // what `formats` prints, on standard output or error
};
void PrintTo(const listCase& c, std::ostream* os) {
    *os << c.name;
}

VirtualCamera with(void (*change)(VirtualCamera&)) {
    VirtualCamera camera = testCamera();
    change(camera);
    return camera;
}

class camtapListDetails : public camtapInProcess, public ::testing::WithParamInterface<listCase> {};

// How each property of a device shows in the list and its modes; and the queries release all
// they made.
TEST_P(camtapListDetails, ShowsTheDeviceAsItIs) {
    platform_testing::installCameras({GetParam().camera});
    inProcessResult list = runInProcess({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, GetParam().list);
    // Without a device, the way to try the tool without a camera.
    EXPECT_EQ(list.err, list.out == "no video capture devices\n"
                            ? "camtap: without a camera, try CAMTAP_VIRTUAL_CAMERAS=2 camtap list\n"
                            : "");
    inProcessResult formats = runInProcess({"formats"});
    EXPECT_EQ(formats.out + formats.err, GetParam().formats);
    EXPECT_EQ(formats.status, formats.err.empty() ? 0 : 1);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

const std::string path0 = "   path:    \\\\?\\root#camtap_virtual_camera#0\n"
                          "   id:      root\\camtap_virtual_camera\\0\n";
const std::string bgr3At30 = "BGR3 (24-bit BGR 8-8-8)\n  320 x 240: 30 fps\n";

INSTANTIATE_TEST_SUITE_P(
    Cameras, camtapListDetails,
    ::testing::Values(
        listCase{"Plain", testCamera(), "0: Test Camera\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Test Camera)\n" + bgr3At30},
        listCase{"DescriptionOnly", with([](VirtualCamera& c) {
                     c.hasFriendlyName = false;
                     c.description = u"Only Described";
                 }),
                 "0: Only Described\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Only Described)\n" + bgr3At30},
        listCase{"FriendlyNameBeforeDescription",
                 with([](VirtualCamera& c) { c.description = u"Described"; }),
                 "0: Test Camera\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Test Camera)\n" + bgr3At30},
        // The library counts only devices whose properties it can read.
        listCase{"NoPropertyBag", with([](VirtualCamera& c) { c.hasPropertyBag = false; }),
                 "no video capture devices\n",
                 "camtap: device 0 not found: no video capture device is installed; without a "
                 "camera, try CAMTAP_VIRTUAL_CAMERAS=2 camtap list\n"},
        listCase{"NameBeyondLatin1",
                 with([](VirtualCamera& c) { c.friendlyName = u"Kamera \u00e9\u4e2d\U0001F4F7"; }),
                 "0: Kamera \xc3\xa9\xe4\xb8\xad\xf0\x9f\x93\xb7\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Kamera \xc3\xa9\xe4\xb8\xad\xf0\x9f\x93\xb7)\n" + bgr3At30},
        listCase{"Yuy2At15", with([](VirtualCamera& c) {
                     c.format = PixelFormat::YUY2;
                     c.width = 640;
                     c.height = 480;
                     c.framesPerSecond = 15;
                 }),
                 "0: Test Camera\n" + path0 + "   formats: YUY2\n",
                 "device 0 (Test Camera)\nYUY2 (YUYV 4:2:2)\n  640 x 480: 15 fps\n"},
        listCase{"MjpgAtNtscRate", with([](VirtualCamera& c) {
                     c.format = PixelFormat::MJPG;
                     c.framesPerSecond = 30000.0 / 1001.0;
                 }),
                 "0: Test Camera\n" + path0 + "   formats: MJPG\n",
                 "device 0 (Test Camera)\nMJPG (Motion-JPEG)\n  320 x 240: 29.97 fps\n"},
        listCase{"TopDownRgb", with([](VirtualCamera& c) { c.topDown = true; }),
                 "0: Test Camera\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Test Camera)\n" + bgr3At30},
        listCase{"VideoInfo2", with([](VirtualCamera& c) {
                     c.formatBlock = platform_testing::FormatBlock::VideoInfo2;
                 }),
                 "0: Test Camera\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Test Camera)\n" + bgr3At30},
        // The current format has no format block; the capabilities still have theirs.
        listCase{"NoFormatBlock", with([](VirtualCamera& c) {
                     c.formatBlock = platform_testing::FormatBlock::NoFormat;
                 }),
                 "0: Test Camera\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Test Camera)\n" + bgr3At30},
        listCase{"NoStreamConfiguration", with([](VirtualCamera& c) { c.streamConfig = false; }),
                 "0: Test Camera\n" + path0 + "   formats: none listed\n",
                 "camtap: device 0 (Test Camera) lists no modes\n"},
        listCase{"PreviewPinAndCrossbar", with([](VirtualCamera& c) {
                     c.previewPin = true;
                     c.crossbarInputs = {PhysConn_Video_Composite, PhysConn_Video_SVideo};
                     c.crossbarOutputs = {PhysConn_Video_VideoDecoder};
                 }),
                 "0: Test Camera\n" + path0 + "   formats: BGR3\n",
                 "device 0 (Test Camera)\n" + bgr3At30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(camtapInProcess, FormatsOfAConvertedCamera) {
    VirtualCamera camera = testCamera();
    camera.format = PixelFormat::YUY2;
    camera.framesPerSecond = 15;
    platform_testing::installCameras({testCamera(), camera});
    inProcessResult r = runInProcess({"formats", "-d", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "device 1 (Test Camera)\n"
                     "YUY2 (YUYV 4:2:2)\n"
                     "  320 x 240: 15 fps\n");
    EXPECT_EQ(r.err, "");
}

// The settings command returns only once the user has closed the window, with status 0.
TEST_F(camtapInProcess, SettingsReturnsWhenTheWindowIsClosed) {
    platform_testing::setInvisiblePropertyFrames(true); // no display needed
    platform_testing::installCameras({testCamera()});
    std::future<inProcessResult> settings = std::async(std::launch::async, [] {
        return runInProcess({"settings", "-d", "0"});
    });
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 10000));
    std::vector<platform_testing::PropertyFrame> frames = platform_testing::openPropertyFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pageCount, 2u);
    EXPECT_EQ(frames[0].caption, u"Test Camera");
    EXPECT_EQ(settings.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "returned while its window was still open";
    ASSERT_TRUE(platform_testing::closePropertyFrame(frames[0].id));
    inProcessResult r = settings.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
}

// Without a display no window comes up: the tool says so and fails instead of returning as if
// the user had closed it.
TEST_F(camtapInProcess, SettingsWithoutADisplayFail) {
    platform_testing::installCameras({testCamera()});
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    inProcessResult r = runInProcess({"settings", "-d", "0"});
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: the settings window of device 0 (Test Camera) could not be shown: "
                     "unspecified error\n");
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
}

TEST_F(camtapInProcess, SettingsOfADeviceWithoutPages) {
    VirtualCamera camera = testCamera();
    camera.propertyPages = 0;
    platform_testing::installCameras({camera});
    inProcessResult r = runInProcess({"settings"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: device 0 (Test Camera) has no settings window\n");
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
}

TEST_F(camtapInProcess, SettingsOfADeviceThatCannotBeBound) {
    platform_testing::installCameras({testCamera()});
    platform_testing::failCall("IMoniker::BindToObject", E_FAIL, 1, false);
    inProcessResult r = runInProcess({"settings"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: cannot open device 0 (Test Camera): it is busy or failed to start\n");
}

// Devices from position 20 on are listed but the library has no slot for them: the tool and,
// with -v, the library say so.
TEST_F(camtapInProcess, GrabOfADeviceBeyondTheLibrarysSlotsSaysWhy) {
    std::vector<VirtualCamera> cameras;
    for (int i = 0; i < MAX_DEVICES + 1; ++i) {
        VirtualCamera camera = testCamera();
        camera.friendlyName = u"camera " + std::u16string(1, u'a' + i);
        cameras.push_back(camera);
    }
    platform_testing::installCameras(cameras);
    tooltest::scratchDirectory scratch;
    const std::string line =
        "camtap: cannot open device 20 (camera u): the library opens devices 0 to 19 only\n";
    inProcessResult quiet = runInProcess({"grab", "-d", "20", "-o", scratch.path("f.png")});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, line);
    EXPECT_EQ(quiet.library, "");
    inProcessResult loud = runInProcess({"-v", "grab", "-d", "20", "-o", scratch.path("f.png")});
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err, line);
    EXPECT_EQ(loud.library,
              "\n***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****\n\n"
              "SETUP: device[20] cannot be used - the library opens devices 0 to 19 only\n");
    EXPECT_TRUE(scratch.files().empty());
}

// A write that fails (here beyond the process's file size limit, as a full disk would) leaves
// the file the output names as it was, and no temporary file beside it.
TEST_F(camtapInProcess, AFailedWriteLeavesTheExistingFile) {
    platform_testing::installCameras({testCamera()});
    tooltest::scratchDirectory scratch;
    std::string file = scratch.path("shot.png");
    const std::string old = "the picture from before";
    tooltest::writeFile(file, old);
    rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 1024; // below any picture of the camera's, above the tool's lines
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    inProcessResult r = runInProcess({"grab", "-o", file});
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: cannot write " + file + ": File too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tooltest::readFile(file), old);
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"shot.png"});
}

struct replaceCase {
    const char* name;
    // Prepares the folder; returns the name to give -o.
    std::string (*prepare)(const tooltest::scratchDirectory& scratch);
    std::vector<std::string> files; // the folder afterwards
    mode_t mode;                    // of the picture's file afterwards; 0: a new file's
};
void PrintTo(const replaceCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapReplace : public camtapInProcess, public ::testing::WithParamInterface<replaceCase> {};

// The picture replaces a file as a whole: the file keeps its permissions, a link to it stays a
// link, a link to no file makes the file it names, and a new file gets the permissions any new
// file gets.
TEST_P(camtapReplace, ReplacesTheFileAndKeepsWhatItWas) {
    platform_testing::installCameras({platform_testing::defaultCamera(0)});
    tooltest::scratchDirectory scratch;
    std::string output = GetParam().prepare(scratch);
    inProcessResult r = runInProcess({"grab", "-o", output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + output + " (320 x 240)\n");
    EXPECT_EQ(scratch.files(), GetParam().files);
    struct stat named = {};
    ASSERT_EQ(lstat(output.c_str(), &named), 0);
    EXPECT_EQ(S_ISLNK(named.st_mode), output != scratch.path("shot.png"));
    tooltest::picture decoded;
    std::string error;
    ASSERT_TRUE(tooltest::readPng(scratch.path("shot.png"), decoded, error)) << error;
    EXPECT_TRUE(tooltest::showsCamerasFrame(decoded, platform_testing::defaultCamera(0)));
    struct stat status = {};
    ASSERT_EQ(stat(scratch.path("shot.png").c_str(), &status), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status.st_mode & 07777, GetParam().mode ? GetParam().mode : 0666 & ~mask);
}

std::string existing(const tooltest::scratchDirectory& scratch, mode_t mode) {
    std::string file = scratch.path("shot.png");
    tooltest::writeFile(file, "the picture from before");
    chmod(file.c_str(), mode);
    return file;
}

INSTANTIATE_TEST_SUITE_P(
    Files, camtapReplace,
    ::testing::Values(replaceCase{"NewFile",
                                  [](const tooltest::scratchDirectory& scratch) {
                                      return scratch.path("shot.png");
                                  },
                                  {"shot.png"},
                                  0},
                      replaceCase{"ExistingFile",
                                  [](const tooltest::scratchDirectory& scratch) {
                                      return existing(scratch, 0604);
                                  },
                                  {"shot.png"},
                                  0604},
                      replaceCase{"LinkToAFile",
                                  [](const tooltest::scratchDirectory& scratch) {
                                      existing(scratch, 0640);
                                      symlink("shot.png", scratch.path("latest.png").c_str());
                                      return scratch.path("latest.png");
                                  },
                                  {"latest.png", "shot.png"},
                                  0640},
                      replaceCase{"LinkToNoFile",
                                  [](const tooltest::scratchDirectory& scratch) {
                                      symlink("shot.png", scratch.path("latest.png").c_str());
                                      return scratch.path("latest.png");
                                  },
                                  {"latest.png", "shot.png"},
                                  0},
                      replaceCase{"LinkToALinkToNoFile",
                                  [](const tooltest::scratchDirectory& scratch) {
                                      symlink(scratch.path("shot.png").c_str(),
                                              scratch.path("middle.png").c_str());
                                      symlink("middle.png", scratch.path("latest.png").c_str());
                                      return scratch.path("latest.png");
                                  },
                                  {"latest.png", "middle.png", "shot.png"},
                                  0}),
    [](const auto& info) { return std::string(info.param.name); });

// A link to no file that another user left in a folder not theirs (as in /tmp) is not followed:
// the tool would create a file where that user chose. Nothing is created.
TEST_F(camtapInProcess, AnotherUsersLinkToNoFileIsNotFollowed) {
    platform_testing::installCameras({testCamera()});
    tooltest::scratchDirectory scratch;
    std::string link = scratch.path("latest.png");
    ASSERT_EQ(symlink("shot.png", link.c_str()), 0);
    const uid_t nobody = 65534;
    if (lchown(link.c_str(), nobody, nobody) != 0) {
        GTEST_SKIP() << "only a privileged user can give the link to another user";
    }
    inProcessResult r = runInProcess({"grab", "-o", link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "camtap: cannot write " + link +
                         ": it is a symbolic link to a file that does not exist, and another "
                         "user's link in " +
                         scratch.path("") + ": not followed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(scratch.files(), std::vector<std::string>{"latest.png"});
}

class camtapSignalMidGrab : public camtapInProcess, public ::testing::WithParamInterface<int> {};

// A signal while numbered frames are being written, from a camera whose frames take about a
// frame's time to write: every file is either a whole new picture (one per "wrote" line) or
// the one it was, never cut, and no temporary file stays.
TEST_P(camtapSignalMidGrab, LeavesWholeFilesOnly) {
    VirtualCamera camera = testCamera();
    camera.width = 1920;
    camera.height = 1080;
    platform_testing::installCameras({camera});
    tooltest::scratchDirectory scratch;
    const std::string old = "the picture from before";
    std::vector<std::string> names;
    for (int i = 1; i <= 9; ++i) {
        names.push_back(std::string("f").append(std::to_string(i)).append(".png"));
        tooltest::writeFile(scratch.path(names.back()), old);
    }
    std::future<inProcessResult> grab = std::async(std::launch::async, [&] {
        return runInProcess({"grab", "-n", "1000000", "-o", scratch.path("f%d.png")});
    });
    // Polled, not timed: the signal goes once the first file has been replaced.
    while (tooltest::readFile(scratch.path("f1.png")) == old &&
           grab.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
    }
    kill(getpid(), GetParam());
    inProcessResult r = grab.get();
    EXPECT_EQ(r.status, 128 + GetParam());
    EXPECT_EQ(r.err, std::string("camtap: interrupted by ") +
                         (GetParam() == SIGINT ? "SIGINT" : "SIGTERM") + "\n");
    EXPECT_EQ(scratch.files(), names);
    std::string wrote;
    int written = 0;
    for (const std::string& name : names) {
        std::string bytes = tooltest::readFile(scratch.path(name));
        if (bytes == old) {
            continue;
        }
        ++written;
        wrote += "wrote " + scratch.path(name) + " (1920 x 1080)\n";
        tooltest::picture decoded;
        std::string error;
        EXPECT_TRUE(tooltest::decodePng(bytes, decoded, error)) << name << ": " << error;
        EXPECT_TRUE(tooltest::showsCamerasFrame(decoded, camera)) << name;
    }
    EXPECT_GE(written, 1);
    EXPECT_EQ(r.out, wrote);
}

INSTANTIATE_TEST_SUITE_P(Signals, camtapSignalMidGrab, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

struct outputNameCase {
    const char* name;
    bool accepted;
};

// PNG is the one format written: a name with another extension is refused before anything is
// opened; one without an extension (a device, a pipe, standard output) is taken.
TEST(camtapArguments, OutputNamesArePngOrWithoutAnExtension) {
    const outputNameCase cases[] = {
        {"frame.png", true},   {"FRAME.PNG", true},  {"shots/f%03d.png", true},
        {"/dev/stdout", true}, {"frame", true},      {".hidden", true},
        {"dir.d/frame", true}, {"frame.jpg", false}, {"frame.png.bak", false},
        {"frame.", false},     {"f%d.ppm", false},   {"archive.tar.png", true},
    };
    for (const outputNameCase& c : cases) {
        const char* argv[] = {"camtap", "grab", "-o", c.name};
        camtap_tool::options parsed;
        std::string error;
        EXPECT_EQ(camtap_tool::parseArguments(4, argv, parsed, error), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(parsed.output, c.name);
        }
    }
}

struct progressCase {
    const char* name;
    std::vector<std::string> args; // -o added by the test
    std::string terminal;          // everything the terminal receives
};
void PrintTo(const progressCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapProgress : public camtapInProcess,
                       public ::testing::WithParamInterface<progressCase> {};

// On a terminal, more than a few frames draw a progress line, redrawn in place and erased
// before each "wrote" line and at the end.
TEST_P(camtapProgress, DrawsTheLineOnATerminalOnly) {
    platform_testing::installCameras({testCamera()});
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* terminal = fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    tooltest::scratchDirectory scratch;
    std::vector<std::string> args = GetParam().args;
    args.push_back("-o");
    args.push_back(scratch.path(args[2] == "4" ? "f%d.png" : "f.png"));
    inProcessResult r = runInProcess(args, terminal);
    std::fclose(terminal);
    EXPECT_EQ(r.status, 0);
    std::string received;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    ssize_t got;
    while ((got = read(master, chunk, sizeof chunk)) > 0)
        received.append(chunk, static_cast<size_t>(got));
    close(master);
    EXPECT_EQ(received, GetParam().terminal);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, camtapProgress,
    ::testing::Values(progressCase{"ThreeFrames", {"grab", "-n", "3"}, ""},
                      progressCase{"FiveFrames",
                                   {"grab", "-n", "5"},
                                   "\rframe 1 of 5\rframe 2 of 5\rframe 3 of 5\rframe 4 of 5"
                                   "\rframe 5 of 5\r\x1b[K"},
                      progressCase{
                          "FourFramesEachWritten",
                          {"grab", "-n", "4"},
                          "\rframe 1 of 4\r\x1b[K\rframe 2 of 4\r\x1b[K\rframe 3 of 4\r\x1b[K"
                          "\rframe 4 of 4\r\x1b[K"}),
    [](const auto& info) { return std::string(info.param.name); });

struct nameCase {
    const char* pattern;
    int number;
    bool valid;
    const char* name;
    bool numbers;
};

// File names of numbered frames; anything printf would read beyond %d and %% is refused.
TEST(camtapOutputName, ExpandsNumbersAndRefusesOtherConversions) {
    const nameCase cases[] = {
        {"frame.png", 7, true, "frame.png", false},
        {"f%d.png", 7, true, "f7.png", true},
        {"f%03d.png", 7, true, "f007.png", true},
        {"f%02d.png", 123, true, "f123.png", true},
        {"100%%.png", 7, true, "100%.png", false},
        {"%d-%d.png", 3, true, "3-3.png", true},
        {"%s.png", 1, false, "", false},
        {"%n.png", 1, false, "", false},
        {"f%5d.png", 1, false, "", false},
        {"f%0d.png", 1, false, "", false},
        {"end%", 1, false, "", false},
    };
    for (const nameCase& c : cases) {
        std::string name;
        EXPECT_EQ(camtap_tool::outputName(c.pattern, c.number, name), c.valid) << c.pattern;
        if (c.valid) {
            EXPECT_EQ(name, c.name) << c.pattern;
        }
        EXPECT_EQ(camtap_tool::numbersFrames(c.pattern), c.numbers) << c.pattern;
    }
}

} // namespace
