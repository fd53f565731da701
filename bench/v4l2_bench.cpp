// Streaming a real V4L2 camera: camTap's CPU per delivered frame in callback mode against the
// floor its design allows, in the same run. Meant for the kernel's vivid driver in the VM:
//
//   scripts/vivid-vm.sh build/bench/v4l2_bench
//
// The floor is a minimal reader written here (mmap, DQBUF, the YUY2 to bottom-up RGB24
// conversion with libyuv, QBUF) plus the two passes over the RGB24 frame that the library
// defines (the receiver's copy and the conversion GetPixels makes), timed as two copies of that
// frame. camTap streams the first capture device of the list (the lowest-numbered capture
// node), collected by one thread calling GetPixels. CPU is the process's user + system time,
// streaming threads included, over the frames collected; the driver's own work happens in
// the kernel's threads and counts for neither.
#include "camTap.h"
#include "v4l2_bench_support.h"

#include <libyuv.h>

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

using benchv4l2::cpuSeconds;
using benchv4l2::xioctl;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 10.0;
constexpr double kTarget = 1.15;

// The lowest-numbered node that captures and streams, as the device list puts it first.
std::string firstCaptureNode() {
    for (int n = 0; n < 64; ++n) {
        std::string path = "/dev/video" + std::to_string(n);
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability caps{};
        bool capture = false;
        if (xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
            std::uint32_t c =
                caps.capabilities & V4L2_CAP_DEVICE_CAPS ? caps.device_caps : caps.capabilities;
            capture = c & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE) &&
                      c & V4L2_CAP_STREAMING;
        }
        close(fd);
        if (capture)
            return path;
    }
    return {};
}

// YUYV at the size, at the fastest rate the node lists for it; false if the node refuses.
bool setFormat(const std::string& node, int width, int height) {
    return benchv4l2::setFastestFormat(node, width, height, V4L2_PIX_FMT_YUYV, nullptr);
}

struct Run {
    long frames = 0;
    double cpu = 0; // seconds
    double wall = 0;
};

// DQBUF, the conversion, QBUF for kSeconds, on a queue of its own (gone before the node closes).
Run streamBare(int fd, int width, int height) {
    Run run;
    std::vector<std::uint8_t> argb(static_cast<std::size_t>(width) * height * 4);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    benchv4l2::MappedQueue queue(fd);
    if (!queue.streaming())
        return run;
    const double cpu0 = cpuSeconds();
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(kSeconds)) {
        v4l2_buffer buffer;
        if (!queue.dequeue(buffer))
            continue;
        const std::uint8_t* yuy2 = queue.data(buffer.index);
        libyuv::YUY2ToARGB(yuy2, width * 2, argb.data(), width * 4, width, height);
        libyuv::ARGBToRGB24(argb.data(), width * 4, rgb.data(), width * 3, width, -height);
        ++run.frames;
        queue.requeue(buffer);
    }
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = cpuSeconds() - cpu0;
    return run;
}

// The least a program needs to get the camera's frames as bottom-up RGB24.
Run bareReader(const std::string& node, int width, int height) {
    Run run;
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return run;
    run = streamBare(fd, width, height);
    close(fd);
    return run;
}

Run throughCamTap(int width, int height) {
    Run run;
    camTap capture;
    if (!capture.openDevice(0) || capture.frameWidth(0) != width ||
        capture.frameHeight(0) != height) {
        std::fprintf(stderr, "v4l2_bench: device 0 did not open at %dx%d\n", width, height);
        return run;
    }
    std::vector<unsigned char> frame(static_cast<std::size_t>(capture.frameSize(0)));
    capture.GetPixels(0, frame.data(), false, false); // the stream is up
    const double cpu0 = cpuSeconds();
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < std::chrono::duration<double>(kSeconds))
        if (capture.GetPixels(0, frame.data(), false, false))
            ++run.frames;
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpu = cpuSeconds() - cpu0;
    capture.closeDevice(0);
    return run;
}

} // namespace

int main() {
    verbose = false;
    const std::string node = firstCaptureNode();
    if (node.empty()) {
        std::fprintf(stderr, "v4l2_bench: no V4L2 capture node (run it in the VM)\n");
        return 1;
    }
    std::printf("V4L2 streaming of %s for %.0f s each, YUYV, callback mode\n", node.c_str(),
                kSeconds);
    std::printf("%-9s %7s %7s | %10s %10s %10s | %8s %8s\n", "size", "fps cT", "fps bare",
                "us/fr cT", "us/fr bare", "floor", "x floor", "x bare");
    int missed = 0, measured = 0;
    for (auto [width, height] : {std::pair{640, 360}, std::pair{1280, 720}}) {
        if (!setFormat(node, width, height)) {
            std::printf("%dx%d: the device refused the format\n", width, height);
            ++missed;
            continue;
        }
        Run bare = bareReader(node, width, height);
        Run lib = throughCamTap(width, height);
        if (bare.frames == 0 || lib.frames == 0) {
            std::printf("%dx%d: no frames (bare %ld, camTap %ld)\n", width, height, bare.frames,
                        lib.frames);
            ++missed;
            continue;
        }
        const double copy = benchv4l2::copySeconds(static_cast<std::size_t>(width) * height * 3);
        const double barePerFrame = bare.cpu / bare.frames;
        const double libPerFrame = lib.cpu / lib.frames;
        const double floor = barePerFrame + 2 * copy;
        char size[16];
        std::snprintf(size, sizeof size, "%dx%d", width, height);
        std::printf("%-9s %7.1f %7.1f | %10.0f %10.0f %10.0f | %7.2fx %7.2fx\n", size,
                    lib.frames / lib.wall, bare.frames / bare.wall, libPerFrame * 1e6,
                    barePerFrame * 1e6, floor * 1e6, libPerFrame / floor,
                    libPerFrame / barePerFrame);
        ++measured;
        missed += libPerFrame / floor > kTarget;
    }
    std::printf("target (camTap at most %.2fx the floor): %s\n", kTarget,
                missed ? "missed" : "met at both sizes");
    return measured > 0 ? 0 : 1;
}
