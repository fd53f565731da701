/*
 * Supplies what the device tests share: judging captured pixels, bounding calls that may hang,
 * recording delivered samples and catching printed text. SourceGraph connects a capture source
 * through a sample grabber to a null renderer, and the grabber calls SampleLog for each sample on
 * a streaming thread. The test thread reads the log through copies and counts taken under one
 * mutex, and waits on its condition variable. A graph is used in the order bind, render, run,
 * stop; the destructor also copes with one that got only part of the way.
 */
#include "source_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace v4l2test {

// Listed from the top of the picture down, one entry per horizontal bar, so the index is the bar
// number checkBars reports.
const Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                      {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

namespace {

// YUV round trips and chroma subsampling stay within this.
constexpr int kTolerance = 24;

// vivid renders GREY with the BT.709 weights.
int luma(const Rgb& c) {
    // The weights add up to 10000, so white stays 255; the division truncates, so yellow gives
    // 9278 * 255 / 10000 = 236.
    return (2126 * c.r + 7152 * c.g + 722 * c.b) / 10000;
}

} // namespace

// Returns an empty string when the picture matches, otherwise a description of the first mismatch,
// so a test can compare with "" and get the reason printed. Three points are sampled in each bar
// rather than every pixel. swapRedBlue means the bytes are in R, G, B order instead of B, G, R;
// flipRows means the top row comes first in memory.
std::string checkBars(const std::vector<std::uint8_t>& frame, int width, int height,
                      bool swapRedBlue, bool flipRows, bool grey) {
    // The exact size is what keeps the indexing below in bounds: 320x180 needs 172800 bytes. At 16
    // rows or more, each bar has a middle row of its own.
    if (width <= 0 || height < 16 || frame.size() != static_cast<size_t>(width) * height * 3)
        return "frame of " + std::to_string(frame.size()) + " bytes for " + std::to_string(width) +
               "x" + std::to_string(height);
    for (int bar = 0; bar < 8; ++bar) {
        // The middle of the bar, away from the rows where chroma of two bars mixes.
        int fromTop = (2 * bar + 1) * height / 16;
        // Without flipRows the frame is stored bottom row first. At height 180, bar 0 has its
        // middle 11 rows from the top, which is row 11 when flipped and row 168 when not.
        int row = flipRows ? fromTop : height - 1 - fromTop;
        for (int x : {width / 8, width / 2, width - 1 - width / 8}) {
            const std::uint8_t* p = &frame[(static_cast<size_t>(row) * width + x) * 3];
            Rgb got = swapRedBlue ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
            Rgb want = kBars[bar];
            if (grey) {
                int y = luma(want);
                want = {y, y, y};
            }
            if (std::abs(got.r - want.r) > kTolerance || std::abs(got.g - want.g) > kTolerance ||
                std::abs(got.b - want.b) > kTolerance) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "bar %d (row %d from the top, x %d): got R%d G%d B%d, want R%d G%d "
                              "B%d",
                              bar, fromTop, x, got.r, got.g, got.b, want.r, want.g, want.b);
                return text;
            }
        }
    }
    return "";
}

// Checks every whole pixel, unlike checkBars. An empty frame runs through the loop without a
// mismatch, so it is reported separately at the end.
std::string checkSolid(const std::vector<std::uint8_t>& frame, bool swapRedBlue, Rgb colour) {
    for (size_t i = 0; i + 2 < frame.size(); i += 3) {
        Rgb got = swapRedBlue ? Rgb{frame[i], frame[i + 1], frame[i + 2]}
                              : Rgb{frame[i + 2], frame[i + 1], frame[i]};
        if (std::abs(got.r - colour.r) > kTolerance || std::abs(got.g - colour.g) > kTolerance ||
            std::abs(got.b - colour.b) > kTolerance) {
            char text[128];
            std::snprintf(text, sizeof text, "pixel %zu: got R%d G%d B%d, want R%d G%d B%d", i / 3,
                          got.r, got.g, got.b, colour.r, colour.g, colour.b);
            return text;
        }
    }
    return frame.empty() ? "empty frame" : "";
}

// Sizes the frame itself, so callers can pass an empty vector. A size of zero or less fails at
// once without any attempt; otherwise GetPixels is tried up to `attempts` times.
bool grab(camTap& library, int device, std::vector<std::uint8_t>& frame, bool swapRedBlue,
          bool flipRows, int attempts) {
    frame.assign(static_cast<size_t>(std::max(0, library.frameSize(device))), 0);
    if (frame.empty())
        return false;
    for (int i = 0; i < attempts; ++i) {
        if (library.GetPixels(device, frame.data(), swapRedBlue, flipRows))
            return true;
        // Buffered mode has no wait of its own before the first frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Runs body on its own thread so that a hang becomes a false result instead of blocking the test
// program. After a timeout the thread is left running, since it is detached and cannot be
// cancelled.
bool finishesWithin(int seconds, std::function<void()> body) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    // Owned jointly by the waiter and the thread: after a timeout this function returns while body
    // may still run, and the thread must find the mutex and flag alive when it finishes.
    auto state = std::make_shared<State>();
    std::thread([state, body = std::move(body)] {
        body();
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock lock(state->mutex);
    // The predicate covers a body that finishes before the wait begins, whose notification nobody
    // would receive.
    return state->done.wait_for(lock, std::chrono::seconds(seconds),
                                [&] { return state->finished; });
}

} // namespace v4l2test

namespace v4l2test {

HRESULT SampleLog::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // The pointer is handed out without AddRef here; the log lives inside its SourceGraph, which
    // governs its lifetime.
    if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
        *object = static_cast<ISampleGrabberCB*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT SampleLog::SampleCB(double, IMediaSample* sample) {
    SampleRecord record;
    sample->GetTime(&record.start, &record.end);
    LONGLONG mediaEnd = 0;
    // The media start time serves as the frame's sequence number, which is how tests spot gaps.
    sample->GetMediaTime(&record.sequence, &mediaEnd);
    record.discontinuity = sample->IsDiscontinuity() == S_OK;
    record.length = sample->GetActualDataLength();
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::lock_guard lock(mutex_);
    // The extra reference keeps the sample's buffer from going back to the source after this
    // callback returns. Whoever takes it from held() must release it. Since held_ is not cleared,
    // later holdNext calls keep no further sample.
    if (holdNext_ && !held_) {
        sample->AddRef();
        held_ = sample;
        holdNext_ = false;
    }
    records_.push_back(record);
    if (data)
        frame_.assign(data, data + record.length);
    arrived_.notify_all();
    return S_OK;
}

// Counts all samples since the log was created, not new ones: to wait for ten more, pass count() +
// 10.
bool SampleLog::waitFor(size_t count, int seconds) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return records_.size() >= count; });
}

std::vector<SampleRecord> SampleLog::records() {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::uint8_t> SampleLog::lastFrame() {
    std::lock_guard lock(mutex_);
    return frame_;
}

void SampleLog::holdNext() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
}

// Returns a borrowed pointer, null until a sample has been kept; no reference is added for the
// caller.
IMediaSample* SampleLog::held() {
    std::lock_guard lock(mutex_);
    return held_;
}

size_t SampleLog::count() {
    std::lock_guard lock(mutex_);
    return records_.size();
}

namespace {

template <class T> void release(T*& pointer) {
    if (pointer)
        pointer->Release();
    pointer = nullptr;
}

} // namespace

// Stopping comes first so that no sample is in delivery while the callback is removed and the
// filters go. The log is a member, so it is still alive throughout this body.
SourceGraph::~SourceGraph() {
    stop();
    if (grabber)
        grabber->SetCallback(nullptr, 0);
    release(grabber);
    release(grabberFilter);
    release(renderer);
    release(source);
    release(control);
    release(builder);
    release(graph);
}

HRESULT SourceGraph::bind(int device) {
    ICreateDevEnum* devEnum = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum));
    if (FAILED(hr))
        return hr;
    IEnumMoniker* monikers = nullptr;
    hr = devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0);
    devEnum->Release();
    // An empty device category yields S_FALSE with no enumerator, which FAILED would let through
    // to a null dereference below.
    if (hr != S_OK)
        return VFW_E_NOT_FOUND;
    IMoniker* moniker = nullptr;
    hr = VFW_E_NOT_FOUND;
    // The position in this enumeration is the device number. An index past the end leaves hr at
    // VFW_E_NOT_FOUND.
    for (int index = 0; monikers->Next(1, &moniker, nullptr) == S_OK; ++index) {
        if (index == device)
            hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                       reinterpret_cast<void**>(&source));
        moniker->Release();
    }
    monikers->Release();
    if (FAILED(hr))
        return hr;
    // On failure the interfaces already obtained stay in the members, and the destructor releases
    // them.
    if (FAILED(hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IGraphBuilder, reinterpret_cast<void**>(&graph))) ||
        FAILED(hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_ICaptureGraphBuilder2,
                                     reinterpret_cast<void**>(&builder))) ||
        FAILED(hr = builder->SetFiltergraph(graph)) ||
        FAILED(hr = graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control))))
        return hr;
    return graph->AddFilter(source, u"Source");
}

// Needs a successful bind, as it uses the graph, builder and source made there.
HRESULT SourceGraph::render(const GUID& subtype) {
    HRESULT hr;
    if (FAILED(hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IBaseFilter, reinterpret_cast<void**>(&grabberFilter))) ||
        FAILED(hr = graph->AddFilter(grabberFilter, u"Sample Grabber")) ||
        FAILED(hr = grabberFilter->QueryInterface(IID_ISampleGrabber,
                                                  reinterpret_cast<void**>(&grabber))))
        return hr;
    // Set before RenderStream, because the grabber accepts only connections matching this type and
    // so decides which format is negotiated.
    AM_MEDIA_TYPE wanted = {};
    wanted.majortype = MEDIATYPE_Video;
    wanted.subtype = subtype;
    wanted.formattype = FORMAT_VideoInfo;
    grabber->SetMediaType(&wanted);
    grabber->SetBufferSamples(FALSE);
    // Method 0 selects SampleCB, which receives the sample itself with its times and flags, rather
    // than a bare buffer.
    grabber->SetCallback(&log, 0);
    if (FAILED(hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IBaseFilter, reinterpret_cast<void**>(&renderer))) ||
        FAILED(hr = graph->AddFilter(renderer, u"NullRenderer")))
        return hr;
    return builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, source, grabberFilter,
                                 renderer);
}

HRESULT SourceGraph::run() {
    return control->Run();
}

// The null check lets the destructor call this on a graph whose bind failed.
void SourceGraph::stop() {
    if (control)
        control->Stop();
}

namespace {

// What `body` writes to `fd` (stdout or stderr), written again afterwards so that it still shows
// in the test's output.
std::string outputOf(int fd, std::FILE* stream, const std::function<void()>& body) {
    // Text still buffered from before must reach the real output now, or it would end up in the
    // captured text.
    std::fflush(stream);
    char path[] = "/tmp/camtap-output-XXXXXX";
    int file = mkstemp(path);
    int saved = dup(fd);
    dup2(file, fd);
    body();
    // Pushes body's buffered output into the file before the descriptor is put back.
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its offset with this one, so after the writes it stands at
    // the end of the text.
    lseek(file, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(file);
    unlink(path);
    std::fputs(text.c_str(), stream);
    return text;
}

} // namespace

std::string stderrOf(const std::function<void()>& body) {
    return outputOf(2, stderr, body);
}

std::string stdoutOf(const std::function<void()>& body) {
    return outputOf(1, stdout, body);
}

} // namespace v4l2test
