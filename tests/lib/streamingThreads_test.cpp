// Closing, reopening and destroying while the streaming threads deliver. Meant to run under
// ThreadSanitizer as well: a race between the receiver and the teardown shows there.
#include "libTestSupport.h"

#include <memory>

namespace {

using libtest::webcam;
using platform_testing::VirtualCamera;

class streamingThreads : public libtest::libraryTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        libraryTest::SetUp();
        VirtualCamera fast = webcam("fast one");
        fast.framesPerSecond = 200;
        VirtualCamera other = webcam("fast two");
        other.framesPerSecond = 200;
        other.width = 160;
        other.height = 120;
        platform_testing::installCameras({fast, other});
        library = libtest::quietLibrary();
        library->setUseCallback(GetParam());
        verbose = false;
    }
    // Collects a few frames of an open device.
    void collect(int id, int count) {
        std::vector<unsigned char> frame(library->frameSize(id));
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(library->GetPixels(id, frame.data(), i % 2 == 0, i % 3 == 0)) << id;
        EXPECT_NE(library->GetPixels(id, true, true), nullptr);
    }
};

TEST_P(streamingThreads, CloseAndReopenWhileFramesArrive) {
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->openDevice(1));
    for (int round = 0; round < 10; ++round) {
        collect(0, 3);
        collect(1, 2);
        ASSERT_TRUE(library->reopenDevice(0));
        EXPECT_TRUE(library->hasNewFrame(0) || GetParam());
        library->closeDevice(1);
        collect(0, 2);
        ASSERT_TRUE(library->openDevice(1, 320, 240, 0));
    }
    EXPECT_EQ(library->frameSize(0), 320 * 240 * 3);
    EXPECT_EQ(library->frameSize(1), 160 * 120 * 3);
}

// Closed right after opening, before anything was collected: the receiver may be in the middle
// of a copy when the teardown detaches it.
TEST_P(streamingThreads, CloseWhileTheFirstFramesArrive) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(library->openDevice(0));
        library->closeDevice(0);
    }
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

TEST_P(streamingThreads, DestroyTheLibraryWithBothDevicesStreaming) {
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->openDevice(1));
    collect(0, 2);
    collect(1, 2);
    library.reset();
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, streamingThreads, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Callback" : "Buffered";
                         });

} // namespace
