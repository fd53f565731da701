// No allocation per frame on the cameras' and converters' paths. Counts operator new always,
// and malloc too when no sanitizer owns the allocator.
#include "media/formats.h"
#include "devices/virtual/pattern.h"
#include "win32/testing.h"
#include "allocationCounter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

using platform_testing::PixelFormat;

using allocation_counter::Counts;
using allocation_counter::countsMalloc;

// Only the test's own thread allocates while counting; gtest starts no threads.
template <class Body> Counts countDuring(Body&& body) {
    // Only what body does between start and stop is counted, so callers do their set-up and first
    // call before passing it. The result of body is dropped; a caller that needs one captures a
    // variable by reference.
    allocation_counter::start();
    body();
    return allocation_counter::stop();
}

// The tests pass 640 and 480 again as literals to the decoders, rgb24FrameBytes and
// readFrameNumber, so a change of size here must be made there too.
platform_testing::VirtualCamera camera(PixelFormat format, bool topDown = false) {
    platform_testing::VirtualCamera c;
    c.width = 640;
    c.height = 480;
    c.format = format;
    c.topDown = topDown;
    return c;
}

// The counted render loops run from 1 to this value inclusive, so it is also the number of the
// last frame rendered, which the MJPG encode test reads back.
constexpr std::uint32_t frames = 30;

// The other tests expect counts of zero, which a counter that never counted would also give; this
// one shows that it does count.
TEST(Allocation, TheCounterSeesAllocations) {
    const Counts counts = countDuring([] {
        void* p = ::operator new(16);
        ::operator delete(p);
        // The volatile pointer keeps the compiler from removing a malloc and free pair whose
        // memory is never used.
        void* volatile q = std::malloc(16);
        std::free(q);
    });
    EXPECT_EQ(counts.news, 1);
    if constexpr (countsMalloc) {
        EXPECT_GE(counts.mallocs, 2) << "operator new goes through malloc, and malloc itself";
    }
}

// One case of the parameterised tests. The name becomes part of the test's name, so it must be
// unique among the cases and hold only letters, digits and underscores.
struct Stream {
    const char* name;
    PixelFormat format;
    bool topDown;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Stream;
// without it a failing case would be shown as raw bytes.
void PrintTo(const Stream& s, std::ostream* os) {
    *os << s.name << " 640x480";
}

// GoogleTest builds a new fixture for each test and case, so every count starts from a newly
// configured generator and its own buffer.
class RenderFormat : public ::testing::TestWithParam<Stream> {
  protected:
    // Renders `frames` frames after a first one and counts what they allocated.
    Counts renderFrames() {
        generator_.configure(camera(GetParam().format, GetParam().topDown), 0, 1);
        sample_.assign(generator_.sampleCapacity(), 0);
        // Frame 0 is rendered before counting, so that memory set up once by a first render is not
        // charged to the frames after it.
        EXPECT_TRUE(generator_.renderSample(0, sample_.data(), sample_.size(), &size_));
        bool ok = true;
        const Counts counts = countDuring([&] {
            // The call stands left of && so that every frame is rendered even after one has
            // failed. The result is checked after the count, since a failing expectation would
            // allocate its message inside it.
            for (std::uint32_t n = 1; n <= frames; ++n)
                ok = generator_.renderSample(n, sample_.data(), sample_.size(), &size_) && ok;
        });
        EXPECT_TRUE(ok);
        return counts;
    }

    platform::PatternGenerator generator_;
    std::vector<std::uint8_t> sample_;
    std::size_t size_ = 0;
};

TEST_P(RenderFormat, NoOperatorNewPerFrame) {
    EXPECT_EQ(renderFrames().news, 0);
}

TEST_P(RenderFormat, NoMallocPerFrame) {
    if constexpr (!countsMalloc)
        GTEST_SKIP() << "malloc belongs to the sanitizer here";
    if (GetParam().format == PixelFormat::MJPG)
        GTEST_SKIP() << "libjpeg takes its per-image work memory with malloc (see "
                        "Allocation.MjpgEncodeWritesIntoTheCallersBuffer)";
    EXPECT_EQ(renderFrames().mallocs, 0);
}

// The last argument names the cases, giving for example Formats/RenderFormat.NoMallocPerFrame/YUY2
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Formats, RenderFormat,
                         ::testing::Values(Stream{"RGB24", PixelFormat::RGB24, false},
                                           Stream{"RGB24TopDown", PixelFormat::RGB24, true},
                                           Stream{"YUY2", PixelFormat::YUY2, false},
                                           Stream{"MJPG", PixelFormat::MJPG, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Allocation, MjpgEncodeWritesIntoTheCallersBuffer) {
    // turbojpeg lets libjpeg malloc its per-image work memory, and we cannot replace that;
    // what TJFLAG_NOREALLOC guarantees is that the JPEG lands in our own buffer.
    platform::PatternGenerator generator;
    generator.configure(camera(PixelFormat::MJPG), 0, 0);
    std::vector<std::uint8_t> sample(generator.sampleCapacity());
    std::size_t size = 0;
    ASSERT_TRUE(generator.renderMjpg(0, sample.data(), sample.size(), &size));
    bool ok = true;
    const Counts counts = countDuring([&] {
        for (std::uint32_t n = 1; n <= frames; ++n)
            ok = generator.renderMjpg(n, sample.data(), sample.size(), &size) && ok;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(counts.news, 0);
    // Must stop the test on failure: size is unsigned, so with 0 the index size - 2 below would
    // wrap round to a huge value.
    ASSERT_GT(size, 4u);
    // A JPEG starts with the marker FF D8 and ends with FF D9. The end is looked for at size, the
    // length of the last frame, as the buffer is allocated for the full capacity.
    EXPECT_EQ(sample[0], 0xFF);
    EXPECT_EQ(sample[1], 0xD8);
    EXPECT_EQ(sample[size - 2], 0xFF);
    EXPECT_EQ(sample[size - 1], 0xD9);
    std::uint32_t read = 0;
    platform::MjpgDecoder decoder;
    decoder.configure(640, 480);
    std::vector<std::uint8_t> bgr(platform::rgb24FrameBytes(640, 480));
    ASSERT_TRUE(decoder.decode(sample.data(), size, bgr.data()));
    ASSERT_TRUE(platform_testing::readFrameNumber(bgr.data(), 640, 480, &read));
    EXPECT_EQ(read, frames) << "the buffer holds the last frame encoded";
    // Printed, not checked, because these calls are libjpeg's own. The cast keeps the fraction:
    // 100 calls over 30 frames print as 3.3, not 3.
    if constexpr (countsMalloc)
        std::fprintf(stderr, "MJPG encode at 640x480: %.1f malloc calls per frame (libjpeg)\n",
                     static_cast<double>(counts.mallocs) / frames);
}

// The YUY2 decoder allocates nothing at all; the MJPG decoder no operator new (libjpeg mallocs).
TEST(Allocation, ConvertersDecodeWithoutAllocating) {
    platform::PatternGenerator yuy2Camera, mjpgCamera;
    yuy2Camera.configure(camera(PixelFormat::YUY2), 0, 0);
    mjpgCamera.configure(camera(PixelFormat::MJPG), 0, 0);
    std::vector<std::uint8_t> yuy2(yuy2Camera.sampleCapacity());
    std::vector<std::uint8_t> jpeg(mjpgCamera.sampleCapacity());
    std::vector<std::uint8_t> bgr(platform::rgb24FrameBytes(640, 480));
    yuy2Camera.renderYuy2(5, yuy2.data());
    std::size_t jpegSize = 0;
    ASSERT_TRUE(mjpgCamera.renderMjpg(5, jpeg.data(), jpeg.size(), &jpegSize));

    platform::RawDecoder yuy2Decoder;
    ASSERT_TRUE(yuy2Decoder.configure(platform::RawLayout::YUY2, 640, 480, 0));
    // The decoder's first decode stays outside the count, as the first render does in the tests
    // above.
    ASSERT_TRUE(yuy2Decoder.decode(yuy2.data(), yuy2.size(), bgr.data()));
    const Counts yuy2Counts = countDuring([&] {
        for (std::uint32_t n = 0; n < frames; ++n)
            yuy2Decoder.decode(yuy2.data(), yuy2.size(), bgr.data());
    });
    EXPECT_EQ(yuy2Counts.news, 0);

    platform::MjpgDecoder mjpgDecoder;
    mjpgDecoder.configure(640, 480);
    ASSERT_TRUE(mjpgDecoder.decode(jpeg.data(), jpegSize, bgr.data()));
    bool ok = true;
    const Counts mjpgCounts = countDuring([&] {
        for (std::uint32_t n = 0; n < frames; ++n)
            ok = mjpgDecoder.decode(jpeg.data(), jpegSize, bgr.data()) && ok;
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(mjpgCounts.news, 0);
    std::uint32_t read = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(bgr.data(), 640, 480, &read));
    EXPECT_EQ(read, 5u);
    if constexpr (countsMalloc) {
        EXPECT_EQ(yuy2Counts.mallocs, 0);
        std::fprintf(stderr, "MJPG decode at 640x480: %.1f malloc calls per frame (libjpeg)\n",
                     static_cast<double>(mjpgCounts.mallocs) / frames);
    }
}

TEST(Allocation, RecordingCaptureTimesDoesNotAllocate) {
    // The first record for 7 is made before counting, so only the 1000 that follow must do without
    // allocating.
    platform::recordCaptureTime(7, 0, 1);
    const Counts counts = countDuring([] {
        for (std::uint32_t n = 1; n <= 1000; ++n)
            platform::recordCaptureTime(7, n, n);
    });
    EXPECT_EQ(counts.news, 0);
    if constexpr (countsMalloc) {
        EXPECT_EQ(counts.mallocs, 0);
    }
    // The loop stores n as the time of frame n, so frame 1000 must give 1000. This has to be read
    // before the times are cleared.
    EXPECT_EQ(platform_testing::captureTimeNs(7, 1000), 1000);
    platform::clearCaptureTimes(7);
}

} // namespace
