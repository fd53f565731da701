// The mode an application asks for, on vivid through the library: the webcam's discrete sizes
// and rates, a stepwise size on the capture card, each format the library names that vivid
// offers, and a format it does not offer.
#include "source_fixture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using v4l2test::VividTest;

double fpsOf(vividctl::Interval i) {
    return i.numerator ? static_cast<double>(i.denominator) / i.numerator : 0.0;
}

// The frames' own clock: from the times and numbers of collected frames a few apart, the time
// per delivered frame. 0 when the frames did not move on.
double measuredFps(camTap& library, int device) {
    std::vector<std::uint8_t> frame(static_cast<size_t>(library.frameSize(device)));
    long long firstTime = 0, lastTime = 0;
    unsigned long firstNumber = 0, lastNumber = 0;
    // Buffered mode hands out the newest frame at once, so the loop waits between calls.
    for (int i = 0; i < 500 && lastNumber < firstNumber + 4; ++i) {
        Sleep(10);
        if (!library.GetPixels(device, frame.data(), false, false))
            continue;
        long long time = 0;
        unsigned long number = 0;
        if (!library.frameTime(device, time, number))
            continue;
        if (!firstNumber) {
            firstTime = time;
            firstNumber = number;
        }
        lastTime = time;
        lastNumber = number;
    }
    if (lastNumber <= firstNumber || lastTime <= firstTime)
        return 0.0;
    return 1e7 * static_cast<double>(lastNumber - firstNumber) /
           static_cast<double>(lastTime - firstTime);
}

class VividModes : public v4l2test::VividWebcamTest {
  protected:
    void SetUp() override {
        VividWebcamTest::SetUp();
        if (IsSkipped())
            return;
        // Left in a mode unlike every case's, so that none passes by what the device already had.
        ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_RGB24, 320, 180));
    }

    // Every interval vivid lists for YUYV at the size.
    std::vector<vividctl::Interval> intervals(std::uint32_t width, std::uint32_t height) {
        for (const vividctl::Listed& entry : vividctl::listed(node_))
            if (entry.fourcc == V4L2_PIX_FMT_YUYV && entry.width == width && entry.height == height)
                return entry.intervals;
        return {};
    }
};

struct WebcamCase {
    const char* name;
    int width, height;
    double fps; // the listed rate nearest to it; 0: the fastest listed
    bool callback;
};

class WebcamModes : public VividModes, public ::testing::WithParamInterface<WebcamCase> {};

// Catches: the size asked for ignored (the device's left-over 320x180 delivered), the rate
// always the fastest listed, a rate reported as asked rather than as the driver set it.
TEST_P(WebcamModes, SizeAndRateAreTheDevicesAndTheFramesFollow) {
    const WebcamCase& c = GetParam();
    std::vector<vividctl::Interval> listed = intervals(c.width, c.height);
    ASSERT_GE(listed.size(), 2u) << "vivid lists rates at " << c.width << "x" << c.height;
    auto byRate = [](vividctl::Interval a, vividctl::Interval b) { return fpsOf(a) < fpsOf(b); };
    auto nearest = [&](vividctl::Interval a, vividctl::Interval b) {
        return std::abs(fpsOf(a) - c.fps) < std::abs(fpsOf(b) - c.fps);
    };
    vividctl::Interval wanted = c.fps == 0
                                    ? *std::max_element(listed.begin(), listed.end(), byRate)
                                    : *std::min_element(listed.begin(), listed.end(), nearest);
    if (c.fps != 0) {
        ASSERT_LT(fpsOf(wanted), fpsOf(*std::max_element(listed.begin(), listed.end(), byRate)))
            << "a slow case at the fastest rate would not tell the rate was chosen";
    }

    camTap library;
    library.setUseCallback(c.callback);
    ASSERT_TRUE(
        library.setMode(device_, c.width, c.height, fpsOf(wanted), camTap::formatCode("YUYV")));
    ASSERT_TRUE(library.openDevice(device_));
    EXPECT_EQ(library.frameWidth(device_), c.width);
    EXPECT_EQ(library.frameHeight(device_), c.height);

    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library.getMode(device_, width, height, fps, format));
    EXPECT_EQ(format, camTap::formatCode("YUY2"));
    std::optional<vividctl::Interval> running = vividctl::currentInterval(node_);
    ASSERT_TRUE(running);
    EXPECT_NEAR(fpsOf(*running), fpsOf(wanted), 1e-6) << "G_PARM of the running device";
    EXPECT_NEAR(fps, fpsOf(*running), 0.01) << "the rate read back";

    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(library, device_, frame, true, true));
    EXPECT_EQ(v4l2test::checkBars(frame, c.width, c.height, true, true, false), "");
    // Loosely: a slow emulated machine may fall behind a fast rate, but a slow rate must show.
    double measured = measuredFps(library, device_);
    if (c.fps != 0) {
        EXPECT_GT(measured, fpsOf(wanted) * 0.5);
        EXPECT_LT(measured, fpsOf(wanted) * 1.5);
    }
    library.closeDevice(device_);
}

INSTANTIATE_TEST_SUITE_P(
    Vivid, WebcamModes,
    ::testing::Values(WebcamCase{"Small_10fps", 320, 180, 10, true},
                      WebcamCase{"Hd_Fastest", 1280, 720, 0, true},
                      WebcamCase{"Vga_10fps_Buffered", 640, 480, 10, false},
                      WebcamCase{"Medium_Fastest_Buffered", 640, 360, 0, false}),
    [](const ::testing::TestParamInfo<WebcamCase>& info) { return std::string(info.param.name); });

// Catches: a listed rate sent as its time over 10,000,000 (30 fps as 333333/10000000, which
// vivid takes for faster than 1/30 and answers with 1/40), and a rate read back that is not
// the one the device runs at. Every size and every rate vivid's webcam lists, in YUYV.
TEST_F(VividModes, EveryListedRateAskedForIsTheRateTheDeviceRuns) {
    std::vector<vividctl::Listed> listed;
    for (const vividctl::Listed& entry : vividctl::listed(node_))
        if (entry.fourcc == V4L2_PIX_FMT_YUYV)
            listed.push_back(entry);
    ASSERT_GE(listed.size(), 2u);
    int cases = 0;
    for (const vividctl::Listed& entry : listed) {
        for (const vividctl::Interval& interval : entry.intervals) {
            ++cases;
            const std::string name = std::to_string(entry.width) + "x" +
                                     std::to_string(entry.height) + " at " +
                                     std::to_string(interval.numerator) + "/" +
                                     std::to_string(interval.denominator) + " s";
            camTap library;
            ASSERT_TRUE(library.setMode(device_, static_cast<int>(entry.width),
                                        static_cast<int>(entry.height), fpsOf(interval),
                                        camTap::formatCode("YUYV")));
            ASSERT_TRUE(library.openDevice(device_)) << name;
            std::optional<vividctl::Interval> running = vividctl::currentInterval(node_);
            ASSERT_TRUE(running) << name;
            EXPECT_EQ(std::uint64_t(running->numerator) * interval.denominator,
                      std::uint64_t(interval.numerator) * running->denominator)
                << name << ": the device runs at " << running->numerator << "/"
                << running->denominator;
            int width = 0, height = 0;
            double fps = 0;
            unsigned long format = 0;
            ASSERT_TRUE(library.getMode(device_, width, height, fps, format)) << name;
            EXPECT_EQ(width, static_cast<int>(entry.width)) << name;
            EXPECT_NEAR(fps, fpsOf(interval), fpsOf(interval) * 1e-4) << name;
            library.closeDevice(device_);
        }
    }
    std::printf("%d listed modes asked for\n", cases);
}

// Catches: a mode lost at reopenDevice (the reopen taking the device's current format, which
// another program changed meanwhile).
TEST_F(VividModes, ModeKeptAcrossReopen) {
    camTap library;
    ASSERT_TRUE(library.setMode(device_, 640, 360, 0, camTap::formatCode("NV12")));
    ASSERT_TRUE(library.openDevice(device_));
    library.closeDevice(device_);
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 1280, 720));
    ASSERT_TRUE(library.openDevice(device_));
    ASSERT_TRUE(library.reopenDevice(device_));
    EXPECT_EQ(library.frameWidth(device_), 640);
    EXPECT_EQ(library.frameHeight(device_), 360);
    std::optional<vividctl::Format> now = vividctl::currentFormat(node_);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_NV12));
}

struct FormatCase {
    const char* name; // as users write it
    std::uint32_t fourcc;
    bool grey;
};

class FormatChoice : public VividModes, public ::testing::WithParamInterface<FormatCase> {};

// Catches: a format name mapped to the wrong V4L2 format, a format asked for but another one
// set (the least-work default winning over the request), colours wrong after the choice.
TEST_P(FormatChoice, FormatAskedForIsTheDevicesAndDecodes) {
    const FormatCase& c = GetParam();
    camTap library;
    ASSERT_TRUE(library.setMode(device_, 640, 360, 0, camTap::formatCode(c.name)));
    ASSERT_TRUE(library.openDevice(device_));
    std::optional<vividctl::Format> now = vividctl::currentFormat(node_);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->pixelformat, c.fourcc);
    EXPECT_EQ(now->width, 640u);
    EXPECT_EQ(now->height, 360u);
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library.getMode(device_, width, height, fps, format));
    EXPECT_EQ(format, camTap::formatCode(c.name));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(library, device_, frame, false, false));
    EXPECT_EQ(v4l2test::checkBars(frame, 640, 360, false, false, c.grey), "");
}

INSTANTIATE_TEST_SUITE_P(Vivid, FormatChoice,
                         ::testing::Values(FormatCase{"YUYV", V4L2_PIX_FMT_YUYV, false},
                                           FormatCase{"UYVY", V4L2_PIX_FMT_UYVY, false},
                                           FormatCase{"NV12", V4L2_PIX_FMT_NV12, false},
                                           FormatCase{"YU12", V4L2_PIX_FMT_YUV420, false},
                                           FormatCase{"BGR3", V4L2_PIX_FMT_BGR24, false},
                                           FormatCase{"GREY", V4L2_PIX_FMT_GREY, true}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });

// Catches: a format the device lacks silently replaced by one it has, or the open failing
// without saying what the device offers.
TEST_F(VividModes, FormatNotOfferedFailsTheOpenWithWhatIsOffered) {
    camTap library;
    ASSERT_TRUE(library.setMode(device_, 640, 360, 30, camTap::formatCode("MJPG")));
    testing::internal::CaptureStdout();
    bool opened = library.openDevice(device_);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(opened);
    EXPECT_FALSE(library.isDeviceOpen(device_));
    const std::string prefix =
        "ERROR: Device " + std::to_string(device_) + " does not offer MJPG; it offers ";
    size_t at = output.find(prefix);
    ASSERT_NE(at, std::string::npos) << output;
    std::string offered = output.substr(at + prefix.size());
    offered = offered.substr(0, offered.find('\n'));
    for (const char* name : {"YUY2 ", "UYVY ", "NV12 ", "I420 ", "BGR3 ", "Y800 "})
        EXPECT_NE(offered.find(name), std::string::npos) << name << " in: " << offered;
    EXPECT_NE(offered.find(" 1280x720"), std::string::npos) << offered;
    EXPECT_EQ(offered.find("MJPG"), std::string::npos) << offered;
}

struct StepCase {
    const char* name;
    int askedWidth, askedHeight;
    int width, height; // on the range's step of 2
};

class StepwiseSizes : public VividTest, public ::testing::WithParamInterface<StepCase> {};

// Catches: a stepwise range offered only at its largest or current size, a size off the
// range's step sent to the driver, the size asked for reported instead of the one set.
TEST_P(StepwiseSizes, RangeHonouredAtItsStep) {
    if (IsSkipped())
        return;
    const StepCase& c = GetParam();
    // The capture card's HDMI input (its fourth) offers sizes as a range.
    std::string node = vividctl::captureNode(1);
    ASSERT_FALSE(node.empty());
    vividctl::cleanPicture(node);
    ASSERT_TRUE(vividctl::setInput(node, 3));
    int device = vividctl::deviceOf(1);
    ASSERT_GE(device, 0);

    camTap library;
    ASSERT_TRUE(
        library.setMode(device, c.askedWidth, c.askedHeight, 0, camTap::formatCode("YUYV")));
    ASSERT_TRUE(library.openDevice(device));
    EXPECT_EQ(library.frameWidth(device), c.width);
    EXPECT_EQ(library.frameHeight(device), c.height);
    std::optional<vividctl::Format> now = vividctl::currentFormat(node);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->width, static_cast<std::uint32_t>(c.width));
    EXPECT_EQ(now->height, static_cast<std::uint32_t>(c.height));
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(v4l2test::grab(library, device, frame, false, false));
    library.closeDevice(device);
    vividctl::setInput(node, 0);
}

INSTANTIATE_TEST_SUITE_P(Vivid, StepwiseSizes,
                         ::testing::Values(StepCase{"OnTheStep", 800, 450, 800, 450},
                                           StepCase{"HalfwayGoesUp", 801, 451, 802, 452},
                                           StepCase{"BelowTheRange", 8, 8, 16, 16}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
