// The function's own V4L2 output node: its UVC events, its answers to setup requests, and its
// buffers of frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/videodev2.h>
#include <string>
#include <vector>

#include "probe_commit.h"
#include "requests.h"

namespace uvc_feeder {

class VideoNode {
  public:
    VideoNode() = default;
    ~VideoNode();
    VideoNode(const VideoNode&) = delete;
    VideoNode& operator=(const VideoNode&) = delete;

    // Opens and subscribes to the UVC events: from then on the host sees the device.
    bool open(const std::string& path, std::string& error);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // False when no event waits.
    bool nextEvent(v4l2_event& event);
    bool respond(const SetupReply& reply, std::string& error);

    // The format, buffers and stream on for a committed mode.
    bool start(const StreamChoice& mode, std::string& error);
    void stop();
    bool streaming() const { return streaming_; }

    // A buffer the feeder may fill (nullptr: all are with the kernel).
    std::uint8_t* freeBuffer(std::size_t& capacity, int& index);
    // errorBit: the kernel's UVC function marks such a buffer's payload headers with the
    // error bit (a patched module; the flag is ignored otherwise).
    bool queue(int index, std::size_t bytes, bool errorBit, std::string& error);
    // Takes back the buffers the kernel has sent; false when the node reports a failure.
    bool reclaim(std::string& error);

  private:
    struct Buffer {
        void* data = nullptr;
        std::size_t length = 0;
        bool queued = false;
    };

    int fd_ = -1;
    std::string path_;
    bool streaming_ = false;
    std::vector<Buffer> buffers_;
};

// The buffer flag that asks the patched UVC function for the payload header's error bit.
constexpr std::uint32_t kErrorBitBufferFlag = V4L2_BUF_FLAG_PFRAME;

} // namespace uvc_feeder
