// A device unplugged while it streams: the library learns of it from the graph's event queue,
// says so once, and hands out no frame after it, in each delivery mode; a camera that stays
// plugged in is never called lost, and a lost one opens again once closed.
#include "libTestSupport.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using platform_testing::VirtualCamera;

struct lossCase {
    const char* name;
    bool callback;
    bool modeSet; // buffered mode with a mode set: the receiver keeps the newest frame
    bool unplugged;
};

class deviceLoss : public libtest::libraryTest, public ::testing::WithParamInterface<lossCase> {
  protected:
    // Until the device is lost or its camera made frame 6 (which an unplugged one never does).
    bool waitForLossOrSixFrames() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (library->isDeviceLost(0)) {
                return true;
            }
            if (platform_testing::captureTimeNs(0, 6) >= 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "neither lost nor six frames in 10 s";
        return false;
    }
};

const char* const kLostLine = "ERROR: device 0 (Unplugged Cam) is lost: it was unplugged or its "
                              "driver went; close it and open it again once it is back";

// Catches: an unplug the library never notices (true, or the last frame, forever), a line per
// call instead of one, a frame handed out after the loss, a loss that outlives a close and
// open, and a camera that stays called lost though nothing happened to it.
TEST_P(deviceLoss, IsReportedOnceAndEndsTheFrames) {
    const lossCase& c = GetParam();
    ASSERT_TRUE(platform_testing::installCameras({libtest::webcam("Unplugged Cam")}));
    if (c.unplugged) {
        platform_testing::failCall("VirtualCamera::Unplug", S_OK, 4);
    }
    library = libtest::quietLibrary();
    library->setUseCallback(c.callback);
    if (c.modeSet) {
        ASSERT_TRUE(library->setMode(0, 0, 0, 0, 0));
    }
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;

    bool lost = false;
    std::vector<unsigned char> frame(static_cast<size_t>(library->frameSize(0)));
    std::vector<std::string> lines = libtest::linesPrintedBy([&] {
        lost = waitForLossOrSixFrames();
        if (lost) {
            for (int i = 0; i < 3; i++) {
                EXPECT_FALSE(library->hasNewFrame(0));
                EXPECT_FALSE(library->GetPixels(0, frame.data(), false, false));
                EXPECT_TRUE(library->isDeviceLost(0));
            }
        }
    });
    EXPECT_EQ(lost, c.unplugged);
    EXPECT_EQ(lines,
              c.unplugged ? std::vector<std::string>{kLostLine} : std::vector<std::string>{});
    if (!c.unplugged) {
        EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
    }

    verbose = false;
    library->closeDevice(0);
    EXPECT_FALSE(library->isDeviceLost(0)); // not open
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;
    EXPECT_FALSE(library->isDeviceLost(0));
    if (c.callback) {
        EXPECT_TRUE(waitForNewFrame(*library, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, deviceLoss,
                         ::testing::Values(lossCase{"callback", true, false, true},
                                           lossCase{"buffered", false, false, true},
                                           lossCase{"bufferedWithMode", false, true, true},
                                           lossCase{"callbackPluggedIn", true, false, false},
                                           lossCase{"bufferedPluggedIn", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct replugCase {
    const char* name;
    bool callback;
};

class deviceReplug : public libtest::libraryTest,
                     public ::testing::WithParamInterface<replugCase> {};

// Catches: a device that comes back left lost with replug on, reopened in another mode than the
// one it had, frames that do not resume, a reopening not counted, the setting lost by a close.
TEST_P(deviceReplug, ReopensTheDeviceInItsModeWhenItIsBack) {
    ASSERT_TRUE(platform_testing::installCameras({libtest::modesWebcam("Unplugged Cam")}));
    platform_testing::failCall("VirtualCamera::Unplug", S_OK, 4);
    library = libtest::quietLibrary();
    library->setUseCallback(GetParam().callback);
    EXPECT_FALSE(library->setReplug(MAX_DEVICES, true));
    ASSERT_TRUE(library->setReplug(0, true));
    ASSERT_TRUE(library->setMode(0, 320, 240, 60, CAMTAP_FOURCC('B', 'G', 'R', '3')));
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;
    EXPECT_EQ(library->replugCount(0), 0u);
    // The mode it delivers stays even when no mode is set any more: a device plugged in again
    // starts in its own (640 x 480 YUY2 here).
    library->clearMode(0);

    std::vector<std::string> lines = libtest::linesPrintedBy([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (library->replugCount(0) == 0 && std::chrono::steady_clock::now() < end) {
            library->isDeviceLost(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(library->replugCount(0), 1u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kLostLine)), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("SETUP: device 0 (root\\camtap_virtual_camera\\0) is back; "
                                     "opening it again")),
              1);
    EXPECT_TRUE(library->isDeviceOpen(0));
    EXPECT_FALSE(library->isDeviceLost(0));
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library->getMode(0, width, height, fps, format));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(format, CAMTAP_FOURCC('B', 'G', 'R', '3'));
    if (GetParam().callback) {
        EXPECT_TRUE(waitForNewFrame(*library, 0));
    }
    std::vector<unsigned char> frame(static_cast<size_t>(library->frameSize(0)));
    verbose = false;
    EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
    verbose = true;
}

// Catches: a device looked for only when the loss is read (one gone for a while is never
// reopened), and one reopened while it is not listed.
TEST_F(deviceLoss, AReplugWaitsForTheDeviceToBeListedAgain) {
    const VirtualCamera camera = libtest::webcam("Unplugged Cam");
    ASSERT_TRUE(platform_testing::installCameras({camera}));
    platform_testing::failCall("VirtualCamera::Unplug", S_OK, 4);
    library = libtest::quietLibrary();
    ASSERT_TRUE(library->setReplug(0, true));
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    // Out of the list; the graph streams on with the filter it holds until the unplug.
    platform_testing::removeCameras();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!library->isDeviceLost(0) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(library->isDeviceLost(0));
    for (int i = 0; i < 50; i++) { // a few looks at the list, each finding nothing
        EXPECT_TRUE(library->isDeviceLost(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(library->replugCount(0), 0u);
    ASSERT_TRUE(platform_testing::installCameras({camera}));
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (library->isDeviceLost(0) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    verbose = true;
    EXPECT_FALSE(library->isDeviceLost(0));
    EXPECT_EQ(library->replugCount(0), 1u);
    EXPECT_TRUE(waitForNewFrame(*library, 0));
}

INSTANTIATE_TEST_SUITE_P(Table, deviceReplug,
                         ::testing::Values(replugCase{"callback", true},
                                           replugCase{"buffered", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
