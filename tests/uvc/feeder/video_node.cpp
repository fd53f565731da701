/*
 * Talks to the UVC gadget function through its V4L2 output node: it receives the function's
 * events, sends back setup answers, and passes memory-mapped frame buffers to the kernel. After
 * open(), nextEvent() and respond() serve the control side, while start() sets the format, maps
 * the buffers and turns the stream on. Frames then go round freeBuffer(), queue() and reclaim(),
 * which share the queued flag of each buffer. stop() undoes start(), and close() calls it before
 * giving up the descriptor.
 */
#include "video_node.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/usb/g_uvc.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace uvc_feeder {

namespace {

constexpr unsigned kBufferCount = 4;

// Repeats a call that a signal interrupted, so callers never see EINTR. Other failures come back
// with errno as ioctl left it.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do
        r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// Reads errno, so it has to run before any clean-up that may change it. That is why the error
// paths build their text before calling close() or stop().
std::string reason(const std::string& node, const char* what) {
    return node + ": " + what + ": " + std::strerror(errno);
}

} // namespace

VideoNode::~VideoNode() {
    close();
}

bool VideoNode::open(const std::string& path, std::string& error) {
    close();
    // Without O_NONBLOCK, taking an event or a buffer would wait for one; reclaim() relies on
    // EAGAIN to end its loop.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = reason(path, "open");
        return false;
    }
    path_ = path;
    v4l2_capability cap{};
    if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) < 0 ||
        std::strcmp(reinterpret_cast<const char*>(cap.driver), "g_uvc") != 0) {
        error = path + ": not the UVC function's node";
        close();
        return false;
    }
    // SETUP last: subscribing to it is what connects the function to the host.
    for (std::uint32_t type : {UVC_EVENT_CONNECT, UVC_EVENT_DISCONNECT, UVC_EVENT_STREAMON,
                               UVC_EVENT_STREAMOFF, UVC_EVENT_DATA, UVC_EVENT_SETUP}) {
        v4l2_event_subscription sub{};
        sub.type = type;
        if (xioctl(fd_, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0) {
            error = reason(path, "VIDIOC_SUBSCRIBE_EVENT");
            close();
            return false;
        }
    }
    return true;
}

void VideoNode::close() {
    stop();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool VideoNode::nextEvent(v4l2_event& event) {
    event = v4l2_event{};
    return xioctl(fd_, VIDIOC_DQEVENT, &event) == 0;
}

bool VideoNode::respond(const SetupReply& reply, std::string& error) {
    uvc_request_data data{};
    if (reply.stall) {
        // A negative length makes the UVC function stall the control endpoint instead of sending
        // data.
        data.length = -EL2HLT;
    } else {
        // The kernel's structure holds a fixed array, so a longer reply is cut to its size. For a
        // SET_CUR the length also tells the kernel how many bytes to receive.
        data.length = static_cast<std::int32_t>(std::min(reply.data.size(), sizeof data.data));
        std::memcpy(data.data, reply.data.data(), static_cast<std::size_t>(data.length));
    }
    if (xioctl(fd_, UVCIOC_SEND_RESPONSE, &data) < 0) {
        error = reason(path_, "UVCIOC_SEND_RESPONSE");
        return false;
    }
    return true;
}

bool VideoNode::start(const StreamChoice& mode, std::string& error) {
    // Drops the old mappings first, since buffers_ is about to be refilled.
    stop();
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = static_cast<std::uint32_t>(mode.width);
    fmt.fmt.pix.height = static_cast<std::uint32_t>(mode.height);
    fmt.fmt.pix.pixelformat = mode.kind == PixelKind::Yuyv ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // A compressed frame's size does not follow from width and height, so the mode's largest frame
    // is requested.
    fmt.fmt.pix.sizeimage = mode.maxFrameBytes;
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) {
        error = reason(path_, "VIDIOC_S_FMT");
        return false;
    }
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    req.memory = V4L2_MEMORY_MMAP;
    // The function's REQBUFS returns the buffer count rather than 0.
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0 || req.count == 0) {
        error = reason(path_, "VIDIOC_REQBUFS");
        return false;
    }
    // The driver may grant another number than kBufferCount. New entries hold a null pointer, so
    // stop() can clean up after a loop that failed halfway.
    buffers_.resize(req.count);
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) {
            error = reason(path_, "VIDIOC_QUERYBUF");
            stop();
            return false;
        }
        void* data =
            ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
        if (data == MAP_FAILED) {
            error = reason(path_, "mmap");
            stop();
            return false;
        }
        buffers_[i] = Buffer{data, buf.length, false};
    }
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
        error = reason(path_, "VIDIOC_STREAMON");
        stop();
        return false;
    }
    // Set only once STREAMON has succeeded; a start that failed earlier is cleaned up without a
    // STREAMOFF.
    streaming_ = true;
    return true;
}

// The order counts: end the stream, unmap the buffers, then let the driver free them.
void VideoNode::stop() {
    if (fd_ < 0)
        return;
    if (streaming_) {
        int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
        streaming_ = false;
    }
    for (Buffer& b : buffers_)
        if (b.data != nullptr)
            ::munmap(b.data, b.length);
    if (!buffers_.empty()) {
        // The count stays 0, which in V4L2 asks for the buffers to be released.
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &req);
    }
    buffers_.clear();
}

// Picks the lowest free index but does not reserve it: until queue() succeeds, another call
// returns the same buffer.
std::uint8_t* VideoNode::freeBuffer(std::size_t& capacity, int& index) {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
        if (!buffers_[i].queued) {
            capacity = buffers_[i].length;
            index = static_cast<int>(i);
            return static_cast<std::uint8_t*>(buffers_[i].data);
        }
    }
    return nullptr;
}

bool VideoNode::queue(int index, std::size_t bytes, bool errorBit, std::string& error) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = static_cast<std::uint32_t>(index);
    buf.bytesused = static_cast<std::uint32_t>(bytes);
    buf.field = V4L2_FIELD_NONE;
    if (errorBit)
        buf.flags |= kErrorBitBufferFlag;
    if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) {
        const int saved = errno;
        error = reason(path_, "VIDIOC_QBUF");
        errno = saved; // the caller tells a stream ending (ENODEV) from a failure
        return false;
    }
    // Marked only after the kernel accepted it, so a buffer that failed to queue stays available.
    buffers_[static_cast<std::size_t>(index)].queued = true;
    return true;
}

// Empties the kernel's finished queue in one call; EAGAIN means nothing more is waiting and counts
// as success.
bool VideoNode::reclaim(std::string& error) {
    while (true) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) {
            if (errno == EAGAIN)
                return true;
            error = reason(path_, "VIDIOC_DQBUF");
            return false;
        }
        if (buf.index < buffers_.size())
            buffers_[buf.index].queued = false;
    }
}

} // namespace uvc_feeder
