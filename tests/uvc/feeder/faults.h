// The faults asked for through the control FIFO, and which of them the next frame carries.
#pragma once

#include <chrono>
#include <string>

#include "commands.h"
#include "modes.h"

namespace uvc_feeder {

using Clock = std::chrono::steady_clock;

struct FrameFaults {
    bool errorBit = false;     // every payload header of the frame carries the UVC error bit
    bool shortFrame = false;   // half the frame's bytes
    bool truncateJpeg = false; // the JPEG cut short, without its end marker
    bool operator==(const FrameFaults&) const = default;
};

class FaultState {
  public:
    // Takes a fault command (any other kind is ignored).
    void apply(const Command& command, Clock::time_point now);
    // True while a stall lasts: no frame is sent.
    bool stalled(Clock::time_point now) const { return hung_ || now < stallUntil_; }
    // The host stopped the stream: a hang (stall-until-restart) is over, and the stream it
    // starts next has frames, as a camera's firmware reset by the restart does.
    void streamStopped() { hung_ = false; }
    // True once, for the first frame after a stall ended.
    bool takeStallEnd(Clock::time_point now);
    // The faults of the frame about to be sent; counts it against the faults it carries.
    FrameFaults nextFrame(PixelKind kind);
    const std::string& stalledControl() const { return stalledControl_; }

  private:
    int errorBit_ = 0;
    int short_ = 0;
    int truncateJpeg_ = 0;
    Clock::time_point stallUntil_{};
    bool hung_ = false;
    bool stallPending_ = false;
    std::string stalledControl_;
};

} // namespace uvc_feeder
