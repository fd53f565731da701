// A camera unplugged while it streams and plugged in again: with replug on it comes back under
// its id, in its mode, with the brightness set through the library (which the camera sees
// again: a replugged camera starts from its defaults); without it the slot stays lost.
#include "uvc_bed.h"

#include <chrono>
#include <thread>

namespace {

using uvctest::UvcTest;

class UvcReplug : public UvcTest {};

// Asks until the slot says it is lost (bounded); whether it did.
bool waitLost(camTap& library, int device) {
    for (int i = 0; i < 2000; ++i) {
        if (library.isDeviceLost(device))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The feeder's lines from `from` on that show what the host asked of the camera's stream and
// controls.
std::vector<std::string> streamAndControlLines(uvctest::Feeder& feeder, std::size_t from) {
    std::vector<std::string> lines = feeder.logLines();
    std::vector<std::string> picked;
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind("set ", 0) == 0 || lines[i].rfind("streamo", 0) == 0)
            picked.push_back(lines[i]);
    return picked;
}

// Unplugs the camera and waits for the slot to say it is lost; then plugs it in again and
// waits for its node. The feeder's log length at the plug, or 0 when a step failed.
std::size_t unplugAndPlug(camTap& library, int device, uvctest::Feeder& feeder) {
    std::string error;
    std::size_t from = feeder.logLines().size();
    uvctest::StderrCapture quiet; // the platform's loss line, checked in UvcUnplug
    if (!feeder.command("unplug", error) || !feeder.waitLogLine("unplugged", from)) {
        ADD_FAILURE() << "the camera was not unplugged: " << error;
        return 0;
    }
    if (!waitLost(library, device)) {
        ADD_FAILURE() << "the slot never said it was lost";
        return 0;
    }
    from = feeder.logLines().size();
    if (!feeder.command("plug", error) || !feeder.waitLogLine("plugged", from) ||
        feeder.waitHostNode().empty()) {
        ADD_FAILURE() << "the camera did not come back: " << error;
        return 0;
    }
    return from;
}

// Catches: a replugged camera left lost, reopened in another mode or under another id, its
// brightness not set again (the camera is back at its default), set only after the stream
// started (frames of the default brightness handed out first), and frames that do not resume.
TEST_F(UvcReplug, WithReplugOnItComesBackInItsModeWithItsBrightness) {
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    const int device = camera.device;
    deviceDescription before;
    ASSERT_TRUE(camTap::describeDevice(device, before));
    camTap library;
    ASSERT_TRUE(library.setReplug(device, true));
    ASSERT_TRUE(library.setMode(device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library.openDevice(device));
    deviceControl reported;
    ASSERT_TRUE(library.setControl(device, "brightness", 20, reported)) << library.controlFailure;
    EXPECT_EQ(reported.value, 20);
    uvc_feeder::PictureControls bright;
    bright.brightness = 20;
    ASSERT_TRUE(uvctest::waitForPicture(library, device, bright, 320, 240));

    const std::size_t plugged = unplugAndPlug(library, device, camera.feeder);
    ASSERT_GT(plugged, 0u);
    for (int i = 0; i < 2000 && library.replugCount(device) == 0; ++i) {
        library.isDeviceLost(device);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(library.replugCount(device), 1u);
    EXPECT_FALSE(library.isDeviceLost(device));
    deviceDescription after;
    ASSERT_TRUE(camTap::describeDevice(device, after));
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(camTap::findDevice(before.id), device);
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library.getMode(device, width, height, fps, format));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_NEAR(fps, 30, 0.01);
    EXPECT_EQ(format, camTap::formatCode("YUY2"));
    // The camera is told the brightness before it is asked to stream, in the mode it had.
    EXPECT_EQ(streamAndControlLines(camera.feeder, plugged),
              (std::vector<std::string>{"set brightness 20", "streamon YUYV 320x240 30"}));

    // Every frame from the first on shows it.
    std::vector<std::uint8_t> frame;
    long previous = -1;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(uvctest::grab(library, device, frame, false, false)) << "frame " << i;
        auto number = uvctest::frameNumberOf(frame, width, height, false, false);
        ASSERT_TRUE(number) << "frame " << i << " without the feeder's bands";
        EXPECT_GT(static_cast<long>(*number), previous);
        previous = static_cast<long>(*number);
        EXPECT_TRUE(frame ==
                    uvctest::expectedFrame(false, *number, bright, width, height, false, false))
            << "frame " << *number << " after the replug is not the picture at brightness 20";
    }
    library.closeDevice(device);
}

// Catches: a lost slot reopened (or handing out frames) without the opt-in once its camera is
// back at its index, and one that stops saying it is lost.
TEST_F(UvcReplug, WithoutReplugItStaysLostWhenTheCameraIsBack) {
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    const int device = camera.device;
    camTap library;
    ASSERT_TRUE(library.setMode(device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library.openDevice(device));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(uvctest::grab(library, device, frame, false, false));

    const std::size_t plugged = unplugAndPlug(library, device, camera.feeder);
    ASSERT_GT(plugged, 0u);
    ASSERT_EQ(uvctest::deviceOfNode(camera.feeder.waitHostNode()), device)
        << "back at its index, where replug would reopen it";
    // Asked for a second: five times replug's interval of looking.
    bool lostAllAlong = true, frameWaited = false, collected = false;
    for (int i = 0; i < 50; ++i) {
        lostAllAlong = lostAllAlong && library.isDeviceLost(device);
        frameWaited = frameWaited || library.hasNewFrame(device);
        collected = collected || library.GetPixels(device, frame.data(), false, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(lostAllAlong);
    EXPECT_FALSE(frameWaited);
    EXPECT_FALSE(collected);
    EXPECT_EQ(library.replugCount(device), 0u);
    EXPECT_EQ(streamAndControlLines(camera.feeder, plugged), std::vector<std::string>{})
        << "the camera was opened again";
    library.closeDevice(device);
}

} // namespace
