// What the V4L2 source decides without a device: which nodes are listed and under what names,
// how V4L2 formats read as media types, and which dequeued buffer goes downstream.
#include "devices/v4l2/formats.h"
#include "devices/v4l2/frame_selector.h"
#include "devices/v4l2/kernel.h"
#include "devices/v4l2/sysfs.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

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
        CapsCase{"captureAndOutputOnOneNode", kDevCaps | kCapture | V4L2_CAP_VIDEO_OUTPUT,
                 kCapture | V4L2_CAP_VIDEO_OUTPUT, false},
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
        return {V4L2_CAP_DEVICE_CAPS | kCapture, kCapture, card, bus};
    }

    std::string root_;
    std::map<std::string, std::optional<NodeCapability>> answers_;
    std::vector<std::string> asked_;
};

// Catches: directory order taken for node order (video10 before video2), non-video nodes
// queried, nodes that are no capture device listed, a node that cannot be opened breaking
// the scan.
TEST_F(FakeSysfs, ListsCaptureNodesInNodeNumberOrder) {
    addNode("video10", "uvc-b", capture("Cam B", "usb-2"));
    addNode("video2", "uvc-a", capture("Cam A", "usb-1"));
    addNode("video3", "uvc-a-meta",
            NodeCapability{V4L2_CAP_DEVICE_CAPS | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING,
                           V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, "Cam A", "usb-1"});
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
                           V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, "USB Camera", "usb-1"});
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

    DequeuedBuffer early = buffer(1, 2, 10, kStart - 1'000'000);
    EXPECT_EQ(selector.choose(&early, 1, kStart).start, 0);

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

} // namespace
