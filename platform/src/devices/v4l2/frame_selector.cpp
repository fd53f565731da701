#include "devices/v4l2/frame_selector.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {

// The oldest a driver's stamp may be when its buffer is dequeued: a few frames waiting in the
// queue, and never less than two seconds, for a consumer that fell behind.
std::int64_t oldestStampNs(REFERENCE_TIME frameTime) {
    constexpr std::int64_t kQueuedFrames = 8;
    constexpr std::int64_t kFloorNs = 2'000'000'000;
    std::int64_t frameNs = 0;
    if (frameTime > 0 && __builtin_mul_overflow(frameTime, 100 * kQueuedFrames, &frameNs))
        return INT64_MAX;
    return std::max(kFloorNs, frameNs);
}

} // namespace

void FrameSelector::restart(std::int64_t startNs) {
    // A restart of the same run keeps its times going forward.
    if (startNs != startNs_)
        lastStart_.reset();
    startNs_ = startNs;
    lastDelivered_.reset();
}

bool FrameSelector::usable(const DequeuedBuffer& buffer) const {
    if (buffer.flags & V4L2_BUF_FLAG_ERROR)
        return false;
    std::uint32_t used = std::min(buffer.bytesused, buffer.capacity);
    if (buffer.dataOffset > used)
        return false;
    std::uint32_t length = used - buffer.dataOffset;
    return minimumBytes_ == 0 ? length > 0 : length >= minimumBytes_;
}

FrameChoice FrameSelector::choose(const DequeuedBuffer* buffers, std::size_t count,
                                  std::int64_t nowNs) {
    FrameChoice choice;
    for (std::size_t i = count; i-- > 0;) {
        if (usable(buffers[i])) {
            choice.deliver = static_cast<int>(i);
            break;
        }
    }
    if (choice.deliver < 0)
        return choice;
    const DequeuedBuffer& chosen = buffers[choice.deliver];
    // Any frame the receiver did not get (lost by the driver, broken, or stale) breaks the run.
    choice.discontinuity = !lastDelivered_ || chosen.sequence != *lastDelivered_ + 1;
    lastDelivered_ = chosen.sequence;
    choice.offset = chosen.dataOffset;
    std::uint32_t length = std::min(chosen.bytesused, chosen.capacity) - chosen.dataOffset;
    // A raw frame is one frame, whatever part of its buffer the driver counts as used.
    if (minimumBytes_ > 0)
        length = std::min(length, minimumBytes_);
    choice.length = static_cast<long>(std::min<std::uint32_t>(length, INT32_MAX));
    // A stamp on the monotonic clock is believed only when it lies between a little before
    // now and now: a driver whose clock is another (vivid's wrapping one starts 292 years
    // ahead) is timed by when its buffer came.
    bool monotonic =
        (chosen.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        chosen.timestampNs > 0;
    std::int64_t age = 0;
    bool plausible = monotonic && !__builtin_sub_overflow(nowNs, chosen.timestampNs, &age) &&
                     age >= 0 && age <= oldestStampNs(frameTime_);
    std::int64_t at = plausible ? chosen.timestampNs : nowNs;
    // A driver's clock may say anything: a time before the run's start is its start, and no
    // difference or end wraps.
    std::int64_t since = 0;
    if (__builtin_sub_overflow(at, startNs_, &since))
        since = at > startNs_ ? INT64_MAX : 0;
    choice.start = std::max<std::int64_t>(0, since) / 100;
    // Never back, and never one time twice: a clock that stepped back, or a switch between the
    // driver's stamps and the dequeue time, moves on from the last frame's time.
    if (lastStart_ && choice.start <= *lastStart_)
        choice.start = *lastStart_ < INT64_MAX ? *lastStart_ + 1 : INT64_MAX;
    lastStart_ = choice.start;
    if (__builtin_add_overflow(choice.start, std::max<REFERENCE_TIME>(frameTime_, 0), &choice.end))
        choice.end = INT64_MAX;
    return choice;
}

} // namespace platform
