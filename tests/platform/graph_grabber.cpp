// The sample grabber as a client drives it: buffered mode and GetCurrentBuffer's results,
// callback selectors, one-shot mode, references on the callback, and SetCallback waiting for a
// callback under way.
#include "graph_fixture.h"

namespace {

using namespace graph_test;

class GraphGrabber : public InstalledCameraTest {
  protected:
    // Polls the buffer as a client waiting for its first frame does.
    static HRESULT waitForBuffer(CaptureGraph& g, long* size) {
        HRESULT hr = E_FAIL;
        for (int i = 0; i < 500 && hr != S_OK; ++i) {
            hr = g.grabber->GetCurrentBuffer(size, nullptr);
            if (hr != S_OK)
                std::this_thread::sleep_for(10ms);
        }
        return hr;
    }
};

TEST_F(GraphGrabber, GetCurrentBufferAnswersForEachState) {
    CaptureGraph g;
    build(g, camera(PixelFormat::YUY2, false, 64, 48));
    const long frameBytes = 64 * 48 * 3;
    long size = 0;
    std::vector<long> buffer(frameBytes / sizeof(long) + 1);
    EXPECT_EQ(g.grabber->GetCurrentBuffer(nullptr, buffer.data()), E_POINTER);
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, buffer.data()), E_INVALIDARG); // not buffering
    ASSERT_EQ(g.grabber->SetBufferSamples(TRUE), S_OK);
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, buffer.data()), VFW_E_NOT_CONNECTED);
    ASSERT_EQ(g.render(), VFW_S_NOPREVIEWPIN);
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, buffer.data()), VFW_E_WRONG_STATE);

    ASSERT_EQ(g.control->Run(), S_OK);
    size = 0;
    ASSERT_EQ(waitForBuffer(g, &size), S_OK);
    EXPECT_EQ(size, frameBytes); // the size needed, for a null buffer
    size = frameBytes - 1;
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, buffer.data()), E_OUTOFMEMORY);
    size = static_cast<long>(buffer.size() * sizeof(long));
    ASSERT_EQ(g.grabber->GetCurrentBuffer(&size, buffer.data()), S_OK);
    EXPECT_EQ(size, frameBytes);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    EXPECT_TRUE(showsCameraPicture(camera_, std::vector<std::uint8_t>(bytes, bytes + size)));

    // A stopped graph keeps its last sample.
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, buffer.data()), S_OK);
}

// A synchronous Run has the first sample in the grabber when it returns.
TEST_F(GraphGrabber, TheFirstSampleIsThereWhenRunReturnsSOk) {
    CaptureGraph g;
    build(g, camera(PixelFormat::RGB24, true));
    ASSERT_EQ(g.grabber->SetBufferSamples(TRUE), S_OK);
    ASSERT_EQ(g.render(), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    long size = 0;
    EXPECT_EQ(g.grabber->GetCurrentBuffer(&size, nullptr), S_OK);
    EXPECT_EQ(size, camera_.width * camera_.height * 3);
}

// Selector 0 calls SampleCB, selector 1 BufferCB with the same bytes; never both.
TEST_F(GraphGrabber, TheSelectorChoosesTheCallbackMethod) {
    for (long method : {0L, 1L}) {
        FrameSink sink;
        CaptureGraph g;
        build(g, camera(PixelFormat::RGB24, true));
        ASSERT_EQ(g.grabber->SetCallback(&sink, method), S_OK);
        EXPECT_EQ(sink.references(), 2); // the grabber holds one
        ASSERT_EQ(g.render(), S_OK);
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink.waitFor(3));
        ASSERT_EQ(g.control->Stop(), S_OK);
        EXPECT_EQ(sink.sampleCalls() > 0, method == 0);
        EXPECT_EQ(sink.bufferCalls() > 0, method == 1);
        EXPECT_TRUE(showsCameraPicture(camera_, sink.latest()));
        ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
        EXPECT_EQ(sink.references(), 1); // given back when replaced
    }
    FrameSink unused;
    CaptureGraph g;
    build(g, camera());
    EXPECT_EQ(g.grabber->SetCallback(&unused, 2), E_INVALIDARG);
    EXPECT_EQ(unused.references(), 1);
}

TEST_F(GraphGrabber, OneShotPassesOneSample) {
    FrameSink sink;
    CaptureGraph g;
    build(g, camera(PixelFormat::RGB24, true));
    ASSERT_EQ(g.grabber->SetOneShot(TRUE), S_OK);
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_EQ(g.render(), S_OK);
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_FALSE(sink.waitFor(2, 300ms));
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_EQ(sink.count(), 1);
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 1), S_OK);
}

// A callback that keeps the streaming thread inside it.
class GatedSink : public FrameSink {
  public:
    HRESULT SampleCB(double time, IMediaSample* sample) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        lock.unlock();
        return FrameSink::SampleCB(time, sample);
    }
    bool waitUntilInside() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ > 0; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;   // mutex_
    bool open_ = false; // mutex_
};

TEST_F(GraphGrabber, DetachingWaitsForTheCallbackUnderWayAndEndsTheCalls) {
    GatedSink sink;
    CaptureGraph g;
    build(g, camera(PixelFormat::RGB24, true));
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_EQ(g.render(), S_OK);
    std::thread runner([&] { g.control->Run(); }); // Run waits for its first sample
    ASSERT_TRUE(sink.waitUntilInside());

    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        g.grabber->SetCallback(nullptr, 1);
        detached = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(detached.load()) << "SetCallback returned while the callback ran";
    sink.open();
    detacher.join();
    runner.join();
    EXPECT_TRUE(detached.load());
    int calls = sink.entered();
    EXPECT_FALSE(sink.waitFor(calls + 1, 200ms)); // frames go on, the callback is not called
    EXPECT_EQ(sink.entered(), calls);
    EXPECT_EQ(sink.references(), 1);
}

} // namespace
