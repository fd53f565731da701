/*
 * Draws each frame from cached work. A new size or control setting redraws the whole picture and
 * drops the JPEG base; otherwise only the bands change, and for MJPEG only their rows are encoded
 * again over that base. Faults are cut from out alone, so the caches stay whole for the next
 * frame.
 */
#include "frames.h"

namespace uvc_feeder {

// Clearing the low two bits rounds down to a multiple of 4: 101 gives 50, then 48.
std::size_t shortLength(std::size_t length) {
    return length / 2 & ~static_cast<std::size_t>(3);
}

bool FrameMaker::make(const StreamChoice& mode, std::uint32_t frame,
                      const PictureControls& controls, const FrameFaults& faults,
                      std::vector<std::uint8_t>& out, std::string& error) {
    if (mode.width != width_ || mode.height != height_ || !(controls == controls_) ||
        yuyv_.empty()) {
        width_ = mode.width;
        height_ = mode.height;
        controls_ = controls;
        yuyv_.assign(yuyvSize(width_, height_), 0);
        fillPicture(yuyv_.data(), width_, height_, controls_);
        jpegBase_.clear();
    }
    fillBands(yuyv_.data(), width_, height_, frame, controls_);
    if (mode.kind == PixelKind::Yuyv) {
        out = yuyv_;
    } else if (jpegBase_.empty()) {
        if (!jpeg_.encodeYuyv(yuyv_.data(), width_, height_, out, error))
            return false;
        jpegBase_ = out;
    } else if (!jpeg_.encodeTopRows(yuyv_.data(), width_, height_, kBandCount * bandHeight(height_),
                                    jpegBase_, out, error)) {
        return false;
    }
    if (faults.truncateJpeg && mode.kind == PixelKind::Mjpeg)
        out.resize(truncatedJpegLength(out.size()));
    if (faults.shortFrame)
        out.resize(shortLength(out.size()));
    return true;
}

} // namespace uvc_feeder
