// IAMStreamConfig on a V4L2 source: the current format with the fastest rate listed for it, a
// format the converters cannot take replaced, SetFormat while stopped kept, the capabilities
// the device lists, and padded rows.
#include "source_fixture.h"

#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using v4l2test::SourceGraph;

// Converts a rate interval in seconds to DirectShow's 100 ns units. Adding 0.5 before the cast
// rounds to the nearest unit, so 1/30 s gives 333333 and 1/5 s gives 2000000. The denominator must
// not be zero.
REFERENCE_TIME frameTime(vividctl::Interval i) {
    return static_cast<REFERENCE_TIME>(10000000.0 * i.numerator / i.denominator + 0.5);
}

// Finds the shortest interval listed for exactly this format and size. When nothing matches, the
// default interval comes back, so a caller tells "not listed" by a zero denominator.
vividctl::Interval fastestListed(const std::string& node, std::uint32_t fourcc, std::uint32_t w,
                                 std::uint32_t h) {
    vividctl::Interval best;
    // Fractions are compared by cross-multiplying, which avoids rounding: 1/30 beats 1/5 because
    // 1*5 < 1*30. The products are taken in 64 bits so that large numerators and denominators do
    // not wrap. A zero denominator in best means no interval has been taken yet.
    for (const vividctl::Listed& entry : vividctl::listed(node))
        if (entry.fourcc == fourcc && entry.width == w && entry.height == h)
            for (const vividctl::Interval& i : entry.intervals)
                if (!best.denominator || std::uint64_t(i.numerator) * best.denominator <
                                             std::uint64_t(best.numerator) * i.denominator)
                    best = i;
    return best;
}

class StreamConfig : public v4l2test::VividWebcamTest {
  protected:
    // Needs a graph that is already bound, since it searches from the graph's source through its
    // builder. The caller owns the reference returned and must release it. A fatal assertion
    // cannot be used in a function that returns a value, so a failure is only recorded here and
    // each test asserts that the pointer is not null.
    IAMStreamConfig* config(SourceGraph& graph) {
        IAMStreamConfig* found = nullptr;
        EXPECT_EQ(graph.builder->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                                               graph.source, IID_IAMStreamConfig,
                                               reinterpret_cast<void**>(&found)),
                  S_OK);
        return found;
    }

    // Releases a type that GetFormat or GetStreamCaps allocated. The format block goes first,
    // because its pointer is lost with the structure. Null is accepted.
    static void freeType(AM_MEDIA_TYPE* type) {
        if (!type)
            return;
        if (type->cbFormat)
            CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
    }
};

// Catches: the rate a previous program left (5 fps) taken as the default, the format read
// from anything but the device.
TEST_F(StreamConfig, CurrentFormatAtTheFastestListedRate) {
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    // Leaves the device at 5 fps, a frame time of 2000000, as another program might.
    ASSERT_TRUE(vividctl::setInterval(node_, {1, 5}));
    vividctl::Interval fastest = fastestListed(node_, V4L2_PIX_FMT_YUYV, 320, 180);
    ASSERT_GT(fastest.denominator, 0u);
    // If 5 fps were itself the fastest rate listed, the checks below would pass whichever rate the
    // source picked.
    ASSERT_NE(frameTime(fastest), frameTime({1, 5}));

    SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    IAMStreamConfig* streamConfig = config(graph);
    ASSERT_NE(streamConfig, nullptr);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(streamConfig->GetFormat(&type), S_OK);
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_YUY2);
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 320);
    EXPECT_EQ(info->bmiHeader.biHeight, 180);
    EXPECT_EQ(info->AvgTimePerFrame, frameTime(fastest));
    freeType(type);
    streamConfig->Release();

    ASSERT_TRUE(SUCCEEDED(graph.render()));
    ASSERT_TRUE(SUCCEEDED(graph.run()));
    // The rate is read from the device node rather than from the graph, so it shows what the
    // driver was really given. Comparing frame times lets equal rates written as different
    // fractions match.
    std::optional<vividctl::Interval> running = vividctl::currentInterval(node_);
    ASSERT_TRUE(running);
    EXPECT_EQ(frameTime(*running), frameTime(fastest)) << "the run set the fastest rate";
}

// Catches: a current format no converter takes offered anyway (no graph could be built).
TEST_F(StreamConfig, UndeliverableCurrentFormatIsReplaced) {
    std::optional<vividctl::Format> set =
        vividctl::setFormat(node_, V4L2_PIX_FMT_YUV422P, 320, 180);
    ASSERT_TRUE(set);
    // A driver may answer a format request with another format. Without this check the test could
    // start from a format the converters do take and prove nothing.
    ASSERT_EQ(set->pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_YUV422P));
    camTap library;
    ASSERT_TRUE(library.openDevice(device_));
    EXPECT_EQ(library.frameWidth(device_), 320);
    // Opening alone must have switched the device, as no frame has been asked for yet.
    EXPECT_EQ(vividctl::currentFormat(node_)->pixelformat,
              static_cast<std::uint32_t>(V4L2_PIX_FMT_YUYV))
        << "the first of YUYV, MJPEG, NV12, BGR24 listed at that size";
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(v4l2test::grab(library, device_, frame, false, true));
    EXPECT_EQ(v4l2test::checkBars(frame, 320, 180, false, true, false), "");
}

// Catches: SetFormat accepted while streaming, a format set but not used by the run, the
// fastest-rate default overriding a rate the client chose.
TEST_F(StreamConfig, SetFormatWhileStoppedIsKept) {
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    IAMStreamConfig* streamConfig = config(graph);
    ASSERT_NE(streamConfig, nullptr);

    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(streamConfig->GetFormat(&type), S_OK);
    // The current type serves as a template: only the fields that differ are overwritten.
    // biSizeImage still holds the value for 320x180 YUYV, and SetFormat has to accept the type all
    // the same.
    type->subtype = MEDIASUBTYPE_RGB24;
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    info->bmiHeader.biWidth = 640;
    // A negative height means top-down rows in a DirectShow RGB type. The device itself is
    // expected to report plain 360.
    info->bmiHeader.biHeight = -360;
    info->bmiHeader.biBitCount = 24;
    info->bmiHeader.biCompression = BI_RGB;
    info->AvgTimePerFrame = 10000000 / 10; // 10 fps
    ASSERT_EQ(streamConfig->SetFormat(type), S_OK);
    freeType(type);

    // The device is checked before the graph is rendered or run, so SetFormat itself must have
    // reached the driver. V4L2's BGR24 and DirectShow's RGB24 both store blue first.
    std::optional<vividctl::Format> now = vividctl::currentFormat(node_);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->pixelformat, static_cast<std::uint32_t>(V4L2_PIX_FMT_BGR24));
    EXPECT_EQ(now->width, 640u);
    EXPECT_EQ(now->height, 360u);
    // This second type stays allocated until the end of the test, because it is passed to
    // SetFormat again once the graph runs.
    ASSERT_EQ(streamConfig->GetFormat(&type), S_OK);
    info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    EXPECT_EQ(type->subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(info->bmiHeader.biWidth, 640);
    EXPECT_EQ(info->bmiHeader.biHeight, -360);
    EXPECT_EQ(info->AvgTimePerFrame, 1000000);

    ASSERT_TRUE(SUCCEEDED(graph.render()));
    ASSERT_TRUE(SUCCEEDED(graph.run()));
    // The source has just reported this type as its own format, so the refusal can only come from
    // the running state.
    EXPECT_EQ(streamConfig->SetFormat(type), VFW_E_WRONG_STATE);
    std::optional<vividctl::Interval> running = vividctl::currentInterval(node_);
    ASSERT_TRUE(running);
    EXPECT_EQ(frameTime(*running), 1000000) << "the rate set is the run's";
    // Samples must still arrive after the refused call.
    EXPECT_TRUE(graph.log.waitFor(2));
    freeType(type);
    streamConfig->Release();
}

// Catches: capabilities invented or missing, a capability whose type and caps disagree.
TEST_F(StreamConfig, CapabilitiesAreWhatTheDeviceLists) {
    ASSERT_TRUE(vividctl::setFormat(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    // Formats that are expected to become capabilities. Whatever else the device lists, such as
    // YUV422P, is left out of the expected count.
    const std::vector<std::uint32_t> delivered = {
        V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_UYVY,  V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG,
        V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_NV12,  V4L2_PIX_FMT_YUV420,
        V4L2_PIX_FMT_GREY,  V4L2_PIX_FMT_Y10,   V4L2_PIX_FMT_Y12,   V4L2_PIX_FMT_Y16,
        V4L2_PIX_FMT_Y16_BE};
    size_t expected = 0;
    for (const vividctl::Listed& entry : vividctl::listed(node_))
        if (std::find(delivered.begin(), delivered.end(), entry.fourcc) != delivered.end())
            expected += std::max<size_t>(1, entry.intervals.size());
    ASSERT_GT(expected, 0u);

    SourceGraph graph;
    ASSERT_EQ(graph.bind(device_), S_OK);
    IAMStreamConfig* streamConfig = config(graph);
    ASSERT_NE(streamConfig, nullptr);
    int count = 0, size = 0;
    ASSERT_EQ(streamConfig->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    EXPECT_EQ(static_cast<size_t>(count), expected);
    bool fastestYuyvSmall = false;
    REFERENCE_TIME fastest = frameTime(fastestListed(node_, V4L2_PIX_FMT_YUYV, 320, 180));
    for (int i = 0; i < count; ++i) {
        AM_MEDIA_TYPE* type = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        ASSERT_EQ(streamConfig->GetStreamCaps(i, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
        EXPECT_EQ(caps.guid, FORMAT_VideoInfo);
        // With padded rows biWidth may be the stride, so the picture's width is taken from
        // rcSource when that is filled in, and from biWidth otherwise.
        EXPECT_EQ(caps.InputSize.cx,
                  info->rcSource.right > 0 ? info->rcSource.right : info->bmiHeader.biWidth);
        // The height in the type may be negative for top-down rows, while the capability holds a
        // plain size.
        EXPECT_EQ(caps.InputSize.cy, std::abs(info->bmiHeader.biHeight));
        EXPECT_EQ(caps.MinFrameInterval, info->AvgTimePerFrame);
        if (type->subtype == MEDIASUBTYPE_YUY2 && caps.InputSize.cx == 320 &&
            caps.InputSize.cy == 180 && caps.MinFrameInterval == fastest)
            fastestYuyvSmall = true;
        freeType(type);
    }
    EXPECT_TRUE(fastestYuyvSmall);
    AM_MEDIA_TYPE* past = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    // Indexes run from 0 to count - 1, so count is the first one past the end. S_FALSE counts as
    // success for SUCCEEDED, hence the comparison with the exact code.
    EXPECT_EQ(streamConfig->GetStreamCaps(count, &past, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    streamConfig->Release();
}

struct PaddedCase {
    const char* name;
    int instance;
    std::uint32_t fourcc;
    std::uint32_t bytesperline; // for 320 pixels
    // The stride in pixels, bytesperline divided by the bytes per pixel of the first plane: 768 /
    // 2 for YUYV, 1152 / 3 for BGR24 and 384 / 1 for NV12 all give 384, which is 64 pixels of
    // padding.
    LONG codedWidth;
};

// Takes config and freeType from StreamConfig. The inherited setup prepares instance 0 only, so
// the test looks up and cleans the node of its own case.
class PaddedRows : public StreamConfig, public ::testing::WithParamInterface<PaddedCase> {};

// Catches: a stride wider than the picture ignored (rows drift sideways, the picture shears),
// the stride not described the DirectShow way in the connection (biWidth in pixels of the
// stride, rcSource the picture), or leaking into GetFormat's width.
TEST_P(PaddedRows, StrideIsDescribedAndHonoured) {
    const PaddedCase& c = GetParam();
    std::string node = vividctl::captureNode(c.instance);
    vividctl::cleanPicture(node);
    std::optional<vividctl::Format> set =
        vividctl::setFormat(node, c.fourcc, 320, 180, c.bytesperline);
    ASSERT_TRUE(set);
    // Had the driver fallen back to tight rows, the case would no longer exercise padding.
    ASSERT_EQ(set->bytesperline, c.bytesperline) << "vivid keeps the padding asked for";

    SourceGraph graph;
    ASSERT_EQ(graph.bind(vividctl::deviceOf(c.instance)), S_OK);
    IAMStreamConfig* streamConfig = config(graph);
    ASSERT_NE(streamConfig, nullptr);
    // GetFormat gives the picture, whose width a client reads from biWidth.
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(streamConfig->GetFormat(&type), S_OK);
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 320);
    // The buffer size keeps the padding although the width does not: for YUYV, 768 * 180 = 138240
    // bytes against 115200 for tight rows.
    EXPECT_EQ(info->bmiHeader.biSizeImage, set->sizeimage);
    freeType(type);
    streamConfig->Release();

    ASSERT_TRUE(SUCCEEDED(graph.render()));
    // The samples' layout is the capture pin's connection type.
    IPin* capture = nullptr;
    // A connection type exists only once render has connected the pin. FindPin hands over a
    // reference, released as soon as the type has been read.
    ASSERT_EQ(graph.builder->FindPin(graph.source, PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr,
                                     FALSE, 0, &capture),
              S_OK);
    AM_MEDIA_TYPE layout = {};
    ASSERT_EQ(capture->ConnectionMediaType(&layout), S_OK);
    capture->Release();
    auto* coded = reinterpret_cast<VIDEOINFOHEADER*>(layout.pbFormat);
    EXPECT_EQ(coded->bmiHeader.biWidth, c.codedWidth);
    EXPECT_EQ(coded->rcSource.right, 320);
    EXPECT_EQ(coded->rcSource.bottom, 180);
    // The structure is on the stack and only its format block was allocated, so freeType, which
    // frees both, must not be used here.
    if (layout.cbFormat)
        CoTaskMemFree(layout.pbFormat);
    AM_MEDIA_TYPE connected = {};
    ASSERT_EQ(graph.grabber->GetConnectedMediaType(&connected), S_OK);
    auto* out = reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat);
    EXPECT_EQ(out->bmiHeader.biWidth, 320) << "tight RGB24 reaches the grabber";
    if (connected.cbFormat)
        CoTaskMemFree(connected.pbFormat);
    ASSERT_TRUE(SUCCEEDED(graph.run()));
    ASSERT_TRUE(graph.log.waitFor(3));
    // BGR at the grabber: bottom-up from the YUV layouts, top-down as the device sends it from
    // BGR24, whose rows the converter only repacks.
    bool topDown = c.fourcc == V4L2_PIX_FMT_BGR24;
    EXPECT_EQ(v4l2test::checkBars(graph.log.lastFrame(), 320, 180, false, topDown, false), "");
    graph.stop();
}

// Instance 2 repeats two of the layouts through multi-planar buffers. The name becomes part of the
// test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Vivid, PaddedRows,
                         ::testing::Values(PaddedCase{"yuyv", 0, V4L2_PIX_FMT_YUYV, 768, 384},
                                           PaddedCase{"bgr24", 0, V4L2_PIX_FMT_BGR24, 1152, 384},
                                           PaddedCase{"nv12", 0, V4L2_PIX_FMT_NV12, 384, 384},
                                           PaddedCase{"mplaneYuyv", 2, V4L2_PIX_FMT_YUYV, 768, 384},
                                           PaddedCase{"mplaneBgr24", 2, V4L2_PIX_FMT_BGR24, 1152,
                                                      384}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
