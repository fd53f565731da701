// What the V4L2 benchmarks share: the ioctl wrapper, the process's CPU time, the time of one
// frame copy, a capture format at the fastest rate the node lists, and a bare reader's mapped
// buffer queue.
#pragma once

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace benchv4l2 {

inline int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do
        result = ioctl(fd, request, argument);
    while (result == -1 && errno == EINTR);
    return result;
}

// User + system time of the whole process (every thread), in seconds.
inline double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Median time of one copy of `bytes`, back to back on two buffers.
inline double copySeconds(std::size_t bytes) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> a(bytes, 1), b(bytes, 2);
    std::vector<double> times;
    for (int round = 0; round < 31; ++round) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 10; ++i) {
            std::memcpy(b.data(), a.data(), bytes);
            asm volatile("" : : "r"(b.data()) : "memory");
        }
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count() / 10);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The size in `fourcc` at the fastest rate the node lists for it, as camTap's open chooses it;
// false if the node refuses. `rate` gets the frame interval set.
inline bool setFastestFormat(const std::string& node, int width, int height, std::uint32_t fourcc,
                             v4l2_fract* rate) {
    int fd = open(node.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(width);
    format.fmt.pix.height = static_cast<std::uint32_t>(height);
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    bool ok = xioctl(fd, VIDIOC_S_FMT, &format) == 0 &&
              format.fmt.pix.width == static_cast<std::uint32_t>(width) &&
              format.fmt.pix.height == static_cast<std::uint32_t>(height) &&
              format.fmt.pix.pixelformat == fourcc;
    v4l2_frmivalenum interval{};
    interval.pixel_format = fourcc;
    interval.width = format.fmt.pix.width;
    interval.height = format.fmt.pix.height;
    v4l2_fract fastest{0, 0};
    for (; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE)
            break;
        v4l2_fract f = interval.discrete;
        if (fastest.denominator == 0 ||
            static_cast<double>(f.numerator) / f.denominator <
                static_cast<double>(fastest.numerator) / fastest.denominator)
            fastest = f;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = fastest;
    if (ok && fastest.denominator != 0 && xioctl(fd, VIDIOC_S_PARM, &parm) == 0)
        fastest = parm.parm.capture.timeperframe;
    close(fd);
    if (rate)
        *rate = fastest;
    return ok;
}

// A bare reader's hold on a node: four buffers asked for, mapped and queued, the stream on;
// everything undone when it goes.
class MappedQueue {
  public:
    explicit MappedQueue(int fd) : fd_(fd) {
        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) != 0)
            return;
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            xioctl(fd_, VIDIOC_QUERYBUF, &buffer);
            maps_.emplace_back(mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                    buffer.m.offset),
                               buffer.length);
            xioctl(fd_, VIDIOC_QBUF, &buffer);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        streaming_ = !maps_.empty() && xioctl(fd_, VIDIOC_STREAMON, &type) == 0;
    }
    ~MappedQueue() {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (streaming_)
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        for (auto [map, length] : maps_)
            munmap(map, length);
        v4l2_requestbuffers request{};
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &request);
    }
    MappedQueue(const MappedQueue&) = delete;
    MappedQueue& operator=(const MappedQueue&) = delete;

    bool streaming() const { return streaming_; }
    // The next frame, waiting up to a second for it; false without one.
    bool dequeue(v4l2_buffer& buffer) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return false;
        buffer = {};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        return xioctl(fd_, VIDIOC_DQBUF, &buffer) == 0;
    }
    void requeue(v4l2_buffer& buffer) { xioctl(fd_, VIDIOC_QBUF, &buffer); }
    const std::uint8_t* data(std::uint32_t index) const {
        return static_cast<const std::uint8_t*>(maps_[index].first);
    }

  private:
    const int fd_;
    std::vector<std::pair<void*, std::size_t>> maps_;
    bool streaming_ = false;
};

} // namespace benchv4l2
