// Nothing is allocated per frame once a graph runs: camera, Smart Tee, converters, sample
// grabber (callback and buffer) and null renderer, counted over every thread while frames flow.
// operator new is always counted; malloc too when no sanitizer owns the allocator.
#include "allocationCounter.h"
#include "win32/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using platform_testing::PixelFormat;
using namespace std::chrono_literals;

// Takes the caller's pointer by reference and nulls it, so a pointer that was never filled is
// skipped and a second call does nothing.
void releaseRef(IUnknown*& pointer) {
    if (pointer)
        pointer->Release();
    pointer = nullptr;
}

// Counts samples and touches their bytes, allocating nothing.
class CountingSink : public ISampleGrabberCB {
  public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = this;
        return S_OK;
    }
    // The counts are constants because the sink lives on the test's stack: no Release may delete
    // it, and it has to outlive its use by the grabber.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT SampleCB(double, IMediaSample* sample) override {
        BYTE* data = nullptr;
        // Reads the last byte of the picture, data[57599] for 57600 bytes. The length test keeps
        // an empty sample from giving index -1.
        if (sample->GetPointer(&data) == S_OK && sample->GetActualDataLength() > 0)
            checksum_ += data[sample->GetActualDataLength() - 1];
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        // Notified after the lock is dropped, so the woken test thread can take the mutex at once.
        arrived_.notify_all();
        return S_OK;
    }
    // Not used here: SetCallback is given 0, which selects SampleCB.
    HRESULT BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    // `frames` is a total since the sink was made, not a number still to come. Returns false if
    // the total is not reached in time; >= allows for several frames arriving before the waiter
    // wakes.
    bool waitFor(long frames, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return count_ >= frames; });
    }
    long count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    long count_ = 0; // mutex_
    // Needs no lock, as only SampleCB touches it; being unsigned, it may wrap.
    unsigned checksum_ = 0;
};

// The count covers threads other than the test's, as the streaming thread is one. The thread is
// started before counting, as starting it allocates on the test's thread; the volatile pointer
// keeps the compiler from dropping the new-expression, whose operator lives in another file.
TEST(StreamingAllocationCounter, SeesAllocationsOnOtherThreads) {
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        int* volatile p = new int(1);
        delete p;
    });
    allocation_counter::start();
    // Counting is already on when the thread is let go, and the join comes before stop(), so its
    // allocation falls inside the counted span. At least one is expected, not exactly one, since
    // other threads count too.
    go = true;
    other.join();
    EXPECT_GE(allocation_counter::stop().news, 1);
}

// One way through the graph. The name becomes the test's suffix, so it must be unique and made of
// letters, digits or underscores.
struct Path {
    const char* name;
    PixelFormat format;
    bool previewPin;
};

class StreamingAllocation : public ::testing::TestWithParam<Path> {};

TEST_P(StreamingAllocation, NothingIsAllocatedPerFrame) {
    const Path& path = GetParam();
    platform_testing::reset();
    platform_testing::VirtualCamera camera;
    camera.format = path.format;
    camera.previewPin = path.previewPin;
    // A frame every 10 ms: the 3 warm-up and 20 counted frames take about 230 ms, far below the 10
    // s limits.
    camera.framesPerSecond = 100;
    platform_testing::installCameras({camera});
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    ICreateDevEnum* devices = nullptr;
    IEnumMoniker* monikers = nullptr;
    IMoniker* moniker = nullptr;
    IBaseFilter* source = nullptr;
    ICaptureGraphBuilder2* builder = nullptr;
    IGraphBuilder* graph = nullptr;
    IMediaControl* control = nullptr;
    IBaseFilter* grabberFilter = nullptr;
    ISampleGrabber* grabber = nullptr;
    IBaseFilter* renderer = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, reinterpret_cast<void**>(&devices)),
              S_OK);
    // With no camera in the category this returns S_FALSE and no enumerator, so S_OK is required,
    // not mere success.
    ASSERT_EQ(devices->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0), S_OK);
    ASSERT_EQ(monikers->Next(1, &moniker, nullptr), S_OK);
    ASSERT_EQ(
        moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&source)),
        S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, reinterpret_cast<void**>(&builder)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(&graph)),
              S_OK);
    // Makes the builder connect filters in this graph, the one that `control` runs, instead of
    // creating its own.
    ASSERT_EQ(builder->SetFiltergraph(graph), S_OK);
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
    ASSERT_EQ(graph->AddFilter(source, u"Camera"), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&grabberFilter)),
              S_OK);
    ASSERT_EQ(graph->AddFilter(grabberFilter, u"Sample Grabber"), S_OK);
    ASSERT_EQ(grabberFilter->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&grabber)),
              S_OK);
    CountingSink sink;
    ASSERT_EQ(grabber->SetCallback(&sink, 0), S_OK);
    // Buffering is on beside the callback, so one run covers the grabber's copying as well as its
    // call to the sink.
    ASSERT_EQ(grabber->SetBufferSamples(TRUE), S_OK);
    // Set before RenderStream, since the connection is negotiated from it: asking for RGB24 is
    // what brings in a converter for YUY2 or a decoder for MJPG.
    AM_MEDIA_TYPE rgb = {};
    rgb.majortype = MEDIATYPE_Video;
    rgb.subtype = MEDIASUBTYPE_RGB24;
    rgb.formattype = FORMAT_VideoInfo;
    ASSERT_EQ(grabber->SetMediaType(&rgb), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&renderer)),
              S_OK);
    ASSERT_EQ(graph->AddFilter(renderer, u"NullRenderer"), S_OK);
    // SUCCEEDED and not S_OK: a camera without a preview pin is rendered through a Smart Tee,
    // which RenderStream reports with a success code of its own.
    ASSERT_TRUE(SUCCEEDED(builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, source,
                                                grabberFilter, renderer)));
    ASSERT_EQ(control->Run(), S_OK);
    // Three frames pass before counting, so what is allocated while the graph gets going is left
    // out.
    ASSERT_TRUE(sink.waitFor(3, 10s));

    allocation_counter::start();
    // The target is relative to the frames seen so far: at 4 it waits for a total of 24.
    bool flowed = sink.waitFor(sink.count() + 20, 10s);
    // Counting stops before any check, as a failing one allocates for its message. `flowed` is
    // checked too, because zero allocations would prove nothing if no frames had come. From here
    // on the checks are EXPECTs, so the teardown runs even after a failure.
    const allocation_counter::Counts counts = allocation_counter::stop();
    EXPECT_TRUE(flowed);
    EXPECT_EQ(counts.news, 0);
    if constexpr (allocation_counter::countsMalloc) {
        if (path.format != PixelFormat::MJPG) {
            EXPECT_EQ(counts.mallocs, 0);
        }
    }

    EXPECT_EQ(grabber->SetCallback(nullptr, 1), S_OK);
    EXPECT_EQ(control->Stop(), S_OK);
    // Releases in the reverse order of creation. The casts work because each COM interface begins
    // with IUnknown's methods, and releaseRef nulls the original variables through them.
    for (IUnknown** held :
         {reinterpret_cast<IUnknown**>(&renderer), reinterpret_cast<IUnknown**>(&grabber),
          reinterpret_cast<IUnknown**>(&grabberFilter), reinterpret_cast<IUnknown**>(&control),
          reinterpret_cast<IUnknown**>(&graph), reinterpret_cast<IUnknown**>(&builder),
          reinterpret_cast<IUnknown**>(&source), reinterpret_cast<IUnknown**>(&moniker),
          reinterpret_cast<IUnknown**>(&monikers), reinterpret_cast<IUnknown**>(&devices)})
        releaseRef(*held);
    // Meaningful only after the loop, as a reference still held would keep its object alive.
    // CoUninitialize then pairs with the CoInitializeEx above, once no COM pointer is left.
    EXPECT_EQ(platform_testing::liveObjects(), 0);
    CoUninitialize();
    platform_testing::reset();
}

// MJPG is counted for operator new only: libjpeg takes its per-image work memory with malloc.
INSTANTIATE_TEST_SUITE_P(Paths, StreamingAllocation,
                         ::testing::Values(Path{"Rgb24Direct", PixelFormat::RGB24, true},
                                           Path{"Rgb24ThroughTee", PixelFormat::RGB24, false},
                                           Path{"Yuy2ThroughConverter", PixelFormat::YUY2, false},
                                           Path{"MjpgThroughDecoder", PixelFormat::MJPG, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
