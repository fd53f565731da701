#include "devices/v4l2/source_filter.h"

#include "core/mutex.h"
#include "core/tracing.h"
#include "devices/v4l2/capture_stream.h"
#include "devices/v4l2/controls.h"
#include "devices/v4l2/fault_lines.h"
#include "devices/v4l2/frame_selector.h"
#include "devices/v4l2/kernel.h"
#include "devices/v4l2/node.h"
#include "filters/crossbar.h"
#include "graph/analog_source.h"
#include "media/formats.h"
#include "graph/base_filter.h"
#include "graph/media_sample.h"
#include "graph/pins.h"
#include "graph/results.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// What capture drivers' filters report as their class: the kernel-streaming proxy.
constexpr CLSID kCaptureProxyClass = {
    0x17CCA71B, 0xECD7, 0x11D0, {0xB9, 0x08, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// The streaming thread also wakes this often without a frame or a stop, so a lost wake-up
// cannot keep it for long.
constexpr int kPollTimeoutMs = 500;

// DQBUF's EIO and EPROTO (a USB transfer that failed) cost one frame each and the stream goes
// on; this many in a row with no frame delivered between are a failing link: said, and the
// stream restarted. A queue in a lasting error state (vb2's) fails at once each time, so the
// run is short and ends in the restart, never in a loop.
constexpr int kGlitchesInARow = 3;

bool glitch(int error) {
    return error == EIO || error == EPROTO;
}

// Apart from the virtual cameras' serials, so that no crossbar is taken for the other's.
std::atomic<unsigned> nextSerial{0x80000001u};

// The filter's thread drives the state changes; the streaming thread works on the stream and
// receiver it was given at its start. They meet in stopRequested_ and wakeFd_ for stopping, and in
// the flags under firstMutex_ for the first frame.
class V4l2SourceFilter final : public BaseFilter,
                               public ISpecifyPropertyPages,
                               public AnalogSource {
  public:
    explicit V4l2SourceFilter(std::shared_ptr<V4l2Device> device);
    ~V4l2SourceFilter() override;

    PLATFORM_FILTER_UNKNOWN
    HRESULT queryInternal(REFIID iid, void** object) override;

    // ISpecifyPropertyPages: the pages of the device's controls.
    HRESULT GetPages(CAUUID* pages) override;

    int pinCount() const override { return static_cast<int>(pins_.size()); }
    BasePin* pin(int index) override { return pins_[static_cast<size_t>(index)].get(); }

    // Null when the device needs no crossbar.
    BasePin* analogInput() const override { return analog_; }
    Crossbar createCrossbar() const override;
    std::u16string crossbarName() const override;
    bool ownsCrossbar(const BaseFilter& filter) const override;

    V4l2Device& device() const { return *device_; }

  protected:
    HRESULT onPause(FILTER_STATE from) override;
    HRESULT onRun(REFERENCE_TIME start) override;
    void onStop() override;

  private:
    class CapturePin;
    class AnalogInputPin;

    void startThread();
    void stopThread();
    void stream(std::shared_ptr<CaptureStream> stream, BaseInputPin* receiver);
    void closeStream();

    const std::shared_ptr<V4l2Device> device_;
    const unsigned serial_;
    std::vector<std::unique_ptr<BasePin>> pins_; // fixed
    // Both pointers refer to pins owned by pins_, so they stay valid for the filter's lifetime.
    CapturePin* capture_ = nullptr;
    BasePin* analog_ = nullptr;

    // The filter lock (lock_) guards these; the streaming thread gets its own copies.
    std::shared_ptr<CaptureStream> stream_;
    BaseInputPin* receiver_ = nullptr; // one reference while the thread runs
    std::thread thread_;

    // Negative if the eventfd could not be created; startThread() then starts nothing.
    const int wakeFd_;                       // eventfd: Stop wakes the thread's poll()
    std::atomic<bool> stopRequested_{false}; // the filter's thread writes, the streaming one reads

    // Run waits (bounded) for the first frame, as a synchronous start does.
    Mutex firstMutex_;
    std::condition_variable firstFrame_; // with firstMutex_
    // A frame went out in this run.
    bool delivered_ PLATFORM_GUARDED_BY(firstMutex_) = false;
    // The streaming thread gave up.
    bool ended_ PLATFORM_GUARDED_BY(firstMutex_) = false;

    V4l2Controls controls_; // any thread; locks itself. Its descriptor opens on first use
};

// Offers exactly one media type, the device's current format, so a client picks another one
// through SetFormat() before connecting. The base pin and IAMStreamConfig each bring their own
// IUnknown, which is why the three IUnknown methods are overridden here for both.
class V4l2SourceFilter::CapturePin final : public BaseOutputPin, public IAMStreamConfig {
  public:
    explicit CapturePin(V4l2SourceFilter& source)
        : BaseOutputPin(source, u"Capture", &PIN_CATEGORY_CAPTURE), source_(source) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return BasePin::QueryInterface(iid, object);
    }
    // References to the pin count on the filter, which owns it, so a client holding just the pin
    // keeps the whole filter alive.
    ULONG AddRef() override { return filter_.AddRef(); }
    ULONG Release() override { return filter_.Release(); }
    HRESULT queryInternal(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IAMStreamConfig)
            return handOut(static_cast<IAMStreamConfig*>(this), object);
        return BaseOutputPin::queryInternal(iid, object);
    }

    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override {
        MediaType own = source_.device().mediaType();
        const VIDEOINFOHEADER* offered = videoInfo(type);
        const VIDEOINFOHEADER* ours = own.empty() ? nullptr : videoInfo(own.get());
        // An empty own type means there is nothing to offer, so every proposal is turned down. The
        // frame rate is not compared: a peer may propose another one and still connect.
        if (!offered || !ours || type.majortype != MEDIATYPE_Video || type.subtype != own->subtype)
            return S_FALSE;
        return offered->bmiHeader.biWidth == ours->bmiHeader.biWidth &&
                       offered->bmiHeader.biHeight == ours->bmiHeader.biHeight &&
                       offered->bmiHeader.biSizeImage == ours->bmiHeader.biSizeImage
                   ? S_OK
                   : S_FALSE;
    }
    bool mediaType(int index, MediaType& type) override {
        if (index != 0)
            return false;
        type = source_.device().mediaType();
        return !type.empty();
    }

    HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
        return traced("IAMStreamConfig::SetFormat", nullptr, [&]() -> HRESULT {
            if (!type)
                return E_POINTER;
            // Held through the whole change, so the filter can neither start nor connect between
            // the checks and the new format. The device's mutex is taken inside this lock, and
            // code that needs both must keep that order.
            RecursiveMutexLock lock(filter_.filterLock());
            if (filter_.state() != State_Stopped)
                return VFW_E_WRONG_STATE;
            const bool connected = peer_ != nullptr;
            // The callback below runs with the device's mutex held, so it works from these copies
            // and must not call accessors that lock the device again.
            const MediaType connection = type_;
            return source_.device().setFormat(*type, [&](const MediaType& next) -> HRESULT {
                if (next.empty())
                    return VFW_E_INVALIDMEDIATYPE;
                // A connected pin keeps its type: the peer sized itself for it.
                return connected && !sameMediaType(next.get(), connection.get()) ? VFW_E_WRONG_STATE
                                                                                 : S_OK;
            });
        });
    }

    HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
        if (type)
            *type = nullptr;
        return traced("IAMStreamConfig::GetFormat", nullptr, [&]() -> HRESULT {
            if (!type)
                return E_POINTER;
            MediaType current = source_.device().mediaType();
            if (current.empty())
                return VFW_E_NOT_CONNECTED;
            // The picture the device delivers. A stride wider than it is the samples' layout:
            // it shows in the pin's connection type, where the converter reads it, and not
            // here, where a client reads the frame's size from biWidth.
            *type = createMediaType(pictureOf(current.get()).get());
            return *type ? S_OK : E_OUTOFMEMORY;
        });
    }

    HRESULT GetNumberOfCapabilities(int* count, int* size) override {
        return traced("IAMStreamConfig::GetNumberOfCapabilities", nullptr, [&]() -> HRESULT {
            if (!count || !size)
                return E_POINTER;
            *count = static_cast<int>(source_.device().capabilities()->size());
            *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
            return S_OK;
        });
    }

    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
        if (type)
            *type = nullptr;
        return traced("IAMStreamConfig::GetStreamCaps", nullptr, [&]() -> HRESULT {
            if (!type || !caps)
                return E_POINTER;
            // Holding the shared_ptr keeps `entry` valid even if an input switch drops the
            // device's list meanwhile.
            std::shared_ptr<const std::vector<Capability>> capabilities =
                source_.device().capabilities();
            const std::vector<Capability>& list = *capabilities;
            // A negative index is an error, while one past the end gives S_FALSE, which lets a
            // client enumerate until it runs out.
            if (index < 0)
                return E_INVALIDARG;
            if (static_cast<size_t>(index) >= list.size())
                return S_FALSE;
            const Capability& entry = list[static_cast<size_t>(index)];
            *type = createMediaType(entry.type.get());
            if (!*type)
                return E_OUTOFMEMORY;
            // The caller's buffer must hold a whole VIDEO_STREAM_CONFIG_CAPS, the size that
            // GetNumberOfCapabilities() returns.
            std::memcpy(caps, &entry.caps, sizeof entry.caps);
            return S_OK;
        });
    }

  protected:
    HRESULT completeConnect(BasePin& peer) override PLATFORM_REQUIRES(filter_.filterLock()) {
        HRESULT hr = BaseOutputPin::completeConnect(peer);
        // Marked only after the base class succeeds, so a failed connection does not block input
        // switching.
        if (SUCCEEDED(hr))
            source_.device().setConnected(true);
        return hr;
    }
    void breakConnect() override PLATFORM_REQUIRES(filter_.filterLock()) {
        BaseOutputPin::breakConnect();
        source_.device().setConnected(false);
    }
    // The samples are the driver's own buffers.
    bool ownsPool() const override { return false; }

  private:
    V4l2SourceFilter& source_;
};

// Where the crossbar's video decoder output plugs in; no samples arrive here.
class V4l2SourceFilter::AnalogInputPin final : public BasePin {
  public:
    explicit AnalogInputPin(V4l2SourceFilter& source)
        : BasePin(source, PINDIR_INPUT, u"Analog Video In", &PIN_CATEGORY_ANALOGVIDEOIN) {}

    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override {
        return type.majortype == MEDIATYPE_AnalogVideo ? S_OK : S_FALSE;
    }
};

// Members are initialised in the order they are declared, so device_ already holds the device when
// controls_ reads its node; the moved-from parameter must not be used for that. The serial is
// unique per filter and marks the crossbar as this filter's own.
V4l2SourceFilter::V4l2SourceFilter(std::shared_ptr<V4l2Device> device)
    : BaseFilter("V4l2SourceFilter", kCaptureProxyClass), device_(std::move(device)),
      serial_(nextSerial.fetch_add(1)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      controls_(*static_cast<IBaseFilter*>(this),
                device_->node().friendlyName + " (" + device_->node().node + ")",
                openControlNode(device_->node().node)) {
    auto capture = std::make_unique<CapturePin>(*this);
    // The plain pointer is taken before the move, which leaves `capture` empty.
    capture_ = capture.get();
    pins_.push_back(std::move(capture));
    if (device_->needsCrossbar()) {
        auto analog = std::make_unique<AnalogInputPin>(*this);
        analog_ = analog.get();
        pins_.push_back(std::move(analog));
    }
}

V4l2SourceFilter::~V4l2SourceFilter() {
    // The thread polls wakeFd_ and uses the stream, so it is stopped before either is closed.
    stopThread();
    closeStream();
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

HRESULT V4l2SourceFilter::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    // A device with no control to show has no pages: the settings window then opens nothing.
    if (iid == IID_ISpecifyPropertyPages)
        return controls_.pages().empty()
                   ? E_NOINTERFACE
                   : handOut(static_cast<ISpecifyPropertyPages*>(this), object);
    // The controls get their turn before the base class, so the interfaces they answer are found
    // on the filter itself.
    if (controls_.query(iid, object) == S_OK)
        return S_OK;
    return BaseFilter::queryInternal(iid, object);
}

HRESULT V4l2SourceFilter::GetPages(CAUUID* pages) {
    if (pages)
        *pages = {};
    return traced("ISpecifyPropertyPages::GetPages", nullptr, [&]() -> HRESULT {
        if (!pages)
            return E_POINTER;
        const std::vector<GUID> list = controls_.pages();
        if (list.empty())
            return S_OK;
        // COM task memory, because the caller frees the array with CoTaskMemFree. On failure
        // `pages` stays cleared.
        auto* ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * list.size()));
        if (!ids)
            return E_OUTOFMEMORY;
        std::copy(list.begin(), list.end(), ids);
        pages->cElems = static_cast<ULONG>(list.size());
        pages->pElems = ids;
        return S_OK;
    });
}

AnalogSource::Crossbar V4l2SourceFilter::createCrossbar() const {
    auto* crossbar =
        new CrossbarFilter(device_->inputTypes(), {PhysConn_Video_VideoDecoder}, serial_);
    // Shows the input the device is already on. It comes before the hook is set, so the preset
    // cannot cause a switch.
    crossbar->presetRoute(0, device_->currentInput());
    // The hook holds its own reference to the device, since the crossbar is a filter of its own
    // and may outlive this one. Its input pins follow inputTypes(), so a pin number is passed on
    // as the V4L2 input.
    std::shared_ptr<V4l2Device> device = device_;
    crossbar->setRouteHook([device](long, long input) { return device->selectInput(input); });
    return {crossbar, crossbar->decoderOutput()};
}

std::u16string V4l2SourceFilter::crossbarName() const {
    const std::string& name = device_->node().friendlyName;
    return std::u16string(name.begin(), name.end()) + u" Crossbar";
}

// Compares serials, so a crossbar made for another filter, even of the same device name, is not
// claimed.
bool V4l2SourceFilter::ownsCrossbar(const BaseFilter& filter) const {
    auto* crossbar = dynamic_cast<const CrossbarFilter*>(&filter);
    return crossbar && crossbar->owner() == serial_;
}

HRESULT V4l2SourceFilter::onPause(FILTER_STATE from) {
    // Coming from Running, the thread must be gone before the stream halts. The stream itself
    // stays open, so a later Run can start it again.
    if (from == State_Running) {
        stopThread();
        if (stream_)
            stream_->halt();
        return S_OK;
    }
    if (device_->lost.load()) {
        // Its node may belong to another device by now.
        device_->report("start", ENODEV);
        return hresultFromErrno(ENODEV);
    }
    // Set before the stream opens, so no input switch or format change can slip in between. On the
    // failures below closeStream() clears it again.
    device_->setActive(true);
    HRESULT hr = CaptureStream::open(device_, &stream_);
    if (FAILED(hr)) {
        closeStream();
        return hr;
    }
    // The peer sized itself for the connected type; a device that now delivers another one
    // (changed by another program since) is not started.
    if (capture_->connected()) {
        MediaType connected = capture_->connectionType();
        MediaType now = describeFrameFormat(stream_->format());
        const VIDEOINFOHEADER* a = videoInfo(connected.get());
        const VIDEOINFOHEADER* b = now.empty() ? nullptr : videoInfo(now.get());
        // The image size is compared in one direction only: a device image at least as large as
        // the connected one passes, a smaller one is refused.
        if (!a || !b || connected->subtype != now->subtype ||
            a->bmiHeader.biWidth != b->bmiHeader.biWidth ||
            a->bmiHeader.biHeight != b->bmiHeader.biHeight ||
            a->bmiHeader.biSizeImage > b->bmiHeader.biSizeImage) {
            std::fprintf(stderr,
                         "camTap platform: %s (%s): the device's format no longer matches the "
                         "connection\n",
                         device_->node().friendlyName.c_str(), device_->node().node.c_str());
            closeStream();
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
    }
    return S_OK;
}

HRESULT V4l2SourceFilter::onRun(REFERENCE_TIME) {
    if (!stream_)
        return VFW_E_WRONG_STATE;
    HRESULT hr = stream_->start();
    if (FAILED(hr))
        return hr;
    device_->runStarted();
    startThread();
    // A camera that is slow to start, or never sends, does not hold Run for longer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    MutexLock lock(firstMutex_);
    while (!delivered_ && !ended_)
        if (firstFrame_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
            break;
    return S_OK;
}

void V4l2SourceFilter::onStop() {
    stopThread();
    closeStream();
}

void V4l2SourceFilter::closeStream() {
    // Halted explicitly, because dropping the reference does not end the stream while a sample
    // still holds it.
    if (stream_)
        stream_->halt();
    stream_.reset(); // the last sample back unmaps and closes, if one is still downstream
    device_->setActive(false);
}

void V4l2SourceFilter::startThread() {
    // A joinable thread is one that already runs. Without the eventfd a stop could not wake the
    // thread, so none is started.
    if (thread_.joinable() || wakeFd_ < 0)
        return;
    receiver_ = capture_->receiver();
    // Keeps the peer pin alive while the thread may call it; stopThread() gives the reference
    // back.
    if (receiver_)
        receiver_->AddRef();
    // Cleared before the thread exists; otherwise it could read the last run's request and quit at
    // once.
    stopRequested_.store(false);
    {
        MutexLock lock(firstMutex_);
        delivered_ = false;
        ended_ = false;
    }
    // The stream and receiver are captured as copies, so the thread does not touch members that
    // the filter lock guards. However stream() returns, ended_ is then set, which frees an onRun()
    // still waiting for a first frame.
    thread_ = std::thread([this, stream = stream_, receiver = receiver_] {
        this->stream(stream, receiver);
        MutexLock lock(firstMutex_);
        ended_ = true;
        firstFrame_.notify_all();
    });
}

void V4l2SourceFilter::stopThread() {
    if (!thread_.joinable())
        return;
    // The flag is set before the wake-up, so a thread that leaves poll() because of the eventfd
    // finds the request there.
    stopRequested_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    // A thread cannot join itself. This happens when releasing a sample or the receiver drops the
    // filter's last reference and the destructor runs here.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // the last reference went on the streaming thread itself
    else
        thread_.join();
    // Empties the eventfd, which would otherwise stay readable and make every poll() of the next
    // run return at once. It is non-blocking, so reading an empty one does not hang.
    std::uint64_t drained = 0;
    [[maybe_unused]] ssize_t read = ::read(wakeFd_, &drained, sizeof drained);
    if (receiver_)
        receiver_->Release();
    receiver_ = nullptr;
}

void V4l2SourceFilter::stream(std::shared_ptr<CaptureStream> stream, BaseInputPin* receiver) {
    const FrameFormat format = stream->format();
    FrameSelector selector(wholeFrameBytes(format),
                           timePerFrame(format.intervalNumerator, format.intervalDenominator));
    selector.restart(stream->startNs());
    const bool swapRedBlue = format.pixelformat == V4L2_PIX_FMT_RGB24;
    const bool swapValueBytes = format.pixelformat == V4L2_PIX_FMT_Y16_BE;
    const PixelLayout* layout = pixelLayout(format.pixelformat);
    const bool compressed = layout && layout->compressed;
    bool restarted = false; // a restart with no frame delivered since
    bool firstSent = false;
    int glitches = 0; // in a row, with no frame delivered since
    // Media times number the frames of the whole run: a glitch's frame is a number skipped (so
    // the receiver counts it as lost, as it counts a frame the driver flagged broken), and
    // numbering goes on across a restart, whose driver counts from 0 again.
    LONGLONG mediaBase = 0;
    LONGLONG nextMedia = 0; // the number the next frame takes on after a restart or a glitch
    bool rebase = false;    // a restart since the last frame delivered
    bool skipped = false;   // a glitch since the last frame delivered
    std::vector<DequeuedBuffer> batch(stream->bufferCount());
    for (;;) {
        pollfd fds[2] = {{stream->fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, kPollTimeoutMs);
        if (stopRequested_.load())
            return;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            device_->report("poll", errno);
            return;
        }
        if (ready == 0 || fds[0].revents == 0)
            continue;

        size_t count = 0;
        int error = 0;
        while (count < batch.size() && stream->dequeue(batch[count], &error))
            ++count;
        if (count > 0) {
            FrameChoice choice = selector.choose(batch.data(), count, monotonicNs());
            for (size_t i = 0; i < count; ++i)
                if (static_cast<int>(i) != choice.deliver)
                    stream->requeue(batch[i].index);
            if (choice.deliver >= 0) {
                const DequeuedBuffer& chosen = batch[static_cast<size_t>(choice.deliver)];
                MappedSample* sample = stream->handOut(chosen.index, choice.offset, choice.length);
                if (swapRedBlue) {
                    BYTE* row = nullptr;
                    sample->GetPointer(&row);
                    for (std::uint32_t y = 0; y < format.height; ++y, row += format.bytesperline)
                        for (std::uint32_t x = 0; x < format.width; ++x)
                            std::swap(row[3 * x], row[3 * x + 2]);
                }
                // A driver may say a JPEG is as long as its buffer: the stale bytes after its
                // end are no part of the frame.
                if (compressed) {
                    BYTE* data = nullptr;
                    sample->GetPointer(&data);
                    const long length = sample->GetActualDataLength();
                    const std::size_t end = jpegLength(data, static_cast<std::size_t>(length));
                    if (end > 0 && end < static_cast<std::size_t>(length))
                        sample->SetActualDataLength(static_cast<long>(end));
                }
                if (swapValueBytes) {
                    BYTE* row = nullptr;
                    sample->GetPointer(&row);
                    for (std::uint32_t y = 0; y < format.height; ++y, row += format.bytesperline)
                        for (std::uint32_t x = 0; x < format.width; ++x)
                            std::swap(row[2 * x], row[2 * x + 1]);
                }
                if (rebase)
                    mediaBase = nextMedia - chosen.sequence;
                LONGLONG mediaStart = mediaBase + chosen.sequence;
                LONGLONG mediaEnd = mediaStart + 1;
                sample->SetTime(&choice.start, &choice.end);
                sample->SetMediaTime(&mediaStart, &mediaEnd);
                sample->SetSyncPoint(TRUE);
                sample->SetDiscontinuity(choice.discontinuity || skipped ? TRUE : FALSE);
                if (receiver)
                    receiver->Receive(sample);
                sample->Release();
                nextMedia = mediaEnd;
                restarted = false;
                rebase = false;
                skipped = false;
                glitches = 0;
                if (!firstSent) {
                    firstSent = true;
                    MutexLock lock(firstMutex_);
                    delivered_ = true;
                    firstFrame_.notify_all();
                }
            }
        }
        if (error == 0 && (fds[0].revents & (POLLERR | POLLHUP)) && count == 0)
            error = EIO; // an error state without an errno of its own
        if (error == 0)
            continue;
        if (glitch(error)) {
            ++mediaBase;
            ++nextMedia;
            skipped = true;
            if (++glitches < kGlitchesInARow)
                continue;
            glitches = 0;
            if (!restarted)
                device_->say(glitchLine(device_->node().friendlyName, device_->node().node,
                                        kGlitchesInARow, error));
        } else {
            device_->report("VIDIOC_DQBUF", error);
        }
        if (error == ENODEV) {
            device_->lost.store(true);
            // As a Windows capture driver's source does: the application learns of it at once.
            notifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)),
                        0);
            return;
        }
        if (restarted) {
            std::fprintf(stderr,
                         "camTap platform: %s (%s): streaming failed again; no more frames\n",
                         device_->node().friendlyName.c_str(), device_->node().node.c_str());
            return;
        }
        restarted = true;
        if (FAILED(stream->restart())) {
            std::fprintf(stderr, "camTap platform: %s (%s): could not restart; no more frames\n",
                         device_->node().friendlyName.c_str(), device_->node().node.c_str());
            return;
        }
        selector.restart(stream->startNs());
        rebase = true;
    }
}

} // namespace

// Probes first, since the filter's constructor reads from the device whether it needs the crossbar
// pin. If the probe fails, no filter is created and `object` stays null.
HRESULT createV4l2SourceFilter(const CaptureNode& node, REFIID iid, void** object) {
    *object = nullptr;
    auto device = std::make_shared<V4l2Device>(node);
    if (HRESULT hr = device->probe(); FAILED(hr))
        return hr;
    auto* filter = new V4l2SourceFilter(std::move(device));
    HRESULT hr = filter->queryInternal(iid, object);
    // Drops the reference held since creation. After a successful query the caller's reference
    // keeps the filter alive; after a failed one this deletes it.
    filter->Release();
    return hr;
}

} // namespace platform