// The streaming interface's probe and commit controls: what the host asks for, what the
// camera offers back, and what it streams once committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modes.h"

namespace uvc_feeder {

// The fields of the video probe and commit controls (26 bytes in UVC 1.0, 34 in 1.1, 48 in 1.5).
struct StreamingControl {
    std::uint16_t bmHint = 0;
    std::uint8_t bFormatIndex = 0;
    std::uint8_t bFrameIndex = 0;
    std::uint32_t dwFrameInterval = 0;
    std::uint16_t wKeyFrameRate = 0;
    std::uint16_t wPFrameRate = 0;
    std::uint16_t wCompQuality = 0;
    std::uint16_t wCompWindowSize = 0;
    std::uint16_t wDelay = 0;
    std::uint32_t dwMaxVideoFrameSize = 0;
    std::uint32_t dwMaxPayloadTransferSize = 0;
    std::uint32_t dwClockFrequency = 0;
    std::uint8_t bmFramingInfo = 0;
    std::uint8_t bPreferedVersion = 0;
    std::uint8_t bMinVersion = 0;
    std::uint8_t bMaxVersion = 0;

    static constexpr std::size_t kMaxSize = 48;
    // The first length bytes, little-endian; bytes past 34 (UVC 1.5's) are zero.
    std::vector<std::uint8_t> pack(std::size_t length) const;
    // Fields past length keep their defaults.
    static StreamingControl unpack(const std::uint8_t* data, std::size_t length);
    bool operator==(const StreamingControl&) const = default;
};

// The mode a control names, once negotiated.
struct StreamChoice {
    PixelKind kind = PixelKind::Yuyv;
    int width = 0;
    int height = 0;
    std::uint32_t interval = 0;
    std::uint32_t maxFrameBytes = 0;
};

// The nearest mode the camera has: out-of-range indexes clamped, interval 0 for the frame's
// default, any other interval the nearest the frame offers (the shorter on a tie).
StreamingControl negotiate(const std::vector<Format>& catalogue, const StreamingControl& wanted,
                           std::uint32_t maxPayload);
StreamChoice choiceOf(const std::vector<Format>& catalogue, const StreamingControl& control);

class ProbeCommit {
  public:
    ProbeCommit(const std::vector<Format>& catalogue, std::uint32_t maxPayload);

    // GET_CUR/MIN/MAX/DEF/RES of the probe or commit control; false for a request it has not.
    bool get(std::uint8_t selector, std::uint8_t request, std::size_t length,
             std::vector<std::uint8_t>& out) const;
    // SET_CUR's data for the probe or commit control.
    void set(std::uint8_t selector, const std::uint8_t* data, std::size_t length);
    void reset();

    const StreamingControl& probe() const { return probe_; }
    const StreamingControl& commit() const { return commit_; }
    StreamChoice committedChoice() const { return choiceOf(catalogue_, commit_); }

  private:
    StreamingControl defaults() const;

    const std::vector<Format>& catalogue_;
    std::uint32_t maxPayload_;
    StreamingControl probe_;
    StreamingControl commit_;
};

} // namespace uvc_feeder
