// Which of the buffers dequeued at one wake-up goes downstream: the newest whole frame, with
// its times; the others go back to the driver.
#pragma once

#include "win32/dshow.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

struct DequeuedBuffer {
    std::uint32_t index = 0;
    std::uint32_t flags = 0;
    std::uint32_t bytesused = 0;  // including dataOffset (multi-planar)
    std::uint32_t dataOffset = 0; // multi-planar only
    // Bytes mapped for the buffer: a driver that says more were used is not believed.
    std::uint32_t capacity = UINT32_MAX;
    std::uint32_t sequence = 0;
    std::int64_t timestampNs = 0; // CLOCK_MONOTONIC when flags say so
};

struct FrameChoice {
    int deliver = -1; // position in the batch; -1: none (every buffer goes back to the driver)
    bool discontinuity = false;
    std::uint32_t offset = 0; // where the frame starts in the buffer
    long length = 0;          // its bytes
    REFERENCE_TIME start = 0; // relative to the run's start
    REFERENCE_TIME end = 0;
};

// Chooses, among the buffers of one wake-up (in dequeue order), the newest whole frame; the
// others are stale or broken and go back to the driver. One per stream, streaming thread only.
class FrameSelector {
  public:
    // `minimumBytes`: wholeFrameBytes of the format (0: compressed, any non-empty frame will do).
    FrameSelector(std::uint32_t minimumBytes, REFERENCE_TIME frameTime)
        : minimumBytes_(minimumBytes), frameTime_(frameTime) {}

    // A new run from `startNs` (CLOCK_MONOTONIC): its first frame is a discontinuity.
    void restart(std::int64_t startNs);
    // `nowNs` (CLOCK_MONOTONIC) stands in for buffers without a monotonic timestamp, and for
    // stamps that cannot be of this moment. Start times only go forward.
    FrameChoice choose(const DequeuedBuffer* buffers, std::size_t count, std::int64_t nowNs);
    bool usable(const DequeuedBuffer& buffer) const;

  private:
    const std::uint32_t minimumBytes_;
    const REFERENCE_TIME frameTime_;
    std::int64_t startNs_ = 0;
    std::optional<std::uint32_t> lastDelivered_; // sequence of the last frame sent downstream
    std::optional<REFERENCE_TIME> lastStart_;    // its start time
};

} // namespace platform
