// A real device lost while the library streams it: vivid's Disconnect (the node goes as on an
// unplug) and ENODEV injected at VIDIOC_DQBUF through the platform's ioctl seam. The library
// says so once, at once, and hands out no frame after it; the close is prompt.
#include "source_fixture.h"

#include "win32/testing.h"

#include <linux/videodev2.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

struct lostCase {
    const char* name;
    bool callback;
    bool disconnect; // vivid's Disconnect; else ENODEV injected at DQBUF
};

class DeviceLost : public v4l2test::VividWebcamTest,
                   public ::testing::WithParamInterface<lostCase> {
  protected:
    void SetUp() override {
        VividWebcamTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    }
    void TearDown() override {
        platform_testing::clearFaults();
        if (!IsSkipped() && GetParam().disconnect) {
            EXPECT_TRUE(vividctl::reload()) << "vivid back for the tests after this one";
        }
        VividWebcamTest::TearDown();
    }
};

// Catches: a loss the library never notices (the last frame, or true, forever), one line per
// call instead of one, a frame after the loss, a close that hangs on the lost node.
TEST_P(DeviceLost, IsReportedOnceAndTheCloseIsPrompt) {
    const lostCase& c = GetParam();
    auto library = std::make_unique<camTap>();
    library->setUseCallback(c.callback);
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
    EXPECT_FALSE(library->isDeviceLost(device_));
    deviceDescription described; // while it is listed
    ASSERT_TRUE(camTap::describeDevice(device_, described));
    const std::string& name = described.name;

    bool lost = false;
    double seconds = 0;
    std::string printed = v4l2test::stdoutOf([&] {
        v4l2test::stderrOf([&] {
            auto start = std::chrono::steady_clock::now();
            if (c.disconnect) {
                ASSERT_TRUE(vividctl::press(node_, "Disconnect"));
            } else {
                platform_testing::failIoctl("VIDIOC_DQBUF", ENODEV);
            }
            auto end = start + std::chrono::seconds(10);
            while (!(lost = library->isDeviceLost(device_)) &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (int i = 0; i < 3; i++) {
                EXPECT_FALSE(library->hasNewFrame(device_));
                EXPECT_FALSE(library->GetPixels(device_, frame.data(), false, true));
            }
        });
    });
    ASSERT_TRUE(lost);
    // A figure, not a limit: how soon the loss showed on this (emulated, shared) machine.
    std::printf("lost after %.3f s\n", seconds);
    EXPECT_EQ(printed, "ERROR: device " + std::to_string(device_) + " (" + name +
                           ") is lost: it was unplugged or its driver went; close it and open it "
                           "again once it is back\n");
    EXPECT_TRUE(v4l2test::finishesWithin(30, [&] { library->closeDevice(device_); }));
    EXPECT_FALSE(library->isDeviceLost(device_));
    if (!c.disconnect) {
        // Nothing happened to the device itself: it opens and streams again.
        ASSERT_TRUE(library->openDevice(device_));
        EXPECT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
        EXPECT_FALSE(library->isDeviceLost(device_));
    }
}

INSTANTIATE_TEST_SUITE_P(Vivid, DeviceLost,
                         ::testing::Values(lostCase{"CallbackDisconnect", true, true},
                                           lostCase{"BufferedDisconnect", false, true},
                                           lostCase{"CallbackInjected", true, false},
                                           lostCase{"BufferedInjected", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
