/*
 * Opens a V4L2 capture node, finds out what it can deliver and sets its input, format and frame
 * rate. The public methods open a descriptor of their own when they need the driver and close it
 * before returning; the overloads that take a descriptor do the work and leave it open. probe has
 * to come first, because it finds the buffer type and the current format on which the others
 * build. The input, the format and the cached capability list are changed under mutex_. A format
 * goes through a trial and a check before it is set, and format_ then holds what the driver
 * answered.
 */
#include "devices/v4l2/node.h"

#include "devices/v4l2/kernel.h"
#include "devices/v4l2/listing.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

// The formats an unusable current format is replaced with, in order of preference.
constexpr std::uint32_t kFallbackFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG,
                                              V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_BGR24};

// The order matters: a tuner is recognised by its type before its video standards could make it
// look like a plain analog input. What has neither digital timings nor a standard, as with a
// webcam, counts as USB.
long physicalType(const v4l2_input& input) {
    if (input.type == V4L2_INPUT_TYPE_TUNER)
        return PhysConn_Video_Tuner;
    if (input.capabilities & V4L2_IN_CAP_DV_TIMINGS)
        return PhysConn_Video_SerialDigital;
    if (input.std != 0 || (input.capabilities & V4L2_IN_CAP_STD)) {
        const char* name = reinterpret_cast<const char*>(input.name);
        // V4L2 has no input type for S-Video, so the driver's name for the input decides. Other
        // analog inputs count as composite.
        return std::strstr(name, "S-Video") ? PhysConn_Video_SVideo : PhysConn_Video_Composite;
    }
    return PhysConn_Video_USB;
}

} // namespace

// Returns a descriptor the caller must close, or -1 with errno set for hresultFromErrno.
int V4l2Device::open() const {
    int fd = ::open(node_.node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved because report may change errno, which the callers read after the return.
        int error = errno;
        report("open", error);
        errno = error;
        return -1;
    }
    // A /dev/video number can pass to another device after a replug, so the bus address and the
    // sysfs name are compared with those recorded for this device before the descriptor is handed
    // out.
    v4l2_capability capability = {};
    int queried = xioctl(fd, VIDIOC_QUERYCAP, &capability);
    // ENODEV stands for a query that worked but met a different device; hresultFromErrno then
    // reports it as not connected.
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
        // Closing and printing may have changed errno since the failure.
        errno = error;
        return -1;
    }
    return fd;
}

HRESULT V4l2Device::probe() {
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

HRESULT V4l2Device::selectInput(long input) {
    MutexLock lock(mutex_);
    // A running stream refuses even the input already selected, whereas a connected but stopped
    // one accepts that and refuses only a change.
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
        // The driver has already switched, so input_ follows at once and stays right even if no
        // format is found below. format_ changes only on success.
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

HRESULT V4l2Device::setFormat(const AM_MEDIA_TYPE& type, const FormatRefusal& refuse) {
    const VIDEOINFOHEADER* info = videoInfo(type);
    if (!info || type.majortype != MEDIATYPE_Video)
        return VFW_E_INVALIDMEDIATYPE;
    // With padded rows biWidth is the stride, not the picture. A 640 pixel wide YUYV picture with
    // 1344 bytes per row has a biWidth of 672 and an rcSource from 0 to 640, and 640 is the width
    // to ask for. Empty rectangles mean that biWidth is the picture width.
    LONG width = info->rcSource.right > info->rcSource.left
                     ? info->rcSource.right - info->rcSource.left
                     : info->bmiHeader.biWidth;
    // A negative biHeight only marks a top-down picture.
    LONG height =
        info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
    if (width <= 0 || height <= 0)
        return VFW_E_INVALIDMEDIATYPE;
    // Held until the private overload returns, so the stream state, the buffer type and format_
    // cannot change between the trial and the setting by another holder of mutex_. The refuse
    // callback therefore runs with the mutex held.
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

// Builds the list on the first call and hands out the same one until selectInput resets it.
// Callers share ownership of a constant list, so one they still hold outlives the reset.
std::shared_ptr<const std::vector<Capability>> V4l2Device::capabilities() {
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

bool V4l2Device::sameSysfsName() const {
    size_t slash = node_.node.rfind('/');
    // For /dev/video0 this reads /sys/class/video4linux/video0/name. A path without a slash is
    // used whole, because npos + 1 wraps to 0.
    std::ifstream file("/sys/class/video4linux/" + node_.node.substr(slash + 1) + "/name");
    std::string name;
    if (!std::getline(file, name))
        return true; // no sysfs to ask
    return name == node_.sysfsName;
}

HRESULT V4l2Device::probe(int fd) {
    v4l2_capability capability = {};
    if (xioctl(fd, VIDIOC_QUERYCAP, &capability) < 0) {
        int error = errno;
        report("VIDIOC_QUERYCAP", error);
        return hresultFromErrno(error);
    }
    // With V4L2_CAP_DEVICE_CAPS set, capabilities describes the whole physical device and
    // device_caps just this node, so a sibling node's abilities are not taken for its own.
    std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                          : capability.capabilities;
    // Single-planar capture wins when both are offered. type_ goes into the later format and rate
    // requests, so it must be set before chooseFormat.
    type_ = (caps & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                            : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    bool analog = false;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_input input = {};
        input.index = index;
        if (xioctl(fd, VIDIOC_ENUMINPUT, &input) < 0)
            break;
        long physical = physicalType(input);
        analog =
            analog || (physical != PhysConn_Video_USB && physical != PhysConn_Video_SerialDigital);
        // The position in the vector is the V4L2 input number, the same number selectInput passes
        // to the driver.
        inputTypes_.push_back(physical);
    }
    // A lone USB input needs no crossbar; a lone composite input does, and so do two inputs of
    // whatever type.
    needsCrossbar_ = inputTypes_.size() > 1 || analog;
    int input = 0;
    // A driver that cannot name its current input is taken to be at input 0.
    input_ = xioctl(fd, VIDIOC_G_INPUT, &input) == 0 ? input : 0;
    return chooseFormat(fd, format_);
}

// Starts from the format the driver has now and looks for a replacement only if that cannot be
// delivered. chosen is written only on success, so the caller's format survives a failure.
HRESULT V4l2Device::chooseFormat(int fd, FrameFormat& chosen) const {
    v4l2_format current = {};
    current.type = type_;
    if (xioctl(fd, VIDIOC_G_FMT, &current) < 0) {
        int error = errno;
        report("VIDIOC_G_FMT", error);
        return hresultFromErrno(error);
    }
    FrameFormat format;
    std::string why =
        fromV4l2(current, format) ? undeliverable(format) : "its planes lie apart in memory";
    bool usable = why.empty();
    if (!usable) {
        std::vector<std::uint32_t> listed = listFormats(fd, type_);
        for (std::uint32_t fourcc : kFallbackFormats) {
            // The replacement must be offered at the current picture size, so a fallback changes
            // the pixel format and not the dimensions asked for.
            if (std::find(listed.begin(), listed.end(), fourcc) == listed.end() ||
                !listsSize(listSizes(fd, fourcc), format.width, format.height))
                continue;
            FrameFormat wanted = format;
            wanted.pixelformat = fourcc;
            // The old stride and size belong to the old pixel format; 0 lets the driver work out
            // new ones.
            wanted.bytesperline = 0;
            wanted.sizeimage = 0;
            v4l2_format trial = toV4l2(wanted, type_);
            FrameFormat tried;
            // VIDIOC_TRY_FMT leaves the device as it is, but the driver may answer with another
            // pixel format instead of failing, hence the comparison with fourcc.
            if (xioctl(fd, VIDIOC_TRY_FMT, &trial) == 0 && fromV4l2(trial, tried) &&
                tried.pixelformat == fourcc && !describeFrameFormat(tried).empty()) {
                format = tried;
                usable = true;
                break;
            }
        }
    }
    if (!usable) {
        std::fprintf(stderr,
                     "camTap platform: %s (%s): no deliverable format at %ux%u (current %s: "
                     "%s)\n",
                     node_.friendlyName.c_str(), node_.node.c_str(), format.width, format.height,
                     modeName(format).c_str(), why.c_str());
        return VFW_E_NO_ACCEPTABLE_TYPES;
    }
    // The fastest listed rate is preferred. Without a usable list the driver's current rate is
    // taken, provided it flags timeperframe as supported; otherwise the interval stays 0/0,
    // unknown.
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

// Adds one entry for each deliverable combination of pixel format, size and interval, in the
// driver's own order. Combinations the driver alters to another pixel format, or that cannot be
// described as a media type, are left out.
void V4l2Device::listCapabilities(int fd, std::vector<Capability>& list) const {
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
            // The driver may also adjust the size, so from here on format holds its answer and
            // wanted is no longer used.
            if (xioctl(fd, VIDIOC_TRY_FMT, &trial) != 0 || !fromV4l2(trial, format) ||
                format.pixelformat != fourcc)
                continue;
            IntervalList intervals = listIntervals(fd, fourcc, format.width, format.height);
            std::vector<std::pair<Interval, Interval>> ranges;
            if (intervals.range)
                ranges.push_back(*intervals.range);
            // A discrete interval becomes a range with equal ends, so the loop below handles both
            // kinds alike.
            for (const Interval& i : intervals.discrete)
                ranges.emplace_back(i, i);
            if (ranges.empty()) {
                // No rates listed: the one the device runs at.
                Interval now{format_.intervalNumerator, format_.intervalDenominator};
                ranges.emplace_back(now, now);
            }
            for (const auto& [fastest, slowest] : ranges) {
                // The media type carries the fastest rate of its range; the slowest appears only
                // in the caps.
                format.intervalNumerator = fastest.numerator;
                format.intervalDenominator = fastest.denominator;
                Capability entry;
                entry.type = describeFrameFormat(format);
                if (entry.type.empty())
                    continue;
                VIDEO_STREAM_CONFIG_CAPS& c = entry.caps;
                c.guid = FORMAT_VideoInfo;
                c.InputSize = {static_cast<LONG>(format.width), static_cast<LONG>(format.height)};
                c.MinCroppingSize = c.MaxCroppingSize = c.InputSize;
                c.CropGranularityX = c.CropGranularityY = 1;
                c.CropAlignX = c.CropAlignY = 1;
                c.MinOutputSize = {static_cast<LONG>(size.minWidth),
                                   static_cast<LONG>(size.minHeight)};
                // The driver may have rounded the tried size up past the listed one, so the
                // maximum covers both.
                c.MaxOutputSize = {static_cast<LONG>(std::max(size.width, format.width)),
                                   static_cast<LONG>(std::max(size.height, format.height))};
                c.OutputGranularityX = static_cast<int>(size.stepWidth);
                c.OutputGranularityY = static_cast<int>(size.stepHeight);
                c.MinFrameInterval = timePerFrame(fastest.numerator, fastest.denominator);
                c.MaxFrameInterval = timePerFrame(slowest.numerator, slowest.denominator);
                // Bits per second are frame bytes times 8 times 10000000 over the frame time. For
                // 614400 bytes at 333333 units that is 147456147. The sum is done in double and
                // capped, since 16588800 bytes at 30 fps would come to about 3.98 billion, more
                // than a LONG holds. An unknown frame time gives 0 instead of a division by zero.
                auto bits = [&](REFERENCE_TIME frameTime) -> LONG {
                    if (frameTime <= 0)
                        return 0;
                    return static_cast<LONG>(std::min(static_cast<double>(format.sizeimage) * 8.0 *
                                                          1e7 / static_cast<double>(frameTime),
                                                      static_cast<double>(INT32_MAX)));
                };
                // The bounds cross over: the shortest interval gives the highest bit rate.
                c.MaxBitsPerSecond = bits(c.MinFrameInterval);
                c.MinBitsPerSecond = bits(c.MaxFrameInterval);
                list.push_back(std::move(entry));
            }
        }
    }
}

// Runs with mutex_ held by the public overload. Up to VIDIOC_S_FMT the driver is only asked, so a
// refusal before that point leaves the device and format_ as they were.
HRESULT V4l2Device::setFormat(int fd, const AM_MEDIA_TYPE& type, const VIDEOINFOHEADER* info,
                              std::uint32_t width, std::uint32_t height,
                              const FormatRefusal& refuse) {
    std::vector<std::uint32_t> listed = listFormats(fd, type_);
    // A subtype may stand for several FOURCCs. One the driver does not list, or answers with
    // another format or size, passes the turn to the next; later failures end the search.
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
        // A driver adjusts what it cannot do and still reports success, so the answer must match
        // the request in format, width and height.
        if (xioctl(fd, VIDIOC_TRY_FMT, &trial) < 0 || !fromV4l2(trial, tried) ||
            tried.pixelformat != fourcc || tried.width != width || tried.height != height)
            continue;
        // The rate: the one asked for, else the fastest listed.
        Interval interval;
        // If the driver lists no rate and none was asked for, the interval stays 0/0 and no rate
        // is sent below.
        if (info->AvgTimePerFrame > 0) {
            interval = intervalFor(info->AvgTimePerFrame, listIntervals(fd, fourcc, width, height));
        } else if (std::optional<Interval> fastest = fastestInterval(fd, fourcc, width, height)) {
            interval = *fastest;
        }
        tried.intervalNumerator = interval.numerator;
        tried.intervalDenominator = interval.denominator;
        if (std::string why = undeliverable(tried); !why.empty()) {
            std::fprintf(stderr, "camTap platform: %s (%s): %s cannot be delivered: %s\n",
                         node_.friendlyName.c_str(), node_.node.c_str(), modeName(tried).c_str(),
                         why.c_str());
            return VFW_E_INVALIDMEDIATYPE;
        }
        // The caller sees the exact type, with the driver's stride and the chosen rate, while it
        // can still turn it down without the device having changed.
        if (HRESULT hr = refuse(describeFrameFormat(tried)); FAILED(hr))
            return hr;
        v4l2_format set = toV4l2(tried, type_);
        if (xioctl(fd, VIDIOC_S_FMT, &set) < 0) {
            int error = errno;
            report("VIDIOC_S_FMT", error);
            return hresultFromErrno(error);
        }
        FrameFormat result;
        // The driver may answer the real request differently from the trial, so its result is
        // checked again before it is stored.
        if (!fromV4l2(set, result) || describeFrameFormat(result).empty())
            return VFW_E_INVALIDMEDIATYPE;
        result.intervalNumerator = interval.numerator;
        result.intervalDenominator = interval.denominator;
        // The rate goes out after the format, since setting a format may reset it.
        if (interval.numerator && interval.denominator) {
            v4l2_streamparm parm = {};
            parm.type = type_;
            parm.parm.capture.timeperframe = {interval.numerator, interval.denominator};
            // The driver writes back the interval it really uses, which may differ from the one
            // asked for. If the request fails, the format still stands and keeps the requested
            // interval.
            if (xioctl(fd, VIDIOC_S_PARM, &parm) == 0) {
                result.intervalNumerator = parm.parm.capture.timeperframe.numerator;
                result.intervalDenominator = parm.parm.capture.timeperframe.denominator;
            }
        }
        format_ = result;
        return S_OK;
    }
    // Reached when the subtype has no FOURCC that the driver both lists and accepts at this exact
    // size.
    return VFW_E_INVALIDMEDIATYPE;
}

} // namespace platform
