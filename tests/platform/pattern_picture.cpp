// The virtual cameras' test picture: markers, frame counter, inputs, motion, and the
// generator the streaming thread uses against expectedFrame.
#include "caseName.h"
#include "pattern_fixture.h"

#include "devices/virtual/pattern.h"

#include <random>

namespace pattern_test {
namespace {

struct Size {
    int width, height;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Size. Without it a failing case would show the parameter as raw bytes.
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height;
}

// 641x479 is odd both ways: its rows are 1923 bytes, not a multiple of four, so rows padded to
// four bytes would fail the size check. 48x64 covers a picture taller than it is wide.
const std::vector<Size> pictureSizes = {
    {64, 48}, {160, 120}, {320, 240}, {640, 480}, {641, 479}, {48, 64}, {1280, 720}, {1920, 1080},
};

class PictureSize : public ::testing::TestWithParam<Size> {};

TEST_P(PictureSize, CornerBlocksSitInThePictureCornersWithBottomRowsFirst) {
    const Size s = GetParam();
    const std::vector<std::uint8_t> frame =
        platform_testing::expectedFrame(camera(s.width, s.height), 7);
    // An ASSERT, because the lines below index into the frame. Rows are packed without padding:
    // 641x479 must give 641 * 479 * 3 = 921117 bytes.
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(s.width) * s.height * 3);
    expectMarkers(frame.data(), s.width, s.height, 0, 0);
    // In memory, row 0 is the bottom of the picture: green, then white at its end.
    EXPECT_EQ(frame[0], 0);
    // The bytes of a pixel run blue, green, red, so 0, 255, 0 is pure green.
    EXPECT_EQ(frame[1], 255);
    EXPECT_EQ(frame[2], 0);
    // Byte offset of the first pixel of the last row in memory, which is the top-left of the
    // picture. For 64x48 it is 47 * 64 * 3 = 9024.
    const std::size_t lastRow = static_cast<std::size_t>(s.height - 1) * s.width * 3;
    EXPECT_EQ(frame[lastRow + 2], 255) << "top-left red is in the last row";
    EXPECT_EQ(frame[lastRow + 0], 0);
}

TEST_P(PictureSize, TopDownCameraDeliversTheTopRowFirst) {
    const Size s = GetParam();
    const std::vector<std::uint8_t> bottomUp =
        platform_testing::expectedFrame(camera(s.width, s.height), 3);
    const std::vector<std::uint8_t> topDown =
        platform_testing::expectedFrame(camera(s.width, s.height, PixelFormat::RGB24, true), 3);
    expectMarkers(topDown.data(), s.width, s.height, 0, 0, true);
    const std::size_t stride = static_cast<std::size_t>(s.width) * 3;
    // Row y of one frame must equal row height - 1 - y of the other. For 64x48 the stride is 192,
    // so top-down row 0 is compared with the bottom-up bytes from 47 * 192 = 9024 on.
    for (int y = 0; y < s.height; ++y)
        ASSERT_TRUE(std::equal(topDown.begin() + y * stride, topDown.begin() + (y + 1) * stride,
                               bottomUp.begin() + (s.height - 1 - y) * stride))
            << "row " << y << " is not the mirrored bottom-up row";
}

TEST_P(PictureSize, CounterReadsBackEveryFrameNumber) {
    const Size s = GetParam();
    // The values sit on both sides of the byte boundaries (255 and 256, 65535 and 65536) and end
    // at 0xFFFFFF, the largest number that 24 bits hold.
    for (std::uint32_t n :
         {0u, 1u, 2u, 29u, 255u, 256u, 4095u, 65535u, 65536u, 0x123456u, 0xFFFFFEu, 0xFFFFFFu}) {
        const std::vector<std::uint8_t> frame =
            platform_testing::expectedFrame(camera(s.width, s.height), n);
        // The start value is none of the tested numbers, so a reader that returns true without
        // storing anything still fails.
        std::uint32_t read = 0xDEADBEEF;
        ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), s.width, s.height, &read))
            << "frame " << n;
        EXPECT_EQ(read, n);
    }
}

TEST_P(PictureSize, InputsZeroAndOneDifferInTheMiddle) {
    const Size s = GetParam();
    const VirtualCamera c = camera(s.width, s.height);
    const std::vector<std::uint8_t> zero = platform_testing::expectedFrame(c, 11, 0);
    const std::vector<std::uint8_t> one = platform_testing::expectedFrame(c, 11, 1);
    int differing = 0, total = 0;
    // Only the rows from a quarter to half of the height are compared. At 640x480 these are rows
    // 120 to 239, or 76800 pixels, of which more than 57600 must differ.
    for (int y = s.height / 4; y < s.height / 2; ++y) {
        for (int x = 0; x < s.width; ++x, ++total) {
            const Bgr a = pixel(zero.data(), s.width, s.height, x, y);
            const Bgr b = pixel(one.data(), s.width, s.height, x, y);
            // The comparison binds last, so this adds 0 or 1 for each pixel. Channel differences
            // of 20, 20 and 24 sum to 64 and do not count; a sum of 65 does.
            differing += std::abs(a.b - b.b) + std::abs(a.g - b.g) + std::abs(a.r - b.r) > 64;
        }
    }
    EXPECT_GT(differing, total * 3 / 4) << differing << " of " << total << " pixels";
    // Markers and counter do not depend on the input.
    expectMarkers(one.data(), s.width, s.height, 0, 0);
    std::uint32_t read = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(one.data(), s.width, s.height, &read));
    EXPECT_EQ(read, 11u);
}

TEST_P(PictureSize, SomethingMovesFromFrameToFrame) {
    const Size s = GetParam();
    const VirtualCamera c = camera(s.width, s.height);
    const platform::CounterLayout counter = platform::counterLayout(s.width, s.height);
    for (std::uint32_t n : {0u, 1u, 100u, 1000u}) {
        const std::vector<std::uint8_t> a = platform_testing::expectedFrame(c, n);
        const std::vector<std::uint8_t> b = platform_testing::expectedFrame(c, n + 1);
        int differing = 0;
        // The loop stops at the counter's top edge because the counter changes with every frame
        // number. Counting its pixels would let the test pass on a picture that is otherwise
        // frozen.
        for (int y = 0; y < counter.top; ++y)
            for (int x = 0; x < s.width; ++x) {
                const Bgr p = pixel(a.data(), s.width, s.height, x, y);
                const Bgr q = pixel(b.data(), s.width, s.height, x, y);
                differing += p.b != q.b || p.g != q.g || p.r != q.r;
            }
        EXPECT_GT(differing, 0) << "frames " << n << " and " << n + 1
                                << " are the same above the counter";
    }
}

// Five TEST_P bodies over eight sizes give 40 tests. GoogleTest requires the generated names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, PictureSize, ::testing::ValuesIn(pictureSizes),
                         casename::byPrintedValue());

TEST(Picture, IsTheSameEachTimeAndDiffersBetweenCameraNames) {
    VirtualCamera first = camera(320, 240);
    VirtualCamera second = first;
    // The copy differs from the first camera in its name alone, so any difference between the
    // frames must come from the name.
    second.friendlyName = u"camTap Virtual Camera (2)";
    EXPECT_EQ(platform_testing::expectedFrame(first, 42),
              platform_testing::expectedFrame(first, 42));
    EXPECT_NE(platform_testing::expectedFrame(first, 42),
              platform_testing::expectedFrame(second, 42));
}

TEST(Picture, ConvertedFormatsShowTheBottomUpPicture) {
    // A YUY2 or MJPG camera's frames arrive through a converter as bottom-up RGB24, whatever
    // the topDown flag (which only RGB24 cameras honour).
    const std::vector<std::uint8_t> rgb = platform_testing::expectedFrame(camera(320, 240), 5);
    for (PixelFormat f : {PixelFormat::YUY2, PixelFormat::MJPG})
        for (bool topDown : {false, true})
            EXPECT_EQ(platform_testing::expectedFrame(camera(320, 240, f, topDown), 5), rgb);
}

TEST(Picture, CounterWrapsAfterTwentyFourBits) {
    const std::vector<std::uint8_t> frame =
        platform_testing::expectedFrame(camera(320, 240), 0x1000005u);
    std::uint32_t read = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &read));
    EXPECT_EQ(read, 5u);
}

TEST(Picture, FramesWithoutACounterAreIllegible) {
    const int w = 320, h = 240;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 3);
    // The refused calls below share this variable. 77 is a marker that must still be there after
    // the black, white and noise frames.
    std::uint32_t read = 77;
    std::fill(frame.begin(), frame.end(), 0);
    EXPECT_FALSE(platform_testing::readFrameNumber(frame.data(), w, h, &read)) << "black";
    std::fill(frame.begin(), frame.end(), 255);
    EXPECT_FALSE(platform_testing::readFrameNumber(frame.data(), w, h, &read)) << "white";
    // The fixed seed matters: std::mt19937 gives the same sequence on every standard library, so
    // the noise, and with it the verdict, cannot vary from run to run.
    std::mt19937 noise(1234);
    for (auto& byte : frame)
        byte = static_cast<std::uint8_t>(noise());
    EXPECT_FALSE(platform_testing::readFrameNumber(frame.data(), w, h, &read)) << "noise";
    EXPECT_EQ(read, 77u) << "an illegible frame leaves the number alone";
    EXPECT_FALSE(platform_testing::readFrameNumber(nullptr, w, h, &read));
    EXPECT_FALSE(platform_testing::readFrameNumber(frame.data(), 8, 8, &read)) << "too small";
}

TEST(Picture, UpsideDownFramesAreIllegible) {
    // A top-down frame handed over as bottom-up puts the counter where the bars are.
    for (std::uint32_t n : {0u, 1u, 17u, 300u, 9999u}) {
        // readFrameNumber is given no orientation and takes rows as bottom-up, so a top-down frame
        // reaches it as an upside-down picture.
        const std::vector<std::uint8_t> flipped =
            platform_testing::expectedFrame(camera(320, 240, PixelFormat::RGB24, true), n);
        std::uint32_t read = 0;
        EXPECT_FALSE(platform_testing::readFrameNumber(flipped.data(), 320, 240, &read))
            << "frame " << n << " read as " << read;
    }
}

TEST(Picture, OneDoubtfulCellMakesTheCounterIllegible) {
    const int w = 320, h = 240;
    std::vector<std::uint8_t> frame = platform_testing::expectedFrame(camera(w, h), 1234);
    const platform::CounterLayout c = platform::counterLayout(w, h);
    // Grey over the whole of cell 5.
    for (int y = c.top; y < c.top + c.cellHeight; ++y)
        for (int x = c.left + 5 * c.cellWidth; x < c.left + 6 * c.cellWidth; ++x) {
            // Here y counts from the top of the picture while memory starts with the bottom row,
            // hence h - 1 - y. Row 239 starts at byte 0 and row 0 at byte 239 * 320 * 3 = 229440.
            std::uint8_t* p = &frame[(static_cast<std::size_t>(h - 1 - y) * w + x) * 3];
            // 128 lies halfway between 0 and 255, so the cell can be taken for neither black nor
            // white.
            p[0] = p[1] = p[2] = 128;
        }
    std::uint32_t read = 0;
    EXPECT_FALSE(platform_testing::readFrameNumber(frame.data(), w, h, &read));
}

TEST(Picture, OneFlippedCellFailsTheCheck) {
    const int w = 320, h = 240;
    const platform::CounterLayout c = platform::counterLayout(w, h);
    for (int cell : {0, 13, 23, 24, 31}) {
        // The frame is rendered anew for each cell. Otherwise the flips would pile up and the
        // later passes would test several wrong cells at once.
        std::vector<std::uint8_t> frame = platform_testing::expectedFrame(camera(w, h), 4321);
        // Cells are numbered along rows of 16. Cell 13 is column 13 of row 0, cell 23 is column 7
        // of row 1, and cell 31 is column 15 of row 1.
        const int x0 = c.left + (cell % 16) * c.cellWidth;
        const int y0 = c.top + (cell / 16) * c.cellHeight;
        for (int y = y0; y < y0 + c.cellHeight; ++y)
            for (int x = x0; x < x0 + c.cellWidth; ++x) {
                std::uint8_t* p = &frame[(static_cast<std::size_t>(h - 1 - y) * w + x) * 3];
                // The right-hand side is worked out from the old blue byte before any of the three
                // is written, so 0 becomes 255 in all channels. Unlike the grey cell above, the
                // result is still a clear level, so only the counter's own consistency check can
                // reject it.
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(255 - p[0]);
            }
        std::uint32_t read = 0;
        EXPECT_FALSE(platform_testing::readFrameNumber(frame.data(), w, h, &read))
            << "cell " << cell << " read as " << read;
    }
}

// ---- The generator a camera streams with ----

struct StreamCase {
    Size size;
    bool topDown;
    int input;
};

// This gives, for example, "64x48 top-down input 2". The input has to be part of the text to tell
// apart cases with the same size and orientation.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.size.width << "x" << c.size.height << (c.topDown ? " top-down" : " bottom-up")
        << " input " << c.input;
}

// Only the TEST_P below uses this fixture. The plain TEST cases named Generator do not derive from
// it, and they do not clash with it because the instantiated suite is called Streams/Generator.
class Generator : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Generator, RendersExactlyTheExpectedFramesIntoOneReusedBuffer) {
    const StreamCase p = GetParam();
    const VirtualCamera c = camera(p.size.width, p.size.height, PixelFormat::RGB24, p.topDown);
    platform::PatternGenerator generator;
    // The second argument is 3 here and 0 in the tests further down. expectedFrame is never told
    // of it, so the picture must not depend on it.
    generator.configure(c, 3, p.input);
    EXPECT_EQ(generator.width(), p.size.width);
    EXPECT_EQ(generator.height(), p.size.height);
    ASSERT_EQ(generator.sampleCapacity(),
              static_cast<std::size_t>(p.size.width) * p.size.height * 3);
    std::vector<std::uint8_t> buffer(generator.sampleCapacity());
    // Frames out of order too: nothing of an earlier frame may stay behind.
    for (std::uint32_t n : {0u, 1u, 2u, 3u, 150u, 7u, 0xFFFFFFu, 0x1000000u, 4000000000u}) {
        // 0xFFFFFF and 0x1000000 lie on either side of the counter's 24-bit wrap, and 4000000000
        // is beyond the range of a signed 32-bit number.
        generator.renderBgr(n, buffer.data());
        ASSERT_EQ(buffer, platform_testing::expectedFrame(c, n, p.input)) << "frame " << n;
    }
    std::size_t size = 0;
    ASSERT_TRUE(generator.renderSample(8, buffer.data(), buffer.size(), &size));
    EXPECT_EQ(size, buffer.size());
    EXPECT_EQ(buffer, platform_testing::expectedFrame(c, 8, p.input));
    // One byte too few must be refused. size still holds the full length from the call before, so
    // the 0 checked next shows that the failing call wrote it.
    EXPECT_FALSE(generator.renderSample(9, buffer.data(), buffer.size() - 1, &size));
    EXPECT_EQ(size, 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, Generator,
                         ::testing::Values(StreamCase{{320, 240}, false, 0},
                                           StreamCase{{640, 480}, false, 1},
                                           StreamCase{{640, 480}, true, 0},
                                           StreamCase{{64, 48}, true, 2},
                                           StreamCase{{641, 479}, false, 3}),
                         casename::byPrintedValue());

TEST(Generator, ReconfiguringSwitchesToTheNewInput) {
    const VirtualCamera c = camera(320, 240);
    platform::PatternGenerator generator;
    std::vector<std::uint8_t> buffer(320 * 240 * 3);
    generator.configure(c, 0, 0);
    generator.renderBgr(4, buffer.data());
    EXPECT_EQ(buffer, platform_testing::expectedFrame(c, 4, 0));
    // The camera and frame number stay the same and only the input changes, so anything kept from
    // the first configuration would show up in the comparison.
    generator.configure(c, 0, 1);
    EXPECT_EQ(generator.input(), 1);
    generator.renderBgr(4, buffer.data());
    EXPECT_EQ(buffer, platform_testing::expectedFrame(c, 4, 1));
}

TEST(Generator, TinyPicturesRenderWithinTheirBuffer) {
    // Too small for a legible counter, but the generator must stay inside the frame.
    for (Size s : std::vector<Size>{{1, 1}, {2, 2}, {7, 5}, {15, 40}, {40, 15}, {16, 16}}) {
        platform::PatternGenerator generator;
        generator.configure(camera(s.width, s.height), 0, 0);
        const std::size_t bytes = static_cast<std::size_t>(s.width) * s.height * 3;
        // 64 guard bytes follow the picture. For 7x5 the picture takes 105 bytes, and bytes 105 to
        // 168 must still be 0xCD at the end.
        std::vector<std::uint8_t> buffer(bytes + 64, 0xCD);
        // Fifty consecutive frames are drawn because the picture moves: an overrun may happen only
        // at some positions of the moving part.
        for (std::uint32_t n = 0; n < 50; ++n)
            generator.renderBgr(n, buffer.data());
        for (std::size_t i = bytes; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCD) << s.width << "x" << s.height << " wrote past its end";
    }
}

} // namespace
} // namespace pattern_test
