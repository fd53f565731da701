/*
 * Carries ioctls to the driver and translates between its structures and the program's own. A
 * caller fills a v4l2_format with toV4l2, hands it to xioctl and reads the driver's answer out of
 * the same structure with fromV4l2. When xioctl returns a negative value the reason is in errno,
 * which has to be saved before another call changes it and can then go through hresultFromErrno.
 * The functions keep no state of their own, and the multi-planar choice follows the buffer type
 * alone.
 */
#include "devices/v4l2/kernel.h"

#include "core/tracing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <sys/ioctl.h>
#include <time.h>

namespace platform {

std::int64_t timevalNs(const timeval& time) {
    // The spare second below the limit leaves room for the microseconds: 9223372035 s plus 999999
    // us still fits in 64 bits.
    constexpr std::int64_t kLimit = INT64_MAX / 1000000000 - 1;
    std::int64_t seconds = std::clamp<std::int64_t>(time.tv_sec, -kLimit, kLimit);
    std::int64_t micros = std::clamp<std::int64_t>(time.tv_usec, 0, 999999);
    return seconds * 1000000000 + micros * 1000;
}

namespace {

// The fault names of the requests a test may fail; nothing for the rest.
const char* faultName(unsigned long request) {
    switch (request) {
    case VIDIOC_QUERYCAP:
        return "ioctl(VIDIOC_QUERYCAP)";
    case VIDIOC_ENUM_FMT:
        return "ioctl(VIDIOC_ENUM_FMT)";
    case VIDIOC_G_FMT:
        return "ioctl(VIDIOC_G_FMT)";
    case VIDIOC_TRY_FMT:
        return "ioctl(VIDIOC_TRY_FMT)";
    case VIDIOC_S_FMT:
        return "ioctl(VIDIOC_S_FMT)";
    case VIDIOC_G_PARM:
        return "ioctl(VIDIOC_G_PARM)";
    case VIDIOC_S_PARM:
        return "ioctl(VIDIOC_S_PARM)";
    case VIDIOC_REQBUFS:
        return "ioctl(VIDIOC_REQBUFS)";
    case VIDIOC_QUERYBUF:
        return "ioctl(VIDIOC_QUERYBUF)";
    case VIDIOC_QBUF:
        return "ioctl(VIDIOC_QBUF)";
    case VIDIOC_DQBUF:
        return "ioctl(VIDIOC_DQBUF)";
    case VIDIOC_STREAMON:
        return "ioctl(VIDIOC_STREAMON)";
    case VIDIOC_STREAMOFF:
        return "ioctl(VIDIOC_STREAMOFF)";
    case VIDIOC_G_CTRL:
        return "ioctl(VIDIOC_G_CTRL)";
    case VIDIOC_S_CTRL:
        return "ioctl(VIDIOC_S_CTRL)";
    case VIDIOC_S_INPUT:
        return "ioctl(VIDIOC_S_INPUT)";
    default:
        // VIDIOC_ENUMINPUT, VIDIOC_G_INPUT and the frame size and interval enumerations end up
        // here, so xioctl sends them straight to the kernel.
        return nullptr;
    }
}

} // namespace

int xioctl(int fd, unsigned long request, void* argument) {
    // The test-control interface's seam: the request fails with the errno it was given.
    if (const char* name = faultName(request)) {
        if (std::optional<HRESULT> fault = injectedFault(name)) {
            logCall(name, "", *fault);
            // Set after the logging, which could itself change errno.
            errno = static_cast<int>(*fault);
            return -1;
        }
    }
    // Without the retry a signal would look like a driver error, and the enumeration loops, which
    // stop at the first failure, would return a shortened list.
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

// Decides which member of the fmt union is valid, so both conversions below have to ask it.
bool multiPlanar(std::uint32_t type) {
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

v4l2_format toV4l2(const FrameFormat& format, std::uint32_t type) {
    // Fields not set below stay zero. A bytesperline and sizeimage of 0 leave the layout to the
    // driver.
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

// On false the format keeps the values it had. The frame interval is not touched either way, since
// v4l2_format carries none.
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

HRESULT hresultFromErrno(int error) {
    switch (error) {
    // A failed call without an errno must still give a failure code; 0 would read as S_OK.
    case 0:
        return E_FAIL;
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EINVAL:
        return E_INVALIDARG;
    case EACCES:
    case EPERM:
        return E_ACCESSDENIED;
    // The Win32 errors of the same meaning, as an HRESULT carries them (FACILITY_WIN32).
    case EBUSY:
        return MAKE_HRESULT_FROM_BITS(0x800700AAu); // ERROR_BUSY
    // V4l2Device::open also sets ENODEV when the node now belongs to another device.
    case ENODEV:
    case ENXIO:
    case ENOENT:
        return MAKE_HRESULT_FROM_BITS(0x8007048Fu); // ERROR_DEVICE_NOT_CONNECTED
    case EIO:
        return MAKE_HRESULT_FROM_BITS(0x8007045Du); // ERROR_IO_DEVICE
    default:
        return E_FAIL;
    }
}

} // namespace platform
