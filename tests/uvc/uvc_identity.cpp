// USB cameras' identities on uvcvideo: two identical cameras (one vendor, product and serial)
// on two ports get two ids, and a camera unplugged and plugged in again with replug on is
// reopened and streams again.
#include "uvc_bed.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using uvctest::UvcTest;

class UvcIdentity : public UvcTest {};

// Catches: two identical cameras given one id (the second cannot be opened by it), ids or USB
// facts not read from sysfs, the serial-only id taken for one of the two instead of refused.
TEST_F(UvcIdentity, TwoIdenticalCamerasGetTwoIdsByTheirPorts) {
    std::string error;
    uvctest::Feeder* first = uvctest::sharedCamera(error);
    ASSERT_NE(first, nullptr) << error;
    uvctest::Feeder second;
    const uvctest::CameraSetup setup = uvctest::suiteCamera(uvctest::kOwnUdc);
    ASSERT_TRUE(second.start(setup, error)) << error;
    int devices[2] = {uvctest::deviceOfNode(first->waitHostNode()),
                      uvctest::deviceOfNode(second.waitHostNode())};
    ASSERT_GE(devices[0], 0);
    ASSERT_GE(devices[1], 0);
    const unsigned vendor = static_cast<unsigned>(std::stoul(setup.vendor, nullptr, 16));
    const unsigned product = static_cast<unsigned>(std::stoul(setup.product, nullptr, 16));
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
    const std::string serialId = std::string("usb:") + ids + ":" + setup.serial;
    deviceDescription described[2];
    for (int i : {0, 1}) {
        ASSERT_TRUE(camTap::describeDevice(devices[i], described[i]));
        EXPECT_EQ(described[i].bus, "usb");
        EXPECT_EQ(described[i].vendorId, vendor);
        EXPECT_EQ(described[i].productId, product);
        EXPECT_EQ(described[i].serial, setup.serial);
        EXPECT_EQ(described[i].driver, "uvcvideo");
        EXPECT_FALSE(described[i].port.empty());
        EXPECT_EQ(described[i].id, serialId + "@" + described[i].port);
        EXPECT_EQ(camTap::findDevice(described[i].id), devices[i]) << described[i].id;
    }
    EXPECT_NE(described[0].id, described[1].id);
    std::string note;
    EXPECT_EQ(camTap::findDevice(serialId, note), -1);
    EXPECT_NE(note.find("names more than one device"), std::string::npos) << note;
}

// Catches: ids that change when either of two identical cameras is unplugged and plugged in
// again (an id taken from the node's number or the USB device's number instead of its port),
// and an id that stops finding its camera while the other one is out.
TEST_F(UvcIdentity, TwoIdenticalCamerasKeepTheirIdsAcrossAReplugOfEither) {
    std::string error;
    uvctest::Feeder* first = uvctest::sharedCamera(error);
    ASSERT_NE(first, nullptr) << error;
    uvctest::Feeder second;
    ASSERT_TRUE(second.start(uvctest::suiteCamera(uvctest::kOwnUdc), error)) << error;
    uvctest::Feeder* feeders[2] = {first, &second};
    auto deviceOf = [&](int k) { return uvctest::deviceOfNode(feeders[k]->waitHostNode()); };
    auto idOf = [&](int k) {
        deviceDescription described;
        return camTap::describeDevice(deviceOf(k), described) ? described.id : "";
    };
    const std::string ids[2] = {idOf(0), idOf(1)};
    ASSERT_FALSE(ids[0].empty());
    ASSERT_NE(ids[0], ids[1]);
    for (int k : {0, 1}) {
        const int other = 1 - k;
        std::size_t logFrom = feeders[k]->logLines().size();
        ASSERT_TRUE(feeders[k]->command("unplug", error)) << error;
        ASSERT_TRUE(feeders[k]->waitLogLine("unplugged", logFrom));
        ASSERT_TRUE(feeders[k]->waitHostGone());
        std::string note;
        EXPECT_EQ(camTap::findDevice(ids[other], note), deviceOf(other))
            << "camera " << other << " while camera " << k << " is out: " << note;
        EXPECT_EQ(camTap::findDevice(ids[k], note), -1) << "camera " << k << " is out";
        logFrom = feeders[k]->logLines().size();
        ASSERT_TRUE(feeders[k]->command("plug", error)) << error;
        ASSERT_TRUE(feeders[k]->waitLogLine("plugged", logFrom));
        ASSERT_FALSE(feeders[k]->waitHostNode().empty());
        for (int j : {0, 1}) {
            EXPECT_EQ(idOf(j), ids[j]) << "camera " << j << " after camera " << k << "'s replug";
            EXPECT_EQ(camTap::findDevice(ids[j], note), deviceOf(j)) << note;
        }
    }
}

// Catches: a camera that came back (same serial and port) left lost with replug on, or
// reopened in another mode; frames that do not resume.
TEST_F(UvcIdentity, AReplugReopensTheCameraInItsMode) {
    uvctest::OwnCamera camera;
    std::string error;
    ASSERT_TRUE(uvctest::startOwnCamera(camera, error)) << error;
    uvctest::Feeder& feeder = camera.feeder;
    const int device = camera.device;
    deviceDescription before;
    ASSERT_TRUE(camTap::describeDevice(device, before));
    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->setReplug(device, true));
    ASSERT_TRUE(library->setMode(device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library->openDevice(device));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(uvctest::grab(*library, device, frame, false, false));
    // Back to the device's own mode at the next open: the replug keeps the one it delivered.
    library->clearMode(device);

    std::size_t logFrom = feeder.logLines().size();
    uvctest::StderrCapture quiet;
    ASSERT_TRUE(feeder.command("unplug", error)) << error;
    ASSERT_TRUE(feeder.waitLogLine("unplugged", logFrom));
    bool lost = false;
    for (int i = 0; i < 2000 && !lost; i++) {
        lost = library->isDeviceLost(device);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(lost);
    logFrom = feeder.logLines().size();
    ASSERT_TRUE(feeder.command("plug", error)) << error;
    ASSERT_TRUE(feeder.waitLogLine("plugged", logFrom));
    ASSERT_FALSE(feeder.waitHostNode().empty());
    for (int i = 0; i < 2000 && library->replugCount(device) == 0; i++) {
        library->isDeviceLost(device);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(library->replugCount(device), 1u);
    deviceDescription after;
    ASSERT_TRUE(camTap::describeDevice(device, after));
    EXPECT_EQ(after.id, before.id);
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library->getMode(device, width, height, fps, format));
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_EQ(format, camTap::formatCode("YUY2"));
    EXPECT_TRUE(uvctest::grab(*library, device, frame, false, false));
    library->closeDevice(device);
}

} // namespace
