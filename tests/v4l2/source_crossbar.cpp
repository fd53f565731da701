// Inputs of a V4L2 card as a crossbar: vivid's second device has Webcam, TV, S-Video and HDMI
// inputs; the library's connection codes pick them, the route switches the V4L2 input and the
// frame size follows it.
#include "source_fixture.h"
#include "win32/testing.h"

#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using v4l2test::SourceGraph;
using v4l2test::VividTest;

class Crossbar : public VividTest {
  protected:
    void SetUp() override {
        VividTest::SetUp();
        if (IsSkipped())
            return;
        node_ = vividctl::captureNode(1);
        ASSERT_FALSE(node_.empty());
        // Start on the webcam input at a size no analog input has.
        ASSERT_TRUE(vividctl::setInput(node_, 0));
        vividctl::cleanPicture(node_);
        ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
        device_ = vividctl::deviceOf(1);
        ASSERT_GE(device_, 0);
    }
    void TearDown() override {
        if (!node_.empty())
            vividctl::setInput(node_, 0);
        VividTest::TearDown();
    }

    std::string node_;
    int device_ = -1;
};

// Catches: physical types that do not follow the inputs (the library would pick the wrong
// one), no video decoder output, a routing that does not start where the device is.
TEST_F(Crossbar, PinsFollowTheInputs) {
    ASSERT_TRUE(vividctl::setInput(node_, 2));
    SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    IAMCrossbar* crossbar = nullptr;
    ASSERT_EQ(graph.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, graph.source,
                                           IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar)),
              S_OK);
    long outputs = 0, inputs = 0;
    ASSERT_EQ(crossbar->get_PinCounts(&outputs, &inputs), S_OK);
    ASSERT_EQ(inputs, 4);
    ASSERT_EQ(outputs, 1);
    std::vector<long> types;
    for (long i = 0; i < inputs; ++i) {
        long related = 0, type = 0;
        EXPECT_EQ(crossbar->get_CrossbarPinInfo(TRUE, i, &related, &type), S_OK);
        types.push_back(type);
    }
    EXPECT_EQ(types, (std::vector<long>{PhysConn_Video_USB, PhysConn_Video_Tuner,
                                        PhysConn_Video_SVideo, PhysConn_Video_SerialDigital}));
    long related = 0, type = 0;
    EXPECT_EQ(crossbar->get_CrossbarPinInfo(FALSE, 0, &related, &type), S_OK);
    EXPECT_EQ(type, PhysConn_Video_VideoDecoder);
    long routed = -1;
    EXPECT_EQ(crossbar->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 2) << "the input the device is on";
    crossbar->Release();
}

// Catches: a route while streaming switching the input under a running stream, a route that
// does not reach the device.
TEST_F(Crossbar, RouteSwitchesTheInputOnlyWhileStopped) {
    SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    IAMCrossbar* crossbar = nullptr;
    ASSERT_EQ(graph.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, graph.source,
                                           IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar)),
              S_OK);
    EXPECT_EQ(crossbar->Route(0, 1), S_OK);
    EXPECT_EQ(vividctl::currentInput(node_), 1);
    ASSERT_TRUE(SUCCEEDED(graph.render()));
    ASSERT_TRUE(SUCCEEDED(graph.run()));
    EXPECT_TRUE(FAILED(crossbar->Route(0, 2)));
    long routed = -1;
    crossbar->get_IsRoutedTo(0, &routed);
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(vividctl::currentInput(node_), 1);
    graph.stop();
    crossbar->Release();
}

struct RouteCase {
    const char* name;
    int connection; // the library's code
    int input;      // the V4L2 input it selects
};

class LibraryRoutes : public Crossbar, public ::testing::WithParamInterface<RouteCase> {};

// Catches: a connection code matched to the wrong physical type, the format read before the
// route (frames of the old input's size), no frames from the new input.
TEST_P(LibraryRoutes, ConnectionCodeSelectsTheInputAndTheFrameSizeFollows) {
    const RouteCase& c = GetParam();
    long objectsBefore = platform_testing::liveObjects();
    auto library = std::make_unique<camTap>();
    ASSERT_TRUE(library->openDevice(device_, 320, 180, c.connection));
    EXPECT_EQ(vividctl::currentInput(node_), c.input);
    std::optional<vividctl::Format> format = vividctl::currentFormat(node_);
    ASSERT_TRUE(format);
    EXPECT_EQ(library->frameWidth(device_), static_cast<int>(format->width));
    EXPECT_EQ(library->frameHeight(device_), static_cast<int>(format->height));
    if (c.input != 0) {
        EXPECT_NE(format->width, 320u) << "an analog input has a size of its own";
    }
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(v4l2test::grab(*library, device_, frame, false, true));
    library.reset();
    EXPECT_EQ(platform_testing::liveObjects(), objectsBefore)
        << "the crossbar and the source released";
}

INSTANTIATE_TEST_SUITE_P(Vivid, LibraryRoutes,
                         ::testing::Values(RouteCase{"SVideo", 1, 2}, RouteCase{"Tuner", 2, 1},
                                           RouteCase{"Usb", 3, 0},
                                           // No composite input: the input stays.
                                           RouteCase{"CompositeAbsent", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches: a crossbar made up for a webcam with one plain input.
TEST_F(Crossbar, WebcamHasNone) {
    SourceGraph graph;
    ASSERT_EQ(graph.bind(vividctl::deviceOf(0)), S_OK);
    IAMCrossbar* crossbar = nullptr;
    EXPECT_TRUE(
        FAILED(graph.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, graph.source,
                                            IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar))));
    EXPECT_EQ(crossbar, nullptr);
}

} // namespace

namespace {

using CrossbarCaps = Crossbar;

// Catches: an input with a video standard (which lists no frame sizes) offering no
// capabilities, or the previous input's after a route.
TEST_F(CrossbarCaps, AnalogInputOffersItsFormatsAtItsSize) {
    SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    IAMCrossbar* crossbar = nullptr;
    ASSERT_EQ(graph.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, graph.source,
                                           IID_IAMCrossbar, reinterpret_cast<void**>(&crossbar)),
              S_OK);
    IAMStreamConfig* config = nullptr;
    ASSERT_EQ(graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, graph.source,
                                           IID_IAMStreamConfig, reinterpret_cast<void**>(&config)),
              S_OK);
    int webcamCount = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&webcamCount, &size), S_OK);
    EXPECT_GT(webcamCount, 0);

    ASSERT_EQ(crossbar->Route(0, 2), S_OK); // S-Video
    std::optional<vividctl::Format> format = vividctl::currentFormat(node_);
    ASSERT_TRUE(format);
    int count = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        EXPECT_EQ(caps.InputSize.cx, static_cast<LONG>(format->width)) << i;
        EXPECT_EQ(caps.InputSize.cy, static_cast<LONG>(format->height)) << i;
        EXPECT_GT(caps.MinFrameInterval, 0) << i;
        if (type->cbFormat)
            CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
    }
    config->Release();
    crossbar->Release();
}

} // namespace
