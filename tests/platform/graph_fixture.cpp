/*
 * Builds the capture graph the tests run on, collects the frames it delivers and judges them
 * against the picture the virtual camera should show. A test binds a camera, passes it to
 * assemble, renders and runs; the sample grabber then calls the sink, whose keep stores each frame
 * under the mutex and wakes waitFor. The test thread reads the frame, its media time and its
 * thread through accessors that take the same mutex. For the verdict, the frame counter is read
 * out of the picture itself, so a frame can be judged whenever it arrived.
 */
#include "graph_fixture.h"

#include <cstdlib>

namespace graph_test {

// Reports failures with EXPECT, since gtest's ASSERT macros need a function returning void, and
// hands back an empty Ref when it cannot go on. The fatal check on source in assemble then stops
// the test.
Ref<IBaseFilter> GraphTest::bindCamera(int index) {
    Ref<ICreateDevEnum> devices;
    Ref<IEnumMoniker> monikers;
    Ref<IMoniker> moniker;
    Ref<IBaseFilter> filter;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICreateDevEnum, devices.outVoid()),
              S_OK);
    if (!devices)
        return filter;
    EXPECT_EQ(devices->CreateClassEnumerator(CLSID_CVidCapClassManager, monikers.out(), 0), S_OK);
    // With no camera installed, DirectShow answers S_FALSE and a null enumerator, so the pointer
    // must be checked before use.
    if (!monikers)
        return filter;
    // Takes index + 1 monikers and keeps the last: for index 1 the second out() releases the first
    // moniker. An index past the end returns an empty Ref without a failure of its own.
    for (int i = 0; i <= index; ++i)
        if (monikers->Next(1, moniker.out(), nullptr) != S_OK)
            return filter;
    EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.outVoid()), S_OK);
    return filter;
}

// The call is counted before the data is fetched, so sampleCalls_ can run ahead of count_ if a
// sample gives no pointer.
HRESULT FrameSink::SampleCB(double, IMediaSample* sample) {
    ++sampleCalls_;
    BYTE* data = nullptr;
    if (sample->GetPointer(&data) != S_OK)
        return S_OK;
    // Preset to -1, the sink's mark for no media time, because the result of GetMediaTime is not
    // checked.
    LONGLONG start = -1, end = -1;
    sample->GetMediaTime(&start, &end);
    keep(data, sample->GetActualDataLength(), start);
    return S_OK;
}

// This callback gets bare bytes and no sample, so there is no media time to record and -1 is
// stored.
HRESULT FrameSink::BufferCB(double, BYTE* buffer, long length) {
    ++bufferCalls_;
    keep(buffer, length, -1);
    return S_OK;
}

// Copies the bytes, since the buffer belongs to the caller and may be reused once the callback
// returns. Frame, time, thread and count change under one lock, so whoever sees the new count also
// finds the frame that goes with it.
void FrameSink::keep(const BYTE* data, long length, LONGLONG mediaTime) {
    {
        std::lock_guard lock(mutex_);
        frame_.assign(data, data + length);
        mediaTime_ = mediaTime;
        thread_ = std::this_thread::get_id();
        ++count_;
    }
    // Notifies after the lock is gone, so a woken waiter does not run straight into a held mutex.
    arrived_.notify_all();
}

int FrameSink::count() {
    std::lock_guard lock(mutex_);
    return count_;
}

// Counts frames since the sink was made, not since this call: with three already in, waitFor(3)
// returns true at once. False means the timeout passed first.
bool FrameSink::waitFor(int frames, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return count_ >= frames; });
}

// Returns a copy that later frames cannot change. Each accessor locks on its own, so while the
// graph runs, two of them in a row may speak of different frames.
std::vector<std::uint8_t> FrameSink::latest() {
    std::lock_guard lock(mutex_);
    return frame_;
}

LONGLONG FrameSink::latestMediaTime() {
    std::lock_guard lock(mutex_);
    return mediaTime_;
}

std::thread::id FrameSink::thread() {
    std::lock_guard lock(mutex_);
    return thread_;
}

// The ASSERT macros only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop as well.
void CaptureGraph::assemble(Ref<IBaseFilter> cameraFilter) {
    source = std::move(cameraFilter);
    ASSERT_TRUE(source);
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ICaptureGraphBuilder2, builder.outVoid()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.outVoid()),
              S_OK);
    // Ties the builder to this graph, so that RenderStream connects the filters added below and
    // control runs the same graph.
    ASSERT_EQ(builder->SetFiltergraph(graph.get()), S_OK);
    control = query<IMediaControl>(graph.get(), IID_IMediaControl);
    ASSERT_EQ(graph->AddFilter(source.get(), u"Graph Test Camera"), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               grabberFilter.outVoid()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(grabberFilter.get(), u"Sample Grabber"), S_OK);
    grabber = query<ISampleGrabber>(grabberFilter.get(), IID_ISampleGrabber);
    // Only the kind of data is fixed; size and rate stay zero and are settled by the connection.
    AM_MEDIA_TYPE wanted = {};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = MEDIASUBTYPE_RGB24;
    wanted.formattype = FORMAT_VideoInfo;
    ASSERT_EQ(grabber->SetMediaType(&wanted), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               renderer.outVoid()),
              S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.get(), u"NullRenderer"), S_OK);
}

std::vector<std::string> CaptureGraph::filterNames() {
    std::vector<std::string> names;
    Ref<IEnumFilters> filters;
    EXPECT_EQ(graph->EnumFilters(filters.out()), S_OK);
    Ref<IBaseFilter> filter;
    while (filters && filters->Next(1, filter.out(), nullptr) == S_OK) {
        FILTER_INFO info = {};
        EXPECT_EQ(filter->QueryFilterInfo(&info), S_OK);
        names.push_back(narrow(info.achName));
        // QueryFilterInfo hands out a counted reference to the graph, which would keep the graph
        // alive past the test.
        if (info.pGraph)
            info.pGraph->Release();
    }
    return names;
}

// The caller owns the format block and has to free pbFormat; the structure itself is returned by
// value.
AM_MEDIA_TYPE CaptureGraph::connectedType() {
    AM_MEDIA_TYPE type = {};
    EXPECT_EQ(grabber->GetConnectedMediaType(&type), S_OK);
    return type;
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Frames that cannot be compared get a value beyond any tolerance, which also avoids dividing
    // by zero. Otherwise {10, 20} against {13, 19} gives (3 + 1) / 2 = 2.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

::testing::AssertionResult showsCameraPicture(const VirtualCamera& camera,
                                              const std::vector<std::uint8_t>& frame, int input) {
    size_t bytes = static_cast<size_t>(camera.width) * static_cast<size_t>(camera.height) * 3;
    // Checked first, because readFrameNumber gets only a pointer and the dimensions and relies on
    // the bytes being there.
    if (frame.size() != bytes)
        return ::testing::AssertionFailure() << frame.size() << " bytes, not " << bytes;
    std::uint32_t number = 0;
    if (!platform_testing::readFrameNumber(frame.data(), camera.width, camera.height, &number))
        return ::testing::AssertionFailure() << "no legible frame counter";
    std::vector<std::uint8_t> expected = platform_testing::expectedFrame(camera, number, input);
    if (camera.format == PixelFormat::RGB24) {
        if (frame != expected)
            return ::testing::AssertionFailure()
                   << "frame " << number << " differs from the camera's picture, mean "
                   << meanDifference(frame, expected);
        return ::testing::AssertionSuccess();
    }
    // Lossy formats: close on average, and every corner marker in its place.
    double difference = meanDifference(frame, expected);
    if (difference > 12)
        return ::testing::AssertionFailure()
               << "frame " << number << " mean difference " << difference;
    // Marker size, at least 1 for tiny pictures. For 64x48 it is 6, so the points probed are (3,
    // 3), (60, 3), (3, 44) and (60, 44). The mean alone could hide a misplaced marker, as the
    // corners are a small part of the picture.
    int b = std::max(1, std::min(camera.width, camera.height) / 8);
    for (auto [x, y] : {std::pair{b / 2, b / 2}, std::pair{camera.width - 1 - b / 2, b / 2},
                        std::pair{b / 2, camera.height - 1 - b / 2},
                        std::pair{camera.width - 1 - b / 2, camera.height - 1 - b / 2}}) {
        Bgr got = pixel(frame, camera.width, camera.height, x, y);
        Bgr want = pixel(expected, camera.width, camera.height, x, y);
        if (std::abs(got.b - want.b) > 40 || std::abs(got.g - want.g) > 40 ||
            std::abs(got.r - want.r) > 40)
            return ::testing::AssertionFailure() << "marker at " << x << "," << y << " is " << got.b
                                                 << "," << got.g << "," << got.r;
    }
    return ::testing::AssertionSuccess();
}

} // namespace graph_test
