#include "devices/v4l2/source_filter.h"

#include "core/mutex.h"
#include "core/tracing.h"
#include "devices/v4l2/controls.h"
#include "filters/crossbar.h"
#include "graph/analog_source.h"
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
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// A buffer's timestamp in nanoseconds, saturated: the driver's seconds may be anything.
std::int64_t timevalNs(const timeval& time) {
    constexpr std::int64_t kLimit = INT64_MAX / 1000000000 - 1;
    std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, -kLimit, kLimit);
    std::int64_t micros = std::clamp<std::int64_t>(time.tv_usec, 0, 999999);
    return seconds * 1000000000 + micros * 1000;
}

// What capture drivers' filters report as their class: the kernel-streaming proxy.
constexpr CLSID kCaptureProxyClass = {
    0x17CCA71B, 0xECD7, 0x11D0, {0xB9, 0x08, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

constexpr unsigned kBuffersAsked = 4;
// The streaming thread also wakes this often without a frame or a stop, so a lost wake-up
// cannot keep it for long.
constexpr int kPollTimeoutMs = 500;
// The formats an unusable current format is replaced with, in order of preference.
constexpr std::uint32_t kFallbackFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG,
                                              V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_BGR24};

// Apart from the virtual cameras' serials, so that no crossbar is taken for the other's.
std::atomic<unsigned> nextSerial{0x80000001u};

int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do
        result = ::ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

std::int64_t monotonicNs() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool multiPlanar(std::uint32_t type) {
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

v4l2_format toV4l2(const FrameFormat& format, std::uint32_t type) {
    v4l2_format v = {};
    v.type = type;
    if (multiPlanar(type)) {
        v.fmt.pix_mp.width = format.width;
        v.fmt.pix_mp.height = format.height;
        v.fmt.pix_mp.pixelformat = format.pixelformat;
        v.fmt.pix_mp.field = format.field;
        v.fmt.pix_mp.num_planes = 1;
        v.fmt.pix_mp.plane_fmt[0].bytesperline = format.bytesperline;
        v.fmt.pix_mp.plane_fmt[0].sizeimage = format.sizeimage;
    } else {
        v.fmt.pix.width = format.width;
        v.fmt.pix.height = format.height;
        v.fmt.pix.pixelformat = format.pixelformat;
        v.fmt.pix.field = format.field;
        v.fmt.pix.bytesperline = format.bytesperline;
        v.fmt.pix.sizeimage = format.sizeimage;
    }
    return v;
}

// False for a format whose planes lie apart in memory: one buffer is one sample here.
bool fromV4l2(const v4l2_format& v, FrameFormat& format) {
    if (multiPlanar(v.type)) {
        if (v.fmt.pix_mp.num_planes != 1)
            return false;
        format.width = v.fmt.pix_mp.width;
        format.height = v.fmt.pix_mp.height;
        format.pixelformat = v.fmt.pix_mp.pixelformat;
        format.field = v.fmt.pix_mp.field;
        format.bytesperline = v.fmt.pix_mp.plane_fmt[0].bytesperline;
        format.sizeimage = v.fmt.pix_mp.plane_fmt[0].sizeimage;
    } else {
        format.width = v.fmt.pix.width;
        format.height = v.fmt.pix.height;
        format.pixelformat = v.fmt.pix.pixelformat;
        format.field = v.fmt.pix.field;
        format.bytesperline = v.fmt.pix.bytesperline;
        format.sizeimage = v.fmt.pix.sizeimage;
    }
    return true;
}

bool faster(std::uint32_t n1, std::uint32_t d1, std::uint32_t n2, std::uint32_t d2) {
    return std::uint64_t(n1) * d2 < std::uint64_t(n2) * d1;
}

struct Interval {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

// The intervals listed for a format and size: discrete values, or a range as {min, max}.
struct IntervalList {
    std::vector<Interval> discrete;
    std::optional<std::pair<Interval, Interval>> range;
};

IntervalList listIntervals(int fd, std::uint32_t fourcc, std::uint32_t width,
                           std::uint32_t height) {
    IntervalList list;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum e = {};
        e.index = index;
        e.pixel_format = fourcc;
        e.width = width;
        e.height = height;
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0)
            break;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            list.discrete.push_back({e.discrete.numerator, e.discrete.denominator});
        } else {
            list.range = {{e.stepwise.min.numerator, e.stepwise.min.denominator},
                          {e.stepwise.max.numerator, e.stepwise.max.denominator}};
            break;
        }
    }
    return list;
}

std::optional<Interval> fastestInterval(int fd, std::uint32_t fourcc, std::uint32_t width,
                                        std::uint32_t height) {
    IntervalList list = listIntervals(fd, fourcc, width, height);
    if (list.range)
        return list.range->first;
    std::optional<Interval> best;
    for (const Interval& i : list.discrete)
        if (i.numerator && i.denominator &&
            (!best || faster(i.numerator, i.denominator, best->numerator, best->denominator)))
            best = i;
    return best;
}

struct SizeEntry {
    bool stepwise = false;
    std::uint32_t width = 0, height = 0;         // discrete; stepwise: the largest
    std::uint32_t minWidth = 0, minHeight = 0;   // stepwise
    std::uint32_t stepWidth = 1, stepHeight = 1; // stepwise
};

std::vector<SizeEntry> listSizes(int fd, std::uint32_t fourcc) {
    std::vector<SizeEntry> sizes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum e = {};
        e.index = index;
        e.pixel_format = fourcc;
        if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) < 0)
            break;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            SizeEntry entry;
            entry.width = entry.minWidth = e.discrete.width;
            entry.height = entry.minHeight = e.discrete.height;
            sizes.push_back(entry);
        } else {
            SizeEntry entry;
            entry.stepwise = true;
            entry.width = e.stepwise.max_width;
            entry.height = e.stepwise.max_height;
            entry.minWidth = e.stepwise.min_width;
            entry.minHeight = e.stepwise.min_height;
            entry.stepWidth = std::max(1u, e.stepwise.step_width);
            entry.stepHeight = std::max(1u, e.stepwise.step_height);
            sizes.push_back(entry);
            break;
        }
    }
    return sizes;
}

std::vector<std::uint32_t> listFormats(int fd, std::uint32_t type) {
    std::vector<std::uint32_t> formats;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc d = {};
        d.index = index;
        d.type = type;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0)
            break;
        formats.push_back(d.pixelformat);
    }
    return formats;
}

bool listsSize(const std::vector<SizeEntry>& sizes, std::uint32_t width, std::uint32_t height) {
    for (const SizeEntry& s : sizes) {
        if (!s.stepwise && s.width == width && s.height == height)
            return true;
        if (s.stepwise && width >= s.minWidth && width <= s.width && height >= s.minHeight &&
            height <= s.height && (width - s.minWidth) % s.stepWidth == 0 &&
            (height - s.minHeight) % s.stepHeight == 0)
            return true;
    }
    return false;
}

long physicalType(const v4l2_input& input) {
    if (input.type == V4L2_INPUT_TYPE_TUNER)
        return PhysConn_Video_Tuner;
    if (input.capabilities & V4L2_IN_CAP_DV_TIMINGS)
        return PhysConn_Video_SerialDigital;
    if (input.std != 0 || (input.capabilities & V4L2_IN_CAP_STD)) {
        const char* name = reinterpret_cast<const char*>(input.name);
        return std::strstr(name, "S-Video") ? PhysConn_Video_SVideo : PhysConn_Video_Composite;
    }
    return PhysConn_Video_USB;
}

struct Capability {
    MediaType type;
    VIDEO_STREAM_CONFIG_CAPS caps = {};
};

// ---- The node, shared by its filter and its crossbar ----

class V4l2Device {
  public:
    explicit V4l2Device(const CaptureNode& node) : node_(node) {}

    const CaptureNode& node() const { return node_; }

    // One line on stderr: the device, what failed and the system's reason.
    void report(const char* what, int error) const {
        std::fprintf(stderr, "camTap platform: %s (%s): %s: %s\n", node_.friendlyName.c_str(),
                     node_.node.c_str(), what, std::strerror(error));
    }

    // -1 (reported, errno kept) when the node cannot be opened, or when it is no longer the
    // device that was listed: after an unplug the kernel gives its number to the next device.
    int open() const {
        int fd = ::open(node_.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            report("open", error);
            errno = error;
            return -1;
        }
        v4l2_capability capability = {};
        int queried = xioctl(fd, VIDIOC_QUERYCAP, &capability);
        int error = queried < 0 ? errno : ENODEV;
        if (queried < 0 ||
            std::strncmp(reinterpret_cast<const char*>(capability.bus_info), node_.busInfo.c_str(),
                         sizeof capability.bus_info) != 0 ||
            !sameSysfsName()) {
            ::close(fd);
            if (queried < 0)
                report("VIDIOC_QUERYCAP", error);
            else
                std::fprintf(stderr, "camTap platform: %s (%s): no longer the device listed\n",
                             node_.friendlyName.c_str(), node_.node.c_str());
            errno = error;
            return -1;
        }
        return fd;
    }

    // Before the device is shared: its buffer type, inputs and the format a run will set.
    HRESULT probe() {
        int fd = open();
        if (fd < 0)
            return hresultFromErrno(errno);
        HRESULT hr;
        {
            MutexLock lock(mutex_);
            hr = probe(fd);
        }
        ::close(fd);
        return hr;
    }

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
    HRESULT selectInput(long input) {
        MutexLock lock(mutex_);
        if (active_)
            return VFW_E_NOT_STOPPED;
        if (input == input_)
            return S_OK;
        if (connected_)
            return VFW_E_ALREADY_CONNECTED;
        int fd = open();
        if (fd < 0)
            return hresultFromErrno(errno);
        int index = static_cast<int>(input);
        HRESULT hr = S_OK;
        if (xioctl(fd, VIDIOC_S_INPUT, &index) < 0) {
            int error = errno;
            report("VIDIOC_S_INPUT", error);
            hr = hresultFromErrno(error);
        } else {
            input_ = input;
            capabilities_.reset(); // another input may offer other formats
            FrameFormat chosen;
            hr = chooseFormat(fd, chosen);
            if (SUCCEEDED(hr))
                format_ = chosen;
        }
        ::close(fd);
        return hr;
    }

    // TRY_FMT, then S_FMT and S_PARM; only while stopped (the caller checks). `refuse` sees the
    // media type the device would take and may refuse it.
    template <class Refuse> HRESULT setFormat(const AM_MEDIA_TYPE& type, Refuse&& refuse) {
        const VIDEOINFOHEADER* info = videoInfo(type);
        if (!info || type.majortype != MEDIATYPE_Video)
            return VFW_E_INVALIDMEDIATYPE;
        LONG width = info->rcSource.right > info->rcSource.left
                         ? info->rcSource.right - info->rcSource.left
                         : info->bmiHeader.biWidth;
        LONG height =
            info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
        if (width <= 0 || height <= 0)
            return VFW_E_INVALIDMEDIATYPE;
        MutexLock lock(mutex_);
        if (active_)
            return VFW_E_WRONG_STATE;
        int fd = open();
        if (fd < 0)
            return hresultFromErrno(errno);
        HRESULT hr = setFormat(fd, type, info, static_cast<std::uint32_t>(width),
                               static_cast<std::uint32_t>(height), refuse);
        ::close(fd);
        return hr;
    }

    // Built on first use after each input switch: every listed format, size and frame interval
    // the filter delivers.
    std::shared_ptr<const std::vector<Capability>> capabilities() {
        MutexLock lock(mutex_);
        if (!capabilities_) {
            auto list = std::make_shared<std::vector<Capability>>();
            int fd = open();
            if (fd >= 0) {
                listCapabilities(fd, *list);
                ::close(fd);
            }
            capabilities_ = std::move(list);
        }
        return capabilities_;
    }

    std::atomic<bool> lost{false}; // set by the streaming thread on ENODEV; read anywhere

  private:
    // The node's sysfs name tells apart the nodes of one device (capture, output, metadata),
    // which share their bus_info.
    bool sameSysfsName() const {
        size_t slash = node_.node.rfind('/');
        std::ifstream file("/sys/class/video4linux/" + node_.node.substr(slash + 1) + "/name");
        std::string name;
        if (!std::getline(file, name))
            return true; // no sysfs to ask
        return name == node_.sysfsName;
    }

    HRESULT probe(int fd) PLATFORM_REQUIRES(mutex_) {
        v4l2_capability capability = {};
        if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
            int error = errno;
            report("VIDIOC_QUERYCAP", error);
            return hresultFromErrno(error);
        }
        std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS)
                                 ? capability.device_caps
                                 : capability.capabilities;
        type_ = (caps & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        bool analog = false;
        for (std::uint32_t index = 0;; ++index) {
            v4l2_input input = {};
            input.index = index;
            if (xioctl(fd, VIDIOC_ENUMINPUT, &input) < 0)
                break;
            long physical = physicalType(input);
            analog = analog ||
                     (physical != PhysConn_Video_USB && physical != PhysConn_Video_SerialDigital);
            inputTypes_.push_back(physical);
        }
        needsCrossbar_ = inputTypes_.size() > 1 || analog;
        int input = 0;
        input_ = xioctl(fd, VIDIOC_G_INPUT, &input) == 0 ? input : 0;
        return chooseFormat(fd, format_);
    }

    // The current format if the filter can deliver it, else the first fallback listed at the
    // current size; at the fastest rate listed for it.
    HRESULT chooseFormat(int fd, FrameFormat& chosen) const {
        v4l2_format current = {};
        current.type = type_;
        if (xioctl(fd, VIDIOC_G_FMT, &current) < 0) {
            int error = errno;
            report("VIDIOC_G_FMT", error);
            return hresultFromErrno(error);
        }
        FrameFormat format;
        bool usable = fromV4l2(current, format) && !describeFrameFormat(format).empty();
        if (!usable) {
            std::vector<std::uint32_t> listed = listFormats(fd, type_);
            for (std::uint32_t fourcc : kFallbackFormats) {
                if (std::find(listed.begin(), listed.end(), fourcc) == listed.end() ||
                    !listsSize(listSizes(fd, fourcc), format.width, format.height))
                    continue;
                FrameFormat wanted = format;
                wanted.pixelformat = fourcc;
                wanted.bytesperline = 0;
                wanted.sizeimage = 0;
                v4l2_format trial = toV4l2(wanted, type_);
                FrameFormat tried;
                if (xioctl(fd, VIDIOC_TRY_FMT, &trial) == 0 && fromV4l2(trial, tried) &&
                    tried.pixelformat == fourcc && !describeFrameFormat(tried).empty()) {
                    format = tried;
                    usable = true;
                    break;
                }
            }
        }
        if (!usable) {
            char text[5] = {};
            std::memcpy(text, &format.pixelformat, 4);
            std::fprintf(
                stderr, "camTap platform: %s (%s): no deliverable format at %ux%u (current %s)\n",
                node_.friendlyName.c_str(), node_.node.c_str(), format.width, format.height, text);
            return VFW_E_NO_ACCEPTABLE_TYPES;
        }
        if (std::optional<Interval> fastest =
                fastestInterval(fd, format.pixelformat, format.width, format.height)) {
            format.intervalNumerator = fastest->numerator;
            format.intervalDenominator = fastest->denominator;
        } else {
            v4l2_streamparm parm = {};
            parm.type = type_;
            if (xioctl(fd, VIDIOC_G_PARM, &parm) == 0 &&
                (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
                format.intervalNumerator = parm.parm.capture.timeperframe.numerator;
                format.intervalDenominator = parm.parm.capture.timeperframe.denominator;
            }
        }
        chosen = format;
        return S_OK;
    }

    template <class Refuse>
    HRESULT setFormat(int fd, const AM_MEDIA_TYPE& type, const VIDEOINFOHEADER* info,
                      std::uint32_t width, std::uint32_t height, Refuse& refuse)
        PLATFORM_REQUIRES(mutex_) {
        std::vector<std::uint32_t> listed = listFormats(fd, type_);
        for (std::uint32_t fourcc : fourccsFor(type.subtype)) {
            if (std::find(listed.begin(), listed.end(), fourcc) == listed.end())
                continue;
            FrameFormat wanted;
            wanted.pixelformat = fourcc;
            wanted.width = width;
            wanted.height = height;
            wanted.field = V4L2_FIELD_ANY;
            v4l2_format trial = toV4l2(wanted, type_);
            FrameFormat tried;
            if (xioctl(fd, VIDIOC_TRY_FMT, &trial) < 0 || !fromV4l2(trial, tried) ||
                tried.pixelformat != fourcc || tried.width != width || tried.height != height)
                continue;
            // The rate: the one asked for, else the fastest listed.
            Interval interval;
            if (info->AvgTimePerFrame > 0) {
                interval = {static_cast<std::uint32_t>(
                                std::min<REFERENCE_TIME>(info->AvgTimePerFrame, UINT32_MAX)),
                            10000000u};
            } else if (std::optional<Interval> fastest =
                           fastestInterval(fd, fourcc, width, height)) {
                interval = *fastest;
            }
            tried.intervalNumerator = interval.numerator;
            tried.intervalDenominator = interval.denominator;
            if (HRESULT hr = refuse(describeFrameFormat(tried)); FAILED(hr))
                return hr;
            v4l2_format set = toV4l2(tried, type_);
            if (xioctl(fd, VIDIOC_S_FMT, &set) < 0) {
                int error = errno;
                report("VIDIOC_S_FMT", error);
                return hresultFromErrno(error);
            }
            FrameFormat result;
            if (!fromV4l2(set, result) || describeFrameFormat(result).empty())
                return VFW_E_INVALIDMEDIATYPE;
            result.intervalNumerator = interval.numerator;
            result.intervalDenominator = interval.denominator;
            if (interval.numerator && interval.denominator) {
                v4l2_streamparm parm = {};
                parm.type = type_;
                parm.parm.capture.timeperframe = {interval.numerator, interval.denominator};
                if (xioctl(fd, VIDIOC_S_PARM, &parm) == 0) {
                    result.intervalNumerator = parm.parm.capture.timeperframe.numerator;
                    result.intervalDenominator = parm.parm.capture.timeperframe.denominator;
                }
            }
            format_ = result;
            return S_OK;
        }
        return VFW_E_INVALIDMEDIATYPE;
    }

    void listCapabilities(int fd, std::vector<Capability>& list) const PLATFORM_REQUIRES(mutex_) {
        for (std::uint32_t fourcc : listFormats(fd, type_)) {
            if (!pixelLayout(fourcc))
                continue;
            std::vector<SizeEntry> sizes = listSizes(fd, fourcc);
            if (sizes.empty()) {
                // Inputs with a video standard list no sizes: the standard's is the one.
                SizeEntry current;
                current.width = current.minWidth = format_.width;
                current.height = current.minHeight = format_.height;
                sizes.push_back(current);
            }
            for (const SizeEntry& size : sizes) {
                // A range is offered at the current size when that lies in it, else at its
                // largest, the range itself in the output sizes.
                FrameFormat wanted;
                wanted.pixelformat = fourcc;
                bool current = size.stepwise && listsSize({size}, format_.width, format_.height);
                wanted.width = current ? format_.width : size.width;
                wanted.height = current ? format_.height : size.height;
                v4l2_format trial = toV4l2(wanted, type_);
                FrameFormat format = wanted;
                if (xioctl(fd, VIDIOC_TRY_FMT, &trial) != 0 || !fromV4l2(trial, format) ||
                    format.pixelformat != fourcc)
                    continue;
                IntervalList intervals = listIntervals(fd, fourcc, format.width, format.height);
                std::vector<std::pair<Interval, Interval>> ranges;
                if (intervals.range)
                    ranges.push_back(*intervals.range);
                for (const Interval& i : intervals.discrete)
                    ranges.emplace_back(i, i);
                if (ranges.empty()) {
                    // No rates listed: the one the device runs at.
                    Interval now{format_.intervalNumerator, format_.intervalDenominator};
                    ranges.emplace_back(now, now);
                }
                for (const auto& [fastest, slowest] : ranges) {
                    format.intervalNumerator = fastest.numerator;
                    format.intervalDenominator = fastest.denominator;
                    Capability entry;
                    entry.type = describeFrameFormat(format);
                    if (entry.type.empty())
                        continue;
                    VIDEO_STREAM_CONFIG_CAPS& c = entry.caps;
                    c.guid = FORMAT_VideoInfo;
                    c.InputSize = {static_cast<LONG>(format.width),
                                   static_cast<LONG>(format.height)};
                    c.MinCroppingSize = c.MaxCroppingSize = c.InputSize;
                    c.CropGranularityX = c.CropGranularityY = 1;
                    c.CropAlignX = c.CropAlignY = 1;
                    c.MinOutputSize = {static_cast<LONG>(size.minWidth),
                                       static_cast<LONG>(size.minHeight)};
                    c.MaxOutputSize = {static_cast<LONG>(std::max(size.width, format.width)),
                                       static_cast<LONG>(std::max(size.height, format.height))};
                    c.OutputGranularityX = static_cast<int>(size.stepWidth);
                    c.OutputGranularityY = static_cast<int>(size.stepHeight);
                    c.MinFrameInterval = timePerFrame(fastest.numerator, fastest.denominator);
                    c.MaxFrameInterval = timePerFrame(slowest.numerator, slowest.denominator);
                    auto bits = [&](REFERENCE_TIME frameTime) -> LONG {
                        if (frameTime <= 0)
                            return 0;
                        return static_cast<LONG>(
                            std::min(static_cast<double>(format.sizeimage) * 8.0 * 1e7 /
                                         static_cast<double>(frameTime),
                                     static_cast<double>(INT32_MAX)));
                    };
                    c.MaxBitsPerSecond = bits(c.MinFrameInterval);
                    c.MinBitsPerSecond = bits(c.MaxFrameInterval);
                    list.push_back(std::move(entry));
                }
            }
        }
    }

    const CaptureNode node_;
    // Written by probe() before the device is shared, then fixed.
    std::uint32_t type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    std::vector<long> inputTypes_;
    bool needsCrossbar_ = false;

    // The filter's thread, its crossbar's Route caller and IAMStreamConfig callers.
    mutable Mutex mutex_;
    FrameFormat format_ PLATFORM_GUARDED_BY(mutex_); // what the next run sets
    long input_ PLATFORM_GUARDED_BY(mutex_) = 0;
    bool active_ PLATFORM_GUARDED_BY(mutex_) = false;
    bool connected_ PLATFORM_GUARDED_BY(mutex_) = false;
    // Null: not built.
    std::shared_ptr<const std::vector<Capability>> capabilities_ PLATFORM_GUARDED_BY(mutex_);
};

// ---- Samples over the mapped buffers ----

class CaptureStream;

// A mapped driver buffer as a media sample. The streaming thread fills in its fields before it
// hands the sample on; the holder of the last reference gives the buffer back to the driver.
class MappedSample final : public SampleBase {
  public:
    MappedSample(std::uint32_t index, BYTE* base, long length)
        : index_(index), base_(base), length_(length) {}

    // The streaming thread, on a sample nobody holds.
    void prepare(std::shared_ptr<CaptureStream> stream, std::uint32_t offset, long length) {
        reset();
        keep_ = std::move(stream);
        offset_ = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(length_));
        actualLength_ = std::min(length, length_ - static_cast<long>(offset_));
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IMediaSample) {
            AddRef();
            *object = static_cast<IMediaSample*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG Release() override;

    HRESULT GetPointer(BYTE** buffer) override {
        if (!buffer)
            return E_POINTER;
        *buffer = base_ + offset_;
        return S_OK;
    }
    long GetSize() override { return length_ - static_cast<long>(offset_); }

  private:
    const std::uint32_t index_;
    BYTE* const base_;
    const long length_;
    // Whoever holds the sample (the streaming thread, then the filters downstream while they
    // have it).
    std::shared_ptr<CaptureStream> keep_; // the mappings stay while the sample is out
    std::uint32_t offset_ = 0;
};

// One run's hold on the node: its fd, the driver's buffers mapped into memory and their
// samples. Made when the filter leaves Stopped; gone (unmapped, buffers freed, fd closed) once
// the filter stopped and the last sample came back.
class CaptureStream : public std::enable_shared_from_this<CaptureStream> {
  public:
    CaptureStream(std::shared_ptr<V4l2Device> device, int fd)
        : device_(std::move(device)), fd_(fd), type_(device_->bufferType()) {}

    ~CaptureStream() {
        for (Buffer& buffer : buffers_)
            if (buffer.start != MAP_FAILED)
                ::munmap(buffer.start, buffer.length);
        if (ownsQueue_) {
            v4l2_requestbuffers request = {};
            request.count = 0;
            request.type = type_;
            request.memory = V4L2_MEMORY_MMAP;
            xioctl(fd_, VIDIOC_REQBUFS, &request); // ENODEV after an unplug: nothing to free
        }
        ::close(fd_);
    }

    // Opens the node with the device's format and maps its buffers; on failure nothing stays
    // open or mapped.
    static HRESULT open(const std::shared_ptr<V4l2Device>& device,
                        std::shared_ptr<CaptureStream>* stream) {
        stream->reset();
        int fd = device->open();
        if (fd < 0)
            return hresultFromErrno(errno);
        auto made = std::make_shared<CaptureStream>(device, fd);
        HRESULT hr = made->prepareShared(device->format());
        if (SUCCEEDED(hr))
            *stream = std::move(made);
        return hr;
    }

    const FrameFormat& format() const { return format_; }
    int fd() const { return fd_; }
    size_t bufferCount() {
        MutexLock lock(mutex_);
        return buffers_.size();
    }
    std::int64_t startNs() const { return startNs_; }

    // Every buffer not downstream goes to the driver; then STREAMON.
    HRESULT start() {
        MutexLock lock(mutex_);
        for (std::uint32_t i = 0; i < buffers_.size(); ++i)
            if (!buffers_[i].queued && !buffers_[i].held)
                queue(i);
        int type = static_cast<int>(type_);
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
            int error = errno;
            device_->report("VIDIOC_STREAMON", error);
            return hresultFromErrno(error);
        }
        streaming_ = true;
        if (startNs_ == 0)
            startNs_ = monotonicNs();
        return S_OK;
    }

    // STREAMOFF: the driver gives every queued buffer back.
    void halt() {
        MutexLock lock(mutex_);
        haltLocked();
    }

    // A fatal streaming error: halt and start again. The run keeps its start time.
    HRESULT restart() {
        {
            MutexLock lock(mutex_);
            haltLocked();
        }
        return start();
    }

    // The streaming thread: false with `error` 0 when no buffer is ready, else errno.
    bool dequeue(DequeuedBuffer& dequeued, int* error) {
        *error = 0;
        v4l2_plane planes[VIDEO_MAX_PLANES] = {};
        v4l2_buffer buffer = {};
        buffer.type = type_;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (multiPlanar(type_)) {
            buffer.m.planes = planes;
            buffer.length = VIDEO_MAX_PLANES;
        }
        MutexLock lock(mutex_);
        if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
            *error = errno == EAGAIN ? 0 : errno;
            return false;
        }
        if (buffer.index >= buffers_.size()) {
            *error = EINVAL;
            return false;
        }
        buffers_[buffer.index].queued = false;
        buffers_[buffer.index].held = true;
        dequeued.index = buffer.index;
        dequeued.capacity =
            static_cast<std::uint32_t>(std::min<size_t>(buffers_[buffer.index].length, UINT32_MAX));
        dequeued.flags = buffer.flags;
        dequeued.sequence = buffer.sequence;
        dequeued.timestampNs = timevalNs(buffer.timestamp);
        if (multiPlanar(type_)) {
            dequeued.bytesused = planes[0].bytesused;
            dequeued.dataOffset = planes[0].data_offset;
        } else {
            dequeued.bytesused = buffer.bytesused;
            dequeued.dataOffset = 0;
        }
        return true;
    }

    // Back to the driver if the stream runs, else kept for the next start.
    void requeue(std::uint32_t index) {
        MutexLock lock(mutex_);
        if (index >= buffers_.size())
            return;
        buffers_[index].held = false;
        if (streaming_)
            queue(index);
    }

    // The streaming thread: the buffer as a sample with one reference.
    MappedSample* handOut(std::uint32_t index, std::uint32_t offset, long length) {
        MappedSample* sample = samples_[index].get();
        sample->prepare(shared_from_this(), offset, length);
        return sample;
    }

  private:
    struct Buffer {
        void* start = MAP_FAILED;
        size_t length = 0;
        bool queued = false; // mutex_: with the driver
        bool held = false;   // mutex_: dequeued and not yet given back
    };

    // Before the stream is shared; locked all the same, so that its fields are checked.
    HRESULT prepareShared(const FrameFormat& wanted) {
        MutexLock lock(mutex_);
        return prepare(wanted);
    }

    HRESULT prepare(const FrameFormat& wanted) PLATFORM_REQUIRES(mutex_) {
        v4l2_format set = toV4l2(wanted, type_);
        if (xioctl(fd_, VIDIOC_S_FMT, &set) < 0) {
            int error = errno;
            device_->report("VIDIOC_S_FMT", error);
            return hresultFromErrno(error);
        }
        FrameFormat got;
        if (!fromV4l2(set, got) || got.pixelformat != wanted.pixelformat ||
            got.width != wanted.width || got.height != wanted.height ||
            got.bytesperline != wanted.bytesperline || got.sizeimage < wanted.sizeimage) {
            std::fprintf(stderr, "camTap platform: %s (%s): the device changed its format\n",
                         device_->node().friendlyName.c_str(), device_->node().node.c_str());
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        got.intervalNumerator = wanted.intervalNumerator;
        got.intervalDenominator = wanted.intervalDenominator;
        format_ = got;
        if (wanted.intervalNumerator && wanted.intervalDenominator) {
            v4l2_streamparm parm = {};
            parm.type = type_;
            parm.parm.capture.timeperframe = {wanted.intervalNumerator, wanted.intervalDenominator};
            xioctl(fd_, VIDIOC_S_PARM, &parm); // a driver without rates keeps its own
        }

        v4l2_requestbuffers request = {};
        request.count = kBuffersAsked;
        request.type = type_;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) {
            int error = errno;
            device_->report("VIDIOC_REQBUFS", error);
            return hresultFromErrno(error);
        }
        ownsQueue_ = true;
        if (request.count == 0) {
            device_->report("VIDIOC_REQBUFS", ENOMEM);
            return E_OUTOFMEMORY;
        }
        buffers_.resize(request.count);
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_plane planes[VIDEO_MAX_PLANES] = {};
            v4l2_buffer buffer = {};
            buffer.index = i;
            buffer.type = type_;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (multiPlanar(type_)) {
                buffer.m.planes = planes;
                buffer.length = VIDEO_MAX_PLANES;
            }
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) {
                int error = errno;
                device_->report("VIDIOC_QUERYBUF", error);
                return hresultFromErrno(error);
            }
            size_t length = multiPlanar(type_) ? planes[0].length : buffer.length;
            off_t offset = multiPlanar(type_) ? planes[0].m.mem_offset : buffer.m.offset;
            void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
            if (start == MAP_FAILED) {
                int error = errno;
                device_->report("mmap", error);
                return hresultFromErrno(error);
            }
            buffers_[i] = {start, length, false, false};
            samples_.push_back(std::make_unique<MappedSample>(
                i, static_cast<BYTE*>(start),
                static_cast<long>(std::min<size_t>(length, INT32_MAX))));
        }
        return S_OK;
    }

    // A refused buffer is offered once more (a driver may refuse one QBUF
    // and take the next); refused again, the stream goes on with the others.
    void queue(std::uint32_t index) PLATFORM_REQUIRES(mutex_) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            v4l2_plane planes[VIDEO_MAX_PLANES] = {};
            v4l2_buffer buffer = {};
            buffer.index = index;
            buffer.type = type_;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (multiPlanar(type_)) {
                buffer.m.planes = planes;
                buffer.length = 1;
            }
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) == 0) {
                buffers_[index].queued = true;
                return;
            }
            int error = errno;
            if (error == ENODEV)
                return; // unplugged: the streaming thread finds out on its own
            device_->report("VIDIOC_QBUF", error);
        }
    }

    void haltLocked() PLATFORM_REQUIRES(mutex_) {
        if (!streaming_)
            return;
        int type = static_cast<int>(type_);
        xioctl(fd_, VIDIOC_STREAMOFF, &type); // ENODEV after an unplug: stopped all the same
        streaming_ = false;
        for (Buffer& buffer : buffers_)
            buffer.queued = false;
    }

    const std::shared_ptr<V4l2Device> device_;
    const int fd_;
    const std::uint32_t type_;
    // Written by prepare() before the stream is shared, then fixed.
    FrameFormat format_;
    bool ownsQueue_ = false;
    std::vector<std::unique_ptr<MappedSample>> samples_;
    std::int64_t startNs_ = 0; // mutex_ (written by start(); the streaming thread reads it
                               // after start() returned)

    // Taken by the filter's thread (start, halt), the streaming thread (dequeue, requeue) and
    // whichever thread drops a sample's last reference (requeue). Every ioctl under it is
    // non-blocking.
    Mutex mutex_;
    bool streaming_ PLATFORM_GUARDED_BY(mutex_) = false;
    // The mappings are fixed after prepare().
    std::vector<Buffer> buffers_ PLATFORM_GUARDED_BY(mutex_);
};

ULONG MappedSample::Release() {
    long left = dropReference();
    if (left == 0) {
        // The stream may go with this reference, and this sample with it: nothing of the
        // sample is touched after the requeue.
        std::shared_ptr<CaptureStream> stream = std::move(keep_);
        stream->requeue(index_);
    }
    return static_cast<ULONG>(left);
}

// ---- The filter ----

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
    CapturePin* capture_ = nullptr;
    BasePin* analog_ = nullptr;

    // The filter lock (lock_) guards these; the streaming thread gets its own copies.
    std::shared_ptr<CaptureStream> stream_;
    BaseInputPin* receiver_ = nullptr; // one reference while the thread runs
    std::thread thread_;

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

class V4l2SourceFilter::CapturePin final : public BaseOutputPin, public IAMStreamConfig {
  public:
    explicit CapturePin(V4l2SourceFilter& source)
        : BaseOutputPin(source, u"Capture", &PIN_CATEGORY_CAPTURE), source_(source) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return BasePin::QueryInterface(iid, object);
    }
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
            RecursiveMutexLock lock(filter_.filterLock());
            if (filter_.state() != State_Stopped)
                return VFW_E_WRONG_STATE;
            const bool connected = peer_ != nullptr;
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
            std::shared_ptr<const std::vector<Capability>> capabilities =
                source_.device().capabilities();
            const std::vector<Capability>& list = *capabilities;
            if (index < 0)
                return E_INVALIDARG;
            if (static_cast<size_t>(index) >= list.size())
                return S_FALSE;
            const Capability& entry = list[static_cast<size_t>(index)];
            *type = createMediaType(entry.type.get());
            if (!*type)
                return E_OUTOFMEMORY;
            std::memcpy(caps, &entry.caps, sizeof entry.caps);
            return S_OK;
        });
    }

  protected:
    HRESULT completeConnect(BasePin& peer) override PLATFORM_REQUIRES(filter_.filterLock()) {
        HRESULT hr = BaseOutputPin::completeConnect(peer);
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

V4l2SourceFilter::V4l2SourceFilter(std::shared_ptr<V4l2Device> device)
    : BaseFilter("V4l2SourceFilter", kCaptureProxyClass), device_(std::move(device)),
      serial_(nextSerial.fetch_add(1)), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      controls_(*static_cast<IBaseFilter*>(this),
                device_->node().friendlyName + " (" + device_->node().node + ")",
                openControlNode(device_->node().node)) {
    auto capture = std::make_unique<CapturePin>(*this);
    capture_ = capture.get();
    pins_.push_back(std::move(capture));
    if (device_->needsCrossbar()) {
        auto analog = std::make_unique<AnalogInputPin>(*this);
        analog_ = analog.get();
        pins_.push_back(std::move(analog));
    }
}

V4l2SourceFilter::~V4l2SourceFilter() {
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
    crossbar->presetRoute(0, device_->currentInput());
    std::shared_ptr<V4l2Device> device = device_;
    crossbar->setRouteHook([device](long, long input) { return device->selectInput(input); });
    return {crossbar, crossbar->decoderOutput()};
}

std::u16string V4l2SourceFilter::crossbarName() const {
    const std::string& name = device_->node().friendlyName;
    return std::u16string(name.begin(), name.end()) + u" Crossbar";
}

bool V4l2SourceFilter::ownsCrossbar(const BaseFilter& filter) const {
    auto* crossbar = dynamic_cast<const CrossbarFilter*>(&filter);
    return crossbar && crossbar->owner() == serial_;
}

HRESULT V4l2SourceFilter::onPause(FILTER_STATE from) {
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
    if (stream_)
        stream_->halt();
    stream_.reset(); // the last sample back unmaps and closes, if one is still downstream
    device_->setActive(false);
}

void V4l2SourceFilter::startThread() {
    if (thread_.joinable() || wakeFd_ < 0)
        return;
    receiver_ = capture_->receiver();
    if (receiver_)
        receiver_->AddRef();
    stopRequested_.store(false);
    {
        MutexLock lock(firstMutex_);
        delivered_ = false;
        ended_ = false;
    }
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
    stopRequested_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach(); // the last reference went on the streaming thread itself
    else
        thread_.join();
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
    bool restarted = false; // a restart with no frame delivered since
    bool firstSent = false;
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
                LONGLONG mediaStart = chosen.sequence;
                LONGLONG mediaEnd = mediaStart + 1;
                sample->SetTime(&choice.start, &choice.end);
                sample->SetMediaTime(&mediaStart, &mediaEnd);
                sample->SetSyncPoint(TRUE);
                sample->SetDiscontinuity(choice.discontinuity ? TRUE : FALSE);
                if (receiver)
                    receiver->Receive(sample);
                sample->Release();
                restarted = false;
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
        device_->report("VIDIOC_DQBUF", error);
        if (error == ENODEV) {
            device_->lost.store(true);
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
    }
}

} // namespace

HRESULT createV4l2SourceFilter(const CaptureNode& node, REFIID iid, void** object) {
    *object = nullptr;
    auto device = std::make_shared<V4l2Device>(node);
    if (HRESULT hr = device->probe(); FAILED(hr))
        return hr;
    auto* filter = new V4l2SourceFilter(std::move(device));
    HRESULT hr = filter->queryInternal(iid, object);
    filter->Release();
    return hr;
}

} // namespace platform
