// Crossbars as a client finds and routes them: present upstream only of cameras configured with
// one, found by the working-crossbar search with the video type only, pins as configured, and
// routing that changes the picture.
#include "graph_fixture.h"

namespace {

using namespace graph_test;

class GraphCrossbar : public InstalledCameraTest {
  protected:
    static HRESULT find(CaptureGraph& g, const GUID* category, const GUID* type,
                        Ref<IAMCrossbar>& crossbar) {
        return g.builder->FindInterface(category, type, g.source.get(), IID_IAMCrossbar,
                                        crossbar.outVoid());
    }
};

// The searches a client makes, in its order: presence upstream, then the working crossbar by
// pin category with the interleaved type, then with the video type.
TEST_F(GraphCrossbar, IsFoundUpstreamOnlyOfACardThatHasOne) {
    struct Case {
        const char* name;
        VirtualCamera camera;
        bool present;
    } cases[] = {
        {"webcam", camera(PixelFormat::RGB24, true), false},
        {"card", captureCard(), true},
        // The card's crossbar, even with no decoder output to connect.
        {"card without decoder", captureCard({PhysConn_Video_SVideo}, {}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureGraph g;
        build(g, c.camera);
        Ref<IAMCrossbar> crossbar;
        HRESULT presence = find(g, &LOOK_UPSTREAM_ONLY, nullptr, crossbar);
        EXPECT_EQ(presence == S_OK, c.present);
        EXPECT_EQ(static_cast<bool>(crossbar), c.present);
        EXPECT_NE(find(g, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Interleaved, crossbar), S_OK);
        EXPECT_FALSE(crossbar);
        EXPECT_EQ(find(g, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, crossbar) == S_OK, c.present);
        // Downstream of the source there is none; the source itself is no crossbar.
        EXPECT_LT(find(g, &LOOK_DOWNSTREAM_ONLY, nullptr, crossbar), 0);
        std::vector<std::string> names = g.filterNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Graph Test Card Crossbar"),
                  c.present ? 1 : 0); // brought in once, however often it is looked for
    }
}

TEST_F(GraphCrossbar, HasThePinsItIsConfiguredWith) {
    std::vector<long> inputs = {PhysConn_Video_Tuner, PhysConn_Video_Composite,
                                PhysConn_Video_SVideo, PhysConn_Audio_Line};
    std::vector<long> outputs = {PhysConn_Audio_AudioDecoder, PhysConn_Video_VideoDecoder};
    CaptureGraph g;
    build(g, captureCard(inputs, outputs));
    Ref<IAMCrossbar> crossbar;
    ASSERT_EQ(find(g, &LOOK_UPSTREAM_ONLY, nullptr, crossbar), S_OK);
    long outputCount = 0, inputCount = 0;
    ASSERT_EQ(crossbar->get_PinCounts(&outputCount, &inputCount), S_OK);
    EXPECT_EQ(outputCount, 2);
    EXPECT_EQ(inputCount, 4);
    for (BOOL input : {TRUE, FALSE}) {
        const std::vector<long>& types = input ? inputs : outputs;
        for (long i = 0; i < static_cast<long>(types.size()); ++i) {
            long related = 0, type = 0;
            ASSERT_EQ(crossbar->get_CrossbarPinInfo(input, i, &related, &type), S_OK);
            EXPECT_EQ(type, types[static_cast<size_t>(i)]) << input << " " << i;
        }
        long related = 0, type = 0;
        EXPECT_EQ(
            crossbar->get_CrossbarPinInfo(input, static_cast<long>(types.size()), &related, &type),
            E_INVALIDARG);
    }
    // Only like to like, and only existing pins.
    EXPECT_EQ(crossbar->Route(1, 2), S_OK);
    EXPECT_EQ(crossbar->Route(1, 3), E_INVALIDARG); // audio input to the video decoder
    EXPECT_EQ(crossbar->Route(0, 3), S_OK);
    EXPECT_EQ(crossbar->Route(2, 0), E_INVALIDARG);
    EXPECT_EQ(crossbar->Route(1, 4), E_INVALIDARG);
    long routed = -1;
    ASSERT_EQ(crossbar->get_IsRoutedTo(1, &routed), S_OK);
    EXPECT_EQ(routed, 2);
}

// The decoder starts on input 0; routing another input changes the picture from the next
// frames on, while the graph runs.
TEST_F(GraphCrossbar, RoutingAnInputChangesThePicture) {
    FrameSink sink;
    CaptureGraph g;
    build(g, captureCard());
    Ref<IAMCrossbar> crossbar;
    ASSERT_EQ(find(g, &LOOK_UPSTREAM_ONLY, nullptr, crossbar), S_OK);
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.render()));
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_TRUE(showsCameraPicture(camera_, sink.latest(), 0));

    ASSERT_EQ(crossbar->Route(0, 1), S_OK);
    int seen = sink.count();
    ASSERT_TRUE(sink.waitFor(seen + 2)); // one frame may have been under way
    EXPECT_TRUE(showsCameraPicture(camera_, sink.latest(), 1));
    EXPECT_FALSE(showsCameraPicture(camera_, sink.latest(), 0));
    ASSERT_EQ(g.control->Stop(), S_OK);
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
}

} // namespace
