// YUY2 and MJPG cameras: what they send, and what the converters make of it again.
#include "caseName.h"
#include "pattern_fixture.h"

#include "media/formats.h"
#include "devices/virtual/pattern.h"

#include <turbojpeg.h>

namespace pattern_test {
namespace {

// Sends numbered test pictures through the YUY2 and MJPG paths and back. In the round trips a
// PatternGenerator renders a frame in the camera's format, a decoder turns it into bottom-up BGR,
// and the result is compared with the corner blocks, the full expected frame and the frame number
// read out of the picture. Both formats lose detail, so colours are compared within tolerances,
// while the number must come back exactly. The remaining tests pin down buffer limits, refused
// input, frame sizes and row order.
struct LossyCase {
    int width, height;
    std::uint32_t frame;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// LossyCase. A case prints as "641x479 frame 9".
void PrintTo(const LossyCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " frame " << c.frame;
}

// 641x479 is odd both ways, which leaves the last YUY2 macropixel of each row half used. The frame
// numbers stay within 24 bits, up to 0xFFFFFF.
const std::vector<LossyCase> lossyCases = {
    {64, 48, 0},   {64, 48, 0xABCDEF},   {160, 120, 3},   {320, 240, 1000},       {640, 480, 65535},
    {641, 479, 9}, {640, 480, 0x5A5A5A}, {1280, 720, 77}, {1920, 1080, 0xFFFFFF},
};

class Yuy2RoundTrip : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Yuy2RoundTrip, KeepsMarkersAndCounter) {
    const LossyCase p = GetParam();
    const VirtualCamera c = camera(p.width, p.height, PixelFormat::YUY2);
    platform::PatternGenerator generator;
    generator.configure(c, 0, 1);
    // Two pixels share four bytes and the integer division rounds odd widths up: 641 gives 321
    // macropixels, 1284 bytes a row, while 640 gives 1280.
    ASSERT_EQ(generator.sampleCapacity(), static_cast<std::size_t>(p.width + 1) / 2 * 4 * p.height);
    std::vector<std::uint8_t> yuy2(generator.sampleCapacity());
    std::size_t size = 0;
    ASSERT_TRUE(generator.renderSample(p.frame, yuy2.data(), yuy2.size(), &size));
    EXPECT_EQ(size, yuy2.size());

    // Top-down: the first macropixel is the red block (BT.601 limited: Y 82, U 90, V 240).
    EXPECT_NEAR(yuy2[0], 82, 2);
    // Bytes run Y, U, Y, V, so both pixels of the pair share this U and the V at index 3.
    EXPECT_NEAR(yuy2[1], 90, 2);
    EXPECT_NEAR(yuy2[2], 82, 2);
    EXPECT_NEAR(yuy2[3], 240, 2);

    platform::RawDecoder decoder;
    ASSERT_TRUE(decoder.configure(platform::RawLayout::YUY2, p.width, p.height, 0));
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(p.width) * p.height * 3);
    ASSERT_TRUE(decoder.decode(yuy2.data(), yuy2.size(), bgr.data()));
    // The last argument is the input and must match the 1 given to configure, or the pictures
    // would differ.
    const std::vector<std::uint8_t> expected = platform_testing::expectedFrame(c, p.frame, 1);
    // The margin of 1 skips pixels whose chroma may be shared with the neighbouring area: at
    // 641x479 a block is 59 wide, so its column 58 is paired with column 59 outside it.
    expectMarkers(bgr.data(), p.width, p.height, 6, 1);
    EXPECT_LT(meanDifference(expected, bgr.data()), 4.0);
    std::uint32_t read = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(bgr.data(), p.width, p.height, &read));
    EXPECT_EQ(read, p.frame);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Yuy2RoundTrip, ::testing::ValuesIn(lossyCases),
                         casename::byPrintedValue());

class MjpgRoundTrip : public ::testing::TestWithParam<LossyCase> {};

TEST_P(MjpgRoundTrip, KeepsMarkersAndCounter) {
    const LossyCase p = GetParam();
    const VirtualCamera c = camera(p.width, p.height, PixelFormat::MJPG);
    platform::PatternGenerator generator;
    generator.configure(c, 0, 0);
    ASSERT_EQ(generator.sampleCapacity(), platform::mjpgFrameCapacity(p.width, p.height));
    std::vector<std::uint8_t> jpeg(generator.sampleCapacity());
    std::size_t size = 0;
    ASSERT_TRUE(generator.renderSample(p.frame, jpeg.data(), jpeg.size(), &size));
    // Keeps the two bytes at each end apart and size - 2 from wrapping around.
    ASSERT_GT(size, 4u);
    ASSERT_LE(size, jpeg.size());
    // A JPEG stream opens with the start-of-image marker FF D8 and closes with the end-of-image
    // marker FF D9, so the last two checks also show that size ends exactly at the data.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(jpeg[size - 2], 0xFF);
    EXPECT_EQ(jpeg[size - 1], 0xD9);

    // Any JPEG reader sees the picture upright: the first row decoded is the top (red at left).
    tjhandle reader = tjInitDecompress();
    ASSERT_NE(reader, nullptr);
    std::vector<std::uint8_t> topDown(static_cast<std::size_t>(p.width) * p.height * 3);
    // Without a bottom-up flag TurboJPEG writes the top row first, hence the topDown argument in
    // the marker check below. It returns 0 on success.
    ASSERT_EQ(tjDecompress2(reader, jpeg.data(), size, topDown.data(), p.width, p.width * 3,
                            p.height, TJPF_BGR, 0),
              0);
    tjDestroy(reader);
    // JPEG blurs further across edges than YUY2, so the margin is 2 and the tolerance 40. At 64x48
    // a block is 6 pixels wide, which leaves 4x4 to check.
    expectMarkers(topDown.data(), p.width, p.height, 40, 2, true);

    platform::MjpgDecoder decoder;
    decoder.configure(p.width, p.height);
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(p.width) * p.height * 3);
    ASSERT_TRUE(decoder.decode(jpeg.data(), size, bgr.data()));
    // Unlike the plain TurboJPEG call above, MjpgDecoder delivers rows bottom-up, the default
    // order for expectMarkers.
    expectMarkers(bgr.data(), p.width, p.height, 40, 2);
    EXPECT_LT(meanDifference(platform_testing::expectedFrame(c, p.frame), bgr.data()), 6.0);
    std::uint32_t read = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(bgr.data(), p.width, p.height, &read));
    EXPECT_EQ(read, p.frame);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MjpgRoundTrip, ::testing::ValuesIn(lossyCases),
                         casename::byPrintedValue());

TEST(Mjpg, FitsAnExactlySizedBufferAndRefusesOneTooSmall) {
    const VirtualCamera c = camera(320, 240, PixelFormat::MJPG);
    platform::PatternGenerator generator;
    generator.configure(c, 0, 0);
    std::vector<std::uint8_t> full(generator.sampleCapacity());
    std::size_t size = 0;
    ASSERT_TRUE(generator.renderMjpg(12, full.data(), full.size(), &size));
    ASSERT_LT(size, full.size());
    // Cut to the encoded length, because comparing vectors also compares their sizes.
    full.resize(size);

    std::vector<std::uint8_t> exact(size);
    std::size_t exactSize = 0;
    ASSERT_TRUE(generator.renderMjpg(12, exact.data(), exact.size(), &exactSize));
    EXPECT_EQ(exactSize, size);
    EXPECT_EQ(exact, full) << "the same frame encodes to the same bytes";

    std::vector<std::uint8_t> small(size - 1);
    // Starts at 1 so that the 0 expected below proves the failed call wrote it.
    std::size_t smallSize = 1;
    EXPECT_FALSE(generator.renderMjpg(12, small.data(), small.size(), &smallSize));
    EXPECT_EQ(smallSize, 0u);
}

TEST(Mjpg, DecoderRefusesOtherSizesAndData) {
    platform::MjpgEncoder encoder;
    encoder.configure(640, 480);
    const std::vector<std::uint8_t> picture = platform_testing::expectedFrame(camera(640, 480), 1);
    std::vector<std::uint8_t> jpeg(encoder.capacity());
    std::size_t size = 0;
    ASSERT_TRUE(encoder.encode(picture.data(), jpeg.data(), jpeg.size(), &size));

    std::vector<std::uint8_t> bgr(640 * 480 * 3);
    platform::MjpgDecoder decoder;
    // The same JPEG is refused here and accepted at the end, so the refusals come from the
    // decoder's settings or the damaged input, and none of them leaves the decoder unusable.
    EXPECT_FALSE(decoder.decode(jpeg.data(), size, bgr.data())) << "not configured";
    decoder.configure(320, 240);
    EXPECT_FALSE(decoder.decode(jpeg.data(), size, bgr.data())) << "a 640x480 JPEG for 320x240";
    decoder.configure(640, 480);
    const std::vector<std::uint8_t> garbage(1000, 0x42);
    EXPECT_FALSE(decoder.decode(garbage.data(), garbage.size(), bgr.data()));
    // The first 100 bytes begin like a valid JPEG, unlike the garbage, so this failure depends on
    // noticing the missing rest.
    EXPECT_FALSE(decoder.decode(jpeg.data(), 100, bgr.data())) << "cut short";
    EXPECT_TRUE(decoder.decode(jpeg.data(), size, bgr.data()));
}

TEST(Formats, FrameSizes) {
    EXPECT_EQ(platform::rgb24FrameBytes(640, 480), 640u * 480 * 3);
    EXPECT_EQ(platform::yuy2FrameBytes(640, 480), 640u * 480 * 2);
    EXPECT_EQ(platform::yuy2FrameBytes(641, 480), 642u * 480 * 2) << "odd widths round up";
    // The capacity is TurboJPEG's worst-case size for 4:2:2 subsampling, not the length of a
    // typical frame.
    EXPECT_EQ(platform::mjpgFrameCapacity(640, 480), tjBufSize(640, 480, TJSAMP_422));
}

TEST(Formats, Yuy2DecodeReadsTopDownInput) {
    // One hand-made frame: the top half black, the bottom half white.
    const int w = 4, h = 4;
    std::vector<std::uint8_t> yuy2(static_cast<std::size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            // Two bytes per pixel on average: x = 2 in row 1 starts at byte (4 + 2) * 2 = 12.
            std::uint8_t* m = &yuy2[(static_cast<std::size_t>(y) * w + x) * 2];
            // 16 and 235 are black and white in limited-range luma, and chroma 128 is neutral, so
            // they should decode to about 0 and 255 in all three channels.
            const std::uint8_t luma = y < h / 2 ? 16 : 235;
            m[0] = luma, m[1] = 128, m[2] = luma, m[3] = 128;
        }
    platform::RawDecoder decoder;
    ASSERT_TRUE(decoder.configure(platform::RawLayout::YUY2, w, h, 0));
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(w) * h * 3);
    ASSERT_TRUE(decoder.decode(yuy2.data(), yuy2.size(), bgr.data()));
    for (int y = 0; y < h; ++y) {
        // pixel() counts y from the top of a bottom-up frame, so y = 0 reads memory row 3. A
        // decoder that kept the input's row order would show white here instead of black.
        const Bgr p = pixel(bgr.data(), w, h, 1, y);
        const int want = y < h / 2 ? 0 : 255;
        EXPECT_NEAR(p.b, want, 2) << "row " << y;
        EXPECT_NEAR(p.g, want, 2) << "row " << y;
        EXPECT_NEAR(p.r, want, 2) << "row " << y;
    }
}

} // namespace
} // namespace pattern_test
