// Choosing a mode: the match rule on multi-mode virtual cameras in both delivery modes, every
// mode's frames byte for byte, the mode kept across reopens, bad requests, formats a device
// does not offer, failures of the calls that set a mode, and the path without a mode as it was.
#include "libTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace {

using libtest::linesPrintedBy;
using libtest::modesWebcam;
using libtest::rangeCamera;
using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using lines = std::vector<std::string>;

// The rate a device running at `fps` reports: its frame interval in whole 100 ns units.
double reported(double fps) {
    // At 30 fps the interval 333333.3 is rounded to 333333 units, which reads back as about
    // 30.00003 fps; 12.5 fps is 800000 units exactly. The rate must be above 0, as it is a
    // divisor.
    return 1e7 / static_cast<double>(std::llround(1e7 / fps));
}

// Two decimals hide the rounding of the interval: 30.00003 prints as "30.00".
std::string rateText(double fps) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", reported(fps));
    return text;
}

// The open's lines for a camera with a preview pin, the mode's line last.
lines openLines(const std::string& name, int width, int height, bool callbackMode,
                const std::string& modeLine) {
    lines expected = {"SETUP: Setting up device 0", "SETUP: " + name,
                      "SETUP: Default Format is set to " + std::to_string(width) + " by " +
                          std::to_string(height) + " "};
    // Buffered mode installs no callback, so its output lacks this line.
    if (callbackMode) {
        expected.push_back("SETUP: Capture callback set");
    }
    expected.push_back("SETUP: Device is setup and ready to capture.");
    // The blank line closes the set-up's own output; the line about the mode follows it.
    expected.push_back("");
    // An empty text stands for an open without a requested mode, which must print nothing after
    // the blank line.
    if (!modeLine.empty()) {
        expected.push_back(modeLine);
    }
    return expected;
}

// The rate goes through rateText, so the text expected holds the rate as the device reports it,
// not as it was asked for.
std::string modeLine(int width, int height, const char* format, double fps) {
    return "SETUP: Mode chosen: " + std::to_string(width) + " x " + std::to_string(height) + " " +
           format + " at " + rateText(fps) + " fps";
}

enum class cameraKind { webcam, ranges, offGrid };

// One row of the match rule: a camera and a request, then the mode that must come out. In the
// request a width and height of 0, a rate of 0 or an empty format leave that part open.
struct matchCase {
    const char* name; // what the case shows
    cameraKind camera;
    int width, height;
    double fps;
    const char* format; // a name for formatCode, "" for any
    int chosenWidth, chosenHeight;
    // The nominal rate. The test converts it with reported() before comparing.
    double chosenFps;
    const char* chosenFormat;
};

// A row together with the delivery mode, since the choice must not depend on how frames are
// delivered.
struct matchRun {
    matchCase rule;
    bool callbackMode;
};

// Lets the test framework print a failing parameter as readable text.
std::ostream& operator<<(std::ostream& out, const matchRun& run) {
    return out << run.rule.name << (run.callbackMode ? " callback" : " buffered");
}

const matchCase matchCases[] = {
    {"ExactUncompressed", cameraKind::webcam, 640, 480, 30, "", 640, 480, 30, "YUY2"},
    {"OnlyMjpgReachesTheRate", cameraKind::webcam, 1280, 720, 30, "", 1280, 720, 30, "MJPG"},
    {"UncompressedReachesASlowRate", cameraKind::webcam, 1280, 720, 10, "", 1280, 720, 10, "YUY2"},
    {"NoRateTakesTheCurrentOne", cameraKind::webcam, 1280, 720, 0, "", 1280, 720, 30, "MJPG"},
    {"AFormatAskedForWinsOverTheRate", cameraKind::webcam, 1280, 720, 30, "YUYV", 1280, 720, 10,
     "YUY2"},
    {"FullHd", cameraKind::webcam, 1920, 1080, 30, "", 1920, 1080, 30, "MJPG"},
    {"NearestArea", cameraKind::webcam, 1000, 700, 0, "", 1280, 720, 30, "MJPG"},
    // 960x640 lies as far in area from 640x480 as from 1280x720.
    {"AreaTieGoesToTheLarger", cameraKind::webcam, 960, 640, 30, "", 1280, 720, 30, "MJPG"},
    {"TheOnlyRateAtThatSize", cameraKind::webcam, 320, 240, 0, "", 320, 240, 60, "BGR3"},
    {"SizesOfTheFormatAskedForOnly", cameraKind::webcam, 320, 240, 30, "mjpg", 1280, 720, 30,
     "MJPG"},
    {"NothingAskedKeepsTheCurrentMode", cameraKind::webcam, 0, 0, 0, "", 640, 480, 30, "YUY2"},
    {"NoSizeTakesTheCurrentOne", cameraKind::webcam, 0, 0, 60, "", 640, 480, 30, "YUY2"},
    {"BeyondTheLargest", cameraKind::webcam, 4000, 3000, 5, "", 1920, 1080, 30, "MJPG"},
    {"BelowTheSmallest", cameraKind::webcam, 100, 100, 0, "RGB24", 320, 240, 60, "BGR3"},
    // 20 fps is 10 from both 10 and 30.
    {"RateTieGoesToTheFaster", cameraKind::webcam, 1280, 720, 20, "", 1280, 720, 30, "MJPG"},
    {"NearestRate", cameraKind::webcam, 1280, 720, 15, "", 1280, 720, 10, "YUY2"},
    // 1000 is 52.5 steps of 16 from 160, 700 72.5 steps of 8 from 120: halfway goes up.
    {"ARangeOnItsStep", cameraKind::ranges, 1000, 700, 30, "YUY2", 1008, 704, 30, "YUY2"},
    {"ARateInsideARange", cameraKind::ranges, 640, 480, 12.5, "", 640, 480, 12.5, "YUY2"},
    {"ARateRangeCapsTheRate", cameraKind::ranges, 640, 480, 60, "", 640, 480, 30, "YUY2"},
    {"LargerThanARangeReaches", cameraKind::ranges, 2000, 2000, 0, "", 1920, 1080, 30, "MJPG"},
    {"LeastWorkAmongFormatsThatReach", cameraKind::ranges, 320, 240, 30, "", 320, 240, 30, "BGR3"},
    {"ARangeClampedAtItsSmallest", cameraKind::ranges, 100, 50, 0, "", 160, 120, 30, "YUY2"},
    // 1280x720 (listed first) and 960x960 have the same area: the width nearer 1000 decides.
    {"AnAreaTieGoesToTheNearerWidth", cameraKind::offGrid, 1000, 900, 0, "MJPG", 960, 960, 30,
     "MJPG"},
    // 1925 rounds up to 1928 on steps of 8 from 16, and 1085 to 1088: past the maxima, so one
    // step back.
    {"ARangesMaximumOffItsStep", cameraKind::offGrid, 1925, 1085, 0, "YUY2", 1920, 1080, 30,
     "YUY2"},
    {"NearARangesMaximumOffItsStep", cameraKind::offGrid, 1924, 1084, 0, "YUY2", 1920, 1080, 30,
     "YUY2"},
};

// Crosses every row with both delivery modes, callback first.
std::vector<matchRun> matchRuns() {
    std::vector<matchRun> runs;
    for (bool callbackMode : {true, false}) {
        for (const matchCase& rule : matchCases) {
            runs.push_back({rule, callbackMode});
        }
    }
    return runs;
}

// Two sizes of the same area, and a range whose maxima lie between its steps.
VirtualCamera offGridCamera() {
    VirtualCamera camera;
    camera.friendlyName = u"Off-grid Camera";
    camera.previewPin = true;
    platform_testing::CameraMode wide;
    wide.format = PixelFormat::MJPG;
    wide.width = 1280;
    wide.height = 720;
    platform_testing::CameraMode square = wide;
    square.width = 960;
    square.height = 960;
    platform_testing::CameraMode range;
    range.format = PixelFormat::YUY2;
    range.width = 16;
    range.height = 16;
    range.maxWidth = 1925;
    range.maxHeight = 1085;
    range.stepWidth = 8;
    range.stepHeight = 8;
    camera.modes = {wide, square, range};
    return camera;
}

VirtualCamera cameraOf(cameraKind kind) {
    switch (kind) {
    case cameraKind::webcam:
        return modesWebcam();
    case cameraKind::ranges:
        return rangeCamera();
    case cameraKind::offGrid:
        return offGridCamera();
    }
    return {};
}

// Joins the library fixture with the parameter; the parameter interface alone would not give the
// test its library.
class matchRule : public libtest::libraryTest, public ::testing::WithParamInterface<matchRun> {};

// The mode chosen is read back, reported in one line after the open's own, and delivered.
TEST_P(matchRule, ChoosesTheModeTheRuleNames) {
    const matchCase& rule = GetParam().rule;
    const bool callbackMode = GetParam().callbackMode;
    VirtualCamera camera = cameraOf(rule.camera);
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(callbackMode);
    // Lower case is accepted too: the table has "mjpg" in one row.
    unsigned long asked = camTap::formatCode(rule.format);
    // Guards the table itself. A misspelt format would become code 0, which means any format, and
    // the row would quietly test something else.
    ASSERT_EQ(asked == 0, rule.format[0] == 0) << rule.format;
    // The request is stored now and applied by the open below.
    ASSERT_TRUE(library->setMode(0, rule.width, rule.height, rule.fps, asked));

    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0); });
    ASSERT_TRUE(opened);
    // Compares the entire output, so the mode must be reported exactly once and after the blank
    // line.
    EXPECT_EQ(printed, openLines(libtest::narrow(camera.friendlyName), rule.chosenWidth,
                                 rule.chosenHeight, callbackMode,
                                 modeLine(rule.chosenWidth, rule.chosenHeight, rule.chosenFormat,
                                          rule.chosenFps)));

    int width = 0;
    int height = 0;
    double fps = 0;
    unsigned long format = 0;
    // The four outputs are filled from the open device, so they show what was set rather than what
    // was asked.
    ASSERT_TRUE(library->getMode(0, width, height, fps, format));
    EXPECT_EQ(width, rule.chosenWidth);
    EXPECT_EQ(height, rule.chosenHeight);
    // Compared with the rounded rate: a request for 30 fps reads back as about 30.00003.
    EXPECT_DOUBLE_EQ(fps, reported(rule.chosenFps));
    EXPECT_STREQ(camTap::formatName(format), rule.chosenFormat);
    EXPECT_EQ(library->frameWidth(0), rule.chosenWidth);
    EXPECT_EQ(library->frameHeight(0), rule.chosenHeight);

    // Frames of that size arrive, with a legible picture.
    std::vector<unsigned char> frame(library->frameSize(0));
    // Frames are handed out with three bytes a pixel whatever format the device runs in: 640x480
    // gives 921600 bytes. This is an ASSERT because GetPixels writes into the buffer next.
    ASSERT_EQ(frame.size(), static_cast<size_t>(rule.chosenWidth) * rule.chosenHeight * 3);
    ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
    std::uint32_t number = 0;
    // A number can be read only from a picture laid out with the right width and height. The exact
    // bytes are left to the modeFrames tests.
    EXPECT_TRUE(platform_testing::readFrameNumber(frame.data(), rule.chosenWidth, rule.chosenHeight,
                                                  &number));
}

INSTANTIATE_TEST_SUITE_P(Cases, matchRule, ::testing::ValuesIn(matchRuns()),
                         [](const ::testing::TestParamInfo<matchRun>& info) {
                             // Test names may not contain spaces, so the suffix is joined
                             // directly, unlike in the operator above. Row names must be unique
                             // for the same reason: they become test names.
                             return std::string(info.param.rule.name) +
                                    (info.param.callbackMode ? "Callback" : "Buffered");
                         });

class describedMatch : public libtest::libraryTest,
                       public ::testing::WithParamInterface<matchCase> {};

// The rule applied to a description, without opening, picks what the open picks. The virtual
// cameras list their current mode first, whose size the described rule takes for a size left
// out; a rate left out is the open's current one, given here as the describer cannot know it.
TEST_P(describedMatch, PicksWhatTheOpenPicks) {
    const matchCase& rule = GetParam();
    VirtualCamera camera = cameraOf(rule.camera);
    platform_testing::installCameras({camera});
    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(0, description));
    deviceMode chosen = {};
    double fps = rule.fps == 0 ? camera.framesPerSecond : rule.fps;
    ASSERT_TRUE(camTap::matchMode(description.modes, rule.width, rule.height, fps,
                                  camTap::formatCode(rule.format), chosen));
    EXPECT_EQ(chosen.minWidth, rule.chosenWidth);
    EXPECT_EQ(chosen.minHeight, rule.chosenHeight);
    EXPECT_EQ(chosen.maxWidth, rule.chosenWidth);
    EXPECT_EQ(chosen.maxHeight, rule.chosenHeight);
    EXPECT_DOUBLE_EQ(chosen.minFps, reported(rule.chosenFps));
    EXPECT_DOUBLE_EQ(chosen.maxFps, reported(rule.chosenFps));
    EXPECT_STREQ(camTap::formatName(chosen.format), rule.chosenFormat);
}

INSTANTIATE_TEST_SUITE_P(Cases, describedMatch, ::testing::ValuesIn(matchCases),
                         [](const ::testing::TestParamInfo<matchCase>& info) {
                             return std::string(info.param.name);
                         });

// A rate left out is the fastest at the size chosen (the range camera's MJPG at 15 to 60).
TEST_F(describedMatch, NoRateTakesTheFastest) {
    platform_testing::installCameras({rangeCamera()});
    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(0, description));
    deviceMode chosen = {};
    ASSERT_TRUE(camTap::matchMode(description.modes, 2000, 2000, 0, 0, chosen));
    EXPECT_EQ(std::make_pair(chosen.minWidth, chosen.minHeight), std::make_pair(1920, 1080));
    EXPECT_DOUBLE_EQ(chosen.maxFps, reported(60));
    EXPECT_STREQ(camTap::formatName(chosen.format), "MJPG");
}

// Nothing to choose from, or none of the format asked for: no mode, `chosen` untouched.
TEST(describedMatchFailure, NoModeOfTheFormat) {
    const deviceMode webcam[] = {
        {CAMTAP_FOURCC('Y', 'U', 'Y', '2'), 640, 480, 640, 480, 0, 0, 30, 30}};
    const struct {
        std::vector<deviceMode> modes;
        unsigned long format;
    } cases[] = {{{}, 0},
                 {{}, CAMTAP_FOURCC('Y', 'U', 'Y', '2')},
                 {{webcam[0]}, CAMTAP_FOURCC('M', 'J', 'P', 'G')}};
    for (const auto& c : cases) {
        deviceMode chosen = {7, 7, 7, 7, 7, 7, 7, 7, 7};
        EXPECT_FALSE(camTap::matchMode(c.modes, 640, 480, 30, c.format, chosen));
        EXPECT_EQ(chosen.minWidth, 7);
    }
}

// ---- Each mode's frames ----

struct deliveredMode {
    // The mode is both the request and the expected result, so each entry must be one that its
    // camera offers exactly.
    cameraKind camera;
    int width, height;
    double fps;
    PixelFormat format;
};

// A mode to deliver, paired with the way its frames are collected.
struct deliveryRun {
    deliveredMode mode;
    bool callbackMode;
};

// The format is printed as its number, since the enumeration has no text form of its own.
std::ostream& operator<<(std::ostream& out, const deliveryRun& run) {
    return out << run.mode.width << "x" << run.mode.height << " format "
               << static_cast<int>(run.mode.format)
               << (run.callbackMode ? " callback" : " buffered");
}

// The names are meant for formatCode, which turns "RGB24" into the code BGR3. Any format other
// than the first two yields "MJPG", so a new format in the table needs a branch here.
const char* nameOf(PixelFormat format) {
    return format == PixelFormat::RGB24 ? "RGB24" : format == PixelFormat::YUY2 ? "YUY2" : "MJPG";
}

// The last mode lies on the steps of its range: 1008 is 160 plus 53 steps of 16, and 704 is 120
// plus 73 steps of 8. The request therefore comes out unchanged.
std::vector<deliveryRun> deliveryRuns() {
    const deliveredMode modes[] = {
        {cameraKind::webcam, 640, 480, 30, PixelFormat::YUY2},
        {cameraKind::webcam, 1280, 720, 30, PixelFormat::MJPG},
        {cameraKind::webcam, 1280, 720, 10, PixelFormat::YUY2},
        {cameraKind::webcam, 1920, 1080, 30, PixelFormat::MJPG},
        {cameraKind::webcam, 320, 240, 60, PixelFormat::RGB24},
        // A size inside a range, off both ends.
        {cameraKind::ranges, 1008, 704, 20, PixelFormat::YUY2},
    };
    std::vector<deliveryRun> runs;
    for (bool callbackMode : {true, false}) {
        for (const deliveredMode& mode : modes) {
            runs.push_back({mode, callbackMode});
        }
    }
    return runs;
}

// Reduces the comparison to one number, because a failing comparison of whole vectors would try to
// print frames of up to 6220800 bytes.
size_t differingBytes(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size()) {
        // Unequal sizes cannot both be 0, so this is above 0 and counts as a difference.
        return std::max(a.size(), b.size());
    }
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // The comparison adds 1 for each byte that differs and 0 otherwise.
        count += a[i] != b[i];
    }
    return count;
}

// Runs once for each mode and delivery mode from deliveryRuns.
class modeFrames : public libtest::libraryTest,
                   public ::testing::WithParamInterface<deliveryRun> {};

// The frames of each mode are those the camera makes in that mode, byte for byte.
TEST_P(modeFrames, AreTheCamerasPictureInThatMode) {
    const deliveredMode& mode = GetParam().mode;
    VirtualCamera camera = cameraOf(mode.camera);
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(GetParam().callbackMode);
    // The format is named explicitly, so the open must use the format of the entry and may not
    // settle for another at the same size.
    unsigned long code = camTap::formatCode(nameOf(mode.format));
    ASSERT_TRUE(library->setMode(0, mode.width, mode.height, mode.fps, code));
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_EQ(library->frameSize(0), mode.width * mode.height * 3);
    // A description of the same camera already running in the requested mode. It serves to compute
    // the expected pictures and is not installed.
    VirtualCamera switched =
        platform_testing::inMode(camera, mode.width, mode.height, mode.format, mode.fps);
    // Two collections, so that the stream is shown to go on after the first frame.
    for (int collection = 0; collection < 2; ++collection) {
        std::vector<std::uint8_t> got(library->frameSize(0));
        ASSERT_TRUE(library->GetPixels(0, got.data(), false, false));
        std::uint32_t number = 0;
        // The number is read out of the picture and picks the reference frame, so the test does
        // not depend on which frame happens to be collected. Without it there is nothing to
        // compare with, hence the ASSERT.
        ASSERT_TRUE(
            platform_testing::readFrameNumber(got.data(), mode.width, mode.height, &number));
        // The reference goes through the camera's own conversion for this format, so even
        // compressed modes can be compared exactly.
        EXPECT_EQ(differingBytes(got, platform_testing::deliveredFrame(switched, number)), 0u)
            << "frame " << number;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, modeFrames, ::testing::ValuesIn(deliveryRuns()),
                         [](const ::testing::TestParamInfo<deliveryRun>& info) {
                             const deliveryRun& run = info.param;
                             // Gives names such as "YUY2640x480At30Callback". The cast drops
                             // fractions, so two modes that differ only by a fraction of a rate
                             // would clash; the rates listed are whole.
                             return std::string(nameOf(run.mode.format)) +
                                    std::to_string(run.mode.width) + "x" +
                                    std::to_string(run.mode.height) + "At" +
                                    std::to_string(static_cast<int>(run.mode.fps)) +
                                    (run.callbackMode ? "Callback" : "Buffered");
                         });

// ---- Requests over the slot's life ----

class modeRequests : public libtest::libraryTest {
  protected:
    // Installs the camera and makes the library but opens no device, so a test can place its
    // requests before the first openDevice. Verbose is off because these tests check modes, not
    // lines.
    void open(const VirtualCamera& camera) {
        platform_testing::installCameras({camera});
        library = libtest::quietLibrary();
        verbose = false;
    }
    // The mode of slot 0 as text, such as "1280x720 MJPG 30.00", or "none" if the device is not
    // open. The rate read back is already rounded, and rounding it again in rateText changes
    // nothing.
    std::string mode() {
        int width = 0;
        int height = 0;
        double fps = 0;
        unsigned long format = 0;
        if (!library->getMode(0, width, height, fps, format)) {
            return "none";
        }
        return std::to_string(width) + "x" + std::to_string(height) + " " +
               camTap::formatName(format) + " " + rateText(fps);
    }
};

// A mode lives with the slot, not the record: a reopen, a close and an open, and a failed
// open keep it; clearMode gives the device's own format back.
TEST_F(modeRequests, TheModeIsKeptUntilCleared) {
    open(modesWebcam());
    ASSERT_TRUE(library->setMode(0, 1280, 720, 30, camTap::formatCode("MJPG")));
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(mode(), "1280x720 MJPG 30.00");
    ASSERT_TRUE(library->reopenDevice(0));
    EXPECT_EQ(mode(), "1280x720 MJPG 30.00");
    library->closeDevice(0);
    // No mode is in effect while closed, yet the request is still stored, as the next open shows.
    EXPECT_EQ(mode(), "none");
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(mode(), "1280x720 MJPG 30.00");
    library->closeDevice(0);

    // Running the graph comes late in the set-up, so the open fails after the mode was requested
    // and must not drop the request with the rest.
    platform_testing::failCall("IMediaControl::Run", E_FAIL);
    EXPECT_FALSE(library->openDevice(0));
    // The fault has to be removed before the retry, or it could hit that open as well.
    platform_testing::clearFaults();
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(mode(), "1280x720 MJPG 30.00");

    // Removes the stored request and leaves the running device alone, so the mode changes at the
    // reopen.
    library->clearMode(0);
    EXPECT_EQ(mode(), "1280x720 MJPG 30.00") << "cleared for the next open only";
    ASSERT_TRUE(library->reopenDevice(0));
    EXPECT_EQ(mode(), "640x480 YUY2 30.00");
}

// Set while open, a mode waits for the next reopen; the device goes on in the one it has.
TEST_F(modeRequests, AModeSetWhileOpenAppliesAtTheReopen) {
    open(modesWebcam());
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(mode(), "640x480 YUY2 30.00");
    // Format 0 accepts any format; the one mode at 320x240 is BGR3 at 60 fps.
    EXPECT_TRUE(library->setMode(0, 320, 240, 60, 0));
    EXPECT_EQ(mode(), "640x480 YUY2 30.00");
    // The frame size stays with the running mode, so buffers sized before the request still fit.
    EXPECT_EQ(library->frameSize(0), 640 * 480 * 3);
    ASSERT_TRUE(library->reopenDevice(0));
    EXPECT_EQ(mode(), "320x240 BGR3 60.00");
    // Other slots are untouched by it.
    EXPECT_FALSE(library->requestedModes[1].set);
}

// A label for the failure message, then the arguments of setMode in their order.
struct badRequest {
    const char* fault; // what the request is
    int deviceId;
    int width, height;
    double fps;
    unsigned long format;
};

// Each refused request returns false and leaves the slot's request as it was, which the next
// open still applies.
TEST_F(modeRequests, BadRequestsChangeNothing) {
    // Every ordered comparison with NaN is false, so a check that merely rejects rates below or
    // above its limits would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Each entry has a single fault and is otherwise acceptable, so a refusal can be put down to
    // that fault. A size needs both sides or neither: 640x0 is refused although 0x0 is accepted at
    // the end of the test. A rate of 1/7200 is one frame in two hours.
    const badRequest requests[] = {
        {"a slot below 0", -1, 640, 480, 30, 0},
        {"a slot past the last", MAX_DEVICES, 640, 480, 30, 0},
        {"no height", 0, 640, 0, 30, 0},
        {"no width", 0, 0, 480, 30, 0},
        {"a negative width", 0, -640, 480, 30, 0},
        {"a negative height", 0, 640, -480, 30, 0},
        {"an absurd width", 0, 16385, 480, 30, 0},
        {"an absurd height", 0, 640, 100000, 30, 0},
        {"a negative rate", 0, 640, 480, -30, 0},
        {"a rate that is not a number", 0, 640, 480, nan, 0},
        {"an infinite rate", 0, 640, 480, infinity, 0},
        {"an absurd rate", 0, 640, 480, 1000.5, 0},
        {"a rate slower than a frame an hour", 0, 640, 480, 1.0 / 7200, 0},
        {"an unknown FOURCC", 0, 640, 480, 30, CAMTAP_FOURCC('H', '2', '6', '4')},
        {"a FOURCC in the wrong case", 0, 640, 480, 30, CAMTAP_FOURCC('y', 'u', 'y', '2')},
    };
    open(modesWebcam());
    // A valid request that differs from all the bad ones, so that any field overwritten by them
    // would show.
    ASSERT_TRUE(library->setMode(0, 320, 240, 60, camTap::formatCode("BGR3")));
    // A copy, not a reference: it must keep the old values if setMode changes the slot.
    const modeRequest before = library->requestedModes[0];
    for (const badRequest& request : requests) {
        SCOPED_TRACE(request.fault);
        EXPECT_FALSE(library->setMode(request.deviceId, request.width, request.height, request.fps,
                                      request.format));
        const modeRequest& now = library->requestedModes[0];
        // Slot 0 is checked even for entries that name another slot, since a bad index must not
        // spill over into it.
        EXPECT_TRUE(now.set);
        EXPECT_EQ(now.width, before.width);
        EXPECT_EQ(now.height, before.height);
        EXPECT_EQ(now.fps, before.fps);
        EXPECT_EQ(now.format, before.format);
    }
    // Out-of-range slots are ignored by the other calls too.
    library->clearMode(-1);
    // Neither call may clear slot 0; the open that follows still gets its requested mode.
    library->clearMode(MAX_DEVICES);
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(mode(), "320x240 BGR3 60.00");
    // The edges that are accepted.
    EXPECT_TRUE(library->setMode(0, 16384, 16384, 1000, 0));
    // One frame an hour is the slowest rate accepted. This camera does not offer Y800: setMode
    // checks that a format is known, and whether the device has it is settled at the open.
    EXPECT_TRUE(library->setMode(0, 1, 1, 1.0 / 3600, camTap::formatCode("Y800")));
    // The last valid slot, with nothing asked for at all, is a valid request.
    EXPECT_TRUE(library->setMode(MAX_DEVICES - 1, 0, 0, 0, 0));
}

// getMode answers only for an open device, and writes nothing otherwise.
TEST_F(modeRequests, NoModeIsReadBackFromADeviceThatIsNotOpen) {
    open(modesWebcam());
    // Values that no device would report, so that any write by a refused call is noticed after the
    // loop.
    int width = -7;
    int height = -7;
    double fps = -7;
    unsigned long format = 7;
    // Below the range, a slot with a camera that was not opened, a slot without a camera, and past
    // the range.
    for (int deviceId : {-1, 0, 1, MAX_DEVICES}) {
        EXPECT_FALSE(library->getMode(deviceId, width, height, fps, format)) << deviceId;
    }
    EXPECT_EQ(width, -7);
    EXPECT_EQ(height, -7);
    EXPECT_EQ(fps, -7);
    EXPECT_EQ(format, 7u);
}

// ---- Formats ----

struct formatNaming {
    // The spelling passed to formatCode. Several spellings may share one code.
    const char* name;
    const char* code; // the FOURCC of the code, "" for 0
    // The one spelling that formatName gives back for the code, whichever was used to get it.
    const char* usual;
    const char* description;
};

TEST(formatNames, NamesGiveCodesAndCodesNames) {
    // Aliases lead to one code and back to one usual name: "JPEG" becomes MJPG and reads back as
    // "MJPG". "YUY" and "YUY22" show that a name must match in full, and "H264" that four
    // characters alone do not make a known format.
    const formatNaming namings[] = {
        {"YUY2", "YUY2", "YUY2", "YUYV 4:2:2"},
        {"YUYV", "YUY2", "YUY2", "YUYV 4:2:2"},
        {"yuyv", "YUY2", "YUY2", "YUYV 4:2:2"},
        {"UYVY", "UYVY", "UYVY", "UYVY 4:2:2"},
        {"MJPG", "MJPG", "MJPG", "Motion-JPEG"},
        {"JPEG", "MJPG", "MJPG", "Motion-JPEG"},
        {"NV12", "NV12", "NV12", "Y/UV 4:2:0"},
        {"I420", "I420", "I420", "Planar YUV 4:2:0"},
        {"YU12", "I420", "I420", "Planar YUV 4:2:0"},
        {"IYUV", "I420", "I420", "Planar YUV 4:2:0"},
        {"Y800", "Y800", "Y800", "8-bit Greyscale"},
        {"GREY", "Y800", "Y800", "8-bit Greyscale"},
        {"BGR3", "BGR3", "BGR3", "24-bit BGR 8-8-8"},
        {"RGB3", "BGR3", "BGR3", "24-bit BGR 8-8-8"},
        {"RGB24", "BGR3", "BGR3", "24-bit BGR 8-8-8"},
        {"H264", "", "", ""},
        {"YUY", "", "", ""},
        {"YUY22", "", "", ""},
        {"", "", "", ""},
    };
    for (const formatNaming& naming : namings) {
        SCOPED_TRACE(naming.name);
        // The first character is tested so that the other three are not read from an empty string,
        // which would run past its end.
        unsigned long expected = naming.code[0] ? CAMTAP_FOURCC(naming.code[0], naming.code[1],
                                                                naming.code[2], naming.code[3])
                                                : 0;
        unsigned long code = camTap::formatCode(naming.name);
        EXPECT_EQ(code, expected);
        // For code 0 this expects an empty string. EXPECT_STREQ tells that apart from a null
        // pointer, so callers may print the result directly.
        EXPECT_STREQ(camTap::formatName(code), naming.usual);
        EXPECT_STREQ(camTap::formatDescription(code), naming.description);
    }
    // A null name is treated like an unknown one.
    EXPECT_EQ(camTap::formatCode(nullptr), 0u);
    EXPECT_STREQ(camTap::formatName(CAMTAP_FOURCC('H', '2', '6', '4')), "");
}

// Separate from modeRequests because the lines of a failing open are compared here, which needs
// verbose left on.
class modeFailures : public libtest::libraryTest {};

VirtualCamera manySizesCamera() {
    VirtualCamera camera;
    camera.friendlyName = u"Many Sizes";
    camera.previewPin = true;
    for (auto [width, height] : {std::pair{640, 360}, {640, 480}, {1280, 720}, {1920, 1080}}) {
        platform_testing::CameraMode mode;
        mode.format = PixelFormat::RGB24;
        mode.width = width;
        mode.height = height;
        camera.modes.push_back(mode);
    }
    return camera;
}

// A format the device does not offer at all fails the open with one line naming what it does
// offer; the slot is closed as after any failed set-up, and the mode stays for the next open.
TEST_F(modeFailures, AFormatNotOfferedFailsTheOpenNamingWhatIs) {
    struct notOffered {
        VirtualCamera camera;
        const char* format;
        std::string offers;
    };
    const notOffered cases[] = {
        {modesWebcam(), "NV12",
         "ERROR: Device 0 does not offer NV12; it offers YUY2 640x480 1280x720, MJPG 1280x720 "
         "1920x1080, BGR3 320x240"},
        {rangeCamera(), "GREY",
         "ERROR: Device 0 does not offer Y800; it offers BGR3 320x240, YUY2 160x120-1280x960, "
         "MJPG 1920x1080"},
        // Every size, however many.
        {manySizesCamera(), "MJPG",
         "ERROR: Device 0 does not offer MJPG; it offers BGR3 320x240 640x360 640x480 1280x720 "
         "1920x1080"},
    };
    for (const notOffered& c : cases) {
        SCOPED_TRACE(c.format);
        platform_testing::installCameras({c.camera});
        library = libtest::quietLibrary();
        ASSERT_TRUE(library->setMode(0, 640, 480, 30, camTap::formatCode(c.format)));
        bool opened = true;
        std::multiset<std::string> removed;
        lines printed = libtest::foldFilterLines(
            linesPrintedBy([&] { opened = library->openDevice(0); }), removed);
        EXPECT_FALSE(opened);
        const std::string name = libtest::narrow(c.camera.friendlyName);
        EXPECT_EQ(printed, (lines{"SETUP: Setting up device 0", "SETUP: " + name, c.offers, "",
                                  "SETUP: Disconnecting device 0", "SETUP: freeing Capture Source ",
                                  "SETUP: freeing Control   ", "SETUP: freeing Stream  ",
                                  libtest::filtersToken, "SETUP: freeing Capture Graph ",
                                  "SETUP: freeing Main Graph ",
                                  "SETUP: Device 0 disconnected and freed", ""}));
        EXPECT_EQ(removed, std::multiset<std::string>{name});
        EXPECT_FALSE(library->devices[0]->setupStarted);
        EXPECT_TRUE(library->requestedModes[0].set);
        EXPECT_EQ(platform_testing::liveObjects(), 0);
        verbose = false;
        library.reset();
        verbose = true;
    }
}

// A call to fail and the line this must produce. With `once` the nth call alone fails; without it
// the calls after the nth fail too.
struct modeFault {
    const char* call;
    int nth;
    bool once;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const modeFault& fault) {
    return out << fault.call << " #" << fault.nth;
}

// Each fault is tried twice, through openDevice for the printed lines and through buildGraph for
// the result code.
class modeFaults : public libtest::libraryTest, public ::testing::WithParamInterface<modeFault> {};

// A mode that cannot be listed or set fails the open with its line and that call's result; the
// slot is closed, and opens again with the mode once the fault is gone.
TEST_P(modeFaults, FailTheOpenWithTheirLine) {
    const modeFault& fault = GetParam();
    VirtualCamera camera = modesWebcam();
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    // No format is given. At 1280x720 and 30 fps the rule picks MJPG, which is the mode named in
    // the error text.
    ASSERT_TRUE(library->setMode(0, 1280, 720, 30, 0));
    // An error code unlike those the library returns by itself, so that it can be recognised when
    // passed on.
    platform_testing::failCall(fault.call, E_ACCESSDENIED, fault.nth, fault.once);
    std::multiset<std::string> removed;
    bool opened = true;
    lines printed =
        libtest::foldFilterLines(linesPrintedBy([&] { opened = library->openDevice(0); }), removed);
    EXPECT_FALSE(opened);
    EXPECT_EQ(printed,
              (lines{"SETUP: Setting up device 0", "SETUP: Modes Webcam", fault.message, "",
                     "SETUP: Disconnecting device 0", "SETUP: freeing Capture Source ",
                     "SETUP: freeing Control   ", "SETUP: freeing Stream  ", libtest::filtersToken,
                     "SETUP: freeing Capture Graph ", "SETUP: freeing Main Graph ",
                     "SETUP: Device 0 disconnected and freed", ""}));
    EXPECT_EQ(platform_testing::liveObjects(), 0);

    platform_testing::clearFaults();
    // Set again so that its count starts over: the first open has used up a fault that strikes
    // once.
    platform_testing::failCall(fault.call, E_ACCESSDENIED, fault.nth, fault.once);
    verbose = false;
    // A capability that cannot be read is skipped rather than reported. If all of them fail, the
    // list ends up empty and the result says that no type is acceptable; the other faults pass
    // their own code on.
    HRESULT expected = std::string(fault.call) == "IAMStreamConfig::GetStreamCaps" && !fault.once
                           ? VFW_E_NO_ACCEPTABLE_TYPES
                           : E_ACCESSDENIED;
    // Called directly because openDevice reduces the result to true or false.
    EXPECT_EQ(library->buildGraph(0, *library->devices[0]), expected);
    platform_testing::clearFaults();
    // Follows the failed buildGraph without a close in between, so openDevice must cope with what
    // that attempt left behind.
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(library->frameSize(0), 1280 * 720 * 3);
}

// Shared by two faults, reading the chosen capability again and setting it, which the user sees as
// the same failure.
const std::string notSet =
    "ERROR: Could not set the mode 1280 x 720 MJPG at 30.00 fps - SetFormat()";

INSTANTIATE_TEST_SUITE_P(
    Calls, modeFaults,
    ::testing::Values(
        modeFault{"IAMStreamConfig::GetNumberOfCapabilities", 1, true,
                  "ERROR: Couldn't list the modes of device 0 - GetNumberOfCapabilities()"},
        // Every capability unreadable: nothing to choose from.
        modeFault{"IAMStreamConfig::GetStreamCaps", 1, false,
                  "ERROR: Device 0 lists no modes to choose from"},
        // The five are listed; the chosen one is asked for again to be set.
        modeFault{"IAMStreamConfig::GetStreamCaps", 6, true, notSet},
        modeFault{"IAMStreamConfig::SetFormat", 1, true, notSet}),
    [](const ::testing::TestParamInfo<modeFault>& info) {
        // Skips the interface name and both colons. The number keeps the two GetStreamCaps faults
        // apart, as GetStreamCaps1 and GetStreamCaps6. A call name without a colon would make
        // strchr return null here.
        return std::string(std::strchr(info.param.call, ':') + 2) + std::to_string(info.param.nth);
    });

// ---- Without a mode ----

class withoutAMode : public libtest::libraryTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The calls of an open on this thread, in order.
    std::vector<std::string> openCalls(const VirtualCamera& camera) {
        // The device is left open on return. A second call replaces the library, and with it the
        // device opened by the first.
        platform_testing::installCameras({camera});
        library = libtest::quietLibrary();
        library->setUseCallback(GetParam());
        // Cleared after the library is made and configured, so the list starts with the open
        // itself.
        platform_testing::clearCallLog();
        verbose = false;
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void.
        EXPECT_TRUE(library->openDevice(0));
        std::vector<std::string> calls;
        for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
            // Calls from other threads could fall anywhere between these and would make the order
            // differ from run to run.
            if (call.thread == GetCurrentThreadId()) {
                calls.push_back(call.name + " " + call.detail);
            }
        }
        verbose = true;
        return calls;
    }
};

// A device with many modes opened without one: the same calls in the same order as one with a
// single mode, its own format, the Part's lines and nothing of the modes.
TEST_P(withoutAMode, TheOpenIsAsItWas) {
    // Has the same name, size and format as the current mode of the camera with many modes, so any
    // difference between the two call lists must come from the extra modes.
    VirtualCamera single = libtest::webcam("Modes Webcam");
    single.width = 640;
    single.height = 480;
    single.format = PixelFormat::YUY2;
    std::vector<std::string> singleCalls = openCalls(single);
    VirtualCamera many = modesWebcam();
    std::vector<std::string> manyCalls = openCalls(many);
    // Compares names, details and order at once.
    EXPECT_EQ(manyCalls, singleCalls);
    for (const std::string& call : manyCalls) {
        EXPECT_EQ(call.find("IAMStreamConfig::GetStreamCaps"), std::string::npos);
        EXPECT_EQ(call.find("IAMStreamConfig::SetFormat"), std::string::npos);
    }
    // Callback mode turns sample buffering off and buffered mode turns it on. This proves that the
    // delivery mode took effect; the two lists would also be equal if both opens had ignored it.
    std::string buffering =
        GetParam() ? "ISampleGrabber::SetBufferSamples 0" : "ISampleGrabber::SetBufferSamples 1";
    EXPECT_NE(std::find(manyCalls.begin(), manyCalls.end(), buffering), manyCalls.end());
    // Closed so that the next open prints a complete set-up.
    library->closeDevice(0);

    lines printed = linesPrintedBy([&] { library->openDevice(0); });
    // The empty last argument means that no line about a mode may follow.
    EXPECT_EQ(printed, openLines("Modes Webcam", 640, 480, GetParam(), ""));
    long long time = 0;
    unsigned long number = 0;
    // Opening alone does not provide a frame time, even if the camera is already delivering.
    EXPECT_FALSE(library->frameTime(0, time, number)) << "nothing collected yet";
}

// Bool supplies false and true, and the parameter goes straight to setUseCallback.
INSTANTIATE_TEST_SUITE_P(DeliveryModes, withoutAMode, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Callback" : "Buffered");
                         });

} // namespace
