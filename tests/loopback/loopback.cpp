/*
 * Finds the v4l2 loopback video nodes of a Linux machine, plays encoded frames into one of them
 * and reads back the number painted into a decoded picture. A Writer owns the output descriptor:
 * it has to be opened before frames can be written, and closing it ends the stream. A Feeder
 * pushes a list of frames through a Writer on its own thread at a fixed rate, and reports a failed
 * write once that thread is joined. The number reader works on plain pixel data and needs neither
 * of them.
 */
#include "loopback.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace loopback {

namespace {

int xioctl(int fd, unsigned long request, void* arg) {
    int result;
    do
        result = ::ioctl(fd, request, arg);
    while (result < 0 && errno == EINTR);
    return result;
}

// The driver's text fields are arrays of fixed size, so the search for the terminator is bounded
// by the array.
std::string fixed(const __u8* text, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

// Reads errno, so call it before another system call, such as closing the descriptor, can change
// it.
std::string failure(const char* call, const std::string& node) {
    return std::string(call) + " on " + node + ": " + std::strerror(errno);
}

} // namespace

std::vector<Node> nodes() {
    std::vector<Node> found;
    std::error_code error;
    // With the error code passed in, a missing directory gives an empty range instead of an
    // exception, and so an empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/video4linux", error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0)
            continue;
        Node node;
        node.devPath = "/dev/" + name;
        int fd = ::open(node.devPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        v4l2_capability caps = {};
        bool ok = xioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
        ::close(fd);
        if (!ok || fixed(caps.driver, sizeof caps.driver) != "v4l2 loopback")
            continue;
        std::ifstream(entry.path() / "name") >> node.sysfsName;
        node.busInfo = fixed(caps.bus_info, sizeof caps.bus_info);
        // device_caps is filled in only when this flag is set; otherwise the general capabilities
        // stand in for it.
        node.deviceCaps =
            (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        found.push_back(std::move(node));
    }
    return found;
}

std::optional<Node> nodeAt(const std::string& devPath) {
    for (Node& node : nodes())
        if (node.devPath == devPath)
            return node;
    return std::nullopt;
}

// Any earlier stream is closed first, and fd_ is set only after all three requests succeed, so a
// failure leaves the writer closed. The error text is written only on failure.
bool Writer::open(const std::string& devPath, int width, int height, int fps, std::string* error) {
    close();
    int fd = ::open(devPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = failure("open", devPath);
        return false;
    }
    v4l2_format format = {};
    format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    format.fmt.pix.pixelformat = V4L2_PIX_FMT_MJPEG;
    format.fmt.pix.width = static_cast<__u32>(width);
    format.fmt.pix.height = static_cast<__u32>(height);
    format.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_streamparm parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe = {1, static_cast<__u32>(fps)};
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd, VIDIOC_S_FMT, &format) < 0) {
        *error = failure("VIDIOC_S_FMT", devPath);
    } else if (xioctl(fd, VIDIOC_S_PARM, &parm) < 0) {
        *error = failure("VIDIOC_S_PARM", devPath);
    } else if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) {
        // Without STREAMON an exclusive node would be left with no capability at all.
        *error = failure("VIDIOC_STREAMON", devPath);
    } else {
        fd_ = fd;
        return true;
    }
    ::close(fd);
    return false;
}

bool Writer::write(const std::vector<std::uint8_t>& frame) {
    if (fd_ < 0)
        return false;
    ssize_t done;
    do
        done = ::write(fd_, frame.data(), frame.size());
    while (done < 0 && errno == EINTR);
    // A short write counts as a failure too, as the rest of the frame is not sent.
    return done == static_cast<ssize_t>(frame.size());
}

void Writer::close() {
    if (fd_ < 0)
        return;
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    ::close(fd_);
    fd_ = -1;
}

Feeder::Feeder(Writer& writer, std::vector<std::vector<std::uint8_t>> frames, int fps, int repeat)
    : writer_(writer), frames_(std::move(frames)), fps_(fps), repeat_(repeat) {}

// The thread uses this object, which must stay in place until finish() or stop() has joined it.
// Join an earlier run before starting again: assigning over a joinable std::thread terminates the
// program.
void Feeder::start() {
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
}

// Does not ask the thread to end: with a negative repeat it returns only after a write fails or
// stop_ is set.
bool Feeder::finish() {
    if (thread_.joinable())
        thread_.join();
    return !failed_.load();
}

void Feeder::stop() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

void Feeder::run() {
    // Paced on absolute times, so that a slow write does not slow the rate.
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const long period = 1000000000L / fps_;
    // repeat_ counts the extra passes: 0 plays the list once, 2 plays it three times, and a
    // negative value goes on until stopped.
    for (int round = 0; repeat_ < 0 || round <= repeat_; ++round) {
        for (const auto& frame : frames_) {
            if (stop_.load())
                return;
            if (!writer_.write(frame)) {
                failed_.store(true);
                return;
            }
            ++written_;
            next.tv_nsec += period;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            // clock_nanosleep returns the error rather than setting errno. The wake-up time is
            // absolute, so an interrupted sleep resumes with the same target.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
    }
}

// Samples 16 cells along one row, highest bit first. At 320x240 the band is 30 rows, so row 224 is
// read, or row 15 when flipped, at x = 10, 30, up to 310. An average up to 80 is a 0 and from 170
// a 1.
int numberOf(const std::vector<std::uint8_t>& pixels, int width, int height, bool flipRows) {
    if (pixels.size() < static_cast<std::size_t>(width) * height * 3)
        return -1;
    const int band = std::max(8, height / 8);
    const int row = flipRows ? band / 2 : height - 1 - band / 2;
    int number = 0;
    for (int bit = 0; bit < 16; ++bit) {
        int x = (2 * bit + 1) * width / 32;
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(row) * width + x) * 3];
        int level = (p[0] + p[1] + p[2]) / 3;
        if (level > 80 && level < 170)
            return -1; // neither black nor white: not a numbered picture
        number = number << 1 | (level >= 170 ? 1 : 0);
    }
    return number;
}

} // namespace loopback
