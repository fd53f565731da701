// The source filter of a virtual camera: a capture pin, an optional preview pin, an analog
// video input when a crossbar feeds it, IAMStreamConfig on the stream pins, the picture and
// camera controls with their property pages, and one streaming thread while running.
#pragma once

#include "devices/virtual/pattern.h"
#include "devices/virtual/camera_controls.h"
#include "graph/analog_source.h"
#include "graph/base_filter.h"
#include "graph/media_type.h"
#include "win32/platform.h"
#include "win32/virtual_camera.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace platform {

class BaseInputPin;
class BaseOutputPin;
class BasePin;
class CrossbarFilter;
class MemAllocator;

class VirtualCameraFilter final : public BaseFilter,
                                  public ISpecifyPropertyPages,
                                  public AnalogSource {
  public:
    VirtualCameraFilter(const platform_testing::VirtualCamera& camera, int cameraIndex);
    ~VirtualCameraFilter() override;

    PLATFORM_FILTER_UNKNOWN
    HRESULT queryInternal(REFIID iid, void** object) override;

    HRESULT GetPages(CAUUID* pages) override;

    int pinCount() const override { return static_cast<int>(pins_.size()); }
    BasePin* pin(int index) override { return pins_[static_cast<size_t>(index)].get(); }
    bool transitionPending() const override;

    // As installed, with its own mode.
    const platform_testing::VirtualCamera& camera() const { return camera_; }
    // Unique per filter instance: pairs the camera with the crossbar made for it.
    unsigned serial() const { return serial_; }

    // The crossbar as configured for this camera.
    BasePin* analogInput() const override { return analog_; }
    Crossbar createCrossbar() const override;
    std::u16string crossbarName() const override;
    bool ownsCrossbar(const BaseFilter& filter) const override;

  protected:
    HRESULT onPause(FILTER_STATE from) override PLATFORM_REQUIRES(lock_);
    HRESULT onRun(REFERENCE_TIME start) override PLATFORM_REQUIRES(lock_);
    void onStop() override PLATFORM_REQUIRES(lock_);

  private:
    class StreamPin;
    class AnalogInputPin;

    // What the streaming thread sends where; set before it starts, released after it ends.
    struct Output {
        BaseOutputPin* pin = nullptr;
        BaseInputPin* receiver = nullptr; // one reference while streaming
    };

    // With the filter lock held, or from the destructor. They take wakeMutex_, and stopping
    // joins the thread that waits on it.
    void startStreaming() PLATFORM_REQUIRES(lock_) PLATFORM_EXCLUDES(wakeMutex_);
    void stopStreaming() PLATFORM_REQUIRES(lock_) PLATFORM_EXCLUDES(wakeMutex_);
    void stream();
    void produce(std::uint32_t frame, std::chrono::steady_clock::time_point runStart);
    int routedInput() const;
    // Brings the pictures up to the camera's shared settings when they changed.
    void followSettings();

    // What the streaming thread last rendered into a pool buffer, so that the next frame there
    // repaints only what differs. Keyed by the sample's serial, so a pool that allocates its
    // memory anew reads as unknown; a picture reconfigured or routed in its place does not
    // match `configuration`.
    struct Rendered {
        std::uint64_t sample = 0;        // MediaSample::serial(); 0: unused
        std::uint64_t configuration = 0; // PatternGenerator::configuration(); 0: unknown
        std::uint32_t frame = 0;
        std::uint64_t lastUse = 0; // the least recently used entry makes room
    };
    Rendered& renderedInto(std::uint64_t sample);

    // The listed mode that has this type's subtype, size and rate; switches to it. With the
    // filter lock held, while stopped.
    HRESULT switchMode(const AM_MEDIA_TYPE& type) PLATFORM_REQUIRES(lock_);

    const platform_testing::VirtualCamera camera_;
    const int cameraIndex_;
    const unsigned serial_;
    // The camera in its current mode (size, format, rate; the rest as installed). Written under
    // lock_ only while stopped, so that the streaming thread reads it unlocked.
    platform_testing::VirtualCamera current_;
    MediaType format_ PLATFORM_GUARDED_BY(lock_); // the current format of both stream pins
    std::vector<std::unique_ptr<BasePin>> pins_;  // fixed
    StreamPin* capture_ = nullptr;
    StreamPin* preview_ = nullptr;
    BasePin* analog_ = nullptr;

    // One picture per crossbar input: configured (allocated) under lock_ when leaving Stopped,
    // used only by the streaming thread while it runs.
    std::vector<std::unique_ptr<PatternGenerator>> pictures_;
    // The settings generation the pictures were last brought up to; as pictures_.
    std::uint64_t settingsSeen_ = 0;
    VirtualCameraControls controls_; // any thread; the settings they change are shared
    // Streaming snapshot: written under lock_ before the thread starts, read by the thread.
    Output outputs_[2];
    int outputCount_ = 0;
    CrossbarFilter* crossbar_ = nullptr; // one reference while streaming
    long crossbarOutput_ = -1;
    // Streaming thread only (one run's thread is joined before the next starts); kept from run
    // to run, as the pools keep their memory. Room for every buffer of both pins' pools
    // (decideBufferSize asks for 3 each).
    std::array<Rendered, 8> rendered_;
    std::uint64_t renderings_ = 0; // streaming thread: the clock of Rendered::lastUse
    REFERENCE_TIME timeShift_ = 0; // streaming thread (reset before it starts): injected jumps

    std::thread thread_ PLATFORM_GUARDED_BY(lock_);
    Mutex wakeMutex_;
    std::condition_variable wake_;
    bool stopRequested_ PLATFORM_GUARDED_BY(wakeMutex_) = false;
    std::condition_variable firstDelivery_; // with wakeMutex_
    std::atomic<bool> delivered_{false};    // a sample went out in this run (streaming thread)
};

} // namespace platform
