// Shared by the graph tests: a clean platform per test that must end with every platform object
// gone, owning COM pointers, the capture graph as a DirectShow client builds it, and frame
// sinks for the sample grabber.
#pragma once

#include "win32/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace graph_test {

using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using namespace std::chrono_literals;

// One reference, released at scope end.
template <class T> class Ref {
  public:
    Ref() = default;
    explicit Ref(T* pointer) : pointer_(pointer) {}
    Ref(Ref&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            pointer_ = std::exchange(other.pointer_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }

    T* get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }
    T** out() {
        reset();
        return &pointer_;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    void reset() {
        if (pointer_)
            std::exchange(pointer_, nullptr)->Release();
    }

  private:
    T* pointer_ = nullptr;
};

template <class T> Ref<T> query(IUnknown* object, REFIID iid) {
    Ref<T> result;
    EXPECT_EQ(object->QueryInterface(iid, result.outVoid()), S_OK);
    return result;
}

inline VirtualCamera camera(PixelFormat format = PixelFormat::RGB24, bool previewPin = false,
                            int width = 64, int height = 48) {
    VirtualCamera c;
    c.friendlyName = u"Graph Test Camera";
    c.format = format;
    c.previewPin = previewPin;
    c.width = width;
    c.height = height;
    c.framesPerSecond = 60;
    return c;
}

inline VirtualCamera captureCard(std::vector<long> inputs = {PhysConn_Video_Composite,
                                                             PhysConn_Video_SVideo},
                                 std::vector<long> outputs = {PhysConn_Video_VideoDecoder}) {
    VirtualCamera c = camera();
    c.friendlyName = u"Graph Test Card";
    c.crossbarInputs = std::move(inputs);
    c.crossbarOutputs = std::move(outputs);
    return c;
}

inline std::string narrow(const WCHAR* text) {
    std::string result;
    for (; *text; ++text)
        result += static_cast<char>(*text & 0xFF);
    return result;
}

// Every test starts from no cameras and no faults, in the multithreaded apartment, and must
// leave no platform object behind.
class GraphTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform_testing::reset();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        startObjects_ = platform_testing::liveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(platform_testing::liveObjects(), startObjects_) << leftOver();
        platform_testing::reset();
        CoUninitialize();
    }

    static std::string leftOver() {
        std::string text = "live:";
        for (const std::string& name : platform_testing::liveObjectNames())
            text += " " + name;
        return text;
    }

    // The source filter of installed camera `index`, bound through the device enumerator.
    static Ref<IBaseFilter> bindCamera(int index = 0);

  private:
    long startObjects_ = 0;
};

// Counts references like a COM object but lives on the test's stack; keeps a copy of the
// latest frame and when each came.
class FrameSink : public ISampleGrabberCB {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_ISampleGrabberCB)
            return E_NOINTERFACE;
        AddRef();
        *object = this;
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG Release() override { return static_cast<ULONG>(--refs_); }

    HRESULT SampleCB(double time, IMediaSample* sample) override;
    HRESULT BufferCB(double time, BYTE* buffer, long length) override;

    long references() const { return refs_.load(); }
    int count();
    bool waitFor(int frames, std::chrono::milliseconds timeout = 10s);
    std::vector<std::uint8_t> latest();
    LONGLONG latestMediaTime();
    std::thread::id thread();
    int sampleCalls() { return sampleCalls_.load(); }
    int bufferCalls() { return bufferCalls_.load(); }

  private:
    void keep(const BYTE* data, long length, LONGLONG mediaTime);

    std::atomic<long> refs_{1};
    std::atomic<int> sampleCalls_{0};
    std::atomic<int> bufferCalls_{0};
    std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;                   // mutex_
    std::vector<std::uint8_t> frame_; // mutex_
    LONGLONG mediaTime_ = -1;         // mutex_
    std::thread::id thread_;          // mutex_
};

// The capture graph of a DirectShow client: builder, graph, source, sample grabber asking for
// RGB24, null renderer, rendered with the preview category. Released in reverse on destruction,
// after a Stop.
struct CaptureGraph {
    Ref<ICaptureGraphBuilder2> builder;
    Ref<IGraphBuilder> graph;
    Ref<IMediaControl> control;
    Ref<IBaseFilter> source;
    Ref<IBaseFilter> grabberFilter;
    Ref<ISampleGrabber> grabber;
    Ref<IBaseFilter> renderer;

    // Everything up to and including the renderer in the graph; no connection yet.
    void assemble(Ref<IBaseFilter> cameraFilter);
    HRESULT render() {
        return builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, source.get(),
                                     grabberFilter.get(), renderer.get());
    }
    std::vector<std::string> filterNames();
    AM_MEDIA_TYPE connectedType();
    // Stops the graph and gives every reference back, the source's last.
    void reset() {
        if (control)
            control->Stop();
        renderer.reset();
        grabber.reset();
        grabberFilter.reset();
        control.reset();
        graph.reset();
        builder.reset();
        source.reset();
    }
    ~CaptureGraph() { reset(); }
};

// A test that installs one camera and assembles a graph on it, keeping the camera's settings
// to check the delivered pictures against. Callbacks are declared before the graph in each
// test, so that the graph lets go of them before they go.
class InstalledCameraTest : public GraphTest {
  protected:
    void build(CaptureGraph& g, const VirtualCamera& cam) {
        camera_ = cam;
        platform_testing::installCameras({cam});
        ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    }
    VirtualCamera camera_;
};

// The pixel at (x, y), y from the top, of a bottom-up BGR frame.
struct Bgr {
    int b, g, r;
};
inline Bgr pixel(const std::vector<std::uint8_t>& frame, int width, int height, int x, int y) {
    const std::uint8_t* p =
        frame.data() + (static_cast<size_t>(height - 1 - y) * static_cast<size_t>(width) +
                        static_cast<size_t>(x)) *
                           3;
    return {p[0], p[1], p[2]};
}

// Mean absolute difference per byte.
double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// The picture of `frame` matches what the camera shows for its frame counter: exactly for an
// RGB24 camera, closely for YUY2 and MJPG.
::testing::AssertionResult showsCameraPicture(const VirtualCamera& camera,
                                              const std::vector<std::uint8_t>& frame,
                                              int input = 0);

} // namespace graph_test
