/*
 * Simulates a capture device as a source filter that paints its own frames and delivers them from
 * a thread of its own. Construction fixes the pins; a pause prepares one picture generator per
 * crossbar input; a run takes references on the connected receivers and starts the thread;
 * stopping, or going from running back to paused, ends it and gives the references back. For each
 * frame the thread paints one sample and copies or repaints it for the other output pin. The
 * thread reads the current mode and the generators without the filter lock, so a mode switch is
 * accepted only while stopped and discards the generators for the next pause to rebuild. The stop
 * flag and the signal for the first delivery go through wakeMutex_.
 */
#include "devices/virtual/camera_filter.h"

#include "core/classes.h"
#include "core/tracing.h"
#include "devices/virtual/camera_list.h"
#include "devices/virtual/camera_settings.h"
#include "media/formats.h"
#include "filters/crossbar.h"
#include "graph/pins.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

using platform_testing::FormatBlock;
using platform_testing::PixelFormat;
using platform_testing::VirtualCamera;
using Clock = std::chrono::steady_clock;

// What capture drivers' filters report as their class: the kernel-streaming proxy.
constexpr CLSID kCaptureProxyClass = {
    0x17CCA71B, 0xECD7, 0x11D0, {0xB9, 0x08, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// A camera configured with no usable rate runs at the usual webcam rate.
double framesPerSecond(const VirtualCamera& camera) {
    // Zero, negative and NaN rates all fail this test, so callers can divide by the result.
    return camera.framesPerSecond > 0 ? camera.framesPerSecond : 30.0;
}

// The duration is in 100 ns units, rounded to nearest: 30 frames per second gives 333333.
REFERENCE_TIME timePerFrame(const VirtualCamera& camera) {
    return static_cast<REFERENCE_TIME>(std::llround(1e7 / framesPerSecond(camera)));
}

// A camera that never delivers may describe a size no frame has; its block says what fits.
DWORD imageBytes(std::size_t bytes) {
    // Saturates instead of wrapping, so an oversized frame is never described by a small number
    // that looks plausible.
    return static_cast<DWORD>(std::min<std::size_t>(bytes, UINT32_MAX));
}

MediaType cameraFormat(const VirtualCamera& camera) {
    REFERENCE_TIME frameTime = timePerFrame(camera);
    switch (camera.format) {
    case PixelFormat::YUY2:
        return videoInfoType(
            MEDIASUBTYPE_YUY2, camera.width, camera.height, 16, fourCC('Y', 'U', 'Y', '2'),
            imageBytes(yuy2FrameBytes(camera.width, camera.height)), frameTime, true);
    case PixelFormat::MJPG:
        return videoInfoType(
            MEDIASUBTYPE_MJPG, camera.width, camera.height, 24, fourCC('M', 'J', 'P', 'G'),
            imageBytes(mjpgFrameCapacity(camera.width, camera.height)), frameTime, false);
    case PixelFormat::GREY:
        // Negative dimensions are clamped before the cast, which would otherwise turn them into
        // huge unsigned values. 640 by 480 gives 307200 bytes here and twice that for Y16.
        return videoInfoType(MEDIASUBTYPE_Y800, camera.width, camera.height, 8,
                             fourCC('Y', '8', '0', '0'),
                             imageBytes(static_cast<std::size_t>(std::max(camera.width, 0)) *
                                        static_cast<std::size_t>(std::max(camera.height, 0))),
                             frameTime, true);
    case PixelFormat::Y16:
        return videoInfoType(MEDIASUBTYPE_Y16, camera.width, camera.height, 16,
                             fourCC('Y', '1', '6', ' '),
                             imageBytes(2 * static_cast<std::size_t>(std::max(camera.width, 0)) *
                                        static_cast<std::size_t>(std::max(camera.height, 0))),
                             frameTime, true);
    // A value outside the enumeration is described as RGB24 too. A negative bitmap height marks a
    // top-down picture, so only the height in the header changes sign; the byte count still uses
    // the plain one.
    case PixelFormat::RGB24:
    default:
        // installCameras refuses a top-down INT_MIN, which has no positive height.
        return videoInfoType(
            MEDIASUBTYPE_RGB24, camera.width, camera.topDown ? -camera.height : camera.height, 24,
            BI_RGB, imageBytes(rgb24FrameBytes(camera.width, camera.height)), frameTime, true);
    }
}

using platform_testing::CameraMode;

// What IAMStreamConfig lists: the camera's own mode, then its further ones.
std::vector<CameraMode> listedModes(const VirtualCamera& camera) {
    CameraMode own;
    own.format = camera.format;
    own.width = camera.width;
    own.height = camera.height;
    // Taken through framesPerSecond so that this entry has a positive rate, which fastestInterval
    // divides by.
    own.framesPerSecond = framesPerSecond(camera);
    // Index 0 is the camera's own mode and index i is camera.modes[i - 1]; the count in
    // GetNumberOfCapabilities relies on this layout.
    std::vector<CameraMode> modes = {own};
    modes.insert(modes.end(), camera.modes.begin(), camera.modes.end());
    return modes;
}

// A mode without a maximum has one fixed width, so its smallest and largest are the same.
int largestWidth(const CameraMode& mode) {
    return mode.maxWidth > 0 ? mode.maxWidth : mode.width;
}
int largestHeight(const CameraMode& mode) {
    return mode.maxHeight > 0 ? mode.maxHeight : mode.height;
}
// The highest rate gives the shortest interval, which makes this the lower bound when switchMode
// checks a requested interval.
REFERENCE_TIME fastestInterval(const CameraMode& mode) {
    return static_cast<REFERENCE_TIME>(std::llround(1e7 / mode.framesPerSecond));
}
// Without a lower rate the mode has a single interval and both bounds agree. A lowest rate of 5
// per second gives 2000000.
REFERENCE_TIME slowestInterval(const CameraMode& mode) {
    return mode.minFramesPerSecond > 0
               ? static_cast<REFERENCE_TIME>(std::llround(1e7 / mode.minFramesPerSecond))
               : fastestInterval(mode);
}

// Has to agree with the subtypes cameraFormat uses: switchMode matches a request with this
// function and then builds the new format with the other.
const GUID& subtypeOf(PixelFormat format) {
    switch (format) {
    case PixelFormat::YUY2:
        return MEDIASUBTYPE_YUY2;
    case PixelFormat::MJPG:
        return MEDIASUBTYPE_MJPG;
    case PixelFormat::GREY:
        return MEDIASUBTYPE_Y800;
    case PixelFormat::Y16:
        return MEDIASUBTYPE_Y16;
    case PixelFormat::RGB24:
    default:
        return MEDIASUBTYPE_RGB24;
    }
}

// Steps are counted from the smallest value, not from zero. With 320 to 1280 in steps of 160, 640
// passes (320 % 160 is 0) and 700 does not (380 % 160 is 60). A step of zero or less counts as 1,
// which also avoids a division by zero.
bool onStep(LONG value, int smallest, int largest, int step) {
    return value >= smallest && value <= largest && (value - smallest) % std::max(1, step) == 0;
}

// The current format as GetFormat describes it: the configured kind of format block.
AM_MEDIA_TYPE* describeFormat(const VirtualCamera& camera, const AM_MEDIA_TYPE& format) {
    // The cast holds because the format passed in comes from cameraFormat, which describes each
    // kind of picture through videoInfoType.
    const auto& info = *reinterpret_cast<const VIDEOINFOHEADER*>(format.pbFormat);
    AM_MEDIA_TYPE* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type)
        return nullptr;
    *type = format;
    // The structure copy also copied the source's pointers. They are cleared so that the result
    // owns only what is allocated for it below, and the caller can free it without touching the
    // filter's own format.
    type->pUnk = nullptr;
    type->pbFormat = nullptr;
    type->cbFormat = 0;
    switch (camera.formatBlock) {
    case FormatBlock::VideoInfo:
    // The format type stays as copied, so the truncated block still claims the full kind while its
    // size is 48 bytes instead of 88.
    case FormatBlock::TruncatedVideoInfo:
        // Truncated: the block ends where the bitmap header would begin.
        type->cbFormat = camera.formatBlock == FormatBlock::VideoInfo
                             ? sizeof(VIDEOINFOHEADER)
                             : offsetof(VIDEOINFOHEADER, bmiHeader);
        type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type->cbFormat));
        if (type->pbFormat)
            std::memcpy(type->pbFormat, &info, type->cbFormat);
        break;
    case FormatBlock::VideoInfo2: {
        VIDEOINFOHEADER2 info2 = {};
        info2.rcSource = info.rcSource;
        info2.rcTarget = info.rcTarget;
        info2.dwBitRate = info.dwBitRate;
        info2.AvgTimePerFrame = info.AvgTimePerFrame;
        // The aspect ratio is given as the frame's own size, which means square pixels: 640 by 480
        // reads as 4:3.
        info2.dwPictAspectRatioX = static_cast<DWORD>(camera.width);
        info2.dwPictAspectRatioY = static_cast<DWORD>(camera.height);
        info2.bmiHeader = info.bmiHeader;
        type->formattype = FORMAT_VideoInfo2;
        type->cbFormat = sizeof info2;
        type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof info2));
        if (type->pbFormat)
            std::memcpy(type->pbFormat, &info2, sizeof info2);
        break;
    }
    case FormatBlock::NoFormat:
    case FormatBlock::NoMediaType: // GetFormat hands out nothing before it gets here
        type->formattype = FORMAT_None;
        break;
    }
    // A size without a block means that the second allocation failed. The kinds without a format
    // leave the size at zero and so pass as complete.
    if (type->cbFormat != 0 && !type->pbFormat) {
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}

// The pages of the camera's two kinds of controls, then numbered ones of ours for cameras
// configured with more.
GUID propertyPage(unsigned index) {
    if (index == 0)
        return CLSID_VideoProcAmpPropertyPage;
    if (index == 1)
        return CLSID_CameraControlPropertyPage;
    // The first numbered page has index 2 and gets Data1 0xCA7A0002; only that field differs
    // between these pages.
    GUID page = {0xCA7A0000, 0x0001, 0x4C61, {0x8D, 0x50, 0x6C, 0x61, 0x74, 0x66, 0x72, 0x6D}};
    page.Data1 += index;
    return page;
}

// Gives each filter its own number, which its crossbar carries and ownsCrossbar compares. It is
// atomic so that filters may be constructed on several threads at once.
std::atomic<unsigned> nextSerial{1};

// Room past the frame in each pool buffer, as drivers' page-rounded buffers have, so that a
// sample can claim more bytes than its format holds.
constexpr long kSampleSlack = 64;
// Kept below kSampleSlack, so the lengthened sample still fits in a buffer that was sized with the
// slack.
constexpr long kLongSampleExtra = 16;

// A fault of the streaming thread fires on this frame: logged with the frame's number. Nothing
// here allocates, and it costs one relaxed load while no fault is configured.
std::optional<HRESULT> streamingFault(const char* name, std::uint32_t frame) {
    std::optional<HRESULT> fault = injectedFault(name);
    if (fault) {
        // The longest text, "frame 4294967295", needs 17 bytes with its terminator.
        char detail[24];
        std::snprintf(detail, sizeof detail, "frame %u", frame);
        logCall(name, detail, *fault);
    }
    return fault;
}

} // namespace

// ---- Pins ----

class VirtualCameraFilter::StreamPin final : public BaseOutputPin, public IAMStreamConfig {
  public:
    StreamPin(VirtualCameraFilter& camera, std::u16string name, const GUID* category)
        : BaseOutputPin(camera, std::move(name), category), camera_(camera) {}

    // Both bases bring an IUnknown of their own; these overrides give them one identity and one
    // count. The count is the filter's, so holding a pin keeps the whole filter alive.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        return BasePin::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return filter_.AddRef(); }
    ULONG Release() override { return filter_.Release(); }
    HRESULT queryInternal(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IAMStreamConfig && camera_.camera_.streamConfig)
            return handOut(static_cast<IAMStreamConfig*>(this), object);
        return BaseOutputPin::queryInternal(iid, object);
    }

    // camera_ is filter_: its lock is named through the camera, whose fields it guards.
    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
        PLATFORM_REQUIRES(camera_.filterLock()) {
        // Only major type, subtype and dimensions decide; the frame rate is not compared. The
        // height is compared with its sign, so a bottom-up offer does not match a top-down camera.
        const VIDEOINFOHEADER* offered = videoInfo(type);
        const VIDEOINFOHEADER* own = videoInfo(camera_.format_.get());
        if (!offered || type.majortype != MEDIATYPE_Video ||
            type.subtype != camera_.format_->subtype)
            return S_FALSE;
        return offered->bmiHeader.biWidth == own->bmiHeader.biWidth &&
                       offered->bmiHeader.biHeight == own->bmiHeader.biHeight
                   ? S_OK
                   : S_FALSE;
    }
    // The pin proposes a single type, the current one, copied under the lock because SetFormat may
    // replace it from another thread.
    bool mediaType(int index, MediaType& type) override {
        if (index != 0)
            return false;
        RecursiveMutexLock lock(camera_.filterLock());
        type = camera_.format_;
        return true;
    }

    HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
        return traced("IAMStreamConfig::SetFormat", nullptr, [&]() -> HRESULT {
            if (!type)
                return E_POINTER;
            // One recursive mutex, named as the pin's lock and as the camera's.
            RecursiveMutexLock pinLock(filter_.filterLock());
            RecursiveMutexLock cameraLock(camera_.filterLock());
            // The streaming thread uses the current mode and the pictures without this lock, so
            // they must not change until it has ended.
            if (filter_.state() != State_Stopped)
                return VFW_E_NOT_STOPPED;
            // A connected pin accepts only the type it is connected with, because its peer has
            // already agreed to that one.
            if (peer_ && !sameMediaType(*type, type_.get()))
                return VFW_E_WRONG_STATE;
            return camera_.switchMode(*type);
        });
    }

    HRESULT GetFormat(AM_MEDIA_TYPE** type) override {
        // Cleared before anything can fail, so an error return leaves the caller with a null
        // pointer and not an old one.
        if (type)
            *type = nullptr;
        return traced("IAMStreamConfig::GetFormat", nullptr, [&]() -> HRESULT {
            if (!type)
                return E_POINTER;
            // Success with a null type: the pointer was cleared above and stays that way.
            if (camera_.camera_.formatBlock == FormatBlock::NoMediaType)
                return S_OK;
            // Mode and format are read under one lock, so both belong to the same switch.
            RecursiveMutexLock lock(camera_.filterLock());
            *type = describeFormat(camera_.current_, camera_.format_.get());
            return *type ? S_OK : E_OUTOFMEMORY;
        });
    }

    HRESULT GetNumberOfCapabilities(int* count, int* size) override {
        return traced("IAMStreamConfig::GetNumberOfCapabilities", nullptr, [&]() -> HRESULT {
            if (!count || !size)
                return E_POINTER;
            *count = static_cast<int>(1 + camera_.camera_.modes.size());
            *size = sizeof(VIDEO_STREAM_CONFIG_CAPS);
            return S_OK;
        });
    }

    // Each listed mode at its largest size and fastest rate, its ranges in the caps.
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
        if (type)
            *type = nullptr;
        return traced("IAMStreamConfig::GetStreamCaps", nullptr, [&]() -> HRESULT {
            if (!type || !caps)
                return E_POINTER;
            // Built from the installed description and not from current_, so a mode switch changes
            // neither the list nor its indices.
            const std::vector<CameraMode> modes = listedModes(camera_.camera_);
            if (index < 0)
                return E_INVALIDARG;
            // Running past the end is how a caller finds the end of the list, so it is not an
            // error; a negative index is.
            if (static_cast<size_t>(index) >= modes.size())
                return S_FALSE;
            const CameraMode& mode = modes[static_cast<size_t>(index)];
            const MediaType format =
                cameraFormat(cameraInMode(camera_.camera_, largestWidth(mode), largestHeight(mode),
                                          mode.format, mode.framesPerSecond));
            *type = createMediaType(format.get());
            if (!*type)
                return E_OUTOFMEMORY;
            VIDEO_STREAM_CONFIG_CAPS capability = {};
            capability.guid = FORMAT_VideoInfo;
            capability.InputSize = {largestWidth(mode), largestHeight(mode)};
            capability.MinCroppingSize = capability.MaxCroppingSize = capability.InputSize;
            capability.MinOutputSize = {mode.width, mode.height};
            capability.MaxOutputSize = capability.InputSize;
            capability.CropGranularityX = capability.CropGranularityY = 1;
            // A fixed size has equal minimum and maximum, and its granularity is given as 1
            // instead of the mode's step.
            capability.OutputGranularityX = mode.maxWidth > 0 ? mode.stepWidth : 1;
            capability.OutputGranularityY = mode.maxHeight > 0 ? mode.stepHeight : 1;
            capability.MinFrameInterval = fastestInterval(mode);
            capability.MaxFrameInterval = slowestInterval(mode);
            // The capabilities' LONG saturates where the format's DWORD still holds the rate.
            DWORD fastest = videoInfo(format.get())->dwBitRate;
            capability.MaxBitsPerSecond =
                static_cast<LONG>(std::min<DWORD>(fastest, static_cast<DWORD>(INT32_MAX)));
            // The lowest bit rate is the highest scaled by the ratio of the intervals. For 30 down
            // to 5 frames per second that is 333333 / 2000000, about a sixth; with a single rate
            // the ratio is one.
            capability.MinBitsPerSecond =
                static_cast<LONG>(static_cast<double>(capability.MaxBitsPerSecond) *
                                  static_cast<double>(capability.MinFrameInterval) /
                                  static_cast<double>(capability.MaxFrameInterval));
            // The caller's buffer must hold the whole structure, whose size
            // GetNumberOfCapabilities reports.
            std::memcpy(caps, &capability, sizeof capability);
            return S_OK;
        });
    }

  protected:
    void decideBufferSize(ALLOCATOR_PROPERTIES& properties) override
        PLATFORM_REQUIRES(camera_.filterLock()) {
        properties.cBuffers = 3;
        // A format with a fixed sample size states it here; zero means the size varies, and the
        // bitmap header's image size is used as the upper bound.
        properties.cbBuffer = sampleSize(camera_.format_.get());
        if (properties.cbBuffer == 0) // compressed: room for the largest frame
            properties.cbBuffer =
                static_cast<long>(videoInfo(camera_.format_.get())->bmiHeader.biSizeImage);
        // A 307200-byte frame asks for 307264. A size that is not positive gets no slack.
        if (properties.cbBuffer > 0)
            properties.cbBuffer += kSampleSlack;
    }

  private:
    // The filter owns its pins through pins_, so the reference lasts as long as the pin.
    VirtualCameraFilter& camera_;
};

// Where a crossbar's video decoder output plugs in; no samples arrive here.
class VirtualCameraFilter::AnalogInputPin final : public BasePin {
  public:
    explicit AnalogInputPin(VirtualCameraFilter& camera)
        : BasePin(camera, PINDIR_INPUT, u"Analog Video In", &PIN_CATEGORY_ANALOGVIDEOIN) {}

    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
        PLATFORM_REQUIRES(filter_.filterLock()) {
        // The major type alone decides; subtype and format block are ignored.
        return type.majortype == MEDIATYPE_AnalogVideo ? S_OK : S_FALSE;
    }
};

// ---- The filter ----

VirtualCameraFilter::VirtualCameraFilter(const VirtualCamera& camera, int cameraIndex)
    : BaseFilter("VirtualCameraFilter", kCaptureProxyClass), camera_(camera),
      cameraIndex_(cameraIndex), serial_(nextSerial.fetch_add(1)), current_(camera),
      format_(cameraFormat(camera)),
      controls_(*static_cast<IBaseFilter*>(this), cameraIndex, camera) {
    // pins_ owns the pins, and capture_, preview_ and analog_ only point at them. camera_ keeps
    // the installed description, while current_ starts as a copy of it and is what switchMode
    // replaces.
    auto capture = std::make_unique<StreamPin>(*this, u"Capture", &PIN_CATEGORY_CAPTURE);
    capture_ = capture.get();
    pins_.push_back(std::move(capture));
    if (camera_.previewPin) {
        auto preview = std::make_unique<StreamPin>(*this, u"Preview", &PIN_CATEGORY_PREVIEW);
        preview_ = preview.get();
        pins_.push_back(std::move(preview));
    }
    // Either list is enough: a crossbar with only inputs or only outputs configured still gets a
    // pin to plug into.
    if (!camera_.crossbarInputs.empty() || !camera_.crossbarOutputs.empty()) {
        auto analog = std::make_unique<AnalogInputPin>(*this);
        analog_ = analog.get();
        pins_.push_back(std::move(analog));
    }
}

VirtualCameraFilter::~VirtualCameraFilter() {
    // The thread works on this object's members, so it has to be stopped before they are
    // destroyed.
    stopStreaming();
}

HRESULT VirtualCameraFilter::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    if (iid == IID_ISpecifyPropertyPages && camera_.propertyPages > 0)
        return handOut(static_cast<ISpecifyPropertyPages*>(this), object);
    // Asked before the base class. Any interface the controls do not offer fails here and falls
    // through, and those they do offer count their references on this filter.
    if (controls_.query(iid, object) == S_OK)
        return S_OK;
    return BaseFilter::queryInternal(iid, object);
}

HRESULT VirtualCameraFilter::GetPages(CAUUID* pages) {
    if (pages)
        *pages = {};
    return traced("ISpecifyPropertyPages::GetPages", nullptr, [&]() -> HRESULT {
        if (!pages)
            return E_POINTER;
        // The array goes to the caller, who frees it with CoTaskMemFree; the element count is set
        // only once the allocation has succeeded.
        auto* ids = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID) * camera_.propertyPages));
        if (!ids)
            return E_OUTOFMEMORY;
        for (unsigned i = 0; i < camera_.propertyPages; ++i)
            ids[i] = propertyPage(i);
        pages->cElems = camera_.propertyPages;
        pages->pElems = ids;
        return S_OK;
    });
}

AnalogSource::Crossbar VirtualCameraFilter::createCrossbar() const {
    // The crossbar is stamped with this filter's serial number, by which ownsCrossbar recognises
    // it later even among crossbars of cameras with the same name.
    auto* crossbar = new CrossbarFilter(camera_.crossbarInputs, camera_.crossbarOutputs, serial_);
    return {crossbar, crossbar->decoderOutput()};
}

bool VirtualCameraFilter::ownsCrossbar(const BaseFilter& filter) const {
    // Null for any filter that is not a crossbar, which then counts as not owned.
    auto* crossbar = dynamic_cast<const CrossbarFilter*>(&filter);
    return crossbar && crossbar->owner() == serial_;
}

std::u16string VirtualCameraFilter::crossbarName() const {
    return camera_.friendlyName + u" Crossbar";
}

bool VirtualCameraFilter::transitionPending() const {
    // Applies only to an asynchronous start and ends with the first delivered sample. A run that
    // hangs before its first frame therefore stays pending.
    return camera_.runAsync && state() == State_Running && !delivered_.load();
}

HRESULT VirtualCameraFilter::onPause(FILTER_STATE from) {
    // Coming back from running, the pictures already exist; only the thread has to end, so no
    // samples are sent while paused.
    if (from == State_Running) {
        stopStreaming();
        return S_OK;
    }
    // A camera that never delivers needs no picture (and may describe a size none can have).
    if (pictures_.empty() && camera_.delivers) {
        try {
            // One picture per crossbar input, so that a routing change shows as a different
            // picture; a camera without a crossbar still needs one.
            size_t inputs = std::max<size_t>(1, camera_.crossbarInputs.size());
            for (size_t i = 0; i < inputs; ++i) {
                auto picture = std::make_unique<PatternGenerator>();
                picture->configure(current_, cameraIndex_, static_cast<int>(i));
                pictures_.push_back(std::move(picture));
            }
        } catch (const std::bad_alloc&) {
            // All or nothing: a partly filled list would not be empty, so the next pause would
            // skip the building and run with too few pictures.
            pictures_.clear();
            return E_OUTOFMEMORY;
        } catch (const std::length_error&) {
            pictures_.clear();
            return E_OUTOFMEMORY;
        }
    }
    // Also needed for pictures just built, since the shared settings may have changed since the
    // camera was installed.
    followSettings();
    return S_OK;
}

void VirtualCameraFilter::followSettings() {
    // The generation is read before the settings. A change that lands in between leaves
    // settingsSeen_ behind the counter, so the next call reads again; in the other order that
    // change could be missed.
    const std::uint64_t generation = settingsGeneration();
    if (generation == settingsSeen_)
        return;
    settingsSeen_ = generation;
    const platform_testing::PictureSettings settings = cameraSettings(cameraIndex_).picture;
    // The counter takes no camera index, so it may have moved for another camera. Comparing first
    // spares an unchanged picture a new configuration and the full repaint that follows from it.
    for (const auto& picture : pictures_)
        if (!(picture->settings() == settings))
            picture->adjust(settings);
}

// A synchronous start completes with the first sample delivered; an asynchronous one returns
// S_FALSE at once and the first sample follows.
HRESULT VirtualCameraFilter::onRun(REFERENCE_TIME) {
    startStreaming();
    if (camera_.runAsync)
        return S_FALSE;
    // Without a thread or a connected pin no sample could ever arrive, and the wait would only run
    // into its deadline.
    if (thread_.joinable() && outputCount_ > 0) {
        // One fixed deadline for the whole wait, so spurious wakeups do not extend it. After two
        // seconds without a sample the run still reports success.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        MutexLock lock(wakeMutex_);
        while (!delivered_.load())
            if (firstDelivery_.wait_until(lock.native(), deadline) == std::cv_status::timeout)
                break;
    }
    return S_OK;
}

void VirtualCameraFilter::onStop() {
    stopStreaming();
}

void VirtualCameraFilter::startStreaming() {
    // A thread that ended by itself, as after an unplug, is still joinable, so stopStreaming has
    // to come before another start.
    if (!camera_.delivers || thread_.joinable())
        return;
    outputCount_ = 0;
    // The capture pin comes first, so it is normally the one painted and the preview the one
    // copied. The receivers are referenced here and used by the thread without taking the filter
    // lock.
    for (StreamPin* pin : {capture_, preview_}) {
        if (!pin || !pin->receiver())
            continue;
        pin->receiver()->AddRef();
        outputs_[outputCount_++] = {pin, pin->receiver()};
    }
    // Finds the crossbar through the analog pin's connection and notes which of its outputs feeds
    // this camera; without an analog pin there is none.
    crossbar_ = analog_ ? CrossbarFilter::outputOf(analog_->peer(), &crossbarOutput_) : nullptr;
    if (crossbar_)
        crossbar_->AddRef();
    {
        MutexLock lock(wakeMutex_);
        // The previous stop left this set; unless it is cleared the new thread would return before
        // its first frame.
        stopRequested_ = false;
    }
    delivered_.store(false);
    timeShift_ = 0;
    // Started last, because the thread reads everything set above.
    thread_ = std::thread([this] { stream(); });
}

void VirtualCameraFilter::stopStreaming() {
    // References are held only while there is a thread to join, so returning here leaves nothing
    // unreleased and a repeated stop does nothing.
    if (!thread_.joinable())
        return;
    {
        MutexLock lock(wakeMutex_);
        // Set under the mutex, so the thread cannot test the flag, miss the notification and then
        // sleep until the next frame is due.
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // the last reference went on the streaming thread itself
    else
        thread_.join();
    // Released only after the join, since the thread calls these receivers until it ends.
    for (int i = 0; i < outputCount_; ++i)
        outputs_[i].receiver->Release();
    outputCount_ = 0;
    if (crossbar_)
        crossbar_->Release();
    crossbar_ = nullptr;
}

int VirtualCameraFilter::routedInput() const {
    // Asked for every frame, so a routing change shows during a run. Anything outside the list
    // falls back to picture 0: with two pictures, 1 stays 1, while -1 and 2 become 0. The list is
    // not empty here, because the thread exists only for cameras that deliver, and onPause builds
    // pictures for those.
    long input = crossbar_ ? crossbar_->routedInput(crossbarOutput_) : 0;
    return input >= 0 && input < static_cast<long>(pictures_.size()) ? static_cast<int>(input) : 0;
}

// Frames are due on a fixed grid from the start of the run; a late frame moves on to the next
// slot still ahead instead of bursting to catch up.
void VirtualCameraFilter::stream() {
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / framesPerSecond(current_)));
    // An extreme rate can round to a period of zero, which would make the slot calculation below
    // divide by zero.
    if (period <= Clock::duration::zero())
        period = Clock::duration(1);
    // An asynchronous start: the first frame comes a little after Run returned.
    Clock::time_point start = Clock::now() + (camera_.runAsync ? std::chrono::milliseconds(75)
                                                               : std::chrono::milliseconds(0));
    clearCaptureTimes(cameraIndex_);
    std::uint32_t frame = 0;
    bool hung = false;
    for (std::int64_t slot = 0;;) {
        {
            // Each due time is computed from the start and not from the previous frame, so delays
            // do not add up.
            const Clock::time_point due = start + slot * period;
            MutexLock lock(wakeMutex_);
            // A timeout means the frame is due; any other wakeup tests the stop flag again and
            // goes on waiting for the same moment.
            while (!stopRequested_)
                if (wake_.wait_until(lock.native(), due) == std::cv_status::timeout)
                    break;
            if (stopRequested_)
                return;
        }
        // Unplugged: the graph hears of it as from a real source, and nothing more comes.
        if (streamingFault("VirtualCamera::Unplug", frame)) {
            notifyEvent(EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)),
                        0);
            return;
        }
        // Hung, as a camera's firmware may hang: nothing more until the graph stops and runs
        // it again.
        if (!hung && streamingFault("VirtualCamera::Hang", frame))
            hung = true;
        // Frame numbers advance only for slots that reach produce, so slots missed through
        // lateness leave no gap in them; a skipped frame does use up its number.
        if (!hung)
            produce(frame++, start);
        // With a 33 ms period, work on slot 3 (due at 99 ms) that ends at 110 ms gives slot 4. If
        // it ends at 170 ms, now is 5 and the next slot is 6, due at 198 ms.
        std::int64_t now = (Clock::now() - start) / period;
        slot = std::max(slot + 1, now + 1);
    }
}

void VirtualCameraFilter::produce(std::uint32_t frame, Clock::time_point runStart) {
    // A camera that stalls delivers nothing in this slot; the frame is lost, not postponed.
    if (streamingFault("VirtualCamera::SkipFrame", frame))
        return;
    // Taken before any painting, so the recorded time and the sample's stamp leave out the time
    // spent rendering.
    Clock::time_point now = Clock::now();
    recordCaptureTime(
        cameraIndex_, frame,
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    // A clock that jumps: this frame and every later one of the run carry the shifted time.
    constexpr REFERENCE_TIME kTimeJump = 36'000'000'000; // one hour in 100 ns units
    // The shift adds up over a run: two forward jumps give two hours, and a later jump back takes
    // one away. startStreaming resets it.
    if (streamingFault("VirtualCamera::TimeJumpForward", frame))
        timeShift_ += kTimeJump;
    if (streamingFault("VirtualCamera::TimeJumpBack", frame))
        timeShift_ -= kTimeJump;
    // Nanoseconds divided by 100 give stream time units: 33.4 ms becomes 334000. The shift is
    // added after the clamp, so a jump back can make the time negative.
    REFERENCE_TIME streamTime =
        std::max<REFERENCE_TIME>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - runStart).count() / 100) +
        timeShift_;
    REFERENCE_TIME endTime = streamTime + timePerFrame(current_);
    // Media time counts frames, each covering [frame, frame + 1). The end is widened before the
    // addition, so the last 32-bit number does not wrap to zero.
    LONGLONG mediaStart = frame;
    LONGLONG mediaEnd = static_cast<LONGLONG>(frame) + 1;
    // These faults are asked for once per frame, ahead of the loop over the pins, so both outputs
    // show the same one.
    const bool shortSample = streamingFault("VirtualCamera::ShortSample", frame).has_value();
    const bool longSample = streamingFault("VirtualCamera::LongSample", frame).has_value();
    const bool corrupt = current_.format == PixelFormat::MJPG &&
                         streamingFault("VirtualCamera::CorruptFrame", frame).has_value();

    followSettings(); // a new configuration: the pool's buffers are repainted in full
    PatternGenerator& picture = *pictures_[static_cast<size_t>(routedInput())];
    // Starts as null, so a pin that got no buffer has nothing to release at the end.
    MediaSample* samples[2] = {};
    // Points into the first sample painted for this frame, from which the other pin can copy.
    const BYTE* rendered = nullptr;
    long length = 0;
    for (int i = 0; i < outputCount_; ++i) {
        MediaSample*& sample = samples[i];
        // Only a failing code counts as a refusal; a configured success code lets the request go
        // through.
        std::optional<HRESULT> refused = streamingFault("IMemAllocator::GetBuffer", frame);
        if ((refused && *refused < 0) || FAILED(outputs_[i].pin->getBuffer(&sample)))
            continue; // no buffer (every sample still downstream): the frame is lost on this pin
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        // A repaint trusts that this thread is the only writer of its pools' buffers: the
        // filters downstream only read the samples they receive (the Smart Tee and the grabber
        // pass them on, the converters read them into their own pools, the null renderer drops
        // them), and the grabber's clients are handed them to copy from.
        Rendered* known = picture.repaintsSamples() ? &renderedInto(sample->serial()) : nullptr;
        // The frame this buffer still holds, known only if it was painted under the picture's
        // present configuration. renderSample gets it as its starting point; without it the
        // buffer's content counts as unknown.
        std::optional<std::uint32_t> previous;
        if (known && known->configuration == picture.configuration())
            previous = known->frame;
        // Cleared before painting, so that a render that fails does not leave the entry vouching
        // for old content.
        if (known)
            known->configuration = 0; // unknown until rendered
        // A plain copy serves a buffer of unknown content. One that still holds an earlier frame
        // is repainted from it even though a finished picture is at hand.
        if (rendered && !previous) {
            std::memcpy(data, rendered, static_cast<size_t>(length));
        } else {
            size_t size = 0;
            if (!picture.renderSample(frame, data, static_cast<size_t>(sample->GetSize()), &size,
                                      previous)) {
                // Released at once and set to null, so the final loop does not release it a second
                // time.
                sample->Release();
                sample = nullptr;
                continue;
            }
            if (!rendered) {
                rendered = data;
                length = static_cast<long>(size);
            }
        }
        // Recorded only after the buffer has its new content. The growing counter is the age by
        // which renderedInto picks the entry to reuse.
        if (known)
            *known = {sample->serial(), picture.configuration(), frame, ++renderings_};
        long actual = length;
        if (corrupt && length >= 2)
            data[0] = data[1] = 0; // no start-of-image marker: no decoder takes it for a JPEG
        if (shortSample)
            actual = length / 2;
        // Tested after the short sample, so the longer length wins if both faults fire and the
        // buffer has room. The extra bytes are zeroed because a pool buffer may still hold old
        // data there.
        if (longSample && length + kLongSampleExtra <= sample->GetSize()) {
            std::memset(data + length, 0, static_cast<size_t>(kLongSampleExtra));
            actual = length + kLongSampleExtra;
        }
        sample->SetActualDataLength(actual);
        sample->SetTime(&streamTime, &endTime);
        sample->SetMediaTime(&mediaStart, &mediaEnd);
        sample->SetSyncPoint(TRUE);
        // Marks the start of a run, where the stream does not continue from an earlier sample.
        sample->SetDiscontinuity(frame == 0 ? TRUE : FALSE);
        std::optional<HRESULT> failed = streamingFault("IMemInputPin::Receive", frame);
        if (failed && *failed < 0)
            continue; // refused downstream: the sample goes back to the pool unseen
        outputs_[i].receiver->Receive(sample);
        if (!delivered_.load()) {
            {
                // Set under the mutex that onRun waits with; otherwise the notification could fall
                // between its test and its wait, and the run would sit out the deadline.
                MutexLock lock(wakeMutex_);
                delivered_.store(true);
            }
            firstDelivery_.notify_all();
        }
    }
    // Samples are held until both pins are served, because the second may copy from the first
    // one's buffer.
    for (MediaSample* sample : samples)
        if (sample)
            sample->Release();
}

// The caller holds the filter lock and has checked that the filter is stopped. A request that
// matches no mode changes nothing.
HRESULT VirtualCameraFilter::switchMode(const AM_MEDIA_TYPE& type) {
    const VIDEOINFOHEADER* info = videoInfo(type);
    if (!info || type.majortype != MEDIATYPE_Video)
        return VFW_E_INVALIDMEDIATYPE;
    const LONG width = info->bmiHeader.biWidth;
    // The sign of the requested height is ignored; the new format takes its orientation from the
    // camera.
    const LONG height = std::labs(info->bmiHeader.biHeight);
    // The first mode that fits both size and rate wins. One that fits only in size is passed over,
    // so a later entry of the same size can still supply the rate.
    for (const CameraMode& mode : listedModes(camera_)) {
        if (subtypeOf(mode.format) != type.subtype ||
            !onStep(width, mode.width, largestWidth(mode), mode.stepWidth) ||
            !onStep(height, mode.height, largestHeight(mode), mode.stepHeight))
            continue;
        // No rate: the mode's fastest.
        REFERENCE_TIME interval =
            info->AvgTimePerFrame > 0 ? info->AvgTimePerFrame : fastestInterval(mode);
        // The bounds are inclusive and exact: a mode with only 30 frames per second accepts 333333
        // and refuses 333334.
        if (interval < fastestInterval(mode) || interval > slowestInterval(mode))
            continue;
        // The interval is turned back into a rate, and timePerFrame rounds it again: 333333
        // becomes about 30.00003 per second and then 333333 once more.
        current_ = cameraInMode(camera_, static_cast<int>(width), static_cast<int>(height),
                                mode.format, 1e7 / static_cast<double>(interval));
        format_ = cameraFormat(current_);
        pictures_.clear(); // configured again, at the new size, when the camera next pauses
        // Forgets the generation seen, so the next pause applies the current settings to the
        // rebuilt pictures.
        settingsSeen_ = 0;
        return S_OK;
    }
    return VFW_E_INVALIDMEDIATYPE;
}

// Looks up what a buffer was last painted with, reusing the least recently painted entry for an
// unknown one. A new entry has configuration 0, which stands for unknown content. The reference is
// good only until the next call, which may reuse the entry for another sample.
VirtualCameraFilter::Rendered& VirtualCameraFilter::renderedInto(std::uint64_t sample) {
    Rendered* oldest = &rendered_[0];
    for (Rendered& entry : rendered_) {
        if (entry.sample == sample)
            return entry;
        if (entry.lastUse < oldest->lastUse)
            oldest = &entry;
    }
    *oldest = {sample, 0, 0, 0};
    return *oldest;
}

HRESULT createVirtualCameraFilter(const VirtualCamera& camera, int cameraIndex, REFIID iid,
                                  void** object) {
    return createObject<VirtualCameraFilter>(iid, object, camera, cameraIndex);
}

} // namespace platform
