// The graph's event queue: what filters post arrives in order, once, with the handle set while
// events wait; and a camera unplugged while it runs posts EC_DEVICE_LOST as a real source does.
#include "graph_fixture.h"

#include <thread>

namespace {

using namespace graph_test;

class GraphEvents : public GraphTest {
  protected:
    void SetUp() override {
        GraphTest::SetUp();
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGraphBuilder, graph.outVoid()),
                  S_OK);
        events = query<IMediaEventEx>(graph.get(), IID_IMediaEventEx);
        sink = query<IMediaEventSink>(graph.get(), IID_IMediaEventSink);
    }
    void TearDown() override {
        sink.reset();
        events.reset();
        graph.reset();
        GraphTest::TearDown();
    }
    struct Event {
        long code;
        LONG_PTR param1, param2;
        bool operator==(const Event&) const = default;
    };
    // Every event waiting now, in the order read.
    std::vector<Event> drain() {
        std::vector<Event> read;
        Event e{};
        while (events->GetEvent(&e.code, &e.param1, &e.param2, 0) == S_OK) {
            read.push_back(e);
            EXPECT_EQ(events->FreeEventParams(e.code, e.param1, e.param2), S_OK);
        }
        return read;
    }
    Ref<IGraphBuilder> graph;
    Ref<IMediaEventEx> events;
    Ref<IMediaEventSink> sink;
};

// Catches: events lost, read twice or out of order, an empty queue that blocks or says S_OK, a
// handle that stays set once the queue is empty (a waiting application would spin) or is not
// set while an event waits.
TEST_F(GraphEvents, ArriveInOrderOnceWithTheHandleSetWhileTheyWait) {
    OAEVENT handle = 0;
    ASSERT_EQ(events->GetEventHandle(&handle), S_OK);
    HANDLE waitable = reinterpret_cast<HANDLE>(handle);
    EXPECT_EQ(WaitForSingleObject(waitable, 0), WAIT_TIMEOUT);
    const std::vector<Event> posted = {
        {EC_DEVICE_LOST, 7, 0}, {0x55, 1, 2}, {EC_DEVICE_LOST, 7, 1}};
    for (const Event& e : posted)
        EXPECT_EQ(sink->Notify(e.code, e.param1, e.param2), S_OK);
    EXPECT_EQ(WaitForSingleObject(waitable, 0), WAIT_OBJECT_0);
    EXPECT_EQ(drain(), posted);
    EXPECT_EQ(WaitForSingleObject(waitable, 0), WAIT_TIMEOUT);
    Event e{1, 1, 1};
    EXPECT_EQ(events->GetEvent(&e.code, &e.param1, &e.param2, 0), E_ABORT);
    EXPECT_EQ(e, (Event{0, 0, 0}));
}

// Catches: a wait that does not wake when another thread posts, and a queue that keeps events
// the application said it does not read (AM_MEDIAEVENT_NONOTIFY).
TEST_F(GraphEvents, AWaitWakesForAnEventAndNoNotifyKeepsNone) {
    std::thread poster([this] { sink->Notify(EC_DEVICE_LOST, 3, 0); });
    Event e{};
    EXPECT_EQ(events->GetEvent(&e.code, &e.param1, &e.param2, 10000), S_OK);
    poster.join();
    EXPECT_EQ(e, (Event{EC_DEVICE_LOST, 3, 0}));
    ASSERT_EQ(events->SetNotifyFlags(1), S_OK);
    long flags = 0;
    EXPECT_EQ(events->GetNotifyFlags(&flags), S_OK);
    EXPECT_EQ(flags, 1);
    sink->Notify(EC_DEVICE_LOST, 3, 0);
    EXPECT_TRUE(drain().empty());
}

class GraphUnplug : public GraphTest {};

// Catches: an unplug the graph never hears of (the application waits for frames forever), an
// event naming another filter or saying the device came back, frames after the unplug, and one
// event per later frame slot.
TEST_F(GraphUnplug, TheSourcePostsDeviceLostOnceAndDeliversNoMore) {
    platform_testing::installCameras({camera()});
    platform_testing::failCall("VirtualCamera::Unplug", S_OK, 4);
    FrameSink frames;
    CaptureGraph g;
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.grabber->SetCallback(&frames, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.render()));
    Ref<IMediaEventEx> events = query<IMediaEventEx>(g.graph.get(), IID_IMediaEventEx);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    long code = 0;
    LONG_PTR param1 = 0, param2 = -1;
    ASSERT_EQ(events->GetEvent(&code, &param1, &param2, 10000), S_OK);
    EXPECT_EQ(code, EC_DEVICE_LOST);
    EXPECT_EQ(param1, reinterpret_cast<LONG_PTR>(g.source.get()));
    EXPECT_EQ(param2, 0);
    int delivered = frames.count();
    EXPECT_EQ(delivered, 3); // the slots before the fourth
    EXPECT_FALSE(frames.waitFor(delivered + 1, 150ms));
    EXPECT_EQ(events->GetEvent(&code, &param1, &param2, 0), E_ABORT);
    EXPECT_EQ(platform_testing::callCount("IMediaEventSink::Notify"), 1);
    events.reset();
}

} // namespace
