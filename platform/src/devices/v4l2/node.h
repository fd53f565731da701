// A V4L2 capture node as its filters and crossbar share it: the device file, its buffer type
// and inputs, the format the next run sets, and the capabilities it lists.
#pragma once

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "devices/v4l2/fault_lines.h"
#include "devices/v4l2/formats.h"
#include "devices/v4l2/sysfs.h"
#include "graph/media_type.h"
#include "win32/platform.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One entry of IAMStreamConfig's capabilities.
struct Capability {
    MediaType type;
    VIDEO_STREAM_CONFIG_CAPS caps = {};
};

// Sees the media type a format change would give and may refuse it with a failure.
using FormatRefusal = std::function<HRESULT(const MediaType& next)>;

class V4l2Device {
  public:
    explicit V4l2Device(const CaptureNode& node) : node_(node) {}

    const CaptureNode& node() const { return node_; }

    // One line on stderr: the device, what failed and the system's reason. Until a run has
    // started, a line said already is not said again: the teardown of a failed open pauses
    // the graph, which tries the same start once more (a busy device said so twice).
    // A busy device's line names the programs that hold it (fault_lines.h).
    void report(const char* what, int error) const {
        say(faultLine(node_.friendlyName, node_.node, what, error));
    }
    // A whole line of the device's own (ending in a newline), said as report() says its own.
    void say(const std::string& line) const {
        {
            MutexLock lock(reportMutex_);
            if (!started_) {
                if (std::find(said_.begin(), said_.end(), line) != said_.end())
                    return;
                said_.emplace_back(line);
            }
        }
        std::fputs(line.c_str(), stderr);
    }
    // The filter's thread, once a run has started: every line is said from then on.
    void runStarted() {
        MutexLock lock(reportMutex_);
        started_ = true;
        said_.clear();
    }

    // -1 (reported, errno kept) when the node cannot be opened, or when it is no longer the
    // device that was listed: after an unplug the kernel gives its number to the next device.
    int open() const;

    // Before the device is shared: its buffer type, inputs and the format a run will set.
    HRESULT probe();

    std::uint32_t bufferType() const { return type_; }
    // Fixed after probe().
    const std::vector<long>& inputTypes() const { return inputTypes_; }
    bool needsCrossbar() const { return needsCrossbar_; }

    long currentInput() const {
        MutexLock lock(mutex_);
        return input_;
    }
    FrameFormat format() const {
        MutexLock lock(mutex_);
        return format_;
    }
    MediaType mediaType() const {
        MutexLock lock(mutex_);
        return describeFrameFormat(format_);
    }

    // A run holds the device from leaving Stopped to entering it again; a capture pin
    // connection holds its format. Neither allows switching inputs.
    void setActive(bool active) {
        MutexLock lock(mutex_);
        active_ = active;
    }
    void setConnected(bool connected) {
        MutexLock lock(mutex_);
        connected_ = connected;
    }

    // Switches the node to V4L2 input `input` and takes up the format it comes with.
    HRESULT selectInput(long input);

    // TRY_FMT, then S_FMT and S_PARM; only while stopped (the caller checks). `refuse` sees the
    // media type the device would take and may refuse it.
    HRESULT setFormat(const AM_MEDIA_TYPE& type, const FormatRefusal& refuse);

    // Built on first use after each input switch: every listed format, size and frame interval
    // the filter delivers.
    std::shared_ptr<const std::vector<Capability>> capabilities();

    std::atomic<bool> lost{false}; // set by the streaming thread on ENODEV; read anywhere

  private:
    // The node's sysfs name tells apart the nodes of one device (capture, output, metadata),
    // which share their bus_info.
    bool sameSysfsName() const;

    HRESULT probe(int fd) PLATFORM_REQUIRES(mutex_);

    // The current format if the filter can deliver it, else the first fallback listed at the
    // current size; at the fastest rate listed for it.
    HRESULT chooseFormat(int fd, FrameFormat& chosen) const;

    HRESULT setFormat(int fd, const AM_MEDIA_TYPE& type, const VIDEOINFOHEADER* info,
                      std::uint32_t width, std::uint32_t height, const FormatRefusal& refuse)
        PLATFORM_REQUIRES(mutex_);

    void listCapabilities(int fd, std::vector<Capability>& list) const PLATFORM_REQUIRES(mutex_);

    const CaptureNode node_;
    // Written by probe() before the device is shared, then fixed.
    std::uint32_t type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::vector<long> inputTypes_;
    bool needsCrossbar_ = false;

    // report()'s memory until a run started: any thread that reports, and the filter's thread.
    mutable Mutex reportMutex_;
    bool started_ PLATFORM_GUARDED_BY(reportMutex_) = false;
    mutable std::vector<std::string> said_ PLATFORM_GUARDED_BY(reportMutex_);

    // The filter's thread, its crossbar's Route caller and IAMStreamConfig callers.
    mutable Mutex mutex_;
    FrameFormat format_ PLATFORM_GUARDED_BY(mutex_); // what the next run sets
    long input_ PLATFORM_GUARDED_BY(mutex_) = 0;
    bool active_ PLATFORM_GUARDED_BY(mutex_) = false;
    bool connected_ PLATFORM_GUARDED_BY(mutex_) = false;
    // Null: not built.
    std::shared_ptr<const std::vector<Capability>> capabilities_ PLATFORM_GUARDED_BY(mutex_);
};

} // namespace platform
