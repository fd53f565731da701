// Which device is which: the facts a device path carries, the persistent ids made of them (a
// serial of its own, a serial two cameras share, no serial, a platform device, Windows paths),
// and a device found by its id, path, device file or name.
#include "deviceIdentity.h"
#include "libTestSupport.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using libtest::wide;
using platform_testing::VirtualCamera;

const char* const kCaptureClass = "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

std::string windowsPath(const std::string& enumerator, const std::string& hardware,
                        const std::string& instance) {
    return "\\\\?\\" + enumerator + "#" + hardware + "#" + instance + "#" + kCaptureClass;
}

// ---- What a path says ----

struct pathCase {
    const char* name;
    std::string path;
    bool parsed;
    std::string bus;
    unsigned vendorId, productId;
    int interfaceNumber;
    std::string serial, port, busInfo, instanceId;
};

class devicePathFacts : public ::testing::TestWithParam<pathCase> {};

// Catches: ids read from the wrong field or in the wrong base, a made-up instance id taken for
// a serial (two identical cameras would then share one), a serial taken for a port, case
// mistaken for difference, a path of another bus read as USB, a foreign string half-parsed.
TEST_P(devicePathFacts, AreReadFromTheirFields) {
    const pathCase& c = GetParam();
    deviceFacts facts;
    facts.name = "untouched";
    EXPECT_EQ(parseDevicePath(c.path, facts), c.parsed);
    EXPECT_EQ(facts.name, "untouched");
    EXPECT_EQ(facts.bus, c.bus);
    EXPECT_EQ(facts.vendorId, c.vendorId);
    EXPECT_EQ(facts.productId, c.productId);
    EXPECT_EQ(facts.interfaceNumber, c.interfaceNumber);
    EXPECT_EQ(facts.serial, c.serial);
    EXPECT_EQ(facts.port, c.port);
    EXPECT_EQ(facts.busInfo, c.busInfo);
    EXPECT_EQ(facts.instanceId, c.instanceId);
}

INSTANTIATE_TEST_SUITE_P(
    Table, devicePathFacts,
    ::testing::Values(
        // A composite webcam's video interface: the instance id is made up from the port.
        pathCase{"windowsComposite",
                 windowsPath("usb", "vid_046d&pid_0825&mi_00", "6&2bd2ab7f&0&0000"), true, "usb",
                 0x046d, 0x0825, 0, "", "6&2bd2ab7f&0&0000", "",
                 "usb\\vid_046d&pid_0825&mi_00\\6&2bd2ab7f&0&0000"},
        // A device with a serial of its own has it as its instance id; upper case as some
        // drivers write it.
        pathCase{"windowsSerial", windowsPath("USB", "VID_045E&PID_0779", "SN00A7F3"), true, "usb",
                 0x045e, 0x0779, -1, "SN00A7F3", "", "", "USB\\VID_045E&PID_0779\\SN00A7F3"},
        pathCase{"windowsInterfaceTwo",
                 windowsPath("usb", "vid_1bcf&pid_2c99&mi_02", "7&1d1a5c6&0&0002"), true, "usb",
                 0x1bcf, 0x2c99, 2, "", "7&1d1a5c6&0&0002", "",
                 "usb\\vid_1bcf&pid_2c99&mi_02\\7&1d1a5c6&0&0002"},
        // Not hexadecimal: no id rather than a wrong one.
        pathCase{"windowsBadIds", windowsPath("usb", "vid_04zz&pid_08250", "S1"), true, "usb", 0, 0,
                 -1, "S1", "", "", "usb\\vid_04zz&pid_08250\\S1"},
        // Software and PCI devices: an instance id, no USB facts, no serial.
        pathCase{"windowsRoot", "\\\\?\\root#camtap_virtual_camera#0", true, "root", 0, 0, -1, "",
                 "", "", "root\\camtap_virtual_camera\\0"},
        pathCase{"windowsPci",
                 windowsPath("pci", "ven_1131&dev_7160&subsys_00000000", "4&3a1b2c&0&00E0"), true,
                 "pci", 0, 0, -1, "", "", "",
                 "pci\\ven_1131&dev_7160&subsys_00000000\\4&3a1b2c&0&00E0"},
        pathCase{"platformDevice", "v4l2:platform:vivid-000/vivid-000-vid-cap", true, "platform", 0,
                 0, -1, "", "", "platform:vivid-000", ""},
        pathCase{"platformUsbBusInfo", "v4l2:usb-0000:00:14.0-2/USB Camera", true, "usb", 0, 0, -1,
                 "", "", "usb-0000:00:14.0-2", ""},
        pathCase{"tooFewParts", "\\\\?\\usb#vid_046d&pid_0825", false, "", 0, 0, -1, "", "", "",
                 ""},
        pathCase{"emptyInstance", "\\\\?\\usb#vid_046d&pid_0825##x", false, "", 0, 0, -1, "", "",
                 "", ""},
        pathCase{"noBusInfo", "v4l2:/name", false, "", 0, 0, -1, "", "", "", ""},
        pathCase{"foreign", "/dev/video0", false, "", 0, 0, -1, "", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Ids of listed devices ----

struct cameraFacts {
    std::string name;
    std::string path; // "": the virtual camera's own
    std::vector<std::pair<std::string, std::string>> properties;
};

VirtualCamera cameraOf(const cameraFacts& facts) {
    VirtualCamera camera = libtest::webcam(facts.name);
    camera.devicePath = wide(facts.path);
    for (const auto& [name, value] : facts.properties) {
        camera.properties.emplace_back(wide(name), wide(value));
    }
    return camera;
}

// A V4L2 USB camera as the platform lists it: a Windows driver's path, and the kernel's facts.
cameraFacts v4l2Usb(const std::string& name, const std::string& ids, const std::string& port,
                    const std::string& serial) {
    return {name,
            windowsPath("usb", ids + "&mi_00", "v4l2&" + port + "&00"),
            {{"BusInfo", "usb-" + port},
             {"Card", name},
             {"Driver", "uvcvideo"},
             {"SerialNumber", serial},
             {"PortPath", port}}};
}

struct describedIdentity {
    std::string id;
    std::string bus;
    unsigned vendorId, productId;
    std::string serial, port, driver;
};

struct idCase {
    const char* name;
    std::vector<cameraFacts> cameras;
    std::vector<describedIdentity> described;
};

class persistentIdRule : public libtest::libraryTest {};
class persistentIdTable : public persistentIdRule, public ::testing::WithParamInterface<idCase> {};

// Catches: two cameras of one model given one id (the second cannot be opened by it), a shared
// serial left short (ambiguous), a unique serial given a port (the id breaks when the camera
// moves), no fallback for a device without a serial, a platform device's id made of its node
// number (it changes when another device appears), Windows and V4L2 devices treated apart.
TEST_P(persistentIdTable, GivesEachDeviceItsId) {
    std::vector<VirtualCamera> cameras;
    for (const cameraFacts& facts : GetParam().cameras) {
        cameras.push_back(cameraOf(facts));
    }
    ASSERT_TRUE(platform_testing::installCameras(cameras));
    std::vector<deviceDescription> devices;
    ASSERT_EQ(camTap::describeDevices(devices), static_cast<int>(GetParam().described.size()));
    for (size_t i = 0; i < devices.size(); i++) {
        const describedIdentity& want = GetParam().described[i];
        EXPECT_EQ(devices[i].id, want.id) << "device " << i;
        EXPECT_EQ(devices[i].bus, want.bus) << "device " << i;
        EXPECT_EQ(usbIds(devices[i].vendorId, devices[i].productId),
                  usbIds(want.vendorId, want.productId))
            << "device " << i;
        EXPECT_EQ(devices[i].serial, want.serial) << "device " << i;
        EXPECT_EQ(devices[i].port, want.port) << "device " << i;
        EXPECT_EQ(devices[i].driver, want.driver) << "device " << i;
        // One device described alone has the id the list gives it.
        deviceDescription alone;
        ASSERT_TRUE(camTap::describeDevice(static_cast<int>(i), alone));
        EXPECT_EQ(alone.id, want.id) << "device " << i;
    }
}

const char* const kP1 = "0000:00:14.0-1";
const char* const kP2 = "0000:00:14.0-2";

INSTANTIATE_TEST_SUITE_P(
    Table, persistentIdTable,
    ::testing::Values(
        idCase{"serialUnique",
               {v4l2Usb("Cam", "vid_046d&pid_0825", kP1, "A1"),
                v4l2Usb("Cam", "vid_046d&pid_0825", kP2, "B2")},
               {{"usb:046d:0825:A1", "usb", 0x046d, 0x0825, "A1", kP1, "uvcvideo"},
                {"usb:046d:0825:B2", "usb", 0x046d, 0x0825, "B2", kP2, "uvcvideo"}}},
        idCase{"serialShared",
               {v4l2Usb("Cam", "vid_046d&pid_0825", kP1, "0001"),
                v4l2Usb("Other", "vid_1234&pid_5678", kP1, "0001"),
                v4l2Usb("Cam", "vid_046d&pid_0825", kP2, "0001")},
               {{std::string("usb:046d:0825:0001@") + kP1, "usb", 0x046d, 0x0825, "0001", kP1,
                 "uvcvideo"},
                {"usb:1234:5678:0001", "usb", 0x1234, 0x5678, "0001", kP1, "uvcvideo"},
                {std::string("usb:046d:0825:0001@") + kP2, "usb", 0x046d, 0x0825, "0001", kP2,
                 "uvcvideo"}}},
        idCase{"noSerial",
               {v4l2Usb("Cam", "vid_046d&pid_0825", kP1, ""),
                v4l2Usb("Cam", "vid_046d&pid_0825", kP2, "")},
               {{std::string("usb:046d:0825@") + kP1, "usb", 0x046d, 0x0825, "", kP1, "uvcvideo"},
                {std::string("usb:046d:0825@") + kP2, "usb", 0x046d, 0x0825, "", kP2, "uvcvideo"}}},
        idCase{"platformDevices",
               {{"vivid",
                 "v4l2:platform:vivid-000/vivid-000-vid-cap",
                 {{"BusInfo", "platform:vivid-000"}, {"Card", "vivid"}, {"Driver", "vivid"}}},
                {"Dummy video device (0x0000)",
                 "v4l2:platform:v4l2loopback-000/Dummy video device (0x0000)",
                 {{"BusInfo", "platform:v4l2loopback-000"},
                  {"Card", "Dummy video device (0x0000)"},
                  {"Driver", "v4l2 loopback"}}}},
               {{"platform:vivid-000/vivid", "platform", 0, 0, "", "", "vivid"},
                {"platform:v4l2loopback-000/Dummy video device (0x0000)", "platform", 0, 0, "", "",
                 "v4l2 loopback"}}},
        idCase{"windowsCompositeTwins",
               {{"Cam", windowsPath("usb", "vid_046d&pid_0825&mi_00", "6&2bd2ab7f&0&0000"), {}},
                {"Cam", windowsPath("usb", "vid_046d&pid_0825&mi_00", "6&1c3e9a02&0&0000"), {}}},
               {{"usb:046d:0825@6&2bd2ab7f&0&0000", "usb", 0x046d, 0x0825, "", "6&2bd2ab7f&0&0000",
                 ""},
                {"usb:046d:0825@6&1c3e9a02&0&0000", "usb", 0x046d, 0x0825, "", "6&1c3e9a02&0&0000",
                 ""}}},
        idCase{"windowsSerial",
               {{"Cam", windowsPath("usb", "vid_045e&pid_0779", "SN00A7F3"), {}}},
               {{"usb:045e:0779:SN00A7F3", "usb", 0x045e, 0x0779, "SN00A7F3", "", ""}}},
        // Windows shows no port beside a serial: two such twins are told apart by their order.
        idCase{"windowsSerialTwins",
               {{"Cam", windowsPath("usb", "vid_045e&pid_0779", "SN1"), {}},
                {"Cam", windowsPath("usb", "vid_045e&pid_0779", "SN1"), {}}},
               {{"usb:045e:0779:SN1", "usb", 0x045e, 0x0779, "SN1", "", ""},
                {"usb:045e:0779:SN1 #2", "usb", 0x045e, 0x0779, "SN1", "", ""}}},
        idCase{"softwareDevices",
               {{"A", "", {}}, {"B", "", {}}},
               {{"root\\camtap_virtual_camera\\0", "root", 0, 0, "", "", ""},
                {"root\\camtap_virtual_camera\\1", "root", 0, 0, "", "", ""}}},
        // Nothing but a name, twice: the second numbered as names are.
        idCase{"nameOnly",
               {{"Plain", "not a device path", {}}, {"Plain", "not a device path", {}}},
               {{"not a device path", "", 0, 0, "", "", ""},
                {"not a device path #2", "", 0, 0, "", "", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Found by what names it ----

struct findCase {
    const char* name;
    std::string query;
    int device;
    std::vector<std::string> lines;
};

class findDeviceTable : public persistentIdRule, public ::testing::WithParamInterface<findCase> {
  protected:
    void SetUp() override {
        persistentIdRule::SetUp();
        char pattern[] = "/tmp/camtap-identity-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::ofstream(dir_ + "/video7") << "";
        std::filesystem::create_symlink(dir_ + "/video7", dir_ + "/by-id-link");
        cameraFacts third = v4l2Usb("Solo", "vid_1234&pid_5678", "0000:00:14.0-3", "X9");
        third.properties.emplace_back("DeviceNode", dir_ + "/video7");
        ASSERT_TRUE(platform_testing::installCameras(
            {cameraOf(v4l2Usb("Twin", "vid_046d&pid_0825", kP1, "S")),
             cameraOf(v4l2Usb("Twin", "vid_046d&pid_0825", kP2, "S")), cameraOf(third),
             cameraOf({"Plain", "", {}})}));
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        persistentIdRule::TearDown();
    }
    std::string dir_;
};

// Catches: an ambiguous id opening one of the devices it names (the wrong camera, silently),
// the refusal not naming the candidates, an alias that stopped working, a link not followed, a
// shared name taken without a word, a miss reported as device 0.
TEST_P(findDeviceTable, GivesTheDeviceOrSaysWhyNot) {
    const findCase& c = GetParam();
    std::string query = c.query;
    if (query.rfind("DIR", 0) == 0) {
        query = dir_ + query.substr(3);
    }
    int found = -2;
    std::vector<std::string> lines =
        libtest::linesPrintedBy([&] { found = camTap::findDevice(query); });
    EXPECT_EQ(found, c.device);
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, findDeviceTable,
    ::testing::Values(
        findCase{"sharedSerialWithPort", std::string("usb:046d:0825:S@") + kP2, 1, {}},
        findCase{"sharedSerialAlone",
                 "usb:046d:0825:S",
                 -1,
                 {std::string("SETUP: \"usb:046d:0825:S\" names more than one device: device 0 "
                              "(usb:046d:0825:S@") +
                  kP1 + ") and device 1 (usb:046d:0825:S@" + kP2 + "); open one by its id"}},
        findCase{"portForm", std::string("usb:046d:0825@") + kP2, 1, {}},
        findCase{"uniqueSerial", "usb:1234:5678:X9", 2, {}},
        findCase{"uniqueSerialByPort", "usb:1234:5678@0000:00:14.0-3", 2, {}},
        // The id it would have beside a twin: kept by an application while the twin is out.
        findCase{"uniqueSerialWithPort", "usb:1234:5678:X9@0000:00:14.0-3", 2, {}},
        findCase{"devicePath", "\\\\?\\root#camtap_virtual_camera#3", 3, {}},
        findCase{"deviceFile", "DIR/video7", 2, {}},
        findCase{"linkToDeviceFile", "DIR/by-id-link", 2, {}},
        findCase{"sharedName",
                 "Twin",
                 0,
                 {std::string("SETUP: \"Twin\" is the name of device 0 (usb:046d:0825:S@") + kP1 +
                  ") and device 1 (usb:046d:0825:S@" + kP2 + "); taking device 0, the first"}},
        findCase{"uniqueName", "Plain", 3, {}},
        findCase{"nothing",
                 "usb:ffff:ffff:none",
                 -1,
                 {"SETUP: no device is \"usb:ffff:ffff:none\": no device has it as its id, path, "
                  "device file or name"}},
        findCase{"empty",
                 "",
                 -1,
                 {"SETUP: no device is \"\": no device has it as its id, path, device file or "
                  "name"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a lookup that prints while the library is told to be quiet.
TEST_F(persistentIdRule, AQuietLibraryFindsWithoutAWord) {
    ASSERT_TRUE(platform_testing::installCameras({libtest::webcam("A")}));
    verbose = false;
    int found = 0;
    std::vector<std::string> lines =
        libtest::linesPrintedBy([&] { found = camTap::findDevice("no such device"); });
    verbose = true;
    EXPECT_EQ(found, -1);
    EXPECT_TRUE(lines.empty());
}

} // namespace
