// The kernel's side of a V4L2 node: ioctl retried on EINTR, formats in and out of the kernel's
// structures, buffer timestamps, and errno as an HRESULT.
#pragma once

#include "devices/v4l2/formats.h"
#include "win32/platform.h"

#include <linux/videodev2.h>

#include <cstdint>

namespace platform {

int xioctl(int fd, unsigned long request, void* argument);
// CLOCK_MONOTONIC, the clock of the buffers' timestamps.
std::int64_t monotonicNs();
// A buffer's timestamp in nanoseconds, saturated: the driver's seconds may be anything.
std::int64_t timevalNs(const timeval& time);
bool multiPlanar(std::uint32_t type);
v4l2_format toV4l2(const FrameFormat& format, std::uint32_t type);
// False for a format whose planes lie apart in memory: one buffer is one sample here.
bool fromV4l2(const v4l2_format& v, FrameFormat& format);

// The HRESULT a failed system call with this errno reports.
HRESULT hresultFromErrno(int error);

} // namespace platform
