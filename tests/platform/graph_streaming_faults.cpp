// Faults on a camera's streaming thread, seen by the grabber's client: which frames arrive,
// with what length and what times, and that the stream goes on after each fault.
#include "graph_fixture.h"

#include <cstdio>

namespace {

using namespace graph_test;

// Every sample's frame number (its media time), stream time and length, in arrival order.
class SampleRecorder : public ISampleGrabberCB {
  public:
    struct Seen {
        LONGLONG frame;
        REFERENCE_TIME start;
        long length;
    };
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT SampleCB(double, IMediaSample* sample) override {
        Seen seen = {-1, 0, sample->GetActualDataLength()};
        LONGLONG end = 0;
        REFERENCE_TIME stop = 0;
        sample->GetMediaTime(&seen.frame, &end);
        sample->GetTime(&seen.start, &stop);
        std::lock_guard lock(mutex_);
        if (seen_.size() < 1000)
            seen_.push_back(seen);
        return S_OK;
    }
    HRESULT BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Waits (bounded) for a sample of a frame after `frame`.
    bool waitPast(LONGLONG frame) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::vector<Seen> now = seen();
            if (!now.empty() && now.back().frame > frame)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The frame a streaming fault fired on, from its log entry; -1 before it fired.
LONGLONG firedOn(const std::string& call) {
    for (const platform_testing::LoggedCall& logged : platform_testing::callLog()) {
        unsigned frame = 0;
        if (logged.name == call && std::sscanf(logged.detail.c_str(), "frame %u", &frame) == 1)
            return frame;
    }
    return -1;
}

class GraphStreamingFaults : public InstalledCameraTest {
  protected:
    // Starts the camera and injects the fault on its fifth call after the first sample.
    void runWithFault(const char* call, HRESULT result) {
        ASSERT_NO_FATAL_FAILURE(build(g, camera(PixelFormat::RGB24)));
        ASSERT_EQ(g.grabber->SetCallback(&recorder, 0), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.render()));
        ASSERT_EQ(g.control->Run(), S_OK);
        platform_testing::clearCallLog();
        platform_testing::failCall(call, result, 5);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (firedOn(call) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        faulted = firedOn(call);
        ASSERT_GE(faulted, 0) << call << " never fired";
        ASSERT_TRUE(recorder.waitPast(faulted + 2));
        g.reset();
    }
    const SampleRecorder::Seen* find(LONGLONG frame) {
        for (const SampleRecorder::Seen& s : seen)
            if (s.frame == frame)
                return &s;
        return nullptr;
    }
    void collect() { seen = recorder.seen(); }

    SampleRecorder recorder;
    CaptureGraph g;
    LONGLONG faulted = -1;
    std::vector<SampleRecorder::Seen> seen;
};

// The faulted frame never reaches the grabber; the ones before and after do, whole.
TEST_F(GraphStreamingFaults, ALostFrameIsMissingAndTheStreamGoesOn) {
    struct lostCase {
        const char* call;
        HRESULT result;
        bool produced; // the camera painted it (a capture time is kept)
    };
    for (lostCase c : {lostCase{"IMemAllocator::GetBuffer", E_OUTOFMEMORY, true},
                       lostCase{"IMemInputPin::Receive", E_FAIL, true},
                       lostCase{"VirtualCamera::SkipFrame", S_OK, false}}) {
        SCOPED_TRACE(c.call);
        recorder.clear();
        ASSERT_NO_FATAL_FAILURE(runWithFault(c.call, c.result));
        collect();
        EXPECT_EQ(find(faulted), nullptr);
        ASSERT_NE(find(faulted + 1), nullptr);
        EXPECT_EQ(find(faulted + 1)->length, 64 * 48 * 3);
        EXPECT_EQ(platform_testing::captureTimeNs(0, static_cast<std::uint32_t>(faulted)) >= 0,
                  c.produced);
        platform_testing::reset();
    }
}

// Lengths as the fault says, the frame's neighbours untouched.
TEST_F(GraphStreamingFaults, SamplesShorterAndLongerThanTheirFormat) {
    struct lengthCase {
        const char* call;
        long length;
    };
    for (lengthCase c : {lengthCase{"VirtualCamera::ShortSample", 64 * 48 * 3 / 2},
                         lengthCase{"VirtualCamera::LongSample", 64 * 48 * 3 + 16}}) {
        SCOPED_TRACE(c.call);
        recorder.clear();
        ASSERT_NO_FATAL_FAILURE(runWithFault(c.call, E_FAIL));
        collect();
        ASSERT_NE(find(faulted), nullptr);
        EXPECT_EQ(find(faulted)->length, c.length);
        ASSERT_NE(find(faulted + 1), nullptr);
        EXPECT_EQ(find(faulted + 1)->length, 64 * 48 * 3);
        platform_testing::reset();
    }
}

// From the faulted frame on, the times are an hour off, the frame numbers not.
TEST_F(GraphStreamingFaults, TimesJumpFromTheFaultedFrameOn) {
    constexpr REFERENCE_TIME hour = 36'000'000'000;
    for (int direction : {1, -1}) {
        const char* call =
            direction > 0 ? "VirtualCamera::TimeJumpForward" : "VirtualCamera::TimeJumpBack";
        SCOPED_TRACE(call);
        recorder.clear();
        ASSERT_NO_FATAL_FAILURE(runWithFault(call, S_OK));
        collect();
        const SampleRecorder::Seen* before = find(faulted - 1);
        const SampleRecorder::Seen* at = find(faulted);
        const SampleRecorder::Seen* after = find(faulted + 1);
        ASSERT_TRUE(before && at && after);
        REFERENCE_TIME step = at->start - before->start;
        // One frame's time apart, plus or minus the hour; the machine may add a little delay.
        EXPECT_GT(step * direction, hour - 10'000'000);
        EXPECT_LT(step * direction, hour + 10'000'000);
        EXPECT_GT(after->start, at->start);
        EXPECT_LT(after->start - at->start, 10'000'000);
        platform_testing::reset();
    }
}

} // namespace
