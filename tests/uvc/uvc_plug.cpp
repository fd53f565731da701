// A camera pulled out while it streams, plugged back in, and two identical cameras at once.
#include "uvc_bed.h"

#include <set>

namespace {

using uvctest::UvcTest;

class UvcPlug : public UvcTest {};

// The frames of one open device all carry the feeder's bands, in increasing order.
void expectFrames(camTap& library, int device, int count, const char* what) {
    std::uint32_t last = 0;
    std::set<std::uint32_t> seen;
    std::vector<std::uint8_t> frame;
    int width = library.frameWidth(device);
    int height = library.frameHeight(device);
    for (int attempt = 0; attempt < 60 && static_cast<int>(seen.size()) < count; ++attempt) {
        ASSERT_TRUE(uvctest::grab(library, device, frame, false, false)) << what;
        auto number = uvctest::frameNumberOf(frame, width, height, false, false);
        ASSERT_TRUE(number) << what << ": a frame without the feeder's bands";
        if (!seen.empty()) {
            ASSERT_GT(*number, last) << what;
        }
        last = *number;
        seen.insert(*number);
    }
    EXPECT_EQ(static_cast<int>(seen.size()), count) << what;
}

// Catches: a collection that hangs or keeps handing out the last frame after the kernel took
// the device away, the loss not reported (or reported more than once), a close that hangs on
// the lost device, and a replugged camera (same serial
// and port, new USB device and node) that cannot be opened again.
TEST_F(UvcPlug, UnplugWhileStreamingThenReplug) {
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    const std::string& node = camera.node;
    const int device = camera.device;
    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->setMode(device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library->openDevice(device));
    expectFrames(*library, device, 2, "before the unplug");

    deviceDescription description;
    ASSERT_TRUE(camTap::describeDevice(device, description));
    std::size_t logFrom = feeder.logLines().size();
    auto reported = std::make_unique<uvctest::StderrCapture>();
    ASSERT_TRUE(feeder.command("unplug", error)) << error;
    ASSERT_TRUE(feeder.waitLogLine("unplugged", logFrom));
    ASSERT_TRUE(feeder.waitHostGone()) << node << " stayed after the unplug";
    // The one frame that arrived before the unplug and waits may still be collected; then none.
    int handedOut = 0;
    bool lastGot = true;
    ASSERT_TRUE(uvctest::finishesWithin(20, [&] {
        std::vector<std::uint8_t> frame;
        for (int i = 0; i < 3; ++i) {
            lastGot = uvctest::grab(*library, device, frame, false, false, 1);
            handedOut += lastGot ? 1 : 0;
        }
    })) << "collecting from the unplugged camera hangs";
    EXPECT_LE(handedOut, 1) << "frames handed out after the unplug";
    EXPECT_FALSE(lastGot) << "frames still handed out after the unplug";
    ASSERT_TRUE(uvctest::finishesWithin(20, [&] { library->closeDevice(device); }))
        << "closing the unplugged camera hangs";
    // Reported once, naming the device and the kernel's reason.
    std::vector<std::string> expected = {"camTap platform: " + description.name + " (" + node +
                                         "): VIDIOC_DQBUF: No such device"};
    EXPECT_EQ(reported->lines(), expected);
    reported.reset();

    logFrom = feeder.logLines().size();
    ASSERT_TRUE(feeder.command("plug", error)) << error;
    ASSERT_TRUE(feeder.waitLogLine("plugged", logFrom));
    std::string replugged = feeder.waitHostNode();
    ASSERT_FALSE(replugged.empty()) << "no node after the replug";
    int again = uvctest::deviceOfNode(replugged);
    ASSERT_GE(again, 0);
    library = std::make_unique<camTap>();
    ASSERT_TRUE(library->setMode(again, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library->openDevice(again));
    expectFrames(*library, again, 2, "after the replug");
    library->closeDevice(again);
}

// Catches: two cameras with one vendor, product and serial taken for one (listed once, one
// device path, or both opens reaching the same node), and one stream stopping the other.
TEST_F(UvcPlug, TwoIdenticalCamerasStreamAtOnce) {
    std::string error;
    uvctest::Feeder* first = uvctest::sharedCamera(error);
    ASSERT_NE(first, nullptr) << error;
    uvctest::Feeder second;
    ASSERT_TRUE(second.start(uvctest::suiteCamera(uvctest::kOwnUdc), error)) << error;
    std::string nodes[2] = {first->waitHostNode(), second.waitHostNode()};
    ASSERT_NE(nodes[0], nodes[1]);
    int devices[2] = {uvctest::deviceOfNode(nodes[0]), uvctest::deviceOfNode(nodes[1])};
    ASSERT_GE(devices[0], 0);
    ASSERT_GE(devices[1], 0);
    ASSERT_NE(devices[0], devices[1]);
    deviceDescription descriptions[2];
    ASSERT_TRUE(camTap::describeDevice(devices[0], descriptions[0]));
    ASSERT_TRUE(camTap::describeDevice(devices[1], descriptions[1]));
    // One card name: the second of them gets " #2".
    EXPECT_TRUE(descriptions[1].name == descriptions[0].name + " #2" ||
                descriptions[0].name == descriptions[1].name + " #2")
        << descriptions[0].name << " and " << descriptions[1].name;
    EXPECT_NE(descriptions[0].path, descriptions[1].path);

    camTap library;
    for (int i : {0, 1}) {
        ASSERT_TRUE(library.setMode(devices[i], 320, 240, 30, camTap::formatCode("YUY2")));
        ASSERT_TRUE(library.openDevice(devices[i])) << nodes[i];
    }
    std::size_t logFrom[2] = {first->logLines().size(), second.logLines().size()};
    // Taken in turns: both streams run at once.
    for (int round = 0; round < 3; ++round)
        for (int i : {0, 1})
            expectFrames(library, devices[i], 1, nodes[i].c_str());
    EXPECT_TRUE(
        first->waitLog([](const std::string& l) { return l.rfind("frame ", 0) == 0; }, logFrom[0]));
    EXPECT_TRUE(
        second.waitLog([](const std::string& l) { return l.rfind("frame ", 0) == 0; }, logFrom[1]));
    for (int i : {0, 1})
        library.closeDevice(devices[i]);
}

} // namespace
