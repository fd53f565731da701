// The frames the feeder sends: JPEGs that decode to the pattern and repeat exactly, the cache
// that follows the controls, and the faults' short and truncated payloads.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "frames.h"
#include "jpeg.h"
#include "pattern.h"

namespace uvc_feeder {
namespace {

// A JPEG decoded to gray; false when TurboJPEG reports an error or a warning.
bool decodeGray(const std::vector<std::uint8_t>& jpeg, int width, int height,
                std::vector<std::uint8_t>& gray) {
    tjhandle handle = tjInitDecompress();
    gray.assign(static_cast<std::size_t>(width) * height, 0);
    const int r = tjDecompress2(handle, jpeg.data(), jpeg.size(), gray.data(), width, width, height,
                                TJPF_GRAY, 0);
    tjDestroy(handle);
    return r == 0;
}

StreamChoice mode(PixelKind kind, int width, int height) {
    return StreamChoice{kind, width, height, 333333,
                        static_cast<std::uint32_t>(width * height * 2)};
}

struct SizeCase {
    int width;
    int height;
    std::uint32_t frame;
};

class JpegFrames : public ::testing::TestWithParam<SizeCase> {};

TEST_P(JpegFrames, DecodesToTheFrameNumberAndRepeatsExactly) {
    const SizeCase c = GetParam();
    FrameMaker maker;
    std::vector<std::uint8_t> first, again, next;
    std::string error;
    const auto m = mode(PixelKind::Mjpeg, c.width, c.height);
    ASSERT_TRUE(maker.make(m, c.frame, PictureControls{}, {}, first, error)) << error;
    ASSERT_TRUE(maker.make(m, c.frame + 1, PictureControls{}, {}, next, error)) << error;
    FrameMaker other;
    ASSERT_TRUE(other.make(m, c.frame, PictureControls{}, {}, again, error)) << error;
    EXPECT_EQ(first, again);
    EXPECT_NE(first, next);
    EXPECT_TRUE(endsWithEoi(first.data(), first.size()));
    std::vector<std::uint8_t> gray;
    ASSERT_TRUE(decodeGray(first, c.width, c.height, gray));
    const auto bands = decodeBands(c.width, c.height, [&](int x, int row) {
        return static_cast<int>(gray[static_cast<std::size_t>(row) * c.width + x]);
    });
    ASSERT_TRUE(bands.has_value());
    EXPECT_EQ(bands->frame, c.frame);
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegFrames,
                         ::testing::Values(SizeCase{160, 120, 0}, SizeCase{320, 240, 0x0F0F0F0Fu},
                                           SizeCase{640, 480, 4242}, SizeCase{1280, 720, 1}),
                         [](const auto& info) {
                             return "W" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

struct SpliceCase {
    int width;
    int height;
};

class JpegSplice : public ::testing::TestWithParam<SpliceCase> {};

// Frame after frame only the bands are encoded anew; every frame must still be the very JPEG a
// whole encode of that frame gives, and decode to its number.
TEST_P(JpegSplice, EachFrameIsTheWholeEncode) {
    const SpliceCase c = GetParam();
    FrameMaker maker;
    PictureControls controls;
    std::string error;
    // A control change between frames redraws the picture below the bands as well.
    const std::pair<std::uint32_t, int> steps[] = {
        {7, 10}, {8, 10}, {0xFFFFFFF0u, 10}, {9, -20}, {10, -20}};
    for (const auto& [frame, brightness] : steps) {
        controls.brightness = brightness;
        std::vector<std::uint8_t> made, whole;
        ASSERT_TRUE(
            maker.make(mode(PixelKind::Mjpeg, c.width, c.height), frame, controls, {}, made, error))
            << error;
        JpegEncoder encoder;
        ASSERT_TRUE(encoder.encodeYuyv(expectedYuyv(frame, controls, c.width, c.height).data(),
                                       c.width, c.height, whole, error))
            << error;
        ASSERT_EQ(made, whole) << "frame " << frame;
        JpegScan scan;
        ASSERT_TRUE(parseJpegScan(made, scan));
        EXPECT_EQ(scan.restarts.size(),
                  static_cast<std::size_t>((c.height + kJpegBlockRows - 1) / kJpegBlockRows - 1));
        std::vector<std::uint8_t> gray;
        ASSERT_TRUE(decodeGray(made, c.width, c.height, gray));
        const auto bands = decodeBands(c.width, c.height, [&](int x, int row) {
            return static_cast<int>(gray[static_cast<std::size_t>(row) * c.width + x]);
        });
        ASSERT_TRUE(bands.has_value());
        EXPECT_EQ(bands->frame, frame);
    }
}

// Heights that end in part of a row of blocks, widths that end in part of a block, and a
// picture that is all bands.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegSplice,
                         ::testing::Values(SpliceCase{64, 24}, SpliceCase{66, 30},
                                           SpliceCase{100, 61}, SpliceCase{320, 240},
                                           SpliceCase{1280, 720}),
                         [](const auto& info) {
                             return "W" + std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

struct FaultCase {
    const char* name;
    PixelKind kind;
    FrameFaults faults;
    bool halved;
    bool endsWithEoi;
};

class FaultedFrames : public ::testing::TestWithParam<FaultCase> {};

// A faulted frame is the start of the whole one; only a JPEG can lose its end marker.
TEST_P(FaultedFrames, PayloadIsTheWholeFramesStart) {
    const FaultCase c = GetParam();
    FrameMaker maker;
    std::vector<std::uint8_t> whole, faulted;
    std::string error;
    const auto m = mode(c.kind, 320, 240);
    ASSERT_TRUE(maker.make(m, 3, PictureControls{}, {}, whole, error)) << error;
    ASSERT_TRUE(maker.make(m, 3, PictureControls{}, c.faults, faulted, error)) << error;
    if (c.halved) {
        EXPECT_LE(faulted.size(), whole.size() / 2);
        EXPECT_GE(faulted.size(), whole.size() / 2 - 4);
    } else {
        EXPECT_EQ(faulted.size(), whole.size());
    }
    ASSERT_LE(faulted.size(), whole.size());
    EXPECT_TRUE(std::equal(faulted.begin(), faulted.end(), whole.begin()));
    if (c.kind == PixelKind::Mjpeg) {
        EXPECT_EQ(endsWithEoi(faulted.data(), faulted.size()), c.endsWithEoi);
        std::vector<std::uint8_t> gray;
        EXPECT_EQ(decodeGray(faulted, 320, 240, gray), c.endsWithEoi);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultedFrames,
    ::testing::Values(
        FaultCase{"YuyvShort", PixelKind::Yuyv, {false, true, false}, true, false},
        FaultCase{"YuyvErrorBitWhole", PixelKind::Yuyv, {true, false, false}, false, false},
        // Truncation is a JPEG's fault: a YUYV frame goes out whole.
        FaultCase{"YuyvTruncateIgnored", PixelKind::Yuyv, {false, false, true}, false, false},
        FaultCase{"MjpegTruncated", PixelKind::Mjpeg, {false, false, true}, true, false},
        FaultCase{"MjpegShort", PixelKind::Mjpeg, {false, true, false}, true, false},
        FaultCase{"MjpegErrorBitWhole", PixelKind::Mjpeg, {true, false, false}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The picture is cached between frames: a control or size change must redraw it.
TEST(FrameMakerCache, FollowsControlsAndSize) {
    FrameMaker maker;
    std::vector<std::uint8_t> out;
    std::string error;
    PictureControls bright;
    bright.brightness = 40;
    PictureControls grey;
    grey.saturation = 0;
    struct Step {
        int width;
        int height;
        PictureControls controls;
    };
    const Step steps[] = {
        {320, 240, {}}, {320, 240, bright}, {320, 240, grey}, {640, 480, grey}, {320, 240, {}}};
    std::uint32_t frame = 0;
    for (const Step& s : steps) {
        ASSERT_TRUE(maker.make(mode(PixelKind::Yuyv, s.width, s.height), frame, s.controls, {}, out,
                               error));
        EXPECT_EQ(out, expectedYuyv(frame, s.controls, s.width, s.height)) << "step " << frame;
        ++frame;
    }
}

} // namespace
} // namespace uvc_feeder
