// The graph's states as the streaming threads follow them: synchronous and asynchronous starts,
// a camera that never delivers, Pause and Stop ending the stream, one thread per camera, and
// the capture times each frame leaves.
#include "graph_fixture.h"

namespace {

using namespace graph_test;

class GraphState : public GraphTest {
  protected:
    static void build(CaptureGraph& g, FrameSink& sink, int index = 0) {
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera(index)));
        ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
        ASSERT_EQ(g.grabber->SetBufferSamples(TRUE), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.render()));
    }
    // Calls stay at `calls` while a few frame periods pass.
    static bool staysAt(FrameSink& sink, int calls) { return !sink.waitFor(calls + 1, 150ms); }
};

TEST_F(GraphState, AnAsynchronousStartReturnsSFalseAndFramesFollow) {
    VirtualCamera cam = camera(PixelFormat::RGB24, true);
    cam.runAsync = true;
    platform_testing::installCameras({cam});
    FrameSink sink;
    CaptureGraph g;
    build(g, sink);
    ASSERT_EQ(g.control->Run(), S_FALSE);
    EXPECT_TRUE(sink.waitFor(3));
    OAFilterState state = -1;
    EXPECT_EQ(g.control->GetState(5000, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
}

TEST_F(GraphState, ACameraThatDoesNotDeliverStreamsNothing) {
    for (bool runAsync : {false, true}) {
        VirtualCamera cam = camera(PixelFormat::RGB24, true);
        cam.delivers = false;
        cam.runAsync = runAsync;
        platform_testing::installCameras({cam});
        FrameSink sink;
        CaptureGraph g;
        build(g, sink);
        EXPECT_EQ(g.control->Run(), runAsync ? S_FALSE : S_OK);
        EXPECT_TRUE(staysAt(sink, 0));
        long size = 0;
        EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, nullptr), VFW_E_WRONG_STATE);
        ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
    }
}

// Once Pause or Stop returns the streaming thread is gone; Run starts a fresh one.
TEST_F(GraphState, PauseAndStopEndTheStreamAndRunResumesIt) {
    VirtualCamera cam = camera(PixelFormat::YUY2, false);
    platform_testing::installCameras({cam});
    FrameSink sink;
    CaptureGraph g;
    build(g, sink);
    for (HRESULT (IMediaControl::*halt)() : {&IMediaControl::Pause, &IMediaControl::Stop}) {
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink.waitFor(sink.count() + 3));
        ASSERT_EQ((g.control.get()->*halt)(), S_OK);
        EXPECT_TRUE(staysAt(sink, sink.count()));
    }
    OAFilterState state = -1;
    EXPECT_EQ(g.control->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
}

// Two cameras stream at once, each from a thread of its own, each with its own picture.
TEST_F(GraphState, EachRunningCameraHasItsOwnThread) {
    VirtualCamera first = camera(PixelFormat::RGB24, true);
    VirtualCamera second = camera(PixelFormat::RGB24, false, 80, 60);
    second.friendlyName = u"Second Camera";
    platform_testing::installCameras({first, second});
    FrameSink firstSink, secondSink;
    CaptureGraph a, b;
    build(a, firstSink, 0);
    build(b, secondSink, 1);
    ASSERT_EQ(a.control->Run(), S_OK);
    ASSERT_EQ(b.control->Run(), S_OK);
    ASSERT_TRUE(firstSink.waitFor(5));
    ASSERT_TRUE(secondSink.waitFor(5));
    EXPECT_NE(firstSink.thread(), secondSink.thread());
    EXPECT_NE(firstSink.thread(), std::this_thread::get_id());
    EXPECT_TRUE(showsCameraPicture(first, firstSink.latest()));
    EXPECT_TRUE(showsCameraPicture(second, secondSink.latest()));

    // The capture time of a delivered frame is on record for its camera.
    std::vector<std::uint8_t> frame = secondSink.latest();
    std::uint32_t number = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 80, 60, &number));
    EXPECT_GT(platform_testing::captureTimeNs(1, number), 0);
    ASSERT_EQ(a.grabber->SetCallback(nullptr, 1), S_OK);
    ASSERT_EQ(b.grabber->SetCallback(nullptr, 1), S_OK);
}

// Frames keep coming at about the configured rate: at least half of them in a generous time.
TEST_F(GraphState, FramesArriveAtAboutTheFrameRate) {
    VirtualCamera cam = camera(PixelFormat::MJPG, false);
    cam.framesPerSecond = 50;
    platform_testing::installCameras({cam});
    FrameSink sink;
    CaptureGraph g;
    build(g, sink);
    ASSERT_EQ(g.control->Run(), S_OK);
    EXPECT_TRUE(sink.waitFor(25, 10s)) << sink.count();
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
}

} // namespace

namespace {

using namespace graph_test;

// A source run on its own, in no graph, stops its thread when its last reference goes.
TEST_F(GraphState, TheLastReleaseOfARunningSourceStopsIt) {
    platform_testing::installCameras({camera()});
    Ref<IBaseFilter> source = bindCamera();
    ASSERT_TRUE(source);
    ASSERT_EQ(source->Run(0), S_OK);
    FILTER_STATE state = State_Stopped;
    EXPECT_EQ(source->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    source.reset();
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

} // namespace
