// One contender of the peers benchmark (bench/peers-bench.sh) at a time, measured over the same
// window as the others: after 15 frames, for SECONDS seconds, the process's CPU (all threads)
// per frame. Prints one line: "frames N cpu SECONDS wall SECONDS", for the bare reader then
// "floor SECONDS".
//
//   peers_bench camtap DEVICE SECONDS [DECODE]
//                                           camTap in callback mode, frames collected with
//                                           GetPixels (the device's current format); DECODE,
//                                           for MJPEG: accurate (the default) or fast
//                                           (setDecodeQuality's fast decode)
//   peers_bench bare NODE SECONDS [DECODE]  a minimal reader: mmap, DQBUF, YUYV through
//                                           libyuv or MJPEG through tjDecompress2 into
//                                           bottom-up RGB24, QBUF; "floor" adds the two
//                                           passes over the RGB24 frame the library makes.
//                                           DECODE, for MJPEG: accurate (the default, what
//                                           camTap does), fast (the fast IDCT and chroma
//                                           replication) or planes (the accurate IDCT into
//                                           planar YUV, no chroma upsampling or conversion)
//   peers_bench format NODE W H FOURCC      sets a capture format at the fastest rate listed
//                                           for it (vivid) and prints that rate
#include "camTap.h"
#include "v4l2_bench_support.h"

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
#include <optional>
#include <string>
#include <vector>

namespace {

using benchv4l2::cpuSeconds;
using benchv4l2::xioctl;
using Clock = std::chrono::steady_clock;
constexpr long kWarmUp = 15;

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

int camtapRun(int device, double seconds, bool fast) {
    verbose = false;
    camTap capture;
    if (fast) {
        capture.setDecodeQuality(device, CAMTAP_DECODE_FAST);
    }
    // The device's current format, the one the peers are given: a mode choice could pick a
    // format that needs no conversion (RGB24 from vivid).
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
    capture.closeDevice(device);
    std::printf("frames %ld cpu %.6f wall %.3f\n", window.frames, window.cpu, window.wall);
    return window.frames > 0 ? 0 : 1;
}

enum class Decode { accurate, fast, planes };

std::optional<Decode> decodeNamed(const std::string& name) {
    if (name == "accurate")
        return Decode::accurate;
    if (name == "fast")
        return Decode::fast;
    if (name == "planes")
        return Decode::planes;
    return std::nullopt;
}

// DQBUF, the decode or conversion, QBUF over the window, on a queue of its own.
Window streamBare(int fd, const v4l2_format& format, double seconds, Decode decode) {
    Window window;
    const int width = static_cast<int>(format.fmt.pix.width);
    const int height = static_cast<int>(format.fmt.pix.height);
    const bool mjpeg = format.fmt.pix.pixelformat == V4L2_PIX_FMT_MJPEG;
    std::vector<std::uint8_t> argb(static_cast<std::size_t>(width) * height * 4);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    // Planes as large as 4:4:4 needs: each plane fits in a third of the RGB24 frame.
    unsigned char* planes[3] = {rgb.data(), rgb.data() + rgb.size() / 3,
                                rgb.data() + 2 * rgb.size() / 3};
    int strides[3] = {width, width, width};
    const int flags =
        TJFLAG_BOTTOMUP | (decode == Decode::fast ? TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE : 0);
    benchv4l2::MappedQueue queue(fd);
    if (!queue.streaming())
        return window;
    tjhandle jpeg = tjInitDecompress();
    bool open = true;
    while (open) {
        v4l2_buffer buffer;
        if (!queue.dequeue(buffer))
            continue;
        const std::uint8_t* data = queue.data(buffer.index);
        if (mjpeg && decode == Decode::planes) {
            tjDecompressToYUVPlanes(jpeg, data, buffer.bytesused, planes, width, strides, height,
                                    0);
        } else if (mjpeg) {
            tjDecompress2(jpeg, data, buffer.bytesused, rgb.data(), width, width * 3, height,
                          TJPF_BGR, flags);
        } else {
            libyuv::YUY2ToARGB(data, width * 2, argb.data(), width * 4, width, height);
            libyuv::ARGBToRGB24(argb.data(), width * 4, rgb.data(), width * 3, width, -height);
        }
        open = window.frame(seconds);
        queue.requeue(buffer);
    }
    window.close();
    tjDestroy(jpeg);
    return window;
}

int bareRun(const std::string& node, double seconds, Decode decode) {
    int fd = open(node.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return 1;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Window window;
    if (xioctl(fd, VIDIOC_G_FMT, &format) == 0)
        window = streamBare(fd, format, seconds, decode);
    close(fd);
    const double copy = benchv4l2::copySeconds(static_cast<std::size_t>(format.fmt.pix.width) *
                                               format.fmt.pix.height * 3);
    std::printf("frames %ld cpu %.6f wall %.3f floor %.6f\n", window.frames, window.cpu,
                window.wall, window.frames ? window.cpu + 2 * copy * window.frames : 0.0);
    return window.frames > 0 ? 0 : 1;
}

// The size and format at the fastest rate the node lists for them, as camTap's open chooses it;
// prints that rate as frames per second "denominator/numerator" for the peers' options.
int setFormat(const std::string& node, int width, int height, const std::string& fourcc) {
    v4l2_fract rate{0, 0};
    if (fourcc.size() != 4 ||
        !benchv4l2::setFastestFormat(
            node, width, height, v4l2_fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]), &rate) ||
        rate.numerator == 0) {
        std::fprintf(stderr, "peers_bench: %s refused %dx%d %s\n", node.c_str(), width, height,
                     fourcc.c_str());
        return 1;
    }
    std::printf("%u/%u\n", rate.denominator, rate.numerator);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "camtap" && (argc == 4 || (argc == 5 && (std::string(argv[4]) == "fast" ||
                                                         std::string(argv[4]) == "accurate"))))
        return camtapRun(std::atoi(argv[2]), std::atof(argv[3]),
                         argc == 5 && std::string(argv[4]) == "fast");
    if (mode == "bare" && (argc == 4 || argc == 5)) {
        if (const std::optional<Decode> decode = decodeNamed(argc == 5 ? argv[4] : "accurate"))
            return bareRun(argv[2], std::atof(argv[3]), *decode);
    }
    if (mode == "format" && argc == 6)
        return setFormat(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    std::fprintf(stderr,
                 "usage: peers_bench camtap DEVICE SECONDS [accurate|fast] | bare NODE SECONDS "
                 "[accurate|fast|planes] | "
                 "format NODE W H FOURCC\n");
    return 2;
}
