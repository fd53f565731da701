// A camera's pins as a client finds them: pin categories through the capture graph builder,
// IAMStreamConfig's description of the current format, and the pin queries of a teardown walk.
#include "graph_fixture.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace graph_test;
using platform_testing::FormatBlock;

// Each test installs a camera through build, which binds it and assembles a graph in g, then
// questions g.source either through the builder with find or directly. The graph is held as a
// member, so tests that loop over several cameras reset g at the end of each pass, before the next
// build installs another camera. Interfaces obtained from the graph are local to the test or to
// the loop pass.
class GraphPins : public GraphTest {
  protected:
    void build(const VirtualCamera& cam) {
        platform_testing::installCameras({cam});
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    }
    // As a member, g would otherwise be destroyed only with the fixture object, after TearDown has
    // run, so the graph would still hold its references during the base class's teardown.
    void TearDown() override {
        g.reset();
        GraphTest::TearDown();
    }
    // The search starts at the source filter, and the raw HRESULT goes back to the caller so that
    // a test can expect failure as well as success. On success the caller owns the reference
    // written to object.
    HRESULT find(const GUID* category, const GUID* type, REFIID iid, void** object) {
        return g.builder->FindInterface(category, type, g.source.get(), iid, object);
    }
    CaptureGraph g;
};

TEST_F(GraphPins, ThePreviewCategoryIsFoundOnlyOnACameraWithAPreviewPin) {
    for (bool previewPin : {true, false}) {
        build(camera(PixelFormat::RGB24, previewPin));
        Ref<IAMStreamConfig> config;
        HRESULT preview =
            find(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, IID_IAMStreamConfig, config.outVoid());
        EXPECT_EQ(SUCCEEDED(preview), previewPin);
        EXPECT_EQ(static_cast<bool>(config), previewPin); // null after a failure
        EXPECT_EQ(
            find(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, IID_IAMStreamConfig, config.outVoid()),
            S_OK);
        // No pin carries interleaved audio and video.
        EXPECT_LT(find(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, IID_IAMStreamConfig,
                       config.outVoid()),
                  0);
        // config held the capture pin's interface from the search before, so null here shows that
        // nothing stale remains after the failed one.
        EXPECT_FALSE(config);
        g.reset();
    }
}

// GetFormat hands out a task-memory type whose format block is the configured kind.
struct FormatCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    VirtualCamera camera;
    GUID subtype;
    GUID formattype;
    // Zero means there is no block at all, and then pbFormat must be null.
    ULONG cbFormat;
    LONG biHeight; // when the block holds a bitmap header
    WORD biBitCount;
    DWORD biCompression;
};

// The camera is taken by value, so the table can derive several variants from the shared rgb
// without changing it.
VirtualCamera withBlock(VirtualCamera c, FormatBlock block) {
    c.formatBlock = block;
    return c;
}

VirtualCamera topDown(VirtualCamera c) {
    c.topDown = true;
    return c;
}

class GraphFormat : public GraphPins, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(GraphFormat, GetFormatDescribesTheCurrentFormat) {
    const FormatCase& c = GetParam();
    build(c.camera);
    Ref<IAMStreamConfig> config;
    ASSERT_EQ(find(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, IID_IAMStreamConfig, config.outVoid()),
              S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetFormat(&type), S_OK);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->majortype, MEDIATYPE_Video);
    EXPECT_EQ(type->subtype, c.subtype);
    EXPECT_EQ(type->formattype, c.formattype);
    EXPECT_EQ(type->cbFormat, c.cbFormat);
    // Compares two truth values: the pointer must be null exactly when the size is zero.
    EXPECT_EQ(type->pbFormat == nullptr, c.cbFormat == 0);
    const BITMAPINFOHEADER* header = nullptr;
    // The format type alone is not enough. The Truncated row also says FORMAT_VideoInfo, but its
    // block ends where bmiHeader would begin, so header stays null and the checks on it are
    // skipped.
    if (c.formattype == FORMAT_VideoInfo && c.cbFormat == sizeof(VIDEOINFOHEADER))
        header = &reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader;
    if (c.formattype == FORMAT_VideoInfo2)
        header = &reinterpret_cast<VIDEOINFOHEADER2*>(type->pbFormat)->bmiHeader;
    if (header) {
        EXPECT_EQ(header->biWidth, c.camera.width);
        // The sign carries the row order: a 48-row camera gives 48 when bottom-up and -48 when
        // top-down.
        EXPECT_EQ(header->biHeight, c.biHeight);
        EXPECT_EQ(header->biBitCount, c.biBitCount);
        EXPECT_EQ(header->biCompression, c.biCompression);
        // Three bytes per pixel with no row padding: 64 * 3 = 192 is already a multiple of four,
        // so the image takes 192 * 48 = 9216 bytes. camera.height stays positive for the top-down
        // row, since topDown sets only a flag.
        if (c.subtype == MEDIASUBTYPE_RGB24) {
            EXPECT_EQ(header->biSizeImage, DWORD(c.camera.width * c.camera.height * 3));
        }
        if (c.formattype == FORMAT_VideoInfo) {
            auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
            // 10,000,000 / 60 = 166,666.67, which rounds up to 166,667.
            EXPECT_EQ(info->AvgTimePerFrame, 166'667); // 1/60 s in 100 ns, rounded
        }
    }
    // The caller owns both allocations. The block goes first because its pointer is stored in the
    // structure freed next.
    if (type->cbFormat)
        CoTaskMemFree(type->pbFormat);
    CoTaskMemFree(type);
}

constexpr DWORD kYuy2 = 0x32595559;
constexpr DWORD kMjpg = 0x47504A4D;
const VirtualCamera rgb = camera(PixelFormat::RGB24, false, 64, 48);

INSTANTIATE_TEST_SUITE_P(
    Blocks, GraphFormat,
    ::testing::Values(
        FormatCase{"Rgb24", rgb, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), 48,
                   24, BI_RGB},
        // Catches a top-down camera reported bottom-up.
        FormatCase{"Rgb24TopDown", topDown(rgb), MEDIASUBTYPE_RGB24, FORMAT_VideoInfo,
                   sizeof(VIDEOINFOHEADER), -48, 24, BI_RGB},
        FormatCase{"Yuy2", camera(PixelFormat::YUY2, false, 64, 48), MEDIASUBTYPE_YUY2,
                   FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), 48, 16, kYuy2},
        FormatCase{"Mjpg", camera(PixelFormat::MJPG, false, 64, 48), MEDIASUBTYPE_MJPG,
                   FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), 48, 24, kMjpg},
        FormatCase{"VideoInfo2", withBlock(rgb, FormatBlock::VideoInfo2), MEDIASUBTYPE_RGB24,
                   FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2), 48, 24, BI_RGB},
        // The block really is short, so a reader trusting it past cbFormat is caught.
        FormatCase{"Truncated", withBlock(rgb, FormatBlock::TruncatedVideoInfo), MEDIASUBTYPE_RGB24,
                   FORMAT_VideoInfo, offsetof(VIDEOINFOHEADER, bmiHeader), 0, 0, 0},
        FormatCase{"NoFormat", withBlock(rgb, FormatBlock::NoFormat), MEDIASUBTYPE_RGB24,
                   FORMAT_None, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// The queries a teardown walk makes, on a rendered graph: every pin answers for its filter and
// direction, connected pins name their peer, unconnected ones say so and hand out null.
TEST_F(GraphPins, PinQueriesOfAWalkMatchTheConnections) {
    build(camera(PixelFormat::RGB24, false));
    // This is a success code, so it is compared exactly; a mere SUCCEEDED check would not show
    // that the preview had to be made without a preview pin.
    ASSERT_EQ(g.render(), VFW_S_NOPREVIEWPIN);
    Ref<IEnumPins> pins;
    ASSERT_EQ(g.source->EnumPins(pins.out()), S_OK);
    std::vector<std::string> names;
    Ref<IPin> pin;
    ASSERT_EQ(pins->Reset(), S_OK);
    while (pins->Next(1, pin.out(), nullptr) == S_OK) {
        PIN_INFO info = {};
        ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
        EXPECT_EQ(info.pFilter, g.source.get());
        EXPECT_EQ(info.dir, PINDIR_OUTPUT);
        // QueryPinInfo adds a reference to the filter it reports, which the caller has to release.
        info.pFilter->Release();
        names.push_back(narrow(info.achName));

        Ref<IPin> peer;
        ASSERT_EQ(pin->ConnectedTo(peer.out()), S_OK);
        PIN_INFO peerInfo = {};
        ASSERT_EQ(peer->QueryPinInfo(&peerInfo), S_OK);
        EXPECT_EQ(peerInfo.dir, PINDIR_INPUT);
        FILTER_INFO filterInfo = {};
        ASSERT_EQ(peerInfo.pFilter->QueryFilterInfo(&filterInfo), S_OK);
        EXPECT_EQ(narrow(filterInfo.achName), "Smart Tee");
        // One object can have different addresses for its different interfaces, so the graph
        // pointer is converted to IFilterGraph before the comparison.
        EXPECT_EQ(filterInfo.pGraph, static_cast<IFilterGraph*>(g.graph.get()));
        filterInfo.pGraph->Release();
        // Released only now because QueryFilterInfo above was called through this pointer.
        peerInfo.pFilter->Release();
    }
    // Also proves that the loop body ran, and ran exactly once; with no pins its checks would pass
    // unnoticed.
    EXPECT_EQ(names, std::vector<std::string>{"Capture"});

    // The tee's preview is connected onwards; its capture output is not.
    Ref<IBaseFilter> tee;
    ASSERT_EQ(g.graph->FindFilterByName(u"Smart Tee", tee.out()), S_OK);
    Ref<IPin> teeCapture;
    ASSERT_EQ(tee->FindPin(u"Capture", teeCapture.out()), S_OK);
    // A non-null starting value makes the later null check meaningful: only the failing call can
    // have cleared it. The pointer is raw because an owning Ref would try to release the made-up
    // address.
    IPin* peer = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(teeCapture->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(peer, nullptr);
    AM_MEDIA_TYPE type = {};
    EXPECT_EQ(teeCapture->ConnectionMediaType(&type), VFW_E_NOT_CONNECTED);
}

// The pins a camera has, in order, as configured.
TEST_F(GraphPins, TheCameraHasThePinsItIsConfiguredWith) {
    struct Case {
        VirtualCamera camera;
        std::vector<std::string> pins;
    } cases[] = {
        {camera(PixelFormat::RGB24, false), {"Capture"}},
        {camera(PixelFormat::RGB24, true), {"Capture", "Preview"}},
        {captureCard(), {"Capture", "Analog Video In"}},
    };
    for (const Case& c : cases) {
        build(c.camera);
        std::vector<std::string> names;
        Ref<IEnumPins> pins;
        ASSERT_EQ(g.source->EnumPins(pins.out()), S_OK);
        // Four slots exceed the two pins of the largest case, so one call fetches them all and
        // must answer S_FALSE. Each fetched pin carries a reference, released in the loop below.
        IPin* batch[4] = {};
        ULONG fetched = 0;
        EXPECT_EQ(pins->Next(4, batch, &fetched), S_FALSE); // fewer than asked for
        for (ULONG i = 0; i < fetched; ++i) {
            PIN_INFO info = {};
            ASSERT_EQ(batch[i]->QueryPinInfo(&info), S_OK);
            names.push_back(narrow(info.achName));
            info.pFilter->Release();
            batch[i]->Release();
        }
        EXPECT_EQ(names, c.pins);
        g.reset();
    }
}

} // namespace

namespace {

using namespace graph_test;

// The one format is accepted while stopped and refused while running; other sizes never.
TEST_F(GraphPins, StreamConfigOffersTheOneFormat) {
    build(camera(PixelFormat::RGB24, true, 64, 48));
    Ref<IAMStreamConfig> config;
    ASSERT_EQ(find(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, IID_IAMStreamConfig, config.outVoid()),
              S_OK);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS)));
    VIDEO_STREAM_CONFIG_CAPS caps = {};
    AM_MEDIA_TYPE* type = nullptr;
    ASSERT_EQ(config->GetStreamCaps(0, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(caps.MaxOutputSize.cx, 64);
    EXPECT_EQ(caps.MaxOutputSize.cy, 48);
    EXPECT_EQ(config->SetFormat(type), S_OK);

    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat);
    // Only the width is altered, in place, and it is put back after the refusal. The refusal while
    // running then comes from the graph's state, not from a wrong size.
    info->bmiHeader.biWidth = 32;
    EXPECT_EQ(config->SetFormat(type), VFW_E_INVALIDMEDIATYPE);
    info->bmiHeader.biWidth = 64;
    ASSERT_EQ(g.render(), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    EXPECT_EQ(config->SetFormat(type), VFW_E_NOT_STOPPED);
    ASSERT_EQ(g.control->Stop(), S_OK);
    CoTaskMemFree(type->pbFormat);
    CoTaskMemFree(type);
    AM_MEDIA_TYPE* none = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    // With one capability the only valid index is 0. S_FALSE counts as success, so a caller
    // testing just for failure would go on to use the pointer, hence the check that it was nulled.
    EXPECT_EQ(config->GetStreamCaps(1, &none, reinterpret_cast<BYTE*>(&caps)), S_FALSE);
    EXPECT_EQ(none, nullptr);
}

// Bit rates that do not fit saturate: the format's DWORD at 4K, the capabilities' LONG sooner.
// Frame rates whose frame time is a whole number of 100 ns units keep the rates exact.
TEST_F(GraphPins, BitRatesSaturateInsteadOfWrapping) {
    struct rateCase {
        // Width * height * 24 bits * fps: 64x48 at 25 gives 1,843,200. 1920x1080 at 50 gives
        // 2,488,320,000, which fits a DWORD but exceeds INT32_MAX. 3840x2160 at 25 gives
        // 4,976,640,000, too large for both.
        int width, height, fps;
        DWORD formatBits;
        LONG capsBits;
    };
    for (rateCase c :
         {rateCase{64, 48, 25, 1843200u, 1843200}, rateCase{1920, 1080, 50, 2488320000u, INT32_MAX},
          rateCase{3840, 2160, 25, UINT32_MAX, INT32_MAX}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        VirtualCamera cam = camera(PixelFormat::RGB24, false, c.width, c.height);
        cam.framesPerSecond = c.fps;
        build(cam);
        Ref<IAMStreamConfig> config;
        ASSERT_EQ(
            find(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, IID_IAMStreamConfig, config.outVoid()),
            S_OK);
        VIDEO_STREAM_CONFIG_CAPS caps = {};
        AM_MEDIA_TYPE* type = nullptr;
        ASSERT_EQ(config->GetStreamCaps(0, &type, reinterpret_cast<BYTE*>(&caps)), S_OK);
        EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->dwBitRate, c.formatBits);
        // The camera has one fixed format and rate, so minimum and maximum agree.
        EXPECT_EQ(caps.MinBitsPerSecond, c.capsBits);
        EXPECT_EQ(caps.MaxBitsPerSecond, c.capsBits);
        CoTaskMemFree(type->pbFormat);
        CoTaskMemFree(type);
        // Declared inside the loop, config would otherwise outlive the graph being reset on the
        // next line.
        config.reset();
        g.reset();
    }
}

// Property pages exist as configured: as many distinct pages, or no interface at all.
TEST_F(GraphPins, PropertyPagesAreThoseConfigured) {
    for (unsigned pages : {0u, 1u, 3u}) {
        VirtualCamera cam = camera();
        cam.propertyPages = pages;
        build(cam);
        Ref<ISpecifyPropertyPages> specify;
        HRESULT hr = g.source->QueryInterface(IID_ISpecifyPropertyPages, specify.outVoid());
        if (pages == 0) {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_FALSE(specify);
        } else {
            ASSERT_EQ(hr, S_OK);
            CAUUID ids = {};
            ASSERT_EQ(specify->GetPages(&ids), S_OK);
            // Has to be fatal, because the loop below indexes pElems up to pages.
            ASSERT_EQ(ids.cElems, pages);
            // Compares each page with the one before it; with a single page there is no pair and
            // the loop does not run.
            for (unsigned i = 1; i < pages; ++i)
                EXPECT_FALSE(ids.pElems[i] == ids.pElems[i - 1]);
            // GetPages allocates the array as task memory, and the caller frees it.
            CoTaskMemFree(ids.pElems);
        }
        specify.reset();
        g.reset();
    }
}

} // namespace
