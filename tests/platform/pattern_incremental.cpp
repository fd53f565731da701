// Frames repainted over an earlier frame of the same picture: byte for byte the frames
// expectedFrame renders in full, in the generator and in what a camera delivers from its pool.
#include "caseName.h"
#include "graph_fixture.h"
#include "pattern_fixture.h"

#include "devices/virtual/pattern.h"
#include "graph/allocator.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>

namespace {

using platform_testing::expectedFrame;
using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;

// Where two frames of a w x h RGB24 picture first differ, for the failure message.
::testing::AssertionResult sameFrame(const std::vector<std::uint8_t>& got,
                                     const std::vector<std::uint8_t>& expected, int width) {
    if (got.size() != expected.size())
        return ::testing::AssertionFailure()
               << got.size() << " bytes, expected " << expected.size();
    if (got == expected)
        return ::testing::AssertionSuccess();
    const auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin());
    const std::size_t at = static_cast<std::size_t>(mismatch.first - got.begin());
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    const auto differing = std::inner_product(got.begin(), got.end(), expected.begin(), 0L,
                                              std::plus<>(), std::not_equal_to<>());
    return ::testing::AssertionFailure()
           << differing << " bytes differ, the first in memory row " << at / stride << " at x "
           << at % stride / 3 << " (channel " << at % 3 << "): " << int{*mismatch.first}
           << " instead of " << int{*mismatch.second};
}

// ---- The generator ----

struct Size {
    int width, height;
    bool topDown;
};

void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height << (s.topDown ? " top-down" : "");
}

// Odd and tiny sizes included, some too small for a ball or a counter.
const std::vector<Size> repaintSizes = {
    {64, 48, false}, {641, 479, false}, {320, 240, false}, {640, 480, true}, {48, 64, false},
    {1, 1, false},   {2, 3, false},     {7, 5, false},     {16, 12, false},  {17, 40, true},
    {33, 9, false},  {200, 6, false},   {6, 200, false},   {161, 121, true}, {1920, 1080, false},
};

struct Order {
    const char* name;
    std::vector<std::uint32_t> frames;
};

std::vector<std::uint32_t> consecutive(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> frames(count);
    std::iota(frames.begin(), frames.end(), first);
    return frames;
}

std::vector<std::uint32_t> randomFrames() {
    std::mt19937 random(20240607);
    std::vector<std::uint32_t> frames;
    for (int i = 0; i < 40; ++i)
        frames.push_back(i % 5 == 4 ? static_cast<std::uint32_t>(random())
                                    : static_cast<std::uint32_t>(random() % 3000));
    return frames;
}

const std::vector<Order>& orders() {
    static const std::vector<Order> all = {
        {"consecutive", consecutive(0, 60)},
        {"skipping", {0, 2, 7, 30, 31, 100, 101, 1000, 5000, 65535, 65536}},
        {"going back", {40, 39, 20, 3, 0, 1, 0}},
        {"the same frame again", {5, 5, 6, 6, 6, 7}},
        {"counter wrapping", {0xFFFFFE, 0xFFFFFF, 0x1000000, 0x1000001, 0, 0xFFFFFF}},
        {"frame number wrapping", {0xFFFFFFFE, 0xFFFFFFFF, 0, 1, 0xFFFFFFFF}},
        {"random", randomFrames()},
    };
    return all;
}

class Repaint : public ::testing::TestWithParam<Size> {};

// The buffer starts with garbage, gets one full frame, then only repaints. Every frame is
// compared with the full render of a generator configured alike (what expectedFrame makes, at a
// fraction of the time at large sizes), the first and last of each order with expectedFrame.
TEST_P(Repaint, EveryOrderOfFramesGivesTheFullRenders) {
    const Size s = GetParam();
    const VirtualCamera c = pattern_test::camera(s.width, s.height, PixelFormat::RGB24, s.topDown);
    for (int input : {0, 3}) {
        platform::PatternGenerator generator, whole;
        generator.configure(c, 0, input);
        whole.configure(c, 0, input);
        std::vector<std::uint8_t> expected(whole.sampleCapacity());
        for (const Order& order : orders()) {
            SCOPED_TRACE(::testing::Message() << order.name << ", input " << input);
            std::vector<std::uint8_t> buffer(generator.sampleCapacity(), 0x5A);
            std::optional<std::uint32_t> previous;
            for (std::size_t i = 0; i < order.frames.size(); ++i) {
                const std::uint32_t n = order.frames[i];
                generator.renderBgr(n, buffer.data(), previous);
                whole.renderBgr(n, expected.data());
                ASSERT_TRUE(sameFrame(buffer, expected, s.width))
                    << "frame " << n << " over " << (previous ? std::to_string(*previous) : "none");
                if (i == 0 || i + 1 == order.frames.size()) {
                    ASSERT_TRUE(sameFrame(buffer, expectedFrame(c, n, input), s.width))
                        << "frame " << n;
                }
                previous = n;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Repaint, ::testing::ValuesIn(repaintSizes),
                         casename::byPrintedValue());

class RepaintFormats : public ::testing::TestWithParam<Size> {};

// What renderSample writes for the camera's own format, repainting the RGB24 buffer it is given
// and (YUY2, MJPG) the picture it encodes, against a generator configured afresh for each frame.
TEST_P(RepaintFormats, SamplesMatchAFreshGenerator) {
    const Size s = GetParam();
    for (PixelFormat format : {PixelFormat::RGB24, PixelFormat::YUY2, PixelFormat::MJPG}) {
        const VirtualCamera c = pattern_test::camera(s.width, s.height, format, s.topDown);
        platform::PatternGenerator generator, fresh;
        generator.configure(c, 0, 1);
        SCOPED_TRACE(::testing::Message() << "format " << static_cast<int>(format));
        std::vector<std::uint8_t> sample(generator.sampleCapacity(), 0x5A);
        std::vector<std::uint8_t> reference(generator.sampleCapacity());
        std::optional<std::uint32_t> previous;
        for (std::uint32_t n : {0u, 1u, 2u, 50u, 49u, 7u, 7u, 0xFFFFFFu, 0x1000000u, 3u}) {
            std::size_t size = 0, referenceSize = 0;
            ASSERT_TRUE(generator.renderSample(n, sample.data(), sample.size(), &size, previous));
            fresh.configure(c, 0, 1);
            ASSERT_TRUE(fresh.renderSample(n, reference.data(), reference.size(), &referenceSize));
            ASSERT_EQ(size, referenceSize) << "frame " << n;
            ASSERT_TRUE(std::equal(sample.begin(), sample.begin() + static_cast<long>(size),
                                   reference.begin()))
                << "frame " << n;
            previous = n;
        }
    }
}

// Up to 640x480: the larger sizes add nothing here but JPEG time under the sanitizers.
INSTANTIATE_TEST_SUITE_P(Sizes, RepaintFormats, ::testing::ValuesIn([] {
                             std::vector<Size> sizes;
                             std::copy_if(repaintSizes.begin(), repaintSizes.end(),
                                          std::back_inserter(sizes), [](const Size& s) {
                                              return s.width * s.height <= 640 * 480;
                                          });
                             return sizes;
                         }()),
                         casename::byPrintedValue());

// A repaint leaves alone what no frame changes: a byte of a corner block planted in the buffer
// stays, every other byte is the new frame's.
TEST(RepaintScope, LeavesThePictureOutsideBallAndCounter) {
    for (Size s : {Size{640, 480, false}, Size{64, 48, true}}) {
        SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height);
        const VirtualCamera c =
            pattern_test::camera(s.width, s.height, PixelFormat::RGB24, s.topDown);
        platform::PatternGenerator generator;
        generator.configure(c, 0, 0);
        std::vector<std::uint8_t> buffer(generator.sampleCapacity());
        generator.renderBgr(5, buffer.data());
        const std::size_t planted = 0; // first pixel in memory: a corner block
        buffer[planted] ^= 0xFF;
        generator.renderBgr(6, buffer.data(), 5);
        std::vector<std::uint8_t> expected = expectedFrame(c, 6);
        EXPECT_EQ(buffer[planted], expected[planted] ^ 0xFF) << "the whole frame was rendered";
        expected[planted] ^= 0xFF;
        EXPECT_TRUE(sameFrame(buffer, expected, s.width));
    }
}

// Each configuration is told apart, so a buffer from before a reconfiguration (another input,
// another camera) is never taken for the current picture; after a full render the repaints of
// the new picture are exact again.
TEST(RepaintScope, ReconfiguringNamesANewPicture) {
    const VirtualCamera c = pattern_test::camera(641, 479);
    VirtualCamera renamed = c;
    renamed.friendlyName = u"Another Camera";
    platform::PatternGenerator generator, other;
    generator.configure(c, 0, 0);
    other.configure(c, 0, 0);
    std::vector<std::uint64_t> seen = {generator.configuration(), other.configuration()};
    std::vector<std::uint8_t> buffer(generator.sampleCapacity());
    generator.renderBgr(0, buffer.data());
    std::uint32_t frame = 0;
    struct Step {
        const VirtualCamera* camera;
        int input;
    };
    for (Step step : {Step{&c, 1}, Step{&c, 0}, Step{&renamed, 0}, Step{&c, 0}}) {
        for (int i = 0; i < 6; ++i, ++frame)
            generator.renderBgr(frame + 1, buffer.data(), frame);
        generator.configure(*step.camera, 0, step.input);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), generator.configuration()), 0);
        seen.push_back(generator.configuration());
        ++frame;
        generator.renderBgr(frame, buffer.data());
        ASSERT_TRUE(sameFrame(buffer, expectedFrame(*step.camera, frame, step.input), 641))
            << "full frame " << frame << " after reconfiguring";
        for (int i = 0; i < 6; ++i, ++frame) {
            generator.renderBgr(frame + 1, buffer.data(), frame);
            ASSERT_TRUE(sameFrame(buffer, expectedFrame(*step.camera, frame + 1, step.input), 641))
                << "repainted frame " << frame + 1;
        }
    }
}

// ---- The pool the camera keys its knowledge on ----

// Samples are told apart by serial; a pool that allocates its memory again makes samples with
// serials never seen, and one that keeps its memory keeps them.
TEST(SamplePool, SerialsChangeExactlyWhenTheMemoryIsAllocatedAgain) {
    auto* pool = new platform::MemAllocator;
    const auto serials = [&] {
        std::vector<std::uint64_t> taken;
        std::vector<platform::MediaSample*> held;
        platform::MediaSample* sample = nullptr;
        while (pool->getBuffer(&sample, platform::kGetBufferNoWait) == S_OK) {
            taken.push_back(sample->serial());
            held.push_back(sample);
        }
        for (platform::MediaSample* s : held)
            s->Release();
        std::sort(taken.begin(), taken.end());
        return taken;
    };
    ALLOCATOR_PROPERTIES properties = {3, 1000, 1, 0};
    ASSERT_EQ(pool->setProperties(properties), S_OK);
    ASSERT_EQ(pool->commit(), S_OK);
    const std::vector<std::uint64_t> first = serials();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end());

    pool->decommit();
    ASSERT_EQ(pool->setProperties(properties), S_OK); // same properties: the memory stays
    ASSERT_EQ(pool->commit(), S_OK);
    EXPECT_EQ(serials(), first);

    pool->decommit();
    properties.cbBuffer = 2000;
    ASSERT_EQ(pool->setProperties(properties), S_OK);
    ASSERT_EQ(pool->commit(), S_OK);
    const std::vector<std::uint64_t> second = serials();
    ASSERT_EQ(second.size(), 3u);
    for (std::uint64_t serial : second)
        EXPECT_EQ(std::count(first.begin(), first.end(), serial), 0) << serial << " again";
    pool->decommit();
    pool->Release();
}

// ---- What the camera delivers ----

using graph_test::CaptureGraph;
using graph_test::Ref;

// Checks every sample on the streaming thread against the full render of its frame (the
// media time) on any input the test currently allows.
class ExactSink : public ISampleGrabberCB {
  public:
    explicit ExactSink(VirtualCamera camera) : camera_(std::move(camera)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_ISampleGrabberCB)
            return E_NOINTERFACE;
        *object = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }

    HRESULT SampleCB(double, IMediaSample* sample) override {
        BYTE* data = nullptr;
        LONGLONG start = -1, end = -1;
        std::string fault;
        if (sample->GetPointer(&data) != S_OK || sample->GetMediaTime(&start, &end) != S_OK) {
            fault = "no data or no media time";
        } else {
            const std::vector<std::uint8_t> got(data, data + sample->GetActualDataLength());
            const unsigned allowed = allowedInputs_.load();
            bool matched = false;
            std::ostringstream failures;
            for (int input = 0; input < 8 && !matched; ++input) {
                if (!(allowed >> input & 1))
                    continue;
                const ::testing::AssertionResult same =
                    sameFrame(got, expectedFrame(camera_, static_cast<std::uint32_t>(start), input),
                              camera_.width);
                matched = static_cast<bool>(same);
                failures << " input " << input << ": " << same.message();
            }
            if (!matched)
                fault = "frame " + std::to_string(start) + failures.str();
        }
        {
            std::lock_guard lock(mutex_);
            ++count_;
            if (!fault.empty() && faults_.size() < 5)
                faults_.push_back(fault);
            faultCount_ += !fault.empty();
        }
        arrived_.notify_all();
        return S_OK;
    }
    HRESULT BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

    void allow(unsigned inputs) { allowedInputs_.store(inputs); }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int frames) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= frames; });
    }
    // Waits for `frames` more samples than have arrived so far.
    bool waitForMore(int frames) { return waitFor(count() + frames); }
    ::testing::AssertionResult allExact() {
        std::lock_guard lock(mutex_);
        if (faultCount_ == 0)
            return ::testing::AssertionSuccess() << count_ << " frames exact";
        ::testing::AssertionResult result = ::testing::AssertionFailure();
        result << faultCount_ << " of " << count_ << " frames wrong:";
        for (const std::string& fault : faults_)
            result << "\n  " << fault;
        return result;
    }

  private:
    const VirtualCamera camera_;
    std::atomic<unsigned> allowedInputs_{1};
    std::mutex mutex_;
    std::condition_variable arrived_;
    int count_ = 0;                   // mutex_
    int faultCount_ = 0;              // mutex_
    std::vector<std::string> faults_; // mutex_: the first few
};

struct CameraCase {
    const char* name;
    int width, height;
    bool topDown;
};

void PrintTo(const CameraCase& c, std::ostream* os) {
    *os << c.name;
}

class CameraRepaint : public graph_test::GraphTest,
                      public ::testing::WithParamInterface<CameraCase> {
  protected:
    VirtualCamera cameraOf(bool previewPin, std::vector<long> crossbarInputs = {}) const {
        const CameraCase p = GetParam();
        VirtualCamera c = graph_test::camera(PixelFormat::RGB24, previewPin, p.width, p.height);
        c.topDown = p.topDown;
        if (!crossbarInputs.empty()) {
            c.crossbarInputs = std::move(crossbarInputs);
            c.crossbarOutputs = {PhysConn_Video_VideoDecoder};
        }
        return c;
    }
    // A second grabber and renderer for the camera's capture pin, next to the preview stream
    // that CaptureGraph renders.
    static void addCaptureStream(CaptureGraph& g, Ref<IBaseFilter>& grabberFilter,
                                 Ref<ISampleGrabber>& grabber, Ref<IBaseFilter>& renderer) {
        ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, grabberFilter.outVoid()),
                  S_OK);
        ASSERT_EQ(g.graph->AddFilter(grabberFilter.get(), u"Capture Grabber"), S_OK);
        grabber = graph_test::query<ISampleGrabber>(grabberFilter.get(), IID_ISampleGrabber);
        AM_MEDIA_TYPE wanted = {};
        wanted.majortype = MEDIATYPE_Video;
        wanted.subtype = MEDIASUBTYPE_RGB24;
        ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, renderer.outVoid()),
                  S_OK);
        ASSERT_EQ(g.graph->AddFilter(renderer.get(), u"Capture Renderer"), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video,
                                                      g.source.get(), grabberFilter.get(),
                                                      renderer.get())));
    }
};

// Each run numbers its frames from 0 again while the pool keeps its memory, so the first
// frame of a run is painted over a later frame of the one before.
TEST_P(CameraRepaint, FramesStayExactFromRunToRun) {
    const VirtualCamera c = cameraOf(false);
    ExactSink sink(c);
    CaptureGraph g;
    platform_testing::installCameras({c});
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.render()));
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink.waitForMore(6 + 3 * run));
        ASSERT_EQ(g.control->Stop(), S_OK);
    }
    EXPECT_TRUE(sink.allExact());
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
}

// The same camera filter connected again gets a new pool: what it knew of the old buffers
// must not be applied to the new ones.
TEST_P(CameraRepaint, FramesStayExactInANewGraph) {
    const VirtualCamera c = cameraOf(false);
    ExactSink sink(c);
    platform_testing::installCameras({c});
    Ref<IBaseFilter> camera = bindCamera();
    ASSERT_TRUE(camera);
    for (int graph = 0; graph < 3; ++graph) {
        CaptureGraph g;
        camera->AddRef();
        ASSERT_NO_FATAL_FAILURE(g.assemble(Ref<IBaseFilter>(camera.get())));
        ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
        ASSERT_TRUE(SUCCEEDED(g.render()));
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(sink.waitForMore(6));
        ASSERT_EQ(g.control->Stop(), S_OK);
        ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
    }
    EXPECT_TRUE(sink.allExact());
}

// Routing another input while running: the next frames are that input's whole picture, painted
// over buffers that hold the other input's; back again likewise.
TEST_P(CameraRepaint, RoutingRepaintsTheWholePicture) {
    const VirtualCamera c =
        cameraOf(false, {PhysConn_Video_Composite, PhysConn_Video_SVideo, PhysConn_Video_Tuner});
    ExactSink sink(c);
    CaptureGraph g;
    platform_testing::installCameras({c});
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    Ref<IAMCrossbar> crossbar;
    ASSERT_EQ(g.builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, g.source.get(),
                                       IID_IAMCrossbar, crossbar.outVoid()),
              S_OK);
    ASSERT_EQ(g.grabber->SetCallback(&sink, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.render()));
    ASSERT_EQ(g.control->Run(), S_OK);
    ASSERT_TRUE(sink.waitForMore(4));
    int current = 0;
    for (int input : {1, 0, 2, 1, 1, 0}) {
        // One frame may be under way with the input before.
        sink.allow(1u << current | 1u << input);
        ASSERT_EQ(crossbar->Route(0, input), S_OK);
        ASSERT_TRUE(sink.waitForMore(2));
        sink.allow(1u << input);
        ASSERT_TRUE(sink.waitForMore(4));
        current = input;
    }
    ASSERT_EQ(g.control->Stop(), S_OK);
    EXPECT_TRUE(sink.allExact());
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
}

// Capture and preview pins each have a pool; each of their buffers is repainted on its own.
TEST_P(CameraRepaint, BothPinsDeliverExactFrames) {
    const VirtualCamera c = cameraOf(true);
    ExactSink preview(c), capture(c);
    CaptureGraph g;
    platform_testing::installCameras({c});
    ASSERT_NO_FATAL_FAILURE(g.assemble(bindCamera()));
    Ref<IBaseFilter> captureGrabberFilter, captureRenderer;
    Ref<ISampleGrabber> captureGrabber;
    ASSERT_EQ(g.grabber->SetCallback(&preview, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.render()));
    ASSERT_NO_FATAL_FAILURE(
        addCaptureStream(g, captureGrabberFilter, captureGrabber, captureRenderer));
    ASSERT_EQ(captureGrabber->SetCallback(&capture, 0), S_OK);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(g.control->Run(), S_OK);
        ASSERT_TRUE(preview.waitForMore(8));
        ASSERT_TRUE(capture.waitForMore(8));
        ASSERT_EQ(g.control->Stop(), S_OK);
    }
    EXPECT_TRUE(preview.allExact());
    EXPECT_TRUE(capture.allExact());
    ASSERT_EQ(captureGrabber->SetCallback(nullptr, 0), S_OK);
    ASSERT_EQ(g.grabber->SetCallback(nullptr, 0), S_OK);
    captureRenderer.reset();
    captureGrabber.reset();
    captureGrabberFilter.reset();
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraRepaint,
                         ::testing::Values(CameraCase{"64x48", 64, 48, false},
                                           CameraCase{"161x121 top-down", 161, 121, true},
                                           CameraCase{"641x479", 641, 479, false}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char ch) {
                                     return !std::isalnum(static_cast<unsigned char>(ch));
                                 },
                                 '_');
                             return name;
                         });

} // namespace
