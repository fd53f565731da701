// Frames from vivid through the library: colour and row order for every pixel format vivid
// offers of those the source delivers, single- and multi-planar, in both delivery modes and all
// four layouts of the switches.
#include "source_fixture.h"
#include "win32/testing.h"

#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using v4l2test::VividTest;

struct FrameCase {
    const char* name;
    int instance; // 0: single-planar webcam, 2: multi-planar
    std::uint32_t fourcc;
    bool grey;
    std::uint32_t bytesperline = 0; // for 320 pixels; 0: the driver's own (tight)
};

struct ModeCase {
    FrameCase frame;
    bool callback;
};

class Frames : public VividTest, public ::testing::WithParamInterface<ModeCase> {};

// Catches: a FOURCC mapped to the wrong subtype (false colours), RGB24 not swapped into BGR
// (red and blue exchanged), top-down frames handed out upside down, chroma planes read with
// the wrong stride, a multi-planar buffer read from the wrong place.
TEST_P(Frames, ColourAndRowOrderInEveryLayout) {
    const ModeCase& c = GetParam();
    std::string node = vividctl::captureNode(c.frame.instance);
    ASSERT_FALSE(node.empty());
    vividctl::cleanPicture(node);
    std::optional<vividctl::Format> set =
        vividctl::setFormat(node, c.frame.fourcc, 320, 180, c.frame.bytesperline);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->pixelformat, c.frame.fourcc);
    if (c.frame.bytesperline) {
        ASSERT_EQ(set->bytesperline, c.frame.bytesperline) << "vivid keeps the padding asked for";
    }

    long objectsBefore = platform_testing::liveObjects();
    auto library = std::make_unique<camTap>();
    library->setUseCallback(c.callback);
    int device = vividctl::deviceOf(c.frame.instance);
    ASSERT_GE(device, 0);
    ASSERT_TRUE(library->openDevice(device));
    EXPECT_EQ(library->frameWidth(device), 320);
    EXPECT_EQ(library->frameHeight(device), 180);
    std::vector<std::uint8_t> frame;
    for (bool swap : {false, true}) {
        for (bool flip : {false, true}) {
            SCOPED_TRACE(std::string("swapRedBlue ") + (swap ? "on" : "off") + ", flipRows " +
                         (flip ? "on" : "off"));
            ASSERT_TRUE(v4l2test::grab(*library, device, frame, swap, flip));
            EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, swap, flip, c.frame.grey), "");
        }
    }
    library->closeDevice(device);
    EXPECT_EQ(vividctl::openVideoDescriptors(), 0);
    EXPECT_EQ(vividctl::videoMappings(), 0);
    library.reset();
    EXPECT_EQ(platform_testing::liveObjects(), objectsBefore) << "every platform object released";
}

const FrameCase kFormats[] = {
    {"yuyv", 0, V4L2_PIX_FMT_YUYV, false},
    {"bgr24", 0, V4L2_PIX_FMT_BGR24, false},
    {"rgb24", 0, V4L2_PIX_FMT_RGB24, false},
    {"uyvy", 0, V4L2_PIX_FMT_UYVY, false},
    {"nv12", 0, V4L2_PIX_FMT_NV12, false},
    {"yu12", 0, V4L2_PIX_FMT_YUV420, false},
    {"grey", 0, V4L2_PIX_FMT_GREY, true},
    {"mplaneYuyv", 2, V4L2_PIX_FMT_YUYV, false},
    {"mplaneBgr24", 2, V4L2_PIX_FMT_BGR24, false},
    {"mplaneNv12", 2, V4L2_PIX_FMT_NV12, false},
    // Padded rows: the library sees the picture's width, the converter the stride.
    {"yuyvPadded", 0, V4L2_PIX_FMT_YUYV, false, 768},
    {"bgr24Padded", 0, V4L2_PIX_FMT_BGR24, false, 1152},
    {"nv12Padded", 0, V4L2_PIX_FMT_NV12, false, 384},
    {"mplaneBgr24Padded", 2, V4L2_PIX_FMT_BGR24, false, 1152},
};

std::vector<ModeCase> allCases() {
    std::vector<ModeCase> cases;
    for (const FrameCase& f : kFormats)
        for (bool callback : {true, false})
            cases.push_back({f, callback});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Vivid, Frames, ::testing::ValuesIn(allCases()), [](const auto& info) {
    return std::string(info.param.frame.name) + (info.param.callback ? "Callback" : "Buffered");
});

struct SolidCase {
    const char* pattern;
    v4l2test::Rgb colour;
};

class SolidColours : public VividTest, public ::testing::WithParamInterface<SolidCase> {};

// Catches: red and blue exchanged or a colour matrix off, over the whole picture.
TEST_P(SolidColours, WholeFrameInTheColourShown) {
    std::string node = vividctl::captureNode(0);
    vividctl::cleanPicture(node, GetParam().pattern);
    ASSERT_TRUE(vividctl::setFormat(node, V4L2_PIX_FMT_YUYV, 320, 180));
    camTap library;
    int device = vividctl::deviceOf(0);
    ASSERT_TRUE(library.openDevice(device));
    std::vector<std::uint8_t> frame;
    for (bool swap : {false, true}) {
        ASSERT_TRUE(v4l2test::grab(library, device, frame, swap, false));
        EXPECT_EQ(v4l2test::checkSolid(frame, swap, GetParam().colour), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Vivid, SolidColours,
                         ::testing::Values(SolidCase{"100% Red", {255, 0, 0}},
                                           SolidCase{"100% Green", {0, 255, 0}},
                                           SolidCase{"100% Blue", {0, 0, 255}}),
                         [](const auto& info) {
                             std::string name = info.param.pattern + 5;
                             return name;
                         });

} // namespace

namespace {

using VividTestTwo = v4l2test::VividTest;

// Catches: state shared between two V4L2 sources (one thread or one pool for both), frames of
// one device landing in the other's slot.
TEST_F(VividTestTwo, TwoDevicesStreamAtOnce) {
    std::string webcam = vividctl::captureNode(0);
    std::string planar = vividctl::captureNode(2);
    vividctl::cleanPicture(webcam, "Horizontal 100% Colorbar");
    vividctl::cleanPicture(planar, "100% Blue");
    ASSERT_TRUE(vividctl::setFormat(webcam, V4L2_PIX_FMT_YUYV, 320, 180));
    ASSERT_TRUE(vividctl::setFormat(planar, V4L2_PIX_FMT_BGR24, 640, 360));
    camTap library;
    library.setUseCallback(false);
    int first = vividctl::deviceOf(0);
    int second = vividctl::deviceOf(2);
    ASSERT_TRUE(library.openDevice(first));
    ASSERT_TRUE(library.openDevice(second));
    EXPECT_EQ(library.frameWidth(second), 640);
    std::vector<std::uint8_t> a, b;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(v4l2test::grab(library, first, a, false, true));
        ASSERT_TRUE(v4l2test::grab(library, second, b, true, false));
        EXPECT_EQ(v4l2test::checkBars(a, 320, 180, false, true, false), "");
        EXPECT_EQ(v4l2test::checkSolid(b, true, {0, 0, 255}), "");
    }
}

} // namespace
