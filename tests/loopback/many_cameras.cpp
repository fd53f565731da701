// Every vivid webcam of one load open at once through one library object: each delivers in
// both delivery modes, closing all is prompt, and nothing stays open or mapped.
#include "source_fixture.h"
#include "vivid.h"
#include "vivid_control.h"
#include "win32/testing.h"

#include <linux/videodev2.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// How long each mode streams: CAMTAP_MANY_CAMERAS_SECONDS (60 for the full run), else 10.
int streamSeconds() {
    const char* text = std::getenv("CAMTAP_MANY_CAMERAS_SECONDS");
    int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 10;
}

class ManyCameras : public v4l2test::VividTest, public ::testing::WithParamInterface<bool> {};

// Catches: a device that stops delivering while others stream (a shared thread, lock or
// buffer), a close that waits on the others, a descriptor or mapping left behind.
TEST_P(ManyCameras, AllVividWebcamsStreamThroughOneLibraryObject) {
    std::vector<int> devices;
    for (const vivid::Node& node : vivid::captureNodes()) {
        ASSERT_TRUE(vividctl::setFormat(node.devPath, V4L2_PIX_FMT_YUYV, 320, 180));
        // The frame counter in the picture: every frame differs from the one before.
        ASSERT_TRUE(vividctl::setMenu(node.devPath, "OSD Text Mode", "All"));
        int device = vividctl::deviceIndex("v4l2:" + node.busInfo + "/" + node.name);
        ASSERT_GE(device, 0) << node.devPath;
        devices.push_back(device);
    }
    if (devices.size() < 8)
        GTEST_SKIP() << "needs vivid loaded with many webcams (n_devs=16)";
    long objectsBefore = platform_testing::liveObjects();
    auto library = std::make_unique<camTap>();
    library->setUseCallback(GetParam());
    for (int device : devices)
        ASSERT_TRUE(library->openDevice(device)) << "device " << device;

    // Frames that differ from the one collected before from the same device.
    std::vector<long> frames(devices.size(), 0);
    std::vector<std::vector<std::uint8_t>> last(devices.size());
    std::vector<std::uint8_t> pixels(320 * 180 * 3);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(streamSeconds());
    while (std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (GetParam() && !library->hasNewFrame(devices[i]))
                continue;
            if (library->GetPixels(devices[i], pixels.data(), false, false) && pixels != last[i]) {
                ++frames[i];
                last[i] = pixels;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_GT(frames[i], 1) << "device " << devices[i] << " did not stream";

    auto closing = std::chrono::steady_clock::now();
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] {
        for (int device : devices)
            library->closeDevice(device);
    })) << "closing all took longer than 30 s";
    double closeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    EXPECT_EQ(vividctl::openVideoDescriptors(), 0);
    EXPECT_EQ(vividctl::videoMappings(), 0);
    library.reset();
    EXPECT_EQ(platform_testing::liveObjects(), objectsBefore) << "every platform object released";
    std::printf("%zu devices for %d s, closed in %.2f s; frames collected per device:",
                devices.size(), streamSeconds(), closeSeconds);
    for (long n : frames)
        std::printf(" %ld", n);
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyCameras, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

} // namespace
