// Rendering a camera's stream into the sample grabber: the preview category straight from a
// preview pin or through a Smart Tee, the converter a YUY2 or MJPG source needs, the grabber's
// RGB24 type of the source's size, and the frames that reach it.
#include "graph_fixture.h"

namespace {

using namespace graph_test;

struct RenderCase {
    const char* name;
    PixelFormat format;
    bool previewPin;
    HRESULT result;                   // of RenderStream
    std::vector<std::string> filters; // EnumFilters order: most recently added first
};

class GraphRender : public GraphTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(GraphRender, ConnectsTheSourceToTheGrabberInRgb24) {
    const RenderCase& c = GetParam();
    VirtualCamera cam = camera(c.format, c.previewPin, 96, 72);
    platform_testing::installCameras({cam});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.render(), c.result);
    EXPECT_EQ(g.filterNames(), c.filters);

    AM_MEDIA_TYPE type = g.connectedType();
    EXPECT_EQ(type.majortype, MEDIATYPE_Video);
    EXPECT_EQ(type.subtype, MEDIASUBTYPE_RGB24);
    ASSERT_EQ(type.formattype, FORMAT_VideoInfo);
    ASSERT_GE(type.cbFormat, sizeof(VIDEOINFOHEADER));
    const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
    EXPECT_EQ(info->bmiHeader.biWidth, 96);
    EXPECT_EQ(info->bmiHeader.biHeight, 72);
    EXPECT_EQ(info->bmiHeader.biBitCount, 24);
    CoTaskMemFree(type.pbFormat);
}

// Frames arrive on a streaming thread, at the camera's pace, each the camera's picture for its
// counter and stamped with it as media time.
TEST_P(GraphRender, DeliversTheCamerasPictureToTheCallback) {
    const RenderCase& c = GetParam();
    VirtualCamera cam = camera(c.format, c.previewPin, 96, 72);
    platform_testing::installCameras({cam});
    FrameSink sink; // outlives the graph that calls it
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_EQ(g.render(), c.result);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitFor(10)) << sink.count() << " frames";
    EXPECT_NE(sink.thread(), std::this_thread::get_id());

    std::vector<std::uint8_t> frame = sink.latest();
    LONGLONG mediaTime = sink.latestMediaTime();
    EXPECT_TRUE(showsCameraPicture(cam, frame));
    std::uint32_t counter = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 96, 72, &counter));
    EXPECT_EQ(mediaTime, static_cast<LONGLONG>(counter));

    ASSERT_EQ(g.control->Stop(), S_OK);
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
    EXPECT_EQ(sink.references(), 1);
}

const std::vector<std::string> direct = {"NullRenderer", "Sample Grabber", "Graph Test Camera"};
const std::vector<std::string> teed = {"Smart Tee", "NullRenderer", "Sample Grabber",
                                       "Graph Test Camera"};
const std::vector<std::string> teedColour = {"Color Space Converter", "Smart Tee", "NullRenderer",
                                             "Sample Grabber", "Graph Test Camera"};
const std::vector<std::string> teedMjpeg = {"MJPEG Decompressor", "Smart Tee", "NullRenderer",
                                            "Sample Grabber", "Graph Test Camera"};
const std::vector<std::string> colour = {"Color Space Converter", "NullRenderer", "Sample Grabber",
                                         "Graph Test Camera"};

INSTANTIATE_TEST_SUITE_P(
    Sources, GraphRender,
    ::testing::Values(
        // Catches a Smart Tee put in front of a preview pin.
        RenderCase{"Rgb24Preview", PixelFormat::RGB24, true, S_OK, direct},
        // Catches a missing tee or a wrong result when only a capture pin exists.
        RenderCase{"Rgb24CaptureOnly", PixelFormat::RGB24, false, VFW_S_NOPREVIEWPIN, teed},
        // Catches YUY2 reaching an RGB24 grabber unconverted.
        RenderCase{"Yuy2CaptureOnly", PixelFormat::YUY2, false, VFW_S_NOPREVIEWPIN, teedColour},
        RenderCase{"Yuy2Preview", PixelFormat::YUY2, true, S_OK, colour},
        // Catches the colour converter chosen for MJPG.
        RenderCase{"MjpgCaptureOnly", PixelFormat::MJPG, false, VFW_S_NOPREVIEWPIN, teedMjpeg}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// The capture category uses the capture pin as it is, also on a camera with a preview pin.
TEST_F(GraphTest, TheCaptureCategoryUsesTheCapturePinDirectly) {
    platform_testing::installCameras({camera(PixelFormat::RGB24, true)});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    EXPECT_EQ(g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, g.source.get(),
                                      g.grabberFilter.get(), g.renderer.get()),
              S_OK);
    Ref<IPin> capture;
    ASSERT_EQ(g.source->FindPin(u"Capture", capture.out()), S_OK);
    Ref<IPin> peer;
    ASSERT_EQ(capture->ConnectedTo(peer.out()), S_OK);
    PIN_INFO info = {};
    ASSERT_EQ(peer->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, g.grabberFilter.get());
    info.pFilter->Release();
}

// A grabber that asks for a type no converter makes cannot be reached.
TEST_F(GraphTest, AnUnreachableTypeFailsToRender) {
    platform_testing::installCameras({camera(PixelFormat::MJPG, true)});
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    AM_MEDIA_TYPE yuy2 = {};
    yuy2.majortype = MEDIATYPE_Video;
    yuy2.subtype = MEDIASUBTYPE_YUY2;
    ASSERT_EQ(g.grabber->SetMediaType(&yuy2), S_OK);
    EXPECT_LT(g.render(), 0);
    EXPECT_EQ(g.filterNames(), direct); // a converter tried and dropped is not left behind
}

} // namespace
