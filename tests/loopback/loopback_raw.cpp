// MJPEG through a loopback device handed out as it came: each frame the library gives is
// exactly one of the JPEGs the writer wrote, in both delivery modes, and a buffer too small for
// one is told how many bytes it needs with nothing written.
#include "loopback_fixture.h"
#include "source_fixture.h"
#include "win32/testing.h"

#include <algorithm>
#include <memory>

namespace {

using jpegsamples::Sampling;
using looptest::LoopbackTest;
using looptest::Pictures;

class LoopbackRaw : public LoopbackTest, public ::testing::WithParamInterface<bool> {};

// Catches: a decode and re-encode instead of the bytes, a JPEG cut to the buffer's capacity or
// padded to it, the driver's stale bytes after the JPEG's end handed out with it.
TEST_P(LoopbackRaw, FramesAreTheWritersJpegs) {
    bool callback = GetParam();
    auto node = looptest::nodeLabelled(looptest::kBothLabel);
    ASSERT_TRUE(node);
    Pictures pictures(640, 480, Sampling::s422, true, 100, 4);
    looptest::LoopFeed feed;
    std::string error;
    ASSERT_TRUE(feed.start(node->devPath, pictures, 15, &error)) << error;

    auto library = std::make_unique<camTap>();
    library->setUseCallback(callback);
    int device = looptest::deviceOf(*node);
    ASSERT_GE(device, 0);
    ASSERT_TRUE(library->setOutput(device, CAMTAP_OUTPUT_RAW));
    ASSERT_TRUE(library->openDevice(device));
    frameLayout layout{};
    ASSERT_TRUE(library->getFrameLayout(device, layout));
    EXPECT_EQ(layout.format, CAMTAP_FOURCC('M', 'J', 'P', 'G'));
    EXPECT_EQ(layout.stride, 0);
    std::vector<std::uint8_t> got(static_cast<size_t>(layout.maxBytes));
    for (int collection = 0; collection < 4; ++collection) {
        ASSERT_TRUE(library->waitForFrame(device, 10000));
        long needed = 0;
        std::vector<std::uint8_t> small(64, 0xEE);
        if (callback) {
            // Too small: the length it needs, nothing written, the frame kept.
            ASSERT_FALSE(library->copyFrame(device, small.data(), 64, needed));
            EXPECT_GT(needed, 64);
            EXPECT_EQ(small, std::vector<std::uint8_t>(64, 0xEE));
        }
        long bytes = 0;
        ASSERT_TRUE(library->copyFrame(device, got.data(), static_cast<long>(got.size()), bytes));
        if (callback) {
            EXPECT_EQ(bytes, needed);
        }
        std::vector<std::uint8_t> frame(got.begin(), got.begin() + bytes);
        EXPECT_TRUE(std::find(pictures.jpegs().begin(), pictures.jpegs().end(), frame) !=
                    pictures.jpegs().end())
            << "a frame of " << bytes << " bytes is none of the writer's JPEGs";
    }
    library->closeDevice(device);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopbackRaw, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

} // namespace
