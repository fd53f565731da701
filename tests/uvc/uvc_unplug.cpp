// A camera with a serial pulled out while it streams: how soon the library says it is lost
// (measured and printed, never asserted: the machine is shared), the one line it says it with,
// and no frame handed out once the camera went.
#include "uvc_bed.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using uvctest::UvcTest;
using clock_type = std::chrono::steady_clock;

// Delivery by callback (true) or from the grabber's buffer.
class UvcUnplug : public UvcTest, public ::testing::WithParamInterface<bool> {};

double millisecondsBetween(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Catches: a loss learnt only when frames stop for a time-out (or never), the loss line missing
// or said at every query, an old frame handed out again after the unplug (or any frame once the
// loss is known), and a frame the camera never sent before it went. Buffered delivery hands out
// the newest frame again until the loss is known, never after.
TEST_P(UvcUnplug, LostOnceAndNothingHandedOutAfterIt) {
    const bool callbackMode = GetParam();
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    const int device = camera.device;
    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(device, description));
    ASSERT_FALSE(description.serial.empty()) << "the suite's camera has a serial";
    camTap library;
    library.setUseCallback(callbackMode);
    ASSERT_TRUE(library.setMode(device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library.openDevice(device));
    const int width = library.frameWidth(device);
    const int height = library.frameHeight(device);
    std::vector<std::uint8_t> frame;
    long lastBefore = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(uvctest::grab(library, device, frame, false, false));
        auto number = uvctest::frameNumberOf(frame, width, height, false, false);
        ASSERT_TRUE(number);
        lastBefore = static_cast<long>(*number);
    }
    ASSERT_FALSE(library.isDeviceLost(device));

    const std::size_t logFrom = feeder.logLines().size();
    std::vector<long> handedOut; // frame numbers collected after the unplug command
    clock_type::time_point sent, lostAt, goneAt;
    bool lost = false, gone = false;
    std::vector<std::string> out, err;
    bool stillCollected = false, stillNewFrame = false;
    {
        uvctest::StdoutCapture libraryLines;
        uvctest::StderrCapture platformLines;
        sent = clock_type::now();
        if (feeder.command("unplug", error)) {
            // Collects whatever is handed out until the loss is said; the node is watched
            // meanwhile for the kernel's side of the time.
            while ((!lost || !gone) && clock_type::now() - sent < std::chrono::seconds(20)) {
                if (!gone && uvctest::hostNodeOf(feeder.setup().udc).empty()) {
                    gone = true;
                    goneAt = clock_type::now();
                }
                if (!lost && library.isDeviceLost(device)) {
                    lost = true;
                    lostAt = clock_type::now();
                }
                if (!lost && library.hasNewFrame(device) &&
                    library.GetPixels(device, frame.data(), false, false)) {
                    auto number = uvctest::frameNumberOf(frame, width, height, false, false);
                    handedOut.push_back(number ? static_cast<long>(*number) : -1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Lost is lost: asked again, nothing waits and nothing is collected.
            for (int i = 0; i < 3; ++i) {
                stillNewFrame = stillNewFrame || library.hasNewFrame(device);
                stillCollected =
                    stillCollected || library.GetPixels(device, frame.data(), false, false);
                lost = lost && library.isDeviceLost(device);
            }
        }
        err = platformLines.lines();
        out = libraryLines.lines();
    }
    ASSERT_TRUE(lost) << "no loss said within 20 s of the unplug: " << error;
    EXPECT_FALSE(stillNewFrame);
    EXPECT_FALSE(stillCollected);

    // What the camera sent before it went: every frame handed out after the unplug is one of
    // those, newer than the last collected before it.
    auto unplugged = feeder.waitLogLine("unplugged", logFrom);
    ASSERT_TRUE(unplugged);
    long lastSent = -1;
    for (const std::string& line : feeder.logLines()) {
        if (line == "unplugged")
            break;
        lastSent = std::max(lastSent, uvctest::loggedFrame(line));
    }
    long previous = lastBefore;
    for (long number : handedOut) {
        if (callbackMode) {
            EXPECT_GT(number, previous) << "a frame handed out again, or without the bands";
        } else {
            EXPECT_GE(number, previous) << "an older frame, or one without the bands";
        }
        EXPECT_LE(number, lastSent) << "a frame the camera did not send before it went";
        previous = number;
    }
    EXPECT_EQ(out, std::vector<std::string>{
                       "ERROR: device " + std::to_string(device) + " (" + description.name +
                       ") is lost: it was unplugged or its driver went; close it and open it "
                       "again once it is back"});
    EXPECT_EQ(err, std::vector<std::string>{"camTap platform: " + description.name + " (" +
                                            camera.node + "): VIDIOC_DQBUF: No such device"});

    const double interval = 1000.0 / 30;
    const double afterCommand = millisecondsBetween(sent, lostAt);
    RecordProperty("loss_after_unplug_command_ms", std::to_string(afterCommand));
    std::printf("loss said %.1f ms after the unplug command (frame interval %.1f ms)", afterCommand,
                interval);
    if (gone) {
        const double afterNode = millisecondsBetween(goneAt, lostAt);
        RecordProperty("loss_after_node_gone_ms", std::to_string(afterNode));
        std::printf(", %.1f ms after its node went", afterNode);
    }
    std::printf("; %zu frame(s) collected after the command\n", handedOut.size());
    library.closeDevice(device);
}

INSTANTIATE_TEST_SUITE_P(Uvc, UvcUnplug, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Callback" : "Buffered");
});

} // namespace
