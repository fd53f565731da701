// What the V4L2 source decides without a device: which nodes are listed and under what names,
// how V4L2 formats read as media types, and which dequeued buffer goes downstream.
#include "devices/v4l2/formats.h"
#include "devices/v4l2/frame_selector.h"
#include "devices/v4l2/kernel.h"
#include "devices/v4l2/listing.h"
#include "devices/v4l2/sysfs.h"
#include "filters/rgb24_converter.h"
#include "media/formats.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::CaptureNode;
using platform::DequeuedBuffer;
using platform::FrameChoice;
using platform::FrameFormat;
using platform::FrameSelector;
using platform::NodeCapability;

// ---- The capability filter ----

struct CapsCase {
    const char* name;
    std::uint32_t capabilities;
    std::uint32_t deviceCaps;
    bool listed;
};

class CaptureNodeCaps : public ::testing::TestWithParam<CapsCase> {};

TEST_P(CaptureNodeCaps, ListsOnlyStreamingVideoCapture) {
    const CapsCase& c = GetParam();
    EXPECT_EQ(platform::isCaptureNode(c.capabilities, c.deviceCaps), c.listed);
}

constexpr std::uint32_t kDevCaps = V4L2_CAP_DEVICE_CAPS;
constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kMplane = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureNodeCaps,
    ::testing::Values(
        CapsCase{"webcam", kDevCaps | kCapture, kCapture, true},
        CapsCase{"multiplanar", kDevCaps | kMplane, kMplane, true},
        // The node's own caps decide, not the whole device's (which has output nodes too).
        CapsCase{"captureNodeOfDeviceWithOutput", kDevCaps | kCapture | V4L2_CAP_VIDEO_OUTPUT,
                 kCapture, true},
        CapsCase{"outputNodeOfDeviceWithCapture", kDevCaps | kCapture | V4L2_CAP_VIDEO_OUTPUT,
                 V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, false},
        // Without DEVICE_CAPS the capabilities field is all there is.
        CapsCase{"oldDriverCapture", kCapture, 0, true},
        CapsCase{"oldDriverIgnoresDeviceCaps", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, kCapture,
                 false},
        CapsCase{"readOnlyNoStreaming", kDevCaps | V4L2_CAP_VIDEO_CAPTURE,
                 V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE, false},
        CapsCase{"touch", kDevCaps | kCapture | V4L2_CAP_TOUCH, kCapture | V4L2_CAP_TOUCH, false},
        CapsCase{"metadataOnly", kDevCaps | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
                 V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, false},
        CapsCase{"captureWithMetadata", kDevCaps | kCapture | V4L2_CAP_META_CAPTURE,
                 kCapture | V4L2_CAP_META_CAPTURE, true},
        CapsCase{"memoryToMemory", kDevCaps | V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING,
                 V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING, false},
        CapsCase{"m2mClaimingCapture", kDevCaps | kCapture | V4L2_CAP_VIDEO_M2M_MPLANE,
                 kCapture | V4L2_CAP_VIDEO_M2M_MPLANE, false},
        // A loopback node without exclusive capabilities: both sides on one node, no codec.
        CapsCase{"captureAndOutputOnOneNode", kDevCaps | kCapture | V4L2_CAP_VIDEO_OUTPUT,
                 kCapture | V4L2_CAP_VIDEO_OUTPUT, true},
        CapsCase{"multiplanarCaptureAndOutput", kDevCaps | kMplane | V4L2_CAP_VIDEO_OUTPUT_MPLANE,
                 kMplane | V4L2_CAP_VIDEO_OUTPUT_MPLANE, true},
        CapsCase{"oldDriverCaptureAndOutput", kCapture | V4L2_CAP_VIDEO_OUTPUT, 0, true},
        // A loopback node with exclusive capabilities before its writer started: output only.
        CapsCase{"outputOnly", kDevCaps | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING,
                 V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, false},
        CapsCase{"m2mCaptureAndOutputMplane",
                 kDevCaps | kMplane | V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M_MPLANE,
                 kMplane | V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M_MPLANE, false},
        CapsCase{"touchWithOutput", kDevCaps | kCapture | V4L2_CAP_TOUCH | V4L2_CAP_VIDEO_OUTPUT,
                 kCapture | V4L2_CAP_TOUCH | V4L2_CAP_VIDEO_OUTPUT, false},
        CapsCase{"vbiCapture", kDevCaps | V4L2_CAP_VBI_CAPTURE | V4L2_CAP_STREAMING,
                 V4L2_CAP_VBI_CAPTURE | V4L2_CAP_STREAMING, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Scanning a fake sysfs ----

class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/camtap-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/class/video4linux");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A node directory with its sysfs name, and what QUERYCAP on its device file tells.
    void addNode(const std::string& entry, const std::string& sysfsName,
                 std::optional<NodeCapability> capability) {
        std::string dir = root_ + "/class/video4linux/" + entry;
        std::filesystem::create_directories(dir);
        if (!sysfsName.empty())
            std::ofstream(dir + "/name") << sysfsName << "\n";
        answers_["/dev/" + entry] = capability;
    }

    std::vector<CaptureNode> scan() {
        return platform::scanCaptureNodes(root_, "/dev", [this](const std::string& node) {
            asked_.push_back(node);
            auto found = answers_.find(node);
            return found == answers_.end() ? std::nullopt : found->second;
        });
    }

    static NodeCapability capture(const std::string& card, const std::string& bus) {
        return {V4L2_CAP_DEVICE_CAPS | kCapture, kCapture, card, bus, ""};
    }

    // The scan with the device files' refusals: errno for the nodes in errors_.
    std::vector<CaptureNode> scanDenied(std::vector<platform::DeniedNode>& denied) {
        return platform::scanCaptureNodes(
            root_, "/dev",
            [this](const std::string& node) -> std::optional<NodeCapability> {
                if (auto error = errors_.find(node); error != errors_.end()) {
                    errno = error->second;
                    return std::nullopt;
                }
                auto found = answers_.find(node);
                return found == answers_.end() ? std::nullopt : found->second;
            },
            &denied);
    }

    std::string root_;
    std::map<std::string, std::optional<NodeCapability>> answers_;
    std::map<std::string, int> errors_;
    std::vector<std::string> asked_;
};

// Catches: a node the user may not open dropped without a word (the camera vanishes), other
// failures taken for a refusal, a refusal breaking the scan of the nodes after it.
TEST_F(FakeSysfs, NodesTheUserMayNotOpenAreSaidToBeDenied) {
    addNode("video0", "uvc-a", std::nullopt);
    errors_["/dev/video0"] = EACCES;
    addNode("video1", "", std::nullopt);
    errors_["/dev/video1"] = EPERM;
    addNode("video2", "gone", std::nullopt);
    errors_["/dev/video2"] = ENODEV;
    addNode("video3", "uvc-b", capture("Cam B", "usb-2"));
    std::vector<platform::DeniedNode> denied;
    std::vector<CaptureNode> nodes = scanDenied(denied);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, "/dev/video3");
    ASSERT_EQ(denied.size(), 2u);
    EXPECT_EQ(denied[0].node, "/dev/video0");
    EXPECT_EQ(denied[0].sysfsName, "uvc-a");
    EXPECT_EQ(denied[0].error, EACCES);
    EXPECT_EQ(denied[1].node, "/dev/video1");
    EXPECT_EQ(denied[1].sysfsName, "video1"); // no sysfs name: the entry's
    EXPECT_EQ(denied[1].error, EPERM);
}

struct DeniedCase {
    const char* name;
    const char* group;
    const char* line;
};

class DeniedMessage : public ::testing::TestWithParam<DeniedCase> {};

// Catches: a line without the node, the reason or the fix, and root's group given as the one to
// join.
TEST_P(DeniedMessage, NamesTheNodeTheReasonAndTheUsualFix) {
    platform::DeniedNode node{"/dev/video0", "uvc-a", EACCES, GetParam().group};
    EXPECT_EQ(platform::deniedMessage(node), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeniedMessage,
    ::testing::Values(
        DeniedCase{"videoGroup", "video",
                   "camTap platform: /dev/video0 (uvc-a): not listed: Permission denied; add the "
                   "user to the video group (usermod -aG video USER) and log in again\n"},
        DeniedCase{"otherGroup", "plugdev",
                   "camTap platform: /dev/video0 (uvc-a): not listed: Permission denied; add the "
                   "user to the plugdev group (usermod -aG plugdev USER) and log in again\n"},
        DeniedCase{"rootsGroup", "root",
                   "camTap platform: /dev/video0 (uvc-a): not listed: Permission denied; add the "
                   "user to the video group (usermod -aG video USER) and log in again\n"},
        DeniedCase{"unknownGroup", "",
                   "camTap platform: /dev/video0 (uvc-a): not listed: Permission denied; add the "
                   "user to the video group (usermod -aG video USER) and log in again\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeniedNodesCase {
    const char* name;
    std::vector<platform::DeniedNode> nodes;
    const char* lines;
};

class DeniedNodes : public ::testing::TestWithParam<DeniedNodesCase> {};

// Catches: a device's capture, output and metadata nodes that the user may not open said in a
// line each (a screenful for one camera); nodes of other reasons or fixes put in one line.
TEST_P(DeniedNodes, OneLinePerReasonAndFix) {
    EXPECT_EQ(platform::deniedMessage(GetParam().nodes), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeniedNodes,
    ::testing::Values(
        DeniedNodesCase{"oneDevicesNodes",
                        {{"/dev/video2", "vivid-002-vid-cap", EACCES, "video"},
                         {"/dev/video3", "vivid-002-vid-out", EACCES, "video"},
                         {"/dev/video4", "vivid-002-meta-cap", EACCES, "root"}},
                        "camTap platform: /dev/video2 (vivid-002-vid-cap), /dev/video3 "
                        "(vivid-002-vid-out), /dev/video4 (vivid-002-meta-cap): not listed: "
                        "Permission denied; add the user to the video group (usermod -aG video "
                        "USER) and log in again\n"},
        DeniedNodesCase{"twoGroups",
                        {{"/dev/video0", "a", EACCES, "video"},
                         {"/dev/video1", "b", EACCES, "plugdev"},
                         {"/dev/video2", "c", EACCES, "video"}},
                        "camTap platform: /dev/video0 (a), /dev/video2 (c): not listed: "
                        "Permission denied; add the user to the video group (usermod -aG video "
                        "USER) and log in again\n"
                        "camTap platform: /dev/video1 (b): not listed: Permission denied; add the "
                        "user to the plugdev group (usermod -aG plugdev USER) and log in again\n"},
        DeniedNodesCase{
            "twoReasons",
            {{"/dev/video0", "a", EACCES, "video"}, {"/dev/video1", "b", EPERM, "video"}},
            "camTap platform: /dev/video0 (a): not listed: Permission denied; add the "
            "user to the video group (usermod -aG video USER) and log in again\n"
            "camTap platform: /dev/video1 (b): not listed: Operation not permitted; add "
            "the user to the video group (usermod -aG video USER) and log in again\n"},
        DeniedNodesCase{"none", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: directory order taken for node order (video10 before video2), non-video nodes
// queried, nodes that are no capture device listed, a node that cannot be opened breaking
// the scan.
TEST_F(FakeSysfs, ListsCaptureNodesInNodeNumberOrder) {
    addNode("video10", "uvc-b", capture("Cam B", "usb-2"));
    addNode("video2", "uvc-a", capture("Cam A", "usb-1"));
    addNode("video3", "uvc-a-meta",
            NodeCapability{V4L2_CAP_DEVICE_CAPS | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
                           V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, "Cam A", "usb-1", ""});
    addNode("video4", "gone", std::nullopt);
    addNode("vbi0", "vbi", capture("VBI", "pci-1"));
    addNode("v4l-touch0", "touch", capture("Touch", "pci-1"));
    addNode("v4l-subdev0", "subdev", capture("Subdev", "pci-1"));

    std::vector<CaptureNode> nodes = scan();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].number, 2);
    EXPECT_EQ(nodes[0].node, "/dev/video2");
    EXPECT_EQ(nodes[0].friendlyName, "Cam A");
    EXPECT_EQ(nodes[0].busInfo, "usb-1");
    EXPECT_EQ(nodes[0].sysfsName, "uvc-a");
    EXPECT_EQ(nodes[0].stableId, "v4l2:usb-1/uvc-a");
    EXPECT_EQ(nodes[1].number, 10);
    EXPECT_EQ(nodes[1].stableId, "v4l2:usb-2/uvc-b");
    EXPECT_EQ(asked_, (std::vector<std::string>{"/dev/video2", "/dev/video3", "/dev/video4",
                                                "/dev/video10"}));
}

// Catches: two cameras of one model listed under one name (the user cannot tell them apart),
// numbering that counts skipped nodes, a suffix on the first of them.
TEST_F(FakeSysfs, SameCardNamesAreNumberedFromTheSecond) {
    addNode("video0", "a", capture("USB Camera", "usb-1"));
    addNode("video1", "a-meta",
            NodeCapability{V4L2_CAP_DEVICE_CAPS | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
                           V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, "USB Camera", "usb-1", ""});
    addNode("video2", "b", capture("USB Camera", "usb-2"));
    addNode("video3", "c", capture("Other", "usb-3"));
    addNode("video4", "d", capture("USB Camera", "usb-4"));

    std::vector<CaptureNode> nodes = scan();
    std::vector<std::string> names;
    for (const CaptureNode& node : nodes)
        names.push_back(node.friendlyName);
    EXPECT_EQ(names,
              (std::vector<std::string>{"USB Camera", "USB Camera #2", "Other", "USB Camera #3"}));
}

// Catches: a path built from the node number, which changes when /dev is renumbered.
TEST_F(FakeSysfs, StableIdSurvivesRenumbering) {
    addNode("video0", "vivid-000-vid-cap", capture("vivid", "platform:vivid-000"));
    std::string before = scan().at(0).stableId;
    std::filesystem::remove_all(root_ + "/class/video4linux/video0");
    answers_.clear();
    addNode("video7", "vivid-000-vid-cap", capture("vivid", "platform:vivid-000"));
    std::vector<CaptureNode> after = scan();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].node, "/dev/video7");
    EXPECT_EQ(after[0].stableId, before);
    EXPECT_EQ(before, "v4l2:platform:vivid-000/vivid-000-vid-cap");
}

// A USB device's sysfs directory with one interface, and a node whose "device" links to it.
struct UsbTree {
    const char* name;
    const char* vendor; // idVendor as the kernel writes it; nullptr: no such file
    const char* product;
    const char* serial;    // nullptr: the device has none
    const char* interface; // bInterfaceNumber; nullptr: the link is no USB interface
    const char* busInfo;
    bool usb; // facts expected
    std::uint16_t vendorId, productId;
    int interfaceNumber;
    const char* expectedSerial;
    const char* port;
    const char* path;
};

class UsbFactsTable : public FakeSysfs, public ::testing::WithParamInterface<UsbTree> {};

// Catches: ids read as decimal, a missing serial read as garbage or refusing the device, the
// port taken from the node number, a platform device taken for USB, a USB path a Windows
// reader cannot take apart.
TEST_P(UsbFactsTable, AreReadFromTheDeviceTheNodeHangsOff) {
    const UsbTree& c = GetParam();
    std::string device = root_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    std::string interface = device + "/1-2:1.0";
    std::filesystem::create_directories(interface);
    auto write = [](const std::string& file, const char* text) {
        if (text)
            std::ofstream(file) << text << "\n";
    };
    write(device + "/idVendor", c.vendor);
    write(device + "/idProduct", c.product);
    write(device + "/serial", c.serial);
    write(interface + "/bInterfaceNumber", c.interface);
    addNode("video0", "Cam", capture("Cam", c.busInfo));
    std::filesystem::create_directory_symlink(
        "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0",
        root_ + "/class/video4linux/video0/device");
    std::vector<CaptureNode> nodes = scan();
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_EQ(nodes[0].usb.has_value(), c.usb);
    if (!c.usb)
        return;
    EXPECT_EQ(nodes[0].usb->vendorId, c.vendorId);
    EXPECT_EQ(nodes[0].usb->productId, c.productId);
    EXPECT_EQ(nodes[0].usb->interfaceNumber, c.interfaceNumber);
    EXPECT_EQ(nodes[0].usb->serial, c.expectedSerial);
    EXPECT_EQ(nodes[0].usb->port, c.port);
    EXPECT_EQ(platform::usbDevicePath(*nodes[0].usb), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbFactsTable,
    ::testing::Values(
        UsbTree{"withSerial", "046d", "0825", "A1B2C3", "00", "usb-0000:00:14.0-2", true, 0x046d,
                0x0825, 0, "A1B2C3", "0000:00:14.0-2",
                "\\\\?\\usb#vid_046d&pid_0825&mi_00#v4l2&0000:00:14.0-2&00#"
                "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"},
        UsbTree{"noSerialSecondInterface", "1BCF", "2c99", nullptr, "02", "usb-dummy_hcd.0-1", true,
                0x1bcf, 0x2c99, 2, "", "dummy_hcd.0-1",
                "\\\\?\\usb#vid_1bcf&pid_2c99&mi_02#v4l2&dummy_hcd.0-1&02#"
                "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"},
        // A driver whose bus info is no USB path: the kernel's name of the device instead.
        UsbTree{"otherBusInfo", "0c45", "6366", "SN", "00", "", true, 0x0c45, 0x6366, 0, "SN",
                "1-2",
                "\\\\?\\usb#vid_0c45&pid_6366&mi_00#v4l2&1-2&00#"
                "{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global"},
        UsbTree{"notAnInterface", "046d", "0825", "S", nullptr, "platform:vivid-000", false, 0, 0,
                0, "", "", ""},
        UsbTree{"noIds", nullptr, "0825", "S", "00", "usb-x", false, 0, 0, 0, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: card and driver left out of the node, so that a device's identity has only its name.
TEST_F(FakeSysfs, ANodeKeepsItsCardAndDriver) {
    NodeCapability capability = capture("vivid", "platform:vivid-000");
    capability.driver = "vivid";
    addNode("video0", "vivid-000-vid-cap", capability);
    std::vector<CaptureNode> nodes = scan();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].card, "vivid");
    EXPECT_EQ(nodes[0].driver, "vivid");
    EXPECT_FALSE(nodes[0].usb.has_value());
}

TEST_F(FakeSysfs, NoVideoClassMeansNoDevices) {
    std::filesystem::remove_all(root_ + "/class");
    EXPECT_TRUE(scan().empty());
    EXPECT_TRUE(asked_.empty());
}

// ---- Formats as media types ----

struct FormatCase {
    const char* name;
    FrameFormat format;
    GUID subtype;
    LONG biWidth;
    LONG biHeight;
    WORD bitCount;
    DWORD compression;
    RECT rect; // rcSource = rcTarget
};

class FormatDescription : public ::testing::TestWithParam<FormatCase> {};

// Catches: a padded stride lost (rows read with the visible width drift sideways), top-down
// RGB described as bottom-up (an upside-down picture), a FOURCC the converters do not know,
// a size other than the driver's sizeimage.
TEST_P(FormatDescription, FollowsTheConvention) {
    const FormatCase& c = GetParam();
    platform::MediaType type = platform::describeFrameFormat(c.format);
    ASSERT_FALSE(type.empty());
    EXPECT_EQ(type->majortype, MEDIATYPE_Video);
    EXPECT_EQ(type->subtype, c.subtype);
    EXPECT_EQ(type->formattype, FORMAT_VideoInfo);
    const VIDEOINFOHEADER* info = platform::videoInfo(type.get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bmiHeader.biWidth, c.biWidth);
    EXPECT_EQ(info->bmiHeader.biHeight, c.biHeight);
    EXPECT_EQ(info->bmiHeader.biBitCount, c.bitCount);
    EXPECT_EQ(info->bmiHeader.biCompression, c.compression);
    EXPECT_EQ(info->bmiHeader.biSizeImage, c.format.sizeimage);
    for (const RECT& r : {info->rcSource, info->rcTarget}) {
        EXPECT_EQ(r.left, c.rect.left);
        EXPECT_EQ(r.top, c.rect.top);
        EXPECT_EQ(r.right, c.rect.right);
        EXPECT_EQ(r.bottom, c.rect.bottom);
    }
    // 30 fps as V4L2 gives it: 1/30 s.
    EXPECT_EQ(info->AvgTimePerFrame, 333333);
}

FrameFormat frame(std::uint32_t fourcc, std::uint32_t w, std::uint32_t h, std::uint32_t stride,
                  std::uint32_t size) {
    FrameFormat f;
    f.pixelformat = fourcc;
    f.width = w;
    f.height = h;
    f.bytesperline = stride;
    f.sizeimage = size;
    f.intervalNumerator = 1;
    f.intervalDenominator = 30;
    return f;
}

constexpr DWORD fcc(const char (&s)[5]) {
    return platform::fourCC(s[0], s[1], s[2], s[3]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatDescription,
    ::testing::Values(FormatCase{"yuyv",
                                 frame(V4L2_PIX_FMT_YUYV, 320, 180, 640, 115200),
                                 MEDIASUBTYPE_YUY2,
                                 320,
                                 180,
                                 16,
                                 fcc("YUY2"),
                                 {}},
                      FormatCase{"yuyvPadded",
                                 frame(V4L2_PIX_FMT_YUYV, 320, 180, 768, 138240),
                                 MEDIASUBTYPE_YUY2,
                                 384,
                                 180,
                                 16,
                                 fcc("YUY2"),
                                 {0, 0, 320, 180}},
                      FormatCase{"uyvy",
                                 frame(V4L2_PIX_FMT_UYVY, 64, 48, 128, 6144),
                                 MEDIASUBTYPE_UYVY,
                                 64,
                                 48,
                                 16,
                                 fcc("UYVY"),
                                 {}},
                      FormatCase{"bgr24",
                                 frame(V4L2_PIX_FMT_BGR24, 320, 180, 960, 172800),
                                 MEDIASUBTYPE_RGB24,
                                 320,
                                 -180,
                                 24,
                                 BI_RGB,
                                 {}},
                      FormatCase{"bgr24Padded",
                                 frame(V4L2_PIX_FMT_BGR24, 320, 180, 1024 * 3, 552960),
                                 MEDIASUBTYPE_RGB24,
                                 1024,
                                 -180,
                                 24,
                                 BI_RGB,
                                 {0, 0, 320, 180}},
                      FormatCase{"rgb24",
                                 frame(V4L2_PIX_FMT_RGB24, 32, 16, 96, 1536),
                                 MEDIASUBTYPE_RGB24,
                                 32,
                                 -16,
                                 24,
                                 BI_RGB,
                                 {}},
                      FormatCase{"nv12",
                                 frame(V4L2_PIX_FMT_NV12, 64, 48, 64, 4608),
                                 MEDIASUBTYPE_NV12,
                                 64,
                                 48,
                                 12,
                                 fcc("NV12"),
                                 {}},
                      FormatCase{"nv12Padded",
                                 frame(V4L2_PIX_FMT_NV12, 60, 48, 64, 4608),
                                 MEDIASUBTYPE_NV12,
                                 64,
                                 48,
                                 12,
                                 fcc("NV12"),
                                 {0, 0, 60, 48}},
                      FormatCase{"i420",
                                 frame(V4L2_PIX_FMT_YUV420, 64, 48, 64, 4608),
                                 MEDIASUBTYPE_I420,
                                 64,
                                 48,
                                 12,
                                 fcc("I420"),
                                 {}},
                      FormatCase{"grey",
                                 frame(V4L2_PIX_FMT_GREY, 64, 48, 64, 3072),
                                 MEDIASUBTYPE_Y800,
                                 64,
                                 48,
                                 8,
                                 fcc("Y800"),
                                 {}},
                      // Wide grey: two bytes a pixel; big-endian Y16 is described as Y16.
                      FormatCase{"y10",
                                 frame(V4L2_PIX_FMT_Y10, 64, 48, 128, 6144),
                                 MEDIASUBTYPE_Y10,
                                 64,
                                 48,
                                 16,
                                 fcc("Y10 "),
                                 {}},
                      FormatCase{"y12Padded",
                                 frame(V4L2_PIX_FMT_Y12, 64, 48, 160, 7680),
                                 MEDIASUBTYPE_Y12,
                                 80,
                                 48,
                                 16,
                                 fcc("Y12 "),
                                 {0, 0, 64, 48}},
                      FormatCase{"y16",
                                 frame(V4L2_PIX_FMT_Y16, 64, 48, 128, 6144),
                                 MEDIASUBTYPE_Y16,
                                 64,
                                 48,
                                 16,
                                 fcc("Y16 "),
                                 {}},
                      FormatCase{"y16BigEndian",
                                 frame(V4L2_PIX_FMT_Y16_BE, 64, 48, 128, 6144),
                                 MEDIASUBTYPE_Y16,
                                 64,
                                 48,
                                 16,
                                 fcc("Y16 "),
                                 {}},
                      // Compressed: no stride; the driver's buffer size is the largest frame.
                      FormatCase{"mjpeg",
                                 frame(V4L2_PIX_FMT_MJPEG, 1280, 720, 0, 1843200),
                                 MEDIASUBTYPE_MJPG,
                                 1280,
                                 720,
                                 24,
                                 fcc("MJPG"),
                                 {}},
                      FormatCase{"jpeg",
                                 frame(V4L2_PIX_FMT_JPEG, 640, 480, 0, 614400),
                                 MEDIASUBTYPE_MJPG,
                                 640,
                                 480,
                                 24,
                                 fcc("MJPG"),
                                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a format the converters cannot take offered anyway, a stride that is no whole number
// of pixels turned into a wrong width.
TEST(FormatDescriptionRefused, UnknownFormatsAndRaggedStrides) {
    EXPECT_TRUE(platform::describeFrameFormat(frame(V4L2_PIX_FMT_H264, 64, 48, 0, 9000)).empty());
    EXPECT_TRUE(
        platform::describeFrameFormat(frame(V4L2_PIX_FMT_YUYV, 63, 48, 127, 127 * 48)).empty());
    EXPECT_TRUE(platform::describeFrameFormat(frame(V4L2_PIX_FMT_YUYV, 0, 48, 0, 0)).empty());
}

TEST(FormatDescriptionRefused, SubtypesMapBackToTheirFourccs) {
    EXPECT_EQ(platform::fourccsFor(MEDIASUBTYPE_RGB24),
              (std::vector<std::uint32_t>{V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24}));
    EXPECT_EQ(platform::fourccsFor(MEDIASUBTYPE_MJPG),
              (std::vector<std::uint32_t>{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG}));
    EXPECT_EQ(platform::fourccsFor(MEDIASUBTYPE_I420),
              (std::vector<std::uint32_t>{V4L2_PIX_FMT_YUV420}));
}

// Catches: a short-frame check that ignores the stride or the chroma planes.
TEST(WholeFrameBytes, CountsPaddedRowsAndChroma) {
    EXPECT_EQ(platform::wholeFrameBytes(frame(V4L2_PIX_FMT_YUYV, 320, 180, 768, 0)), 768u * 180);
    EXPECT_EQ(platform::wholeFrameBytes(frame(V4L2_PIX_FMT_BGR24, 10, 3, 0, 0)), 90u);
    EXPECT_EQ(platform::wholeFrameBytes(frame(V4L2_PIX_FMT_NV12, 64, 47, 64, 0)),
              64u * 47 + 64 * 24);
    EXPECT_EQ(platform::wholeFrameBytes(frame(V4L2_PIX_FMT_YUV420, 64, 48, 64, 0)),
              64u * 48 + 2 * 32 * 24);
    EXPECT_EQ(platform::wholeFrameBytes(frame(V4L2_PIX_FMT_GREY, 64, 48, 80, 0)), 80u * 48);
    EXPECT_EQ(platform::wholeFrameBytes(frame(V4L2_PIX_FMT_MJPEG, 64, 48, 0, 9999)), 0u);
}

// Odd widths and heights under V4L2's layout of each format: what can be delivered, how many
// bytes its whole frame takes, and why the rest is refused.
struct DeliveryCase {
    const char* name;
    FrameFormat format;
    const char* refusal; // "" when deliverable
    std::uint32_t whole; // wholeFrameBytes
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
    *os << c.name;
}

class OddSizes : public ::testing::TestWithParam<DeliveryCase> {};

// Catches: a packed 4:2:2 row taken as 2*w bytes (the converter wants ((w+1)/2)*4 and drops
// every frame), NV12 chroma rows of w bytes holding ceil(w/2) pairs, 4:2:0 chroma rounded down,
// a driver's sizeimage below the frame accepted (every frame then short), an odd YU12 stride
// guessed into a chroma stride, a ragged RGB stride turned into a width.
TEST_P(OddSizes, AreDeliveredWholeOrRefusedWithTheReason) {
    const DeliveryCase& c = GetParam();
    EXPECT_EQ(platform::undeliverable(c.format), c.refusal);
    EXPECT_EQ(platform::describeFrameFormat(c.format).empty(), *c.refusal != 0);
    EXPECT_EQ(platform::wholeFrameBytes(c.format), c.whole);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OddSizes,
    ::testing::Values(
        DeliveryCase{"yuyvOddWidthTightRows", frame(V4L2_PIX_FMT_YUYV, 321, 241, 642, 154722),
                     "rows of 642 bytes are too short for 321 pixels (644 needed)", 644 * 241},
        DeliveryCase{"yuyvOddWidthWholeRows", frame(V4L2_PIX_FMT_YUYV, 321, 241, 644, 155204), "",
                     644 * 241},
        DeliveryCase{"uyvyOddWidthTightRows", frame(V4L2_PIX_FMT_UYVY, 323, 241, 646, 155686),
                     "rows of 646 bytes are too short for 323 pixels (648 needed)", 648 * 241},
        DeliveryCase{"yuyvHalfWidthOdd", frame(V4L2_PIX_FMT_YUYV, 322, 240, 644, 154560), "",
                     644 * 240},
        DeliveryCase{"nv12OddWidthTightRows", frame(V4L2_PIX_FMT_NV12, 17, 16, 17, 408),
                     "rows of 17 bytes are too short for 17 pixels (18 needed)", 18 * 24},
        DeliveryCase{"nv12OddWidthEvenRows", frame(V4L2_PIX_FMT_NV12, 17, 16, 18, 432), "",
                     18 * 24},
        DeliveryCase{"nv12OddHeight", frame(V4L2_PIX_FMT_NV12, 16, 17, 16, 416), "", 16 * 26},
        DeliveryCase{"yu12OddWidthShortSizeimage",
                     frame(V4L2_PIX_FMT_YUV420, 321, 240, 321, 115560),
                     "the driver's frames of 115560 bytes are shorter than a whole frame "
                     "(115680 bytes)",
                     321 * 240 + 2 * 161 * 120},
        DeliveryCase{"yu12OddWidth", frame(V4L2_PIX_FMT_YUV420, 321, 240, 321, 115680), "",
                     321 * 240 + 2 * 161 * 120},
        DeliveryCase{"yu12HalfWidthOdd", frame(V4L2_PIX_FMT_YUV420, 322, 240, 322, 115920), "",
                     322 * 240 + 2 * 161 * 120},
        DeliveryCase{"yu12OddHeight", frame(V4L2_PIX_FMT_YUV420, 16, 17, 16, 416), "",
                     16 * 17 + 2 * 8 * 9},
        DeliveryCase{"yu12OddPaddedStride", frame(V4L2_PIX_FMT_YUV420, 400, 240, 401, 144360),
                     "rows of 401 bytes leave the chroma planes no stride",
                     401 * 240 + 2 * 201 * 120},
        DeliveryCase{"bgr24OddWidth", frame(V4L2_PIX_FMT_BGR24, 321, 241, 963, 232083), "",
                     963 * 241},
        DeliveryCase{"bgr24RaggedStride", frame(V4L2_PIX_FMT_BGR24, 321, 10, 964, 9640),
                     "rows of 964 bytes are no whole number of 3-byte pixels", 9640},
        DeliveryCase{"greyOddSize", frame(V4L2_PIX_FMT_GREY, 321, 241, 321, 77361), "", 321 * 241},
        DeliveryCase{"unknownFourcc", frame(V4L2_PIX_FMT_H264, 64, 48, 0, 9000),
                     "not a format the source converts", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The converter sizes a frame from the media type the source describes; the source cuts its
// samples to wholeFrameBytes. The two must agree, or every frame is dropped.
struct AgreementCase {
    const char* name;
    FrameFormat format;
    platform::RawLayout layout;
    int bytesPerPixel; // of the first plane, as the colour converter reads the stride
};

void PrintTo(const AgreementCase& c, std::ostream* os) {
    *os << c.name;
}

class SampleLength : public ::testing::TestWithParam<AgreementCase> {};

// Catches: a sample cut to another length than the converter's frame (the original fault: 2*w
// bytes per row of an odd-width YUYV frame against the converter's ((w+1)/2)*4), a stride lost
// between the V4L2 format and the converter.
TEST_P(SampleLength, IsTheConvertersFrame) {
    const AgreementCase& c = GetParam();
    ASSERT_EQ(platform::undeliverable(c.format), "");
    platform::MediaType type = platform::describeFrameFormat(c.format);
    ASSERT_FALSE(type.empty());
    platform::InputGeometry g;
    ASSERT_TRUE(platform::inputGeometry(type.get(), &g));
    EXPECT_EQ(g.width, static_cast<int>(c.format.width));
    EXPECT_EQ(g.height, static_cast<int>(c.format.height));
    platform::RawDecoder decoder;
    ASSERT_TRUE(decoder.configure(c.layout, g.width, g.height,
                                  g.padded ? g.stridePixels * c.bytesPerPixel : 0));
    EXPECT_EQ(decoder.frameBytes(), platform::wholeFrameBytes(c.format));
    std::vector<std::uint8_t> sample(platform::wholeFrameBytes(c.format), 0x80);
    std::vector<std::uint8_t> out(std::size_t(g.width) * g.height * 3);
    EXPECT_TRUE(decoder.decode(sample.data(), sample.size(), out.data()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SampleLength,
    ::testing::Values(
        AgreementCase{"yuyvOddWidth", frame(V4L2_PIX_FMT_YUYV, 321, 241, 644, 155204),
                      platform::RawLayout::YUY2, 2},
        // No stride stated: the tightest rows V4L2 allows.
        AgreementCase{"yuyvOddWidthUnstated", frame(V4L2_PIX_FMT_YUYV, 321, 241, 0, 0),
                      platform::RawLayout::YUY2, 2},
        AgreementCase{"nv12OddWidthUnstated", frame(V4L2_PIX_FMT_NV12, 17, 17, 0, 0),
                      platform::RawLayout::NV12, 1},
        AgreementCase{"yu12OddSizeUnstated", frame(V4L2_PIX_FMT_YUV420, 17, 17, 0, 0),
                      platform::RawLayout::I420, 1},
        AgreementCase{"yuyvHalfWidthOdd", frame(V4L2_PIX_FMT_YUYV, 322, 240, 644, 154560),
                      platform::RawLayout::YUY2, 2},
        AgreementCase{"uyvyOddWidthPadded", frame(V4L2_PIX_FMT_UYVY, 17, 16, 40, 640),
                      platform::RawLayout::UYVY, 2},
        AgreementCase{"nv12OddWidth", frame(V4L2_PIX_FMT_NV12, 17, 16, 18, 432),
                      platform::RawLayout::NV12, 1},
        AgreementCase{"nv12OddSizePadded", frame(V4L2_PIX_FMT_NV12, 17, 17, 20, 540),
                      platform::RawLayout::NV12, 1},
        AgreementCase{"nv12OddHeight", frame(V4L2_PIX_FMT_NV12, 16, 17, 16, 416),
                      platform::RawLayout::NV12, 1},
        AgreementCase{"yu12OddWidth", frame(V4L2_PIX_FMT_YUV420, 321, 240, 321, 115680),
                      platform::RawLayout::I420, 1},
        AgreementCase{"yu12OddSizePadded", frame(V4L2_PIX_FMT_YUV420, 321, 241, 324, 117612),
                      platform::RawLayout::I420, 1},
        AgreementCase{"yu12HalfWidthOdd", frame(V4L2_PIX_FMT_YUV420, 322, 240, 322, 115920),
                      platform::RawLayout::I420, 1},
        AgreementCase{"greyOddSizePadded", frame(V4L2_PIX_FMT_GREY, 321, 241, 325, 78325),
                      platform::RawLayout::Y800, 1},
        AgreementCase{"bgr24OddSizePadded", frame(V4L2_PIX_FMT_BGR24, 321, 241, 966, 232806),
                      platform::RawLayout::BGR24, 3},
        AgreementCase{"y16OddSizePadded", frame(V4L2_PIX_FMT_Y16, 321, 241, 646, 155686),
                      platform::RawLayout::Y16, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The interval asked for a frame time ----

using platform::Interval;
using platform::IntervalList;

// vivid's webcam: every interval it lists at its smallest size.
IntervalList vividWebcamIntervals() {
    return {{{1, 60},
             {1, 50},
             {1, 40},
             {1, 30},
             {1, 25},
             {1, 15},
             {1, 10},
             {2, 25},
             {1, 5},
             {1, 4},
             {1, 2},
             {1, 1}},
            std::nullopt};
}

// The time of an interval in 100 ns units, rounded as a media type's AvgTimePerFrame is.
std::int64_t unitsOf(Interval i) {
    return static_cast<std::int64_t>(std::llround(1e7 * i.numerator / i.denominator));
}

class ListedInterval : public ::testing::TestWithParam<Interval> {};

// Catches: a listed rate sent as its time over 10,000,000 (333333/10000000 for 1/30, a hair
// faster, which vivid rounds up to 1/40), and a rate one unit off its listed time (a rate
// turned into units and back) sent as anything but the listed fraction.
TEST_P(ListedInterval, IsSentAsTheListedFraction) {
    const Interval listed = GetParam();
    for (std::int64_t off : {-1, 0, 1}) {
        Interval sent = platform::intervalFor(unitsOf(listed) + off, vividWebcamIntervals());
        EXPECT_EQ(sent.numerator, listed.numerator) << "off by " << off;
        EXPECT_EQ(sent.denominator, listed.denominator) << "off by " << off;
    }
}

INSTANTIATE_TEST_SUITE_P(Vivid, ListedInterval,
                         ::testing::ValuesIn(vividWebcamIntervals().discrete),
                         [](const auto& info) {
                             return std::to_string(info.param.numerator) + "over" +
                                    std::to_string(info.param.denominator);
                         });

// Catches: a listed fraction that is not in lowest terms (1001/30000) replaced by another of
// the same time.
TEST(ListedIntervalKept, AsTheDriverListsIt) {
    IntervalList listed{{{1001, 30000}, {2002, 30000}}, std::nullopt};
    for (Interval i : listed.discrete) {
        Interval sent = platform::intervalFor(unitsOf(i), listed);
        EXPECT_EQ(sent.numerator, i.numerator);
        EXPECT_EQ(sent.denominator, i.denominator);
    }
}

struct UnlistedCase {
    const char* name;
    IntervalList listed;
};

class UnlistedInterval : public ::testing::TestWithParam<UnlistedCase> {};

// The fraction with the smallest denominator whose time rounds to `time`, by trying each
// denominator in turn.
Interval smallestFractionByTrial(std::int64_t time) {
    for (std::uint32_t q = 1; q <= 10000000; ++q) {
        std::uint32_t p =
            static_cast<std::uint32_t>(std::llround(static_cast<double>(time) * q / 1e7));
        if (p > 0 && unitsOf({p, q}) == time)
            return {p, q};
    }
    return {};
}

// Catches: a rate from a range (or one a discrete list lacks, or a device that lists none)
// sent as its time over 10,000,000 instead of the plain fraction a driver expects, and a
// fraction whose time is not the one asked for.
TEST_P(UnlistedInterval, IsTheFractionWithTheSmallestDenominator) {
    const UnlistedCase& c = GetParam();
    for (std::int64_t time : {333333LL, 333667LL, 416667LL, 400000LL, 800000LL, 166667LL, 1234567LL,
                              10000000LL, 36000000000LL, 1LL, 7LL}) {
        Interval expected = smallestFractionByTrial(time);
        Interval sent = platform::intervalFor(time, c.listed);
        EXPECT_EQ(sent.numerator, expected.numerator) << time;
        EXPECT_EQ(sent.denominator, expected.denominator) << time;
        EXPECT_EQ(unitsOf(sent), time);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnlistedInterval,
    ::testing::Values(UnlistedCase{"range", {{}, std::pair{Interval{1, 1000}, Interval{3600, 1}}}},
                      UnlistedCase{"nothingListed", {}},
                      UnlistedCase{"otherRatesListed", {{{1, 7}, {3, 1}}, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: no rate (0 or less) sent as a fraction the driver would take for one.
TEST(IntervalForNoTime, IsNone) {
    for (std::int64_t time : {0LL, -5LL}) {
        Interval sent = platform::intervalFor(time, vividWebcamIntervals());
        EXPECT_EQ(sent.numerator, 0u);
        EXPECT_EQ(sent.denominator, 0u);
    }
}

// ---- The dequeued buffers of one wake-up ----

constexpr std::uint32_t kMono = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
constexpr std::int64_t kStart = 5'000'000'000; // the run started at 5 s
constexpr REFERENCE_TIME kFrameTime = 333333;

DequeuedBuffer buffer(std::uint32_t index, std::uint32_t sequence, std::uint32_t bytes,
                      std::int64_t atNs, std::uint32_t flags = kMono, std::uint32_t offset = 0,
                      std::uint32_t capacity = UINT32_MAX) {
    DequeuedBuffer b;
    b.capacity = capacity;
    b.index = index;
    b.sequence = sequence;
    b.bytesused = bytes;
    b.timestampNs = atNs;
    b.flags = flags;
    b.dataOffset = offset;
    return b;
}

struct BatchCase {
    const char* name;
    std::uint32_t minimumBytes; // 0: compressed
    std::vector<DequeuedBuffer> batch;
    int deliver;
    std::uint32_t offset;
    long length;
};

class BufferChoice : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BufferChoice, DeliversTheNewestWholeFrame) {
    const BatchCase& c = GetParam();
    FrameSelector selector(c.minimumBytes, kFrameTime);
    selector.restart(kStart);
    FrameChoice choice = selector.choose(c.batch.data(), c.batch.size(), kStart);
    EXPECT_EQ(choice.deliver, c.deliver);
    if (c.deliver >= 0) {
        EXPECT_EQ(choice.offset, c.offset);
        EXPECT_EQ(choice.length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BufferChoice,
    ::testing::Values(
        BatchCase{"one", 100, {buffer(2, 0, 100, kStart)}, 0, 0, 100},
        // Stale frames go back: the newest is what a viewer wants.
        BatchCase{"newestOfThree",
                  100,
                  {buffer(0, 4, 100, kStart), buffer(1, 5, 100, kStart), buffer(3, 6, 100, kStart)},
                  2,
                  0,
                  100},
        BatchCase{
            "newestIsBroken",
            100,
            {buffer(0, 4, 100, kStart), buffer(1, 5, 100, kStart, kMono | V4L2_BUF_FLAG_ERROR)},
            0,
            0,
            100},
        BatchCase{
            "newestIsShort", 100, {buffer(0, 4, 100, kStart), buffer(1, 5, 99, kStart)}, 0, 0, 100},
        BatchCase{"errorFlagOnly",
                  100,
                  {buffer(0, 1, 100, kStart, kMono | V4L2_BUF_FLAG_ERROR)},
                  -1,
                  0,
                  0},
        BatchCase{"shortRawFrame", 100, {buffer(0, 1, 60, kStart)}, -1, 0, 0},
        BatchCase{"emptyCompressed", 0, {buffer(0, 1, 0, kStart)}, -1, 0, 0},
        // A compressed frame is as long as the driver says; the decoder judges it.
        BatchCase{"compressedAnyLength", 0, {buffer(0, 1, 7, kStart)}, 0, 0, 7},
        // A driver may count a raw frame's whole buffer (its sizeimage) as used; the frame is
        // still one frame, as the converter and the grabber's client count it.
        BatchCase{"longerRawFrameIsOneFrame", 100, {buffer(0, 1, 120, kStart)}, 0, 0, 100},
        // Multi-planar: bytesused counts the offset in.
        BatchCase{"dataOffset", 100, {buffer(0, 1, 164, kStart, kMono, 64)}, 0, 64, 100},
        BatchCase{"dataOffsetMakesItShort", 100, {buffer(0, 1, 150, kStart, kMono, 64)}, -1, 0, 0},
        BatchCase{"offsetBeyondData", 0, {buffer(0, 1, 10, kStart, kMono, 64)}, -1, 0, 0},
        // A driver that says more was used than it mapped is not believed.
        BatchCase{
            "compressedBeyondTheMapping", 0, {buffer(0, 1, 500, kStart, kMono, 0, 300)}, 0, 0, 300},
        BatchCase{
            "rawBeyondTheMappingIsShort", 100, {buffer(0, 1, 120, kStart, kMono, 0, 90)}, -1, 0, 0},
        BatchCase{
            "offsetBeyondTheMapping", 0, {buffer(0, 1, 500, kStart, kMono, 64, 60)}, -1, 0, 0},
        BatchCase{"nothing", 100, {}, -1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches: a gap in the driver's sequence not marked, every frame marked, the first frame of a
// run not marked, the marks of one run leaking into the next.
TEST(BufferChoiceDiscontinuity, MarksTheFirstFrameAndEveryGap) {
    FrameSelector selector(100, kFrameTime);
    selector.restart(kStart);
    std::vector<std::pair<std::vector<DequeuedBuffer>, bool>> steps = {
        {{buffer(0, 10, 100, kStart)}, true},                               // first of the run
        {{buffer(1, 11, 100, kStart)}, false},                              // next in sequence
        {{buffer(2, 13, 100, kStart)}, true},                               // the driver lost 12
        {{buffer(3, 14, 100, kStart), buffer(0, 15, 100, kStart)}, true},   // 14 skipped as stale
        {{buffer(1, 16, 100, kStart, kMono | V4L2_BUF_FLAG_ERROR)}, false}, // nothing delivered
        {{buffer(2, 17, 100, kStart)}, true},                               // 16 was broken
        {{buffer(3, 18, 100, kStart)}, false},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        FrameChoice choice = selector.choose(steps[i].first.data(), steps[i].first.size(), kStart);
        if (choice.deliver >= 0)
            EXPECT_EQ(choice.discontinuity, steps[i].second) << "step " << i;
        else
            EXPECT_EQ(i, 4u);
    }
    selector.restart(kStart);
    DequeuedBuffer next = buffer(0, 19, 100, kStart);
    EXPECT_TRUE(selector.choose(&next, 1, kStart).discontinuity) << "a new run starts anew";
}

// Catches: times from the wall clock or from the epoch instead of the run's start, a negative
// time for a frame captured just before the run began, a realtime timestamp taken for monotonic.
TEST(BufferChoiceTimes, RelativeToTheRunStart) {
    FrameSelector selector(0, kFrameTime);
    selector.restart(kStart);
    DequeuedBuffer at = buffer(0, 1, 10, kStart + 40'000'000); // 40 ms into the run
    FrameChoice choice = selector.choose(&at, 1, kStart + 90'000'000);
    EXPECT_EQ(choice.start, 400000);
    EXPECT_EQ(choice.end, 400000 + kFrameTime);

    FrameSelector fresh(0, kFrameTime);
    fresh.restart(kStart);
    DequeuedBuffer early = buffer(1, 2, 10, kStart - 1'000'000);
    EXPECT_EQ(fresh.choose(&early, 1, kStart).start, 0);

    // No monotonic timestamp: the time it was dequeued.
    DequeuedBuffer copied = buffer(2, 3, 10, 123, V4L2_BUF_FLAG_TIMESTAMP_COPY);
    EXPECT_EQ(selector.choose(&copied, 1, kStart + 70'000'000).start, 700000);
}

TEST(ErrnoResults, FailuresWithTheirMeaning) {
    EXPECT_EQ(platform::hresultFromErrno(EBUSY), MAKE_HRESULT_FROM_BITS(0x800700AAu));
    EXPECT_EQ(platform::hresultFromErrno(ENODEV), MAKE_HRESULT_FROM_BITS(0x8007048Fu));
    EXPECT_EQ(platform::hresultFromErrno(ENOMEM), E_OUTOFMEMORY);
    EXPECT_EQ(platform::hresultFromErrno(EACCES), E_ACCESSDENIED);
    for (int error : {0, EBUSY, ENODEV, EIO, EINVAL, EAGAIN, ENOTTY})
        EXPECT_LT(platform::hresultFromErrno(error), 0) << error;
}

} // namespace

namespace {

// Found by fuzzing: a driver's clock far from the run's start overflowed the difference.
// Catches: a time that wraps (negative, or before the run), an end that wraps.
TEST(BufferChoiceTimes, AClockFarFromTheRunsStartNeitherWrapsNorGoesBack) {
    struct Case {
        std::int64_t start, stamp;
    } cases[] = {
        {INT64_MIN + 1, INT64_MAX}, // the stamp far after the start
        {INT64_MAX, 1},             // far before
        {1, INT64_MAX},
    };
    for (const Case& c : cases) {
        FrameSelector selector(100, kFrameTime);
        selector.restart(c.start);
        DequeuedBuffer b = buffer(0, 1, 100, c.stamp);
        FrameChoice choice = selector.choose(&b, 1, c.stamp);
        ASSERT_EQ(choice.deliver, 0);
        EXPECT_GE(choice.start, 0);
        EXPECT_GE(choice.end, choice.start);
    }
}

struct ClockCase {
    const char* name;
    // The driver's stamp of frame i when it is dequeued `dequeuedNs(i)` into the run.
    std::int64_t (*stampNs)(int frame);
    bool believed; // the times are the stamps' own
};

constexpr std::int64_t kFrameNs = 200'000'000; // 5 frames a second, as vivid's default
std::int64_t dequeuedNs(int frame) {
    return kStart + 10'000'000 + frame * kFrameNs;
}

class DriverClock : public ::testing::TestWithParam<ClockCase> {};

// Catches: a first time of 292 years (vivid's "Wrap Timestamp"), times that go back when a
// driver's clock wraps or steps back, the same time twice, and good stamps no longer believed.
TEST_P(DriverClock, TimesStartNearTheRunsStartAndOnlyGoForward) {
    const ClockCase& c = GetParam();
    FrameSelector selector(100, 2'000'000);
    selector.restart(kStart);
    REFERENCE_TIME last = -1;
    for (int frame = 0; frame < 40; ++frame) {
        DequeuedBuffer b = buffer(0, static_cast<std::uint32_t>(frame), 100, c.stampNs(frame));
        FrameChoice choice = selector.choose(&b, 1, dequeuedNs(frame));
        ASSERT_EQ(choice.deliver, 0);
        if (frame == 0) {
            EXPECT_LT(choice.start, 10'000'000) << "within a second of the run's start";
        }
        EXPECT_GT(choice.start, last) << "frame " << frame;
        if (c.believed) {
            EXPECT_EQ(choice.start, (c.stampNs(frame) - kStart) / 100) << "frame " << frame;
        }
        // Never later than the frame was dequeued.
        EXPECT_LE(choice.start, (dequeuedNs(frame) - kStart) / 100 + 40) << "frame " << frame;
        last = choice.start;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DriverClock,
    ::testing::Values(
        // Stamped 5 ms before the dequeue on the same clock.
        ClockCase{"monotonic", [](int f) { return dequeuedNs(f) - 5'000'000; }, true},
        // vivid's wrapping clock: 4 s before 2^64 ns, past zero at frame 20; the seconds as
        // the source reads them from the buffer's timeval, clamped to what fits nanoseconds.
        ClockCase{"wrapping",
                  [](int f) {
                      std::uint64_t ns = 0 - 4'000'000'000ull + std::uint64_t(f) * kFrameNs;
                      constexpr std::uint64_t kMost =
                          (INT64_MAX / 1'000'000'000 - 1) * 1'000'000'000ull;
                      return static_cast<std::int64_t>(std::min(ns, kMost));
                  },
                  false},
        // The wall clock's time of day flagged as monotonic.
        ClockCase{"wallClock", [](int f) { return 1'790'000'000'000'000'000 + f * kFrameNs; },
                  false},
        // Right for ten frames, then an hour back.
        ClockCase{
            "stepsBack",
            [](int f) { return dequeuedNs(f) - 5'000'000 - (f >= 10 ? 3'600'000'000'000 : 0); },
            false},
        // Two frames with one stamp, as a driver that stamps at the interrupt may give them.
        ClockCase{"sameStampTwice", [](int f) { return dequeuedNs(f - f % 2) - 5'000'000; }, false},
        // Stamps ahead of the dequeue.
        ClockCase{"ahead", [](int f) { return dequeuedNs(f) + 30'000'000'000; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
