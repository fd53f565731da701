// When a read waiting in callback mode looks for its frame again. The library's only wait for a
// frame is GetPixels' own, a fixed second that nothing interrupts, so a read polls instead; a
// wake-up costs about as much as collecting a small frame, so it should wake once, just after
// the frame came. A device stamps each frame with its start time: from the stamps the pacing
// learns the time between frames, and from when stamped frames were collected the clock time
// of a stamp, and so when the next frame is due.
#pragma once

#include <algorithm>
#include <chrono>

namespace camtap_python {

class framePacing {
  public:
    using clock = std::chrono::steady_clock;
    // The device's stamps: 100 ns units.
    using stamp = std::chrono::duration<long long, std::ratio<1, 10000000>>;

    // How often a read looks while it knows nothing better.
    static constexpr clock::duration steadyLook = std::chrono::milliseconds(1);

    // The time between frames the device's rate promises (zero: it names none), taken until
    // the stamps tell: the second frame is then waited for like any later one, not looked for
    // every millisecond.
    explicit framePacing(clock::duration promised = clock::duration::zero())
        : promised_(promised) {}

    // A frame was collected at `now`: its stamp `time` (negative: unknown) and the device's
    // running number `number` (0: unknown).
    void collected(clock::time_point now, long long time, unsigned long number) {
        if (number == 0 || time < 0) {
            *this = framePacing(promised_);
            return;
        }
        stamp at(time);
        clock::duration each = clock::duration::zero();
        bool follows = lastNumber_ != 0 && number > lastNumber_ && at > lastTime_;
        if (follows) {
            each = std::chrono::duration_cast<clock::duration>(at - lastTime_) /
                   static_cast<long long>(number - lastNumber_);
            // Far from the rate learnt, the stamps jumped rather than the rate changed.
            follows = interval_ == clock::duration::zero() ||
                      (each < 4 * interval_ && 4 * each > interval_);
        }
        if (follows) {
            interval_ = interval_ == clock::duration::zero() ? each : (interval_ * 7 + each) / 8;
        } else {
            // The first frame, or the device's count or clock started again.
            *this = framePacing(promised_);
        }
        // A frame is collected after it came, so the earliest clock time of stamp 0 seen is
        // the nearest; one far later means the stamps jumped back.
        clock::time_point origin = now - std::chrono::duration_cast<clock::duration>(at);
        if (!originKnown_ || origin < origin_ || origin - origin_ > 2 * interval_) {
            origin_ = origin;
            originKnown_ = true;
        }
        lastTime_ = at;
        lastNumber_ = number;
    }

    // When to look next, no frame waiting at `now`: a little after the next frame is due; if
    // it is late, often for half a frame's time, then at the steady pace.
    clock::time_point nextLook(clock::time_point now) const {
        clock::duration each = interval_ != clock::duration::zero() ? interval_ : promised_;
        if (!originKnown_ || each == clock::duration::zero()) {
            return now + steadyLook;
        }
        clock::time_point due =
            origin_ + std::chrono::duration_cast<clock::duration>(lastTime_) + each;
        clock::duration late = std::clamp<clock::duration>(
            each / 20, std::chrono::microseconds(200), std::chrono::milliseconds(2));
        if (now < due + late) {
            return due + late;
        }
        if (now < due + each / 2) {
            return now + late;
        }
        return now + steadyLook;
    }

    // The time between frames learnt so far; zero while unknown.
    clock::duration interval() const { return interval_; }

  private:
    clock::duration promised_;
    clock::duration interval_ = clock::duration::zero();
    // The clock time of stamp 0, an upper bound.
    clock::time_point origin_;
    bool originKnown_ = false;
    // The last frame collected (lastNumber_ 0: none).
    stamp lastTime_ = stamp::zero();
    unsigned long lastNumber_ = 0;
};

} // namespace camtap_python
