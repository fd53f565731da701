// The receivers of the frame-age benchmark (bench/frame-age.sh). Each holds frames as an
// application would, reads the id the preloaded stamper wrote into each one (frame_stamp.h)
// from its BGR24 pixels and prints, for every frame it holds for the first time,
//   held ID MONOTONIC_NS
// for SECONDS after the first, sleeping DELAY_MS after each (the application's work).
//
//   frame_age prepare NODE W H FPS           YUYV at WxH and FPS on the node, and vivid's
//                                            timestamps taken at the start of exposure
//   frame_age camtap MODE DEVICE W H FPS SECONDS DELAY_MS
//                                            camTap at that mode; MODE callback (GetPixels'
//                                            own wait), buffered (polled every millisecond
//                                            until the picture changes) or newest (callback
//                                            with the newest-frame opt-in, when built with it)
//   frame_age pipe W H SECONDS DELAY_MS      packed BGR24 pictures read from standard input
//   frame_age appsink PIPELINE W H SECONDS DELAY_MS
//                                            a GStreamer pipeline ending in an appsink named
//                                            "sink" giving BGR, when built with GStreamer
#include "camTap.h"
#include "frame_stamp.h"
#include "v4l2_bench_support.h"

#ifdef CAMTAP_FRAME_AGE_APPSINK
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#endif

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The application's side: which frame it holds, when it first held it, and its work.
class Holder {
  public:
    Holder(int width, int height, double seconds, int delayMs)
        : width_(width), height_(height), seconds_(seconds), delayMs_(delayMs) {}

    // A picture in hand, top row first; false once the window is over. `fresh` says whether
    // the picture is new (it changed since the last one).
    bool hold(const unsigned char* top, std::ptrdiff_t stride, bool* fresh = nullptr) {
        const long long now = monotonicNs();
        const long id = frameStampRead(top, width_, height_, stride);
        const bool isNew = id != last_;
        if (fresh)
            *fresh = isNew;
        if (id < 0) {
            ++unstamped_;
        } else if (isNew) {
            if (start_ == 0)
                start_ = now;
            std::printf("held %ld %lld\n", id, now);
            last_ = id;
            if (delayMs_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        }
        // Pictures that never carry an id end the run after a while instead of never.
        if (start_ == 0)
            return unstamped_ < 250;
        return static_cast<double>(monotonicNs() - start_) < seconds_ * 1e9;
    }
    int finish() const {
        std::fflush(stdout);
        if (unstamped_)
            std::fprintf(stderr, "frame_age: %ld pictures without an id\n", unstamped_);
        return start_ ? 0 : 1;
    }

  private:
    int width_, height_;
    double seconds_;
    int delayMs_;
    long last_ = -1;
    long unstamped_ = 0;
    long long start_ = 0;
};

// vivid's menu control that picks where in a frame its buffer timestamp is taken.
bool exposureStartTimestamps(int fd) {
    v4l2_queryctrl query{};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (benchv4l2::xioctl(fd, VIDIOC_QUERYCTRL, &query) == 0) {
        if (std::strcmp(reinterpret_cast<const char*>(query.name), "Timestamp Source") == 0) {
            v4l2_control control{query.id, 1};
            return benchv4l2::xioctl(fd, VIDIOC_S_CTRL, &control) == 0;
        }
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return false;
}

int prepare(const char* node, int width, int height, int fps) {
    int fd = open(node, O_RDWR);
    if (fd < 0) {
        std::perror(node);
        return 1;
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = static_cast<unsigned>(width);
    format.fmt.pix.height = static_cast<unsigned>(height);
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, static_cast<unsigned>(fps)};
    bool ok = benchv4l2::xioctl(fd, VIDIOC_S_FMT, &format) == 0 &&
              format.fmt.pix.width == static_cast<unsigned>(width) &&
              format.fmt.pix.height == static_cast<unsigned>(height) &&
              format.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV &&
              benchv4l2::xioctl(fd, VIDIOC_S_PARM, &parm) == 0 &&
              parm.parm.capture.timeperframe.numerator * static_cast<unsigned>(fps) ==
                  parm.parm.capture.timeperframe.denominator;
    if (!ok)
        std::fprintf(stderr, "frame_age: %s refused YUYV %dx%d at %d fps\n", node, width, height,
                     fps);
    else if (!exposureStartTimestamps(fd))
        std::fprintf(stderr, "frame_age: %s has no timestamp source to set\n", node), ok = false;
    close(fd);
    return ok ? 0 : 1;
}

int camtapRun(const std::string& mode, int device, int width, int height, int fps, double seconds,
              int delayMs) {
    verbose = false;
    camTap capture;
    if (mode == "buffered")
        capture.setUseCallback(false);
    if (mode == "newest") {
        capture.setNewestFrame(device, true);
    } else if (mode != "callback" && mode != "buffered") {
        return 2;
    }
    if (!capture.setMode(device, width, height, fps, camTap::formatCode("YUY2")) ||
        !capture.openDevice(device)) {
        std::fprintf(stderr, "frame_age: device %d did not open at %dx%d %d fps YUY2\n", device,
                     width, height, fps);
        return 1;
    }
    std::vector<unsigned char> frame(static_cast<std::size_t>(capture.frameSize(device)));
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) * 3;
    Holder holder(width, height, seconds, delayMs);
    const long long deadline = monotonicNs() + static_cast<long long>((seconds + 30) * 1e9);
    bool open = true;
    while (open && monotonicNs() < deadline) {
        if (!capture.GetPixels(device, frame.data(), false, true))
            continue;
        bool fresh = true;
        open = holder.hold(frame.data(), stride, &fresh);
        // Buffered mode returns the grabber's picture at once, new or not.
        if (!fresh && mode == "buffered")
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    capture.closeDevice(device);
    return holder.finish();
}

int pipeRun(int width, int height, double seconds, int delayMs) {
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<unsigned char> frame(bytes);
    Holder holder(width, height, seconds, delayMs);
    bool open = true;
    while (open) {
        std::size_t got = 0;
        while (got < bytes) {
            // A sender that never starts or stalls ends the run rather than hanging it.
            pollfd input{0, POLLIN, 0};
            if (poll(&input, 1, 20000) <= 0) {
                std::fprintf(stderr, "frame_age: nothing on the pipe for 20 s\n");
                return holder.finish();
            }
            const ssize_t n = read(0, frame.data() + got, bytes - got);
            if (n <= 0)
                return holder.finish();
            got += static_cast<std::size_t>(n);
        }
        open = holder.hold(frame.data(), static_cast<std::ptrdiff_t>(width) * 3);
    }
    return holder.finish();
}

#ifdef CAMTAP_FRAME_AGE_APPSINK
int appsinkRun(const char* description, int width, int height, double seconds, int delayMs) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description, &error);
    if (!pipeline) {
        std::fprintf(stderr, "frame_age: %s\n", error ? error->message : "no pipeline");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    if (!sink) {
        std::fprintf(stderr, "frame_age: the pipeline has no element named sink\n");
        gst_object_unref(pipeline);
        return 1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    // GStreamer pads BGR rows to four bytes.
    const std::ptrdiff_t stride = (static_cast<std::ptrdiff_t>(width) * 3 + 3) & ~3;
    Holder holder(width, height, seconds, delayMs);
    bool open = true;
    while (open) {
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
        if (!sample)
            break;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            if (map.size >= static_cast<std::size_t>(stride) * height)
                open = holder.hold(map.data, stride);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return holder.finish();
}
#endif

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 6)
        return prepare(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "camtap" && argc == 9)
        return camtapRun(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                         std::atoi(argv[6]), std::atof(argv[7]), std::atoi(argv[8]));
    if (mode == "pipe" && argc == 6)
        return pipeRun(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                       std::atoi(argv[5]));
#ifdef CAMTAP_FRAME_AGE_APPSINK
    if (mode == "appsink" && argc == 7)
        return appsinkRun(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                          std::atoi(argv[6]));
#endif
    std::fprintf(stderr,
                 "usage: frame_age prepare NODE W H FPS | camtap callback|buffered|newest DEVICE "
                 "W H FPS SECONDS DELAY_MS | pipe W H SECONDS DELAY_MS | appsink PIPELINE W H "
                 "SECONDS DELAY_MS\n");
    return 2;
}
