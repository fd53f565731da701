// The bytes of each frame sent: the pattern in the stream's format, with the frame's faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults.h"
#include "jpeg.h"
#include "pattern.h"
#include "probe_commit.h"

namespace uvc_feeder {

class FrameMaker {
  public:
    // out holds what is sent (its size the payload's); false with the reason.
    bool make(const StreamChoice& mode, std::uint32_t frame, const PictureControls& controls,
              const FrameFaults& faults, std::vector<std::uint8_t>& out, std::string& error);

  private:
    // The picture below the bands is redrawn only when the mode or the controls change.
    std::vector<std::uint8_t> yuyv_;
    int width_ = 0;
    int height_ = 0;
    PictureControls controls_;
    JpegEncoder jpeg_;
    // A JPEG of the current picture (any frame number): only the bands are encoded anew.
    std::vector<std::uint8_t> jpegBase_;
};

// Half a frame, kept to whole YUYV pixel pairs.
std::size_t shortLength(std::size_t length);

} // namespace uvc_feeder
