// The tool and devices' identities: `list` shows each id and a USB camera's ids and serial, and
// -d takes an id, a name or a path, refusing an id that names two cameras.
#include "camtapTool.h"
#include "toolTestSupport.h"

#include <gtest/gtest.h>

namespace {

using platform_testing::VirtualCamera;
using tooltest::inProcessResult;
using tooltest::runInProcess;

const std::string kP1 = "0000:00:14.0-1";
const std::string kP2 = "0000:00:14.0-2";

std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A USB camera as the platform lists a V4L2 one.
VirtualCamera usbCamera(const std::string& name, const std::string& ids, const std::string& port,
                        const std::string& serial) {
    VirtualCamera camera;
    camera.friendlyName = wide(name);
    camera.devicePath = wide("\\\\?\\usb#" + ids + "&mi_00#v4l2&" + port +
                             "&00#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
    camera.properties = {{u"BusInfo", wide("usb-" + port)},
                         {u"Card", wide(name)},
                         {u"Driver", u"uvcvideo"},
                         {u"SerialNumber", wide(serial)},
                         {u"PortPath", wide(port)}};
    return camera;
}

std::string pathOf(const VirtualCamera& camera) {
    return std::string(camera.devicePath.begin(), camera.devicePath.end());
}

class camtapIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_testing::reset();
        ASSERT_TRUE(platform_testing::installCameras(cameras));
    }
    void TearDown() override { platform_testing::reset(); }

    const std::vector<VirtualCamera> cameras = {
        usbCamera("Twin", "vid_046d&pid_0825", kP1, "S"),
        usbCamera("Twin", "vid_046d&pid_0825", kP2, "S"),
        usbCamera("Solo", "vid_1bcf&pid_2c99", kP1 + ".3", ""), VirtualCamera()};
};

// Catches: an id, vendor:product or serial line missing or malformed (lsusb's lower-case
// four digits), a serial line for a camera without one, USB lines for a device on no USB.
TEST_F(camtapIdentity, ListShowsIdsAndUsbFacts) {
    inProcessResult r = runInProcess({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0: Twin\n"
                     "   path:    " +
                         pathOf(cameras[0]) +
                         "\n"
                         "   id:      usb:046d:0825:S@" +
                         kP1 +
                         "\n"
                         "   usb:     046d:0825\n"
                         "   serial:  S\n"
                         "   formats: BGR3\n"
                         "1: Twin\n"
                         "   path:    " +
                         pathOf(cameras[1]) +
                         "\n"
                         "   id:      usb:046d:0825:S@" +
                         kP2 +
                         "\n"
                         "   usb:     046d:0825\n"
                         "   serial:  S\n"
                         "   formats: BGR3\n"
                         "2: Solo\n"
                         "   path:    " +
                         pathOf(cameras[2]) +
                         "\n"
                         "   id:      usb:1bcf:2c99@" +
                         kP1 +
                         ".3\n"
                         "   usb:     1bcf:2c99\n"
                         "   formats: BGR3\n"
                         "3: camTap Virtual Camera\n"
                         "   path:    \\\\?\\root#camtap_virtual_camera#3\n"
                         "   id:      root\\camtap_virtual_camera\\3\n"
                         "   formats: BGR3\n");
}

struct choiceCase {
    const char* name;
    std::string device; // -d
    int status;
    std::string out, err;
};
void PrintTo(const choiceCase& c, std::ostream* os) {
    *os << c.name;
}

class camtapDeviceChoice : public camtapIdentity,
                           public ::testing::WithParamInterface<choiceCase> {};

const std::string kModes = "BGR3 (24-bit BGR 8-8-8)\n  320 x 240: 30 fps\n";
const std::string kTwins =
    "device 0 (usb:046d:0825:S@" + kP1 + ") and device 1 (usb:046d:0825:S@" + kP2 + ")";

// Catches: an id the tool does not take, an ambiguous id answered with one of its cameras, a
// refusal without the candidates, a shared name taken without a word, a miss not said.
TEST_P(camtapDeviceChoice, FindsTheDeviceOrSaysWhy) {
    inProcessResult r = runInProcess({"formats", "-d", GetParam().device});
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, camtapDeviceChoice,
    ::testing::Values(
        choiceCase{"idWithPort", "usb:046d:0825:S@" + kP2, 0, "device 1 (Twin)\n" + kModes, ""},
        choiceCase{"sharedSerial", "usb:046d:0825:S", 1, "",
                   "camtap: \"usb:046d:0825:S\" names more than one device: " + kTwins +
                       "; open one by its id\n"},
        choiceCase{"portId", "usb:1bcf:2c99@" + kP1 + ".3", 0, "device 2 (Solo)\n" + kModes, ""},
        choiceCase{"sharedName", "Twin", 0, "device 0 (Twin)\n" + kModes,
                   "camtap: \"Twin\" is the name of " + kTwins + "; taking device 0, the first\n"},
        choiceCase{"name", "Solo", 0, "device 2 (Solo)\n" + kModes, ""},
        choiceCase{"softwareId", "root\\camtap_virtual_camera\\3", 0,
                   "device 3 (camTap Virtual Camera)\n" + kModes, ""},
        choiceCase{"nothing", "usb:ffff:0000:X", 1, "",
                   "camtap: device usb:ffff:0000:X not found: 4 devices are installed, 0 to 3 "
                   "(camtap list shows them)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
