// The frame-age benchmark's id: written into YUYV, read back from the BGR24 picture that
// conversions with different matrices and ranges make of it, over a noisy picture.
#include "frame_stamp.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// 640 pixels over 32 cells makes each cell 20 pixels wide, and 48 rows leave 32 rows of noise
// under the 16 stamped ones.
constexpr int kWidth = 640, kHeight = 48;

struct Conversion {
    const char* name;
    const libyuv::YuvConstants* matrix;
};

// Limited range stretches luma 16 and 235 to about 0 and 255, full range leaves them near 16 and
// 235; either way they fall on opposite sides of the reader's threshold of 128.
const Conversion kConversions[] = {
    {"BT601Limited", &libyuv::kYuvI601Constants},
    {"BT601Full", &libyuv::kYuvJPEGConstants},
    {"BT709Limited", &libyuv::kYuvH709Constants},
};

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::vector<std::uint8_t> noisyYuyv(unsigned seed) {
    std::vector<std::uint8_t> yuyv(static_cast<std::size_t>(kWidth) * kHeight * 2);
    std::mt19937 random(seed);
    for (std::uint8_t& byte : yuyv)
        byte = static_cast<std::uint8_t>(random());
    return yuyv;
}

// BGR24 top row first, as the receivers hold it.
std::vector<std::uint8_t> toBgr(const std::vector<std::uint8_t>& yuyv, const Conversion& c) {
    std::vector<std::uint8_t> y(static_cast<std::size_t>(kWidth) * kHeight);
    // 4:2:2 halves the chroma across but not down: each plane is kWidth / 2 by kHeight, half the
    // size of the luma plane.
    std::vector<std::uint8_t> u(y.size() / 2), v(y.size() / 2);
    libyuv::YUY2ToI422(yuyv.data(), kWidth * 2, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                       kWidth / 2, kWidth, kHeight);
    std::vector<std::uint8_t> argb(y.size() * 4), bgr(y.size() * 3);
    libyuv::I422ToARGBMatrix(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                             argb.data(), kWidth * 4, c.matrix, kWidth, kHeight);
    // libyuv names RGB24 by its little-endian word, so the bytes lie in memory as B, G, R.
    libyuv::ARGBToRGB24(argb.data(), kWidth * 4, bgr.data(), kWidth * 3, kWidth, kHeight);
    return bgr;
}

TEST(FrameStamp, EveryIdSurvivesEveryConversion) {
    // 0x5555 and 0xaaaa alternate black and white between neighbouring cells, 0 and 0xffff make
    // each half one solid colour, and 65536 + 7 must come back as 7 because the stamp holds 16
    // bits.
    const unsigned ids[] = {0, 1, 2, 0x5555, 0xaaaa, 0x8001, 0xfffe, 0xffff, 65536 + 7};
    for (const Conversion& conversion : kConversions)
        for (unsigned id : ids) {
            std::vector<std::uint8_t> yuyv = noisyYuyv(id);
            ASSERT_TRUE(frameStampWrite(yuyv.data(), kWidth, kHeight, kWidth * 2, id));
            const std::vector<std::uint8_t> bgr = toBgr(yuyv, conversion);
            EXPECT_EQ(frameStampRead(bgr.data(), kWidth, kHeight, kWidth * 3), id & 0xffff)
                << conversion.name << " id " << id;
            // The same picture bottom-up, read from its last row upwards.
            std::vector<std::uint8_t> flipped(bgr.size());
            for (int row = 0; row < kHeight; ++row)
                std::copy_n(bgr.begin() + row * kWidth * 3, kWidth * 3,
                            flipped.begin() + (kHeight - 1 - row) * kWidth * 3);
            // Row 0 of the picture is the last row in memory, so the reader starts there and steps
            // back 1920 bytes a row.
            EXPECT_EQ(frameStampRead(flipped.data() + (kHeight - 1) * kWidth * 3, kWidth, kHeight,
                                     -kWidth * 3),
                      id & 0xffff)
                << conversion.name << " id " << id << " bottom-up";
        }
}

TEST(FrameStamp, PicturesWithoutAWholeIdReadAsNone) {
    const std::vector<std::uint8_t> noise = toBgr(noisyYuyv(7), kConversions[0]);
    EXPECT_EQ(frameStampRead(noise.data(), kWidth, kHeight, kWidth * 3), -1);

    // One cell of the stamp overwritten with its opposite: the complement no longer matches.
    const int cell = frameStampCellWidth(kWidth, kHeight);
    // Both ends of the id (0, 15) and of its complement (16, 31). With bit 0 flipped, 0x1234 reads
    // as 0x1235 while the upper half still holds 0xedcb, the complement of 0x1234.
    for (int bit : {0, 15, 16, 31}) {
        std::vector<std::uint8_t> yuyv = noisyYuyv(11);
        frameStampWrite(yuyv.data(), kWidth, kHeight, kWidth * 2, 0x1234);
        // The luma of pixel x is at byte 2 * x of its row, so bit 15 is sampled at byte 600 of the
        // top row.
        const std::uint8_t flipped = yuyv[2 * bit * cell] == 235 ? 16 : 235;
        for (int row = 0; row < frameStampRows; ++row)
            for (int x = bit * cell; x < (bit + 1) * cell; ++x)
                yuyv[static_cast<std::size_t>(row) * kWidth * 2 + 2 * x] = flipped;
        const std::vector<std::uint8_t> bgr = toBgr(yuyv, kConversions[0]);
        EXPECT_EQ(frameStampRead(bgr.data(), kWidth, kHeight, kWidth * 3), -1) << "bit " << bit;
    }
}

TEST(FrameStamp, TooSmallAPictureTakesNoStamp) {
    std::vector<std::uint8_t> yuyv(64 * 2 * 32, 9);
    const std::vector<std::uint8_t> before = yuyv;
    EXPECT_FALSE(frameStampWrite(yuyv.data(), 64, 32, 64 * 2, 5)); // cells 2 pixels wide
    // Cells would be 20 pixels wide here, but 15 rows are one too few. The size described exceeds
    // the 4096-byte buffer, so the refusal has to come before the first write.
    EXPECT_FALSE(frameStampWrite(yuyv.data(), 640, 15, 640 * 2, 5));
    EXPECT_EQ(yuyv, before);
}

} // namespace
