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

// A webcam at 320 x 180 YUYV (not vivid's own format, which a driver loaded again starts in);
// vivid loaded again after a test that unplugged it, and the faults cleared.
class Unplugged : public v4l2test::VividWebcamTest {
  protected:
    void SetUp() override {
        VividWebcamTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    }
    void TearDown() override {
        platform_testing::clearFaults();
        if (!IsSkipped() && reloadAfter_) {
            EXPECT_TRUE(vividctl::reload()) << "vivid back for the tests after this one";
        }
        VividWebcamTest::TearDown();
    }
    bool reloadAfter_ = true;
};

class DeviceLost : public Unplugged, public ::testing::WithParamInterface<lostCase> {
  protected:
    void SetUp() override {
        reloadAfter_ = GetParam().disconnect;
        Unplugged::SetUp();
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

struct replugCase {
    const char* name;
    bool replug;
};

class DeviceReplug : public Unplugged, public ::testing::WithParamInterface<replugCase> {};

// vivid's Disconnect unplugs the node until its last descriptor is closed, then registers it
// again: a camera plugged out and in. Catches: a device that came back left lost with replug
// on, frames that do not resume, a reopening not counted; with replug off, a device reopened all
// the same, even after vivid was unloaded and loaded again (the same bus info and card, so the
// same id), and a lost device still holding the driver (it could not be unloaded).
TEST_P(DeviceReplug, ADeviceThatComesBackIsReopenedOnlyWhenAsked) {
    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->setReplug(device_, GetParam().replug));
    ASSERT_TRUE(library->openDevice(device_));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
    std::string printed = v4l2test::stdoutOf([&] {
        v4l2test::stderrOf([&] {
            ASSERT_TRUE(vividctl::press(node_, "Disconnect"));
            for (int i = 0;
                 i < 1000 && !library->isDeviceLost(device_) && library->replugCount(device_) == 0;
                 i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
    });
    EXPECT_NE(printed.find("is lost"), std::string::npos) << printed;
    if (!GetParam().replug) {
        EXPECT_TRUE(library->isDeviceLost(device_));
        ASSERT_TRUE(vividctl::reload()) << "the lost device let go of the driver";
        v4l2test::stdoutOf([&] {
            for (int i = 0; i < 100; i++) {
                EXPECT_TRUE(library->isDeviceLost(device_));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        EXPECT_EQ(library->replugCount(device_), 0u);
        EXPECT_FALSE(library->GetPixels(device_, frame.data(), false, true));
        return;
    }
    ASSERT_EQ(library->replugCount(device_), 1u);
    EXPECT_FALSE(library->isDeviceLost(device_));
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library->getMode(device_, width, height, fps, format));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 180);
    EXPECT_EQ(format, CAMTAP_FOURCC('Y', 'U', 'Y', '2'));
    EXPECT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
    EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, false, true, false), "");
}

INSTANTIATE_TEST_SUITE_P(Vivid, DeviceReplug,
                         ::testing::Values(replugCase{"ReplugOn", true},
                                           replugCase{"ReplugOff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
