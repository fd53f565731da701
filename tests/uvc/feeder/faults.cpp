/*
 * Turns fault commands into pending state and spends it frame by frame. apply() sets counts or a
 * stall; the caller asks stalled() and takeStallEnd() first, and only then nextFrame(), which uses
 * up one count of each fault it hands out.
 */
#include "faults.h"

namespace uvc_feeder {

void FaultState::apply(const Command& command, Clock::time_point now) {
    switch (command.kind) {
    // A new count replaces what was left: 5 and then 2 gives two more faulted frames, not seven.
    case Command::Kind::ErrorBit:
        errorBit_ = command.count;
        break;
    case Command::Kind::Short:
        short_ = command.count;
        break;
    case Command::Kind::TruncateJpeg:
        truncateJpeg_ = command.count;
        break;
    case Command::Kind::Stall:
        stallUntil_ = now + std::chrono::milliseconds(command.count);
        stallPending_ = true;
        break;
    case Command::Kind::Hang:
        hung_ = true;
        stallPending_ = true;
        break;
    case Command::Kind::StallControl:
        stalledControl_ = command.control;
        break;
    case Command::Kind::Clear:
        *this = FaultState{};
        break;
    default:
        break;
    }
}

// stallPending_ outlives the stall itself, so the end is reported once, even when a hang ended
// with its stream.
bool FaultState::takeStallEnd(Clock::time_point now) {
    if (!stallPending_ || stalled(now))
        return false;
    stallPending_ = false;
    return true;
}

FrameFaults FaultState::nextFrame(PixelKind kind) {
    FrameFaults f;
    if (errorBit_ > 0) {
        f.errorBit = true;
        --errorBit_;
    }
    if (short_ > 0) {
        f.shortFrame = true;
        --short_;
    }
    // Only a JPEG can be cut short of its end marker: the count waits for an MJPEG stream.
    if (truncateJpeg_ > 0 && kind == PixelKind::Mjpeg) {
        f.truncateJpeg = true;
        --truncateJpeg_;
    }
    return f;
}

} // namespace uvc_feeder
