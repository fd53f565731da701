// One contender of the peers benchmark (bench/peers-bench.sh) at a time, measured over the same
// window as the others: after 15 frames, for SECONDS seconds, the process's CPU (all threads)
// per frame. Prints one line: "frames N cpu SECONDS wall SECONDS", then for camTap "dropped N"
// (frames it delivered that nobody collected), for the bare reader "floor SECONDS".
//
//   peers_bench camtap DEVICE SECONDS       camTap in callback mode, frames collected with
//                                           GetPixels (the device's current format)
//   peers_bench bare NODE SECONDS           a minimal reader: mmap, DQBUF, YUYV through
//                                           libyuv or MJPEG through tjDecompress2 into
//                                           bottom-up RGB24, QBUF; "floor" adds the two
//                                           passes over the RGB24 frame the library makes
//   peers_bench format NODE W H FOURCC      sets a capture format at the fastest rate listed
//                                           for it (vivid) and prints that rate
#include "camTap.h"

#include <libyuv.h>
#include <turbojpeg.h>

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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kWarmUp = 15;

int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do
        result = ioctl(fd, request, argument);
    while (result == -1 && errno == EINTR);
    return result;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Counts frames over the window that starts with the 15th.
struct Window {
    long frames = -kWarmUp;
    double cpu0 = 0, cpu = 0, wall = 0;
    Clock::time_point start;
    // True while the window is open.
    bool frame(double seconds) {
        if (++frames == 0) {
            cpu0 = cpuSeconds();
            start = Clock::now();
        }
        return frames <= 0 || Clock::now() - start < std::chrono::duration<double>(seconds);
    }
    void close() {
        cpu = cpuSeconds() - cpu0;
        wall = std::chrono::duration<double>(Clock::now() - start).count();
        frames = std::max(0L, frames);
    }
};

// Median time of one copy of the frame, back to back on two buffers.
double copySeconds(std::size_t bytes) {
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

int camtapRun(int device, double seconds) {
    verbose = false;
    camTap capture;
    // A mode of all zeros keeps the device's format and counts the frames nobody collected.
    capture.setMode(device, 0, 0, 0, 0);
    if (!capture.openDevice(device)) {
        std::fprintf(stderr, "peers_bench: device %d did not open\n", device);
        return 1;
    }
    std::vector<unsigned char> frame(static_cast<std::size_t>(capture.frameSize(device)));
    Window window;
    const auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(seconds) + 60);
    bool open = true;
    while (open && Clock::now() < deadline)
        if (capture.GetPixels(device, frame.data(), false, false))
            open = window.frame(seconds);
    window.close();
    unsigned long dropped = capture.framesDropped(device);
    capture.closeDevice(device);
    std::printf("frames %ld cpu %.6f wall %.3f dropped %lu\n", window.frames, window.cpu,
                window.wall, dropped);
    return window.frames > 0 ? 0 : 1;
}

int bareRun(const std::string& node, double seconds) {
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return 1;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &format) != 0)
        return 1;
    const int width = static_cast<int>(format.fmt.pix.width);
    const int height = static_cast<int>(format.fmt.pix.height);
    const bool mjpeg = format.fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG;
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0)
        return 1;
    std::vector<std::pair<void*, std::size_t>> maps;
    for (std::uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        xioctl(fd, VIDIOC_QUERYBUF, &buffer);
        maps.emplace_back(
            mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buffer.m.offset),
            buffer.length);
        xioctl(fd, VIDIOC_QBUF, &buffer);
    }
    std::vector<std::uint8_t> argb(static_cast<std::size_t>(width) * height * 4);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    tjhandle jpeg = tjInitDecompress();
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd, VIDIOC_STREAMON, &type);
    Window window;
    bool open = true;
    while (open) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &buffer) != 0)
            continue;
        const auto* data = static_cast<const std::uint8_t*>(maps[buffer.index].first);
        if (mjpeg) {
            tjDecompress2(jpeg, data, buffer.bytesused, rgb.data(), width, width * 3, height,
                          TJPF_BGR, TJFLAG_BOTTOMUP);
        } else {
            libyuv::YUY2ToARGB(data, width * 2, argb.data(), width * 4, width, height);
            libyuv::ARGBToRGB24(argb.data(), width * 4, rgb.data(), width * 3, width, -height);
        }
        open = window.frame(seconds);
        xioctl(fd, VIDIOC_QBUF, &buffer);
    }
    window.close();
    xioctl(fd, VIDIOC_STREAMOFF, &type);
    tjDestroy(jpeg);
    for (auto [map, length] : maps)
        munmap(map, length);
    request.count = 0;
    xioctl(fd, VIDIOC_REQBUFS, &request);
    close(fd);
    const double copy = copySeconds(rgb.size());
    std::printf("frames %ld cpu %.6f wall %.3f floor %.6f\n", window.frames, window.cpu,
                window.wall, window.frames ? window.cpu + 2 * copy * window.frames : 0.0);
    return window.frames > 0 ? 0 : 1;
}

// The size and format at the fastest rate the node lists for them, as camTap's open chooses it;
// prints that rate as frames per second "denominator/numerator" for the peers' options.
int setFormat(const std::string& node, int width, int height, const std::string& fourcc) {
    int fd = open(node.c_str(), O_RDWR);
    if (fd < 0 || fourcc.size() != 4)
        return 1;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<std::uint32_t>(width);
    format.fmt.pix.height = static_cast<std::uint32_t>(height);
    format.fmt.pix.pixelformat = v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
    format.fmt.pix.field = V4L2_FIELD_NONE;
    bool ok = xioctl(fd, VIDIOC_S_FMT, &format) == 0 &&
              format.fmt.pix.width == static_cast<std::uint32_t>(width) &&
              format.fmt.pix.height == static_cast<std::uint32_t>(height);
    v4l2_frmivalenum interval{};
    interval.pixel_format = format.fmt.pix.pixelformat;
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
    ok = ok && fastest.denominator != 0 && xioctl(fd, VIDIOC_S_PARM, &parm) == 0;
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "peers_bench: %s refused %dx%d %s\n", node.c_str(), width, height,
                     fourcc.c_str());
        return 1;
    }
    std::printf("%u/%u\n", parm.parm.capture.timeperframe.denominator,
                parm.parm.capture.timeperframe.numerator);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "camtap" && argc == 4)
        return camtapRun(std::atoi(argv[2]), std::atof(argv[3]));
    if (mode == "bare" && argc == 4)
        return bareRun(argv[2], std::atof(argv[3]));
    if (mode == "format" && argc == 6)
        return setFormat(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fprintf(stderr, "usage: peers_bench camtap DEVICE SECONDS | bare NODE SECONDS | "
                         "format NODE W H FOURCC\n");
    return 2;
}
