// A virtual camera with several modes: what IAMStreamConfig lists, what SetFormat accepts and
// switches to, what installCameras refuses, and the cameras without a stream configuration or
// without a media type.
#include "devices/virtual/camera_list.h"
#include "graph_fixture.h"

#include <cmath>
#include <string>

namespace {

using namespace graph_test;
using platform_testing::CameraMode;

// Frame time in DirectShow's units of 100 ns, rounded to the nearest: 60 per second gives 166667,
// 12.5 gives 800000.
REFERENCE_TIME interval(double fps) {
    return static_cast<REFERENCE_TIME>(std::llround(1e7 / fps));
}

// Sets one size and one rate; the limits and steps keep their defaults, which the capability list
// shows as a range of just that size and rate.
CameraMode mode(PixelFormat format, int width, int height, double fps) {
    CameraMode m;
    m.format = format;
    m.width = width;
    m.height = height;
    m.framesPerSecond = fps;
    return m;
}

// Own RGB24 64x48 at 60, then YUY2 32x24 to 160x120 in steps of 16x8 at 5 to 30, then MJPG
// 128x96 at 15.
VirtualCamera modesCamera() {
    // The camera's own format is capability 0, so the entries of c.modes are capabilities 1 and 2.
    VirtualCamera c = camera(PixelFormat::RGB24, false, 64, 48);
    CameraMode range = mode(PixelFormat::YUY2, 32, 24, 30);
    range.maxWidth = 160;
    range.maxHeight = 120;
    range.stepWidth = 16;
    range.stepHeight = 8;
    // The rate given to mode() is the fastest of the range, and this is the slowest.
    range.minFramesPerSecond = 5;
    c.modes = {range, mode(PixelFormat::MJPG, 128, 96, 15)};
    return c;
}

// Holds the graph and its stream configuration as members, so they outlive the test body and
// TearDown has to let go of them.
class GraphModes : public GraphTest {
  protected:
    // Can be called again in one test, once config and g have been reset. It insists on a stream
    // configuration, so a camera without one has to be assembled by hand.
    void build(const VirtualCamera& cam) {
        ASSERT_TRUE(platform_testing::installCameras({cam}));
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
        ASSERT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.get(),
                                           IID_IAMStreamConfig, config.outVoid()),
                  S_OK);
    }
    // Both go before the base class counts live objects; as members they would otherwise last
    // until the fixture's destructor and be reported as left over.
    void TearDown() override {
        config.reset();
        g.reset();
        GraphTest::TearDown();
    }
    // Capability `index` with its format block's size and interval changed.
    AM_MEDIA_TYPE* capability(int index, int width, int height, REFERENCE_TIME frameTime) {
        // Starts from a media type the camera listed itself, so that a refusal can only come from
        // the size or interval changed here. The values are not checked, which lets tests ask for
        // impossible ones. The caller passes the result to free, and gets null if the capability
        // was not handed out.
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        EXPECT_EQ(config->GetStreamCaps(index, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        if (!type)
            return nullptr;
        auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        // Only these three fields change; the rest of the block still describes the mode at its
        // largest size.
        info->bmiHeader.biWidth = width;
        info->bmiHeader.biHeight = height;
        info->AvgTimePerFrame = frameTime;
        return type;
    }
    // Takes null, so callers need no check after a failed call. The format block goes before the
    // structure that points to it.
    static void free(AM_MEDIA_TYPE* type) {
        if (!type)
            return;
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
    }
    // The parts of a media type the tests compare, copied out so that the type can be freed at
    // once.
    struct current {
        GUID subtype;
        LONG width, height;
        REFERENCE_TIME frameTime;
    };
    // Asks the camera each time and remembers nothing. Without a media type all fields are zero,
    // which matches no mode here.
    current format() {
        AM_MEDIA_TYPE* type = nullptr;
        EXPECT_EQ(config->GetFormat(&type), S_OK);
        current result = {};
        if (type) {
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            result = {type->subtype, info->bmiHeader.biWidth, info->bmiHeader.biHeight,
                      info->AvgTimePerFrame};
        }
        free(type);
        return result;
    }
    CaptureGraph g;
    Ref<IAMStreamConfig> config;
};

// What one capability should report. Intervals run opposite to rates: the fastest rate is the
// smallest interval.
struct listedCapability {
    GUID subtype;
    LONG width, height; // of the media type: the largest size
    SIZE minSize, maxSize;
    int stepX, stepY;
    REFERENCE_TIME fastest, slowest;
};

// Every mode, the camera's own first, at its largest size and fastest rate with its ranges in
// the caps.
TEST_F(GraphModes, TheCapabilitiesListEveryMode) {
    build(modesCamera());
    // In the order of the capability indexes. A mode of one size has equal limits and steps of 1.
    const listedCapability listed[] = {
        {MEDIASUBTYPE_RGB24, 64, 48, {64, 48}, {64, 48}, 1, 1, interval(60), interval(60)},
        {MEDIASUBTYPE_YUY2, 160, 120, {32, 24}, {160, 120}, 16, 8, interval(30), interval(5)},
        {MEDIASUBTYPE_MJPG, 128, 96, {128, 96}, {128, 96}, 1, 1, interval(15), interval(15)},
    };
    int count = 0;
    int size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    // Fatal on a mismatch, because the loop indexes the table with this count.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const listedCapability& c = listed[i];
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(config->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->subtype, c.subtype);
        auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        EXPECT_EQ(info->bmiHeader.biWidth, c.width);
        EXPECT_EQ(info->bmiHeader.biHeight, c.height);
        EXPECT_EQ(info->AvgTimePerFrame, c.fastest);
        EXPECT_EQ(caps.MinOutputSize.cx, c.minSize.cx);
        EXPECT_EQ(caps.MinOutputSize.cy, c.minSize.cy);
        EXPECT_EQ(caps.MaxOutputSize.cx, c.maxSize.cx);
        EXPECT_EQ(caps.MaxOutputSize.cy, c.maxSize.cy);
        EXPECT_EQ(caps.OutputGranularityX, c.stepX);
        EXPECT_EQ(caps.OutputGranularityY, c.stepY);
        // The YUY2 mode at 5 to 30 frames per second has a minimum of 333333 and a maximum of
        // 2000000.
        EXPECT_EQ(caps.MinFrameInterval, c.fastest);
        EXPECT_EQ(caps.MaxFrameInterval, c.slowest);
        free(type);
    }
    // A pointer that is not null going in, so finding null afterwards proves that the call cleared
    // it.
    AM_MEDIA_TYPE* type = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    // Index 3 is one past the last capability: the end of the list is a success code, while a
    // negative index is an error.
    EXPECT_EQ(config->GetStreamCaps(3, &type, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(type, nullptr);
    EXPECT_EQ(config->GetStreamCaps(-1, &type, reinterpret_cast<BYTE*>(&caps)), E_INVALIDARG);
}

// One SetFormat call and the state it must leave. The first group of fields is what is asked for,
// applied to the listed capability; the second is read back through GetFormat.
struct formatRequest {
    const char* what;
    int capability;
    int width, height;
    REFERENCE_TIME frameTime;
    HRESULT result;
    // GetFormat afterwards: the mode switched to, or the camera's own when refused.
    GUID subtype;
    LONG width2, height2;
    REFERENCE_TIME frameTime2;
};

// SetFormat takes any size and rate of a listed mode, on its steps; anything else is refused
// and the camera stays in the mode it had.
TEST_F(GraphModes, SetFormatSwitchesToAListedModeOnly) {
    // The YUY2 widths run 32, 48 and so on to 160, so 96 fits and 100 falls between 96 and 112;
    // the heights run 24, 32 and so on to 120, so 64 fits and 60 does not. Width 176 is on a step
    // but past the end. A rate of 31 gives 322581, below the smallest interval of 333333, and a
    // rate of 4 gives 2500000, above the largest of 2000000.
    const formatRequest requests[] = {
        {"the own mode", 0, 64, 48, interval(60), S_OK, MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
        {"a range's smallest", 1, 32, 24, interval(30), S_OK, MEDIASUBTYPE_YUY2, 32, 24,
         interval(30)},
        {"inside a range, both on their steps", 1, 96, 64, interval(12.5), S_OK, MEDIASUBTYPE_YUY2,
         96, 64, interval(12.5)},
        {"no rate: the fastest", 1, 160, 120, 0, S_OK, MEDIASUBTYPE_YUY2, 160, 120, interval(30)},
        {"the slowest of a range", 1, 160, 120, interval(5), S_OK, MEDIASUBTYPE_YUY2, 160, 120,
         interval(5)},
        {"one size", 2, 128, 96, interval(15), S_OK, MEDIASUBTYPE_MJPG, 128, 96, interval(15)},
        {"off the width's step", 1, 100, 64, interval(30), VFW_E_INVALIDMEDIATYPE,
         MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
        {"off the height's step", 1, 96, 60, interval(30), VFW_E_INVALIDMEDIATYPE,
         MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
        {"past a range", 1, 176, 120, interval(30), VFW_E_INVALIDMEDIATYPE, MEDIASUBTYPE_RGB24, 64,
         48, interval(60)},
        {"faster than a range", 1, 160, 120, interval(31), VFW_E_INVALIDMEDIATYPE,
         MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
        {"slower than a range", 1, 160, 120, interval(4), VFW_E_INVALIDMEDIATYPE,
         MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
        {"another size of a one-size mode", 2, 64, 48, interval(15), VFW_E_INVALIDMEDIATYPE,
         MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
        {"another rate of a one-rate mode", 0, 64, 48, interval(30), VFW_E_INVALIDMEDIATYPE,
         MEDIASUBTYPE_RGB24, 64, 48, interval(60)},
    };
    for (const formatRequest& r : requests) {
        SCOPED_TRACE(r.what);
        // Each row gets a new camera in its own mode. On a shared one, a refused row would find
        // the mode the row before had switched to.
        build(modesCamera());
        AM_MEDIA_TYPE* type = capability(r.capability, r.width, r.height, r.frameTime);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(config->SetFormat(type), r.result);
        // SetFormat leaves the type with its caller, so it is freed whether accepted or refused.
        free(type);
        current now = format();
        EXPECT_EQ(now.subtype, r.subtype);
        EXPECT_EQ(now.width, r.width2);
        EXPECT_EQ(now.height, r.height2);
        EXPECT_EQ(now.frameTime, r.frameTime2);
        // Everything held on the old camera is given back before the next row installs its own.
        config.reset();
        g.reset();
    }
}

// Switched, the camera renders and paces the new mode: the grabber receives frames of that
// size, converted from YUY2, at the rate set.
TEST_F(GraphModes, ASwitchedCameraStreamsItsNewMode) {
    build(modesCamera());
    AM_MEDIA_TYPE* type = capability(1, 96, 64, interval(30));
    ASSERT_NE(type, nullptr);
    // Set before rendering, since the connection made there takes its size and rate from the mode
    // the camera is in.
    ASSERT_EQ(config->SetFormat(type), S_OK);
    free(type);
    // This sink is a local while g is a member that outlives it, so the grabber must be made to
    // drop it before the test ends.
    FrameSink sink;
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_EQ(g.render(), VFW_S_NOPREVIEWPIN);
    AM_MEDIA_TYPE connected = g.connectedType();
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 96);
    EXPECT_EQ(info->bmiHeader.biHeight, 64);
    EXPECT_EQ(info->AvgTimePerFrame, interval(30));
    // Only the format block was allocated; the structure around it is a local.
    CoTaskMemFree(connected.pbFormat);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitFor(2));
    std::vector<std::uint8_t> frame = sink.latest();
    std::uint32_t number = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 96, 64, &number));
    // Describes the same camera as if 96x64 YUY2 at 30 were its own format, to work out the
    // picture. The comparison is byte for byte, with none of the tolerance showsCameraPicture
    // allows for lossy formats.
    VirtualCamera switched = platform_testing::inMode(modesCamera(), 96, 64, PixelFormat::YUY2, 30);
    EXPECT_EQ(frame, platform_testing::deliveredFrame(switched, number));

    // Running, it keeps its mode.
    type = capability(0, 64, 48, interval(60));
    // The camera's own mode at its own size and rate would be accepted when stopped, so the
    // refusal can only come from the graph running.
    EXPECT_EQ(config->SetFormat(type), VFW_E_NOT_STOPPED);
    free(type);
    EXPECT_EQ(format().width, 96);
    g.control->Stop();
    // Takes the grabber's pointer to the sink away while the sink still exists; TearDown releases
    // the graph only after it is gone.
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
}

// Without a stream configuration the pins answer no IAMStreamConfig; without a media type
// GetFormat succeeds and hands out nothing.
TEST_F(GraphModes, CamerasWithoutAConfigurationOrAMediaType) {
    VirtualCamera unconfigurable = modesCamera();
    unconfigurable.streamConfig = false;
    // Installed and assembled step by step, because build requires the very interface this camera
    // must not have.
    ASSERT_TRUE(platform_testing::installCameras({unconfigurable}));
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    EXPECT_EQ(g.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.get(),
                                       IID_IAMStreamConfig, config.outVoid()),
              E_NOINTERFACE);
    EXPECT_FALSE(config);
    // Lets go of the first camera's graph before g is assembled again for the second.
    g.reset();

    VirtualCamera noType = modesCamera();
    noType.formatBlock = platform_testing::FormatBlock::NoMediaType;
    // Passing build already shows that the stream configuration is still found; only the media
    // type is absent.
    build(noType);
    // Not null beforehand, so the check below shows that GetFormat wrote null and did not just
    // leave the pointer alone.
    AM_MEDIA_TYPE* type = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    EXPECT_EQ(config->GetFormat(&type), S_OK);
    EXPECT_EQ(type, nullptr);
}

// One mode that must be refused, with the end of the message expected for it.
struct refusedMode {
    const char* fault;
    CameraMode mode;
    std::string reason;
};

// A mode the platform cannot represent keeps the whole list out, naming the mode and why.
TEST_F(GraphModes, InstallCamerasRefusesModesItCannotRepresent) {
    CameraMode noSize = mode(PixelFormat::YUY2, 0, 48, 30);
    CameraMode downward = mode(PixelFormat::YUY2, 64, 48, 30);
    // The largest width, 32, lies below the smallest, 64, while the heights agree, so the width
    // alone is at fault.
    downward.maxWidth = 32;
    downward.maxHeight = 48;
    CameraMode noStep = downward;
    // Copied from the range that goes down, but with its width made to go up, which leaves the
    // step of 0 as the only fault.
    noStep.maxWidth = 128;
    noStep.stepWidth = 0;
    CameraMode noRate = mode(PixelFormat::MJPG, 64, 48, 0);
    CameraMode upsideDown = mode(PixelFormat::YUY2, 64, 48, 10);
    // The slowest rate, 20, is above the fastest, 10.
    upsideDown.minFramesPerSecond = 20;
    CameraMode huge = mode(PixelFormat::RGB24, 64, 48, 30);
    // The smallest size is harmless; the largest is what counts. At 3 bytes a pixel, 100000x100000
    // takes 30000000000 bytes, far over the limit in the message.
    huge.maxWidth = 100000;
    huge.maxHeight = 100000;
    const std::string badRange =
        "a range of sizes that does not go up from its smallest in steps of at least 1";
    const std::string badRate =
        "a rate outside 1/3600 to 1000 frames per second, or a range of rates upside down";
    const refusedMode refused[] = {
        {"a mode without width", noSize, "a size of 0x48"},
        {"a range that goes down", downward, badRange},
        {"a range without steps", noStep, badRange},
        {"a mode without rate", noRate, badRate},
        {"a rate range upside down", upsideDown, badRate},
        {"frames past a sample's size", huge,
         "its frames at 100000x100000 would need more bytes than a sample can hold "
         "(2147483583)"},
    };
    for (const refusedMode& r : refused) {
        SCOPED_TRACE(r.fault);
        // Installed first, so that there is a list to lose: a refused call must leave this camera
        // in place.
        VirtualCamera kept = camera();
        kept.friendlyName = u"Kept Camera";
        ASSERT_TRUE(platform_testing::installCameras({kept}));
        VirtualCamera c = modesCamera();
        c.friendlyName = u"Modes Camera";
        // The camera's own format counts as mode 0 and modesCamera brings modes 1 and 2, so the
        // one added here is the mode 3 of the message.
        c.modes.push_back(r.mode);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(platform_testing::installCameras({c}));
        // Ends the capture begun before the call and compares the whole output, so an extra line
        // or a second complaint would fail too.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "camTap platform: not installing virtual camera 0 (\"Modes Camera\"): its mode "
                  "3 has " +
                      r.reason + "\n");
        std::vector<VirtualCamera> list = platform::installedCameras();
        // Fatal on a mismatch, because the next line reads the first entry.
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].friendlyName, u"Kept Camera");
    }
    // The counterpart to the refusals: a camera with several valid modes installs.
    EXPECT_TRUE(platform_testing::installCameras({platform_testing::multiModeWebcam()}));
}

} // namespace
