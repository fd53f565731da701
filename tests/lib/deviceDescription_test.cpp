// Devices described without streaming them: names, paths, nodes and modes as the system lists
// them, numbered as countDevices and openDevice number them.
#include "libTestSupport.h"

#include <cmath>
#include <memory>

namespace {

using libtest::modesWebcam;
using libtest::rangeCamera;
using platform_testing::VirtualCamera;

const unsigned long yuy2 = CAMTAP_FOURCC('Y', 'U', 'Y', '2');
const unsigned long mjpg = CAMTAP_FOURCC('M', 'J', 'P', 'G');
const unsigned long bgr3 = CAMTAP_FOURCC('B', 'G', 'R', '3');

// The rate a virtual camera at `fps` lists: its frame interval in whole 100 ns units.
double listed(double fps) {
    return 1e7 / static_cast<double>(std::llround(1e7 / fps));
}

deviceMode one(unsigned long format, int width, int height, double fps) {
    return {format, width, height, width, height, 0, 0, listed(fps), listed(fps)};
}

std::string text(const deviceMode& m) {
    char name[5] = {static_cast<char>(m.format), static_cast<char>(m.format >> 8),
                    static_cast<char>(m.format >> 16), static_cast<char>(m.format >> 24), 0};
    return std::string(name) + " " + std::to_string(m.minWidth) + "x" +
           std::to_string(m.minHeight) + "-" + std::to_string(m.maxWidth) + "x" +
           std::to_string(m.maxHeight) + " step " + std::to_string(m.stepWidth) + "x" +
           std::to_string(m.stepHeight) + " fps " + std::to_string(m.minFps) + "-" +
           std::to_string(m.maxFps);
}

std::vector<std::string> texts(const std::vector<deviceMode>& modes) {
    std::vector<std::string> result;
    for (const deviceMode& m : modes) {
        result.push_back(text(m));
    }
    return result;
}

std::string virtualPath(int index) {
    return "\\\\?\\root#camtap_virtual_camera#" + std::to_string(index);
}

struct listedDevice {
    VirtualCamera camera;
    bool listed;                   // the device has a property bag
    std::string name;              // as described, UTF-8
    std::vector<deviceMode> modes; // as described
};

std::vector<listedDevice> devices() {
    VirtualCamera unreadable = libtest::webcam("No Properties");
    unreadable.hasPropertyBag = false;
    VirtualCamera described = libtest::webcam("unused");
    described.hasFriendlyName = false;
    described.description = u"Only Described";
    VirtualCamera accented = libtest::webcam("x");
    accented.friendlyName = u"Cam\u00e9ra \u00fc";
    VirtualCamera noConfig = libtest::webcam("No Stream Configuration");
    noConfig.streamConfig = false;
    // The same mode twice, as a driver may list it: described once.
    VirtualCamera twice = libtest::webcam("Twice");
    platform_testing::CameraMode again;
    again.format = platform_testing::PixelFormat::RGB24;
    again.width = 320;
    again.height = 240;
    again.framesPerSecond = 30;
    twice.modes = {again, again};
    return {
        {modesWebcam("Webcam"),
         true,
         "Webcam",
         {one(yuy2, 640, 480, 30), one(mjpg, 1280, 720, 30), one(yuy2, 1280, 720, 10),
          one(mjpg, 1920, 1080, 30), one(bgr3, 320, 240, 60)}},
        {unreadable, false, "", {}},
        {rangeCamera("Ranges"),
         true,
         "Ranges",
         {one(bgr3, 320, 240, 30),
          {yuy2, 160, 120, 1280, 960, 16, 8, listed(5), listed(30)},
          {mjpg, 1920, 1080, 1920, 1080, 0, 0, listed(15), listed(60)}}},
        {described, true, "Only Described", {one(bgr3, 320, 240, 30)}},
        {accented, true, "Cam\xc3\xa9ra \xc3\xbc", {one(bgr3, 320, 240, 30)}},
        {noConfig, true, "No Stream Configuration", {}},
        {twice, true, "Twice", {one(bgr3, 320, 240, 30)}},
        // Its crossbar joins the description's graph, and goes with it.
        {libtest::captureCard("Card"), true, "Card", {one(bgr3, 320, 240, 30)}},
    };
}

class deviceDescriptions : public libtest::libraryTest {
  protected:
    void SetUp() override {
        libraryTest::SetUp();
        std::vector<VirtualCamera> cameras;
        for (const listedDevice& device : devices()) {
            cameras.push_back(device.camera);
        }
        ASSERT_TRUE(platform_testing::installCameras(cameras));
    }
};

// Without a library object, as countDevices is called: every device with readable properties,
// in order, with nothing streamed and nothing left alive.
TEST_F(deviceDescriptions, DescribeEveryDeviceCountDevicesCounts) {
    platform_testing::clearCallLog();
    std::vector<deviceDescription> described(3); // replaced, not appended to
    int count = camTap::describeDevices(described);
    comAcquire(); // countDevices runs where the library has COM set up
    EXPECT_EQ(count, camTap::countDevices());
    comRelease();
    ASSERT_EQ(described.size(), static_cast<size_t>(count));
    size_t next = 0;
    const std::vector<listedDevice> expected = devices();
    for (size_t i = 0; i < expected.size(); ++i) {
        if (!expected[i].listed) {
            continue;
        }
        SCOPED_TRACE(expected[i].name);
        ASSERT_LT(next, described.size());
        const deviceDescription& device = described[next++];
        EXPECT_EQ(device.name, expected[i].name);
        EXPECT_EQ(device.path, virtualPath(static_cast<int>(i)));
        EXPECT_EQ(device.node, "") << "a virtual camera has no device file";
        EXPECT_EQ(texts(device.modes), texts(expected[i].modes));
    }
    EXPECT_EQ(next, described.size());
    EXPECT_EQ(platform_testing::callCount("IMediaControl::Run"), 0);
    EXPECT_EQ(platform_testing::callCount("IMediaControl::Pause"), 0);
    EXPECT_EQ(platform_testing::callCount("IMediaFilter::Pause"), 0);
    EXPECT_EQ(platform_testing::callCount("IMediaFilter::Run"), 0);
    EXPECT_EQ(platform_testing::callCount("IAMStreamConfig::SetFormat"), 0);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// describeDevice numbers devices as openDevice does: every device listed counts, a device
// without readable properties has no description, and a position without a device leaves the
// description alone.
TEST_F(deviceDescriptions, DescribeTheDeviceAtAnOpensPosition) {
    const std::vector<listedDevice> expected = devices();
    for (int id = -1; id <= static_cast<int>(expected.size()); ++id) {
        SCOPED_TRACE(id);
        deviceDescription device;
        device.name = "untouched";
        bool present = id >= 0 && id < static_cast<int>(expected.size()) &&
                       expected[static_cast<size_t>(id)].listed;
        EXPECT_EQ(camTap::describeDevice(id, device), present);
        if (present) {
            EXPECT_EQ(device.name, expected[static_cast<size_t>(id)].name);
            EXPECT_EQ(device.path, virtualPath(id));
            EXPECT_EQ(texts(device.modes), texts(expected[static_cast<size_t>(id)].modes));
        } else {
            EXPECT_EQ(device.name, "untouched");
            EXPECT_TRUE(device.modes.empty());
        }
    }
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// A device that is open is described as well, and goes on streaming.
TEST_F(deviceDescriptions, AnOpenDeviceIsDescribedAndKeepsStreaming) {
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->setMode(0, 1920, 1080, 30, 0));
    ASSERT_TRUE(library->openDevice(0));
    deviceDescription device;
    ASSERT_TRUE(camTap::describeDevice(0, device));
    EXPECT_EQ(texts(device.modes), texts(devices()[0].modes)) << "the list, not the mode set";
    std::vector<unsigned char> frame(library->frameSize(0));
    EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
    EXPECT_TRUE(library->GetPixels(0, frame.data(), false, false));
}

class noDevices : public libtest::libraryTest {};

// No devices: nothing described, and an empty list.
TEST_F(noDevices, NothingToDescribe) {
    std::vector<deviceDescription> described(2);
    EXPECT_EQ(camTap::describeDevices(described), 0);
    EXPECT_TRUE(described.empty());
    deviceDescription device;
    EXPECT_FALSE(camTap::describeDevice(0, device));
}

} // namespace
