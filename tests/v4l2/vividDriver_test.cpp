// What the V4L2 source's tests rely on in vivid, as scripts/vivid-vm.sh loads it, checked with raw
// ioctls only: the nodes and which of them are cameras, the inputs, the formats, the initial
// state, streaming, a second descriptor's controls, and a busy node.
#include "vivid.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vivid::Node;
using vivid::VividTest;

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

Node captureNode(const std::string& name) {
    const auto node = vivid::captureNodeNamed(name);
    EXPECT_TRUE(node) << "no capture node named " << name;
    return node.value_or(Node{});
}

// --- the driver as loaded ------------------------------------------------------------------

class VividParameters : public VividTest {};

// Every expectation below is for these parameters; a different set fails here first, by name.
TEST_F(VividParameters, AreTheOnesTheSuiteIsWrittenFor) {
    struct Case {
        const char* parameter;
        const char* firstThree; // vivid reports every per-device array in full
    };
    const Case cases[] = {
        {"node_types", "1,1,924989"}, // 0x1, 0x1, 0xe1d3d
        {"num_inputs", "1,4,1"},
        {"input_types", "0,228,0"}, // 0x0, 0xe4, 0x0
        {"multiplanar", "1,1,2"},
    };
    EXPECT_EQ(vivid::moduleParameter("n_devs"), "3");
    for (const auto& c : cases) {
        std::string value = vivid::moduleParameter(c.parameter);
        std::size_t end = 0;
        for (int commas = 0; commas < 3 && end != std::string::npos; ++commas) {
            end = value.find(',', end == 0 ? 0 : end + 1);
        }
        EXPECT_EQ(value.substr(0, end), c.firstThree) << c.parameter;
    }
}

// --- nodes ---------------------------------------------------------------------------------

class VividNodes : public VividTest {};

std::string describe(const Node& node) {
    std::ostringstream text;
    text << node.sysName << " " << node.name << " card=" << node.card << " bus=" << node.busInfo
         << " device_caps=" << hex(node.deviceCaps)
         << (node.isCaptureNode() ? " capture" : " not-capture");
    return text.str();
}

// The whole list, so that a node too many is as visible as one missing: a camera list built from
// it must hold exactly video0..video2 and none of the output, metadata, touch, VBI, radio or SDR
// nodes of the third device.
TEST_F(VividNodes, AreExactlyTheseWithTheseCapabilities) {
    const std::vector<std::string> expected = {
        "radio0 vivid-002-rad-rx card=vivid bus=platform:vivid-002 device_caps=0x1250500 "
        "not-capture",
        "radio1 vivid-002-rad-tx card=vivid bus=platform:vivid-002 device_caps=0x280800 "
        "not-capture",
        "swradio0 vivid-002-sdr-cap card=vivid bus=platform:vivid-002 device_caps=0x5310000 "
        "not-capture",
        // Multi-planar capture with streaming, but a touch sensor.
        "v4l-touch0 vivid-002-touch-cap card=vivid bus=platform:vivid-002 device_caps=0x15201000 "
        "not-capture",
        "vbi0 vivid-002-vbi-out card=vivid bus=platform:vivid-002 device_caps=0x52200a0 "
        "not-capture",
        // The webcam: one camera input.
        "video0 vivid-000-vid-cap card=vivid bus=platform:vivid-000 device_caps=0x5200005 "
        "capture",
        // The capture card: webcam, TV tuner, S-Video and HDMI inputs.
        "video1 vivid-001-vid-cap card=vivid bus=platform:vivid-001 device_caps=0x5230005 "
        "capture",
        // Multi-planar capture.
        "video2 vivid-002-vid-cap card=vivid bus=platform:vivid-002 device_caps=0x5201000 "
        "capture",
        "video3 vivid-002-vid-out card=vivid bus=platform:vivid-002 device_caps=0x5222000 "
        "not-capture",
        "video4 vivid-002-meta-cap card=vivid bus=platform:vivid-002 device_caps=0x5a00000 "
        "not-capture",
        "video5 vivid-002-meta-out card=vivid bus=platform:vivid-002 device_caps=0xd220000 "
        "not-capture",
    };
    std::vector<std::string> actual;
    for (const auto& node : vivid::nodes()) {
        actual.push_back(describe(node));
    }
    EXPECT_EQ(actual, expected);
}

TEST_F(VividNodes, CaptureNodesAreTheThreeVideoCaptureNodesInNumberOrder) {
    std::vector<std::string> names;
    for (const auto& node : vivid::captureNodes()) {
        names.push_back(node.devPath + " " + node.name + (node.isMultiplanar() ? " mplane" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/video0 vivid-000-vid-cap",
                                               "/dev/video1 vivid-001-vid-cap",
                                               "/dev/video2 vivid-002-vid-cap mplane"}));
}

// --- inputs --------------------------------------------------------------------------------

class VividInputs : public VividTest {};

std::vector<std::string> inputsOf(const Node& node) {
    std::vector<std::string> inputs;
    vivid::Fd fd = vivid::openNode(node.devPath);
    v4l2_input input{};
    for (input.index = 0; fd && vivid::xioctl(fd.get(), VIDIOC_ENUMINPUT, &input) == 0;
         ++input.index) {
        inputs.push_back(std::string(reinterpret_cast<const char*>(input.name)) +
                         " type=" + std::to_string(input.type) + " std=" + hex(input.std) +
                         " capabilities=" + hex(input.capabilities));
    }
    return inputs;
}

TEST_F(VividInputs, WebcamAndMultiplanarNodeHaveOneCameraInput) {
    for (const char* name : {"vivid-000-vid-cap", "vivid-002-vid-cap"}) {
        EXPECT_EQ(inputsOf(captureNode(name)),
                  (std::vector<std::string>{"Webcam 0 type=2 std=0x0 capabilities=0x0"}))
            << name;
    }
}

// The crossbar's physical types come from these: the tuner type, the standard capability of
// TV and S-Video, and the DV-timings capability of HDMI.
TEST_F(VividInputs, CaptureCardHasWebcamTunerSVideoAndHdmiInputs) {
    const auto expectedStd = hex(V4L2_STD_ALL & 0xffffff);
    EXPECT_EQ(
        inputsOf(captureNode("vivid-001-vid-cap")),
        (std::vector<std::string>{
            "Webcam 0 type=" + std::to_string(V4L2_INPUT_TYPE_CAMERA) + " std=0x0 capabilities=0x0",
            "TV 0 type=" + std::to_string(V4L2_INPUT_TYPE_TUNER) + " std=" + expectedStd +
                " capabilities=" + hex(V4L2_IN_CAP_STD),
            "S-Video 0 type=" + std::to_string(V4L2_INPUT_TYPE_CAMERA) + " std=" + expectedStd +
                " capabilities=" + hex(V4L2_IN_CAP_STD),
            "HDMI 0 type=" + std::to_string(V4L2_INPUT_TYPE_CAMERA) +
                " std=0x0 capabilities=" + hex(V4L2_IN_CAP_DV_TIMINGS),
        }));
}

// Routing the crossbar must change the frame size the source reports: each input has its own.
TEST_F(VividInputs, EachInputOfTheCaptureCardHasItsOwnFormat) {
    const Node node = captureNode("vivid-001-vid-cap");
    vivid::SavedState saved(node);
    vivid::Fd fd = vivid::openNode(node.devPath);
    ASSERT_TRUE(fd) << vivid::errnoText(errno);
    struct Case {
        int input;
        const char* format;
    };
    const Case cases[] = {
        {1, "720x576 YUYV 1000/25000"},    // TV, PAL
        {2, "720x576 YUYV 1000/25000"},    // S-Video, PAL
        {3, "1280x720 YUYV 12375/742500"}, // HDMI 720p60
    };
    for (const auto& c : cases) {
        int input = c.input;
        ASSERT_EQ(vivid::xioctl(fd.get(), VIDIOC_S_INPUT, &input), 0) << vivid::errnoText(errno);
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(vivid::xioctl(fd.get(), VIDIOC_G_FMT, &format), 0) << vivid::errnoText(errno);
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(vivid::xioctl(fd.get(), VIDIOC_G_PARM, &parm), 0) << vivid::errnoText(errno);
        EXPECT_EQ(std::to_string(format.fmt.pix.width) + "x" +
                      std::to_string(format.fmt.pix.height) + " " +
                      vivid::fourccName(format.fmt.pix.pixelformat) + " " +
                      std::to_string(parm.parm.capture.timeperframe.numerator) + "/" +
                      std::to_string(parm.parm.capture.timeperframe.denominator),
                  c.format)
            << "input " << c.input;
    }
}

// --- formats -------------------------------------------------------------------------------

class VividFormats : public VividTest {};

std::vector<std::uint32_t> formatsOf(const Node& node) {
    std::vector<std::uint32_t> formats;
    vivid::Fd fd = vivid::openNode(node.devPath);
    v4l2_fmtdesc desc{};
    desc.type = node.captureType();
    for (desc.index = 0; fd && vivid::xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        formats.push_back(desc.pixelformat);
    }
    return formats;
}

// Vivid starts like a webcam left at a slow rate: 640x360 YUYV at 5 fps on every capture node.
TEST_F(VividFormats, InitialFormatIs640x360YuyvAtFiveFramesPerSecond) {
    for (const auto& node : vivid::captureNodes()) {
        const auto state = vivid::initialState(node.sysName);
        ASSERT_TRUE(state) << node.devPath;
        const bool mplane = node.isMultiplanar();
        const auto& f = state->format.fmt;
        const std::string actual =
            std::to_string(mplane ? f.pix_mp.width : f.pix.width) + "x" +
            std::to_string(mplane ? f.pix_mp.height : f.pix.height) + " " +
            vivid::fourccName(mplane ? f.pix_mp.pixelformat : f.pix.pixelformat) +
            " bytesperline=" +
            std::to_string(mplane ? f.pix_mp.plane_fmt[0].bytesperline : f.pix.bytesperline) +
            " planes=" + std::to_string(mplane ? f.pix_mp.num_planes : 1) + " " +
            std::to_string(state->timePerFrame.numerator) + "/" +
            std::to_string(state->timePerFrame.denominator) + " input " +
            std::to_string(state->input);
        EXPECT_EQ(actual, "640x360 YUYV bytesperline=1280 planes=1 1/5 input 0") << node.devPath;
    }
}

// Every format the source converts is offered on every capture node; MJPEG is not (its path is
// tested with recorded frames instead).
TEST_F(VividFormats, CaptureNodesOfferTheConvertedFormatsButNoMjpeg) {
    const std::uint32_t converted[] = {V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12,
                                       V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_BGR24,
                                       V4L2_PIX_FMT_RGB24};
    for (const auto& node : vivid::captureNodes()) {
        const auto formats = formatsOf(node);
        // 83 single-planar formats; the multi-planar node adds 10 of several planes (NM12, ...).
        EXPECT_EQ(formats.size(), node.isMultiplanar() ? 93u : 83u) << node.devPath;
        EXPECT_EQ(formats.front(), V4L2_PIX_FMT_YUYV) << node.devPath;
        for (const auto code : converted) {
            EXPECT_NE(std::find(formats.begin(), formats.end(), code), formats.end())
                << node.devPath << " lacks " << vivid::fourccName(code);
        }
        for (const auto code : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG}) {
            EXPECT_EQ(std::find(formats.begin(), formats.end(), code), formats.end())
                << node.devPath << " offers " << vivid::fourccName(code);
        }
    }
    const auto mplane = formatsOf(captureNode("vivid-002-vid-cap"));
    EXPECT_NE(std::find(mplane.begin(), mplane.end(), V4L2_PIX_FMT_NV12M), mplane.end());
}

// The source's default rate is the fastest the device lists for the current format and size:
// these are the discrete sizes of a camera input and the fastest interval of each.
TEST_F(VividFormats, CameraInputListsDiscreteSizesWithTheirFastestInterval) {
    const std::vector<std::string> expected = {
        "320x180 1/60",  "640x360 1/40",  "640x480 1/25",
        "1280x720 2/25", "1920x1080 1/5", "3840x2160 1/2",
    };
    for (const auto& node : vivid::captureNodes()) {
        vivid::Fd fd = vivid::openNode(node.devPath);
        ASSERT_TRUE(fd) << vivid::errnoText(errno);
        std::vector<std::string> actual;
        v4l2_frmsizeenum size{};
        size.pixel_format = V4L2_PIX_FMT_YUYV;
        for (size.index = 0; vivid::xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0;
             ++size.index) {
            ASSERT_EQ(size.type, V4L2_FRMSIZE_TYPE_DISCRETE) << node.devPath;
            v4l2_frmivalenum interval{};
            interval.pixel_format = size.pixel_format;
            interval.width = size.discrete.width;
            interval.height = size.discrete.height;
            double fastest = 0;
            std::string fastestText;
            for (interval.index = 0;
                 vivid::xioctl(fd.get(), VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0;
                 ++interval.index) {
                ASSERT_EQ(interval.type, V4L2_FRMIVAL_TYPE_DISCRETE) << node.devPath;
                const double rate = static_cast<double>(interval.discrete.denominator) /
                                    interval.discrete.numerator;
                if (rate > fastest) {
                    fastest = rate;
                    fastestText = std::to_string(interval.discrete.numerator) + "/" +
                                  std::to_string(interval.discrete.denominator);
                }
            }
            actual.push_back(std::to_string(size.discrete.width) + "x" +
                             std::to_string(size.discrete.height) + " " + fastestText);
        }
        EXPECT_EQ(actual, expected) << node.devPath;
    }
}

// --- streaming -----------------------------------------------------------------------------

struct StreamCase {
    const char* node;
    const char* pattern; // "Test Pattern" item
    int luma;            // the Y of every pixel (limited range)
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.node << " " << c.pattern;
}

class VividStreaming : public VividTest, public ::testing::WithParamInterface<StreamCase> {};

// Y bytes of YUYV: even offsets; U and V: odd offsets.
::testing::AssertionResult isFlat(const std::vector<std::uint8_t>& yuyv, int luma) {
    for (std::size_t i = 0; i < yuyv.size(); ++i) {
        const int expected = i % 2 == 0 ? luma : 128;
        if (std::abs(yuyv[i] - expected) > 2) {
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int(yuyv[i]) << ", not " << expected << " (of "
                   << yuyv.size() << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// A small memory-mapped stream works on each kind of capture node, and the pattern set through a
// second descriptor before it starts is the picture that arrives, whole and in order.
TEST_P(VividStreaming, MmapStreamDeliversWholeFramesOfThePattern) {
    const auto& param = GetParam();
    const Node node = captureNode(param.node);
    vivid::SavedState saved(node);
    vivid::Controls controls(node.devPath);
    ASSERT_TRUE(controls.setMenu("Test Pattern", param.pattern));
    ASSERT_TRUE(controls.setMenu("OSD Text Mode", "None"));

    vivid::RawStream stream(node);
    ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
    ASSERT_TRUE(stream.setTimePerFrame(1, 60));
    const std::uint32_t sizeImage = node.isMultiplanar()
                                        ? stream.format().fmt.pix_mp.plane_fmt[0].sizeimage
                                        : stream.format().fmt.pix.sizeimage;
    EXPECT_EQ(sizeImage, 320u * 180u * 2u);
    ASSERT_TRUE(stream.start(4));
    EXPECT_GE(stream.bufferCount(), 2u);

    std::vector<vivid::RawStream::Frame> frames(4);
    for (auto& frame : frames) {
        ASSERT_TRUE(stream.next(frame));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& frame = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frame.dataOffset, 0u);
        EXPECT_EQ(frame.bytes.size(), sizeImage);
        EXPECT_EQ(frame.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        EXPECT_EQ(frame.flags & V4L2_BUF_FLAG_ERROR, 0u);
        EXPECT_TRUE(isFlat(frame.bytes, param.luma));
        if (i > 0) {
            // Vivid may number the first two frames of a restarted stream both 0.
            EXPECT_GE(frame.sequence, frames[i - 1].sequence);
            EXPECT_TRUE(timercmp(&frame.timestamp, &frames[i - 1].timestamp, >));
        }
    }
    EXPECT_GT(frames.back().sequence, frames.front().sequence);
}

INSTANTIATE_TEST_SUITE_P(Nodes, VividStreaming,
                         ::testing::Values(StreamCase{"vivid-000-vid-cap", "100% White", 235},
                                           StreamCase{"vivid-000-vid-cap", "100% Black", 16},
                                           StreamCase{"vivid-001-vid-cap", "100% White", 235},
                                           StreamCase{"vivid-002-vid-cap", "100% White", 235},
                                           StreamCase{"vivid-002-vid-cap", "100% Black", 16}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.node).substr(0, 9) + "_" +
                                                (info.param.luma > 128 ? "white" : "black");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

class VividControls : public VividTest {};

// The V4L2 source's tests change the picture and inject faults while something else streams:
// the control descriptor must work beside a streaming one, and the change must reach the frames.
TEST_F(VividControls, PatternChangedOnASecondDescriptorWhileStreamingReachesTheFrames) {
    const Node node = captureNode("vivid-000-vid-cap");
    vivid::SavedState saved(node);
    vivid::Controls controls(node.devPath);
    ASSERT_TRUE(controls.setMenu("OSD Text Mode", "None"));
    ASSERT_TRUE(controls.setMenu("Test Pattern", "100% White"));
    vivid::RawStream stream(node);
    ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
    ASSERT_TRUE(stream.setTimePerFrame(1, 60));
    ASSERT_TRUE(stream.start(4));
    vivid::RawStream::Frame frame;
    ASSERT_TRUE(stream.next(frame));
    ASSERT_TRUE(isFlat(frame.bytes, 235));

    ASSERT_TRUE(controls.setMenu("Test Pattern", "100% Black"));
    // Buffers filled before the change still hold white; a few more frames must turn black.
    bool black = false;
    for (int i = 0; i < 12 && !black; ++i) {
        ASSERT_TRUE(stream.next(frame));
        black = isFlat(frame.bytes, 16);
    }
    EXPECT_TRUE(black);
}

// Every control the fault tests name exists, with the type they press or set it as.
TEST_F(VividControls, FaultControlsExistOnEveryCaptureNode) {
    struct Case {
        const char* name;
        std::uint32_t type;
    };
    const Case cases[] = {
        {"Test Pattern", V4L2_CTRL_TYPE_MENU},
        {"OSD Text Mode", V4L2_CTRL_TYPE_MENU},
        {"Percentage of Dropped Buffers", V4L2_CTRL_TYPE_INTEGER},
        {"Disconnect", V4L2_CTRL_TYPE_BUTTON},
        {"Inject V4L2_BUF_FLAG_ERROR", V4L2_CTRL_TYPE_BUTTON},
        {"Inject VIDIOC_REQBUFS Error", V4L2_CTRL_TYPE_BUTTON},
        {"Inject VIDIOC_QBUF Error", V4L2_CTRL_TYPE_BUTTON},
        {"Inject VIDIOC_STREAMON Error", V4L2_CTRL_TYPE_BUTTON},
        {"Inject Fatal Streaming Error", V4L2_CTRL_TYPE_BUTTON},
    };
    for (const auto& node : vivid::captureNodes()) {
        vivid::Controls controls(node.devPath);
        for (const auto& c : cases) {
            const auto control = controls.find(c.name);
            ASSERT_TRUE(control) << node.devPath << " " << c.name;
            EXPECT_EQ(control->type, c.type) << node.devPath << " " << c.name;
        }
        const auto pattern = controls.find("Test Pattern");
        std::set<std::string> items;
        for (const auto& item : pattern->menu) {
            items.insert(item.second);
        }
        for (const char* item : {"100% Red", "100% Green", "100% Blue", "Horizontal 100% Colorbar",
                                 "100% White", "100% Black"}) {
            EXPECT_TRUE(items.count(item)) << node.devPath << " Test Pattern lacks " << item;
        }
    }
}

// A set control comes back as set, and the helper puts the first value back when it goes.
TEST_F(VividControls, SetValuesReadBackAndAreRestored) {
    const Node node = captureNode("vivid-001-vid-cap");
    std::int64_t before = -1;
    {
        vivid::Controls controls(node.devPath);
        ASSERT_TRUE(controls.get("Percentage of Dropped Buffers", before));
        ASSERT_TRUE(controls.set("Percentage of Dropped Buffers", 37));
        ASSERT_TRUE(controls.setMenu("Test Pattern", "Horizontal 100% Colorbar"));
        std::int64_t value = -1;
        ASSERT_TRUE(controls.get("Percentage of Dropped Buffers", value));
        EXPECT_EQ(value, 37);
        ASSERT_TRUE(controls.get("Test Pattern", value));
        EXPECT_EQ(value, 3);
        EXPECT_FALSE(controls.setMenu("Test Pattern", "No Such Pattern"));
        EXPECT_FALSE(controls.set("No Such Control", 1));
    }
    vivid::Controls after(node.devPath);
    std::int64_t value = -1;
    ASSERT_TRUE(after.get("Percentage of Dropped Buffers", value));
    EXPECT_EQ(value, before);
    ASSERT_TRUE(after.get("Test Pattern", value));
    EXPECT_EQ(value, 0);
}

// --- a busy node -----------------------------------------------------------------------------

class VividBusy : public VividTest {};

// What another program holding the camera looks like: buffers and format refused with EBUSY
// while it streams, and granted again once it let go.
TEST_F(VividBusy, SecondDescriptorGetsEbusyWhileTheFirstStreams) {
    for (const char* name : {"vivid-000-vid-cap", "vivid-002-vid-cap"}) {
        SCOPED_TRACE(name);
        const Node node = captureNode(name);
        vivid::SavedState saved(node);
        {
            vivid::RawStream holder(node);
            ASSERT_TRUE(holder.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
            ASSERT_TRUE(holder.start(2));

            vivid::Fd second = vivid::openNode(node.devPath);
            ASSERT_TRUE(second) << vivid::errnoText(errno);
            v4l2_requestbuffers request{};
            request.count = 4;
            request.type = node.captureType();
            request.memory = V4L2_MEMORY_MMAP;
            errno = 0;
            EXPECT_EQ(vivid::xioctl(second.get(), VIDIOC_REQBUFS, &request), -1);
            EXPECT_EQ(errno, EBUSY) << vivid::errnoText(errno);
            v4l2_format format = holder.format();
            errno = 0;
            EXPECT_EQ(vivid::xioctl(second.get(), VIDIOC_S_FMT, &format), -1);
            EXPECT_EQ(errno, EBUSY) << vivid::errnoText(errno);
        }
        vivid::RawStream after(node);
        ASSERT_TRUE(after.start(2));
        vivid::RawStream::Frame frame;
        EXPECT_TRUE(after.next(frame));
    }
}

} // namespace

namespace {

// --- unplug --------------------------------------------------------------------------------

class VividDisconnect : public VividTest {};

// "Disconnect" unregisters the node as an unplug does: the streaming descriptor's poll reports
// an error, its ioctls fail with ENODEV and the node leaves /sys; vivid registers it again once
// every descriptor of it is closed, so the suite can go on with the node afterwards.
TEST_F(VividDisconnect, UnplugsTheNodeUntilEveryDescriptorIsClosed) {
    const Node node = captureNode("vivid-000-vid-cap");
    vivid::SavedState saved(node);
    {
        vivid::RawStream stream(node);
        ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
        ASSERT_TRUE(stream.start(2));
        vivid::RawStream::Frame frame;
        ASSERT_TRUE(stream.next(frame));
        {
            vivid::Controls controls(node.devPath);
            ASSERT_TRUE(controls.press("Disconnect"));
        }
        pollfd waiter{stream.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiter, 1, 10000), 1);
        EXPECT_EQ(waiter.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP)
            << "revents " << hex(waiter.revents);
        v4l2_buffer buffer{};
        buffer.type = node.captureType();
        buffer.memory = V4L2_MEMORY_MMAP;
        errno = 0;
        EXPECT_EQ(vivid::xioctl(stream.fd(), VIDIOC_DQBUF, &buffer), -1);
        EXPECT_EQ(errno, ENODEV) << vivid::errnoText(errno);
        v4l2_capability caps{};
        errno = 0;
        EXPECT_EQ(vivid::xioctl(stream.fd(), VIDIOC_QUERYCAP, &caps), -1);
        EXPECT_EQ(errno, ENODEV) << vivid::errnoText(errno);
        EXPECT_FALSE(vivid::captureNodeNamed(node.name)) << "still listed while unplugged";
        errno = 0;
        EXPECT_FALSE(vivid::openNode(node.devPath)) << node.devPath << " opens while unplugged";
        EXPECT_EQ(errno, ENODEV) << vivid::errnoText(errno);
    }
    const auto back = vivid::captureNodeNamed(node.name);
    ASSERT_TRUE(back) << "not registered again after the last close";
    EXPECT_EQ(back->devPath, node.devPath);
    vivid::RawStream again(*back);
    ASSERT_TRUE(again.start(2));
    vivid::RawStream::Frame frame;
    EXPECT_TRUE(again.next(frame));
}

} // namespace

namespace {

// --- injected faults -------------------------------------------------------------------------

class VividFaults : public VividTest {};

struct InjectedCall {
    const char* control;
    const char* failingCall; // the one call the button makes fail, once
};

// Each button fails its call once with EINVAL; the same call made again succeeds, as the
// source's retry or reopen will make it.
TEST_F(VividFaults, SetupButtonsFailTheirCallOnceWithEinval) {
    const InjectedCall cases[] = {
        {"Inject VIDIOC_REQBUFS Error", "REQBUFS"},
        {"Inject VIDIOC_QBUF Error", "QBUF"},
        {"Inject VIDIOC_STREAMON Error", "STREAMON"},
    };
    const Node node = captureNode("vivid-000-vid-cap");
    vivid::SavedState saved(node);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        vivid::Controls controls(node.devPath);
        ASSERT_TRUE(controls.press(c.control));
        {
            vivid::RawStream stream(node);
            ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
            const auto started = stream.start(2);
            EXPECT_FALSE(started);
            EXPECT_EQ(stream.lastError(), EINVAL) << vivid::errnoText(stream.lastError());
            EXPECT_NE(std::string(started.message()).find(std::string("VIDIOC_") + c.failingCall),
                      std::string::npos)
                << started.message();
        }
        vivid::RawStream again(node);
        ASSERT_TRUE(again.start(2));
        vivid::RawStream::Frame frame;
        EXPECT_TRUE(again.next(frame));
    }
}

// "Inject V4L2_BUF_FLAG_ERROR" marks one dequeued buffer; the stream goes on behind it.
TEST_F(VividFaults, BufferErrorFlagsOneBufferAndTheStreamGoesOn) {
    const Node node = captureNode("vivid-000-vid-cap");
    vivid::SavedState saved(node);
    vivid::Controls controls(node.devPath);
    vivid::RawStream stream(node);
    ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
    ASSERT_TRUE(stream.setTimePerFrame(1, 60));
    ASSERT_TRUE(stream.start(4));
    vivid::RawStream::Frame frame;
    ASSERT_TRUE(stream.next(frame));
    ASSERT_TRUE(controls.press("Inject V4L2_BUF_FLAG_ERROR"));
    int flagged = 0;
    int clean = 0;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(stream.next(frame));
        (frame.flags & V4L2_BUF_FLAG_ERROR ? flagged : clean) += 1;
    }
    EXPECT_EQ(flagged, 1);
    EXPECT_EQ(clean, 11);
}

// "Inject Fatal Streaming Error" puts the queue in error: poll reports POLLERR and DQBUF EIO
// until the stream is stopped; a new stream works.
TEST_F(VividFaults, FatalErrorFailsDqbufWithEioUntilTheStreamRestarts) {
    const Node node = captureNode("vivid-000-vid-cap");
    vivid::SavedState saved(node);
    vivid::Controls controls(node.devPath);
    {
        vivid::RawStream stream(node);
        ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
        ASSERT_TRUE(stream.start(4));
        vivid::RawStream::Frame frame;
        ASSERT_TRUE(stream.next(frame));
        ASSERT_TRUE(controls.press("Inject Fatal Streaming Error"));
        pollfd waiter{stream.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&waiter, 1, 10000), 1);
        EXPECT_NE(waiter.revents & POLLERR, 0) << "revents " << hex(waiter.revents);
        v4l2_buffer buffer{};
        buffer.type = node.captureType();
        buffer.memory = V4L2_MEMORY_MMAP;
        errno = 0;
        EXPECT_EQ(vivid::xioctl(stream.fd(), VIDIOC_DQBUF, &buffer), -1);
        EXPECT_EQ(errno, EIO) << vivid::errnoText(errno);
    }
    vivid::RawStream again(node);
    ASSERT_TRUE(again.start(2));
    vivid::RawStream::Frame frame;
    EXPECT_TRUE(again.next(frame));
}

// "Percentage of Dropped Buffers" = 100: a camera that delivers nothing, while vivid counts the
// frames it drops, so the first frame after it shows a gap in the sequence.
TEST_F(VividFaults, AllBuffersDroppedDeliversNothingAndLeavesASequenceGap) {
    const Node node = captureNode("vivid-000-vid-cap");
    vivid::SavedState saved(node);
    vivid::Controls controls(node.devPath);
    vivid::RawStream stream(node);
    ASSERT_TRUE(stream.setFormat(320, 180, V4L2_PIX_FMT_YUYV));
    ASSERT_TRUE(stream.setTimePerFrame(1, 60));
    ASSERT_TRUE(stream.start(4));
    vivid::RawStream::Frame before;
    ASSERT_TRUE(stream.next(before));
    ASSERT_TRUE(controls.set("Percentage of Dropped Buffers", 100));
    // Buffers filled before the change may still come; then nothing does.
    vivid::RawStream::Frame frame;
    int late = 0;
    while (stream.next(frame, 1000)) { // 1 s is 60 frame times
        ASSERT_LT(++late, 8) << "frames keep coming with every buffer dropped";
        before = frame;
    }
    EXPECT_EQ(stream.lastError(), ETIMEDOUT);
    ASSERT_TRUE(controls.set("Percentage of Dropped Buffers", 0));
    ASSERT_TRUE(stream.next(frame));
    EXPECT_GT(frame.sequence, before.sequence + 1);
}

} // namespace

namespace {

// --- padded rows -----------------------------------------------------------------------------

class VividPadding : public VividTest {};

// A bytesperline asked for beyond the row's width is kept, so frames come with padded rows: the
// picture is in the first width * 2 bytes of each row, the rest is padding.
TEST_F(VividPadding, RequestedBytesPerLineIsKeptAndFramesHavePaddedRows) {
    constexpr std::uint32_t width = 320, height = 180, padded = 768;
    for (const char* name : {"vivid-000-vid-cap", "vivid-002-vid-cap"}) {
        SCOPED_TRACE(name);
        const Node node = captureNode(name);
        vivid::SavedState saved(node);
        vivid::Controls controls(node.devPath);
        ASSERT_TRUE(controls.setMenu("Test Pattern", "100% White"));
        ASSERT_TRUE(controls.setMenu("OSD Text Mode", "None"));
        vivid::RawStream stream(node);
        v4l2_format format{};
        format.type = node.captureType();
        if (node.isMultiplanar()) {
            auto& f = format.fmt.pix_mp;
            f.width = width;
            f.height = height;
            f.pixelformat = V4L2_PIX_FMT_YUYV;
            f.field = V4L2_FIELD_NONE;
            f.num_planes = 1;
            f.plane_fmt[0].bytesperline = padded;
        } else {
            auto& f = format.fmt.pix;
            f.width = width;
            f.height = height;
            f.pixelformat = V4L2_PIX_FMT_YUYV;
            f.field = V4L2_FIELD_NONE;
            f.bytesperline = padded;
        }
        ASSERT_EQ(vivid::xioctl(stream.fd(), VIDIOC_S_FMT, &format), 0) << vivid::errnoText(errno);
        const std::uint32_t bytesPerLine = node.isMultiplanar()
                                               ? format.fmt.pix_mp.plane_fmt[0].bytesperline
                                               : format.fmt.pix.bytesperline;
        const std::uint32_t sizeImage = node.isMultiplanar()
                                            ? format.fmt.pix_mp.plane_fmt[0].sizeimage
                                            : format.fmt.pix.sizeimage;
        EXPECT_EQ(bytesPerLine, padded);
        EXPECT_EQ(sizeImage, padded * height);
        ASSERT_TRUE(stream.start(2));
        vivid::RawStream::Frame frame;
        ASSERT_TRUE(stream.next(frame));
        ASSERT_EQ(frame.bytes.size(), sizeImage);
        for (std::uint32_t row = 0; row < height; ++row) {
            const auto begin = frame.bytes.begin() + row * bytesPerLine;
            ASSERT_TRUE(isFlat({begin, begin + width * 2}, 235)) << "row " << row;
            // Vivid leaves the padding black (zero), so a reader that ignores bytesperline
            // shows it in the picture.
            ASSERT_FALSE(isFlat({begin + width * 2, begin + bytesPerLine}, 235)) << "row " << row;
        }
    }
}

} // namespace
