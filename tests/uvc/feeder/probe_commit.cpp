/*
 * Answers the host's probe and commit requests with modes the camera has. Bytes from the host are
 * unpacked into a StreamingControl, negotiate() fits that to the catalogue, and the result is kept
 * as the probe or the commit state; a read packs the state back into bytes. Both states come out
 * of negotiate(), at reset as well as on a set, so their indexes can be used on the catalogue
 * without another check. Format and frame indexes count from 1 on the wire and from 0 in the
 * vectors.
 */
#include "probe_commit.h"

#include <algorithm>
#include <linux/usb/video.h>

namespace uvc_feeder {

namespace {

// The UVC function's payload timestamps count a 48 MHz clock.
constexpr std::uint32_t kClockFrequency = 48000000;

// Appends integers low byte first whatever the machine's own byte order: 0x0102 put as 2 bytes
// becomes 0x02, 0x01.
class Writer {
  public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

  private:
    std::vector<std::uint8_t>& out_;
};

// The width read comes from the field's own type, so changing a type in StreamingControl changes
// the wire layout.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
    template <typename T> void get(T& field) {
        // A field that does not fit is left untouched and the position stays. With 26 bytes,
        // reading ends after dwMaxPayloadTransferSize and the clock frequency and the four bytes
        // after it keep their zeros.
        if (pos_ + sizeof(T) > length_)
            return;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
        field = static_cast<T>(value);
        pos_ += sizeof(T);
    }

  private:
    const std::uint8_t* data_;
    std::size_t length_;
    std::size_t pos_ = 0;
};

} // namespace

// The order and widths of these calls are the wire layout and must match unpack(). Copying the
// struct would not do: dwMaxVideoFrameSize sits at offset 18, where a compiler would normally pad
// to 20.
std::vector<std::uint8_t> StreamingControl::pack(std::size_t length) const {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.put(bmHint, 2);
    w.put(bFormatIndex, 1);
    w.put(bFrameIndex, 1);
    w.put(dwFrameInterval, 4);
    w.put(wKeyFrameRate, 2);
    w.put(wPFrameRate, 2);
    w.put(wCompQuality, 2);
    w.put(wCompWindowSize, 2);
    w.put(wDelay, 2);
    w.put(dwMaxVideoFrameSize, 4);
    w.put(dwMaxPayloadTransferSize, 4);
    w.put(dwClockFrequency, 4);
    w.put(bmFramingInfo, 1);
    w.put(bPreferedVersion, 1);
    w.put(bMinVersion, 1);
    w.put(bMaxVersion, 1);
    // The fields make 34 bytes: a length of 26 cuts off the last 8, and 48 adds 14 zeros.
    out.resize(length, 0);
    return out;
}

StreamingControl StreamingControl::unpack(const std::uint8_t* data, std::size_t length) {
    StreamingControl c;
    Reader r(data, length);
    r.get(c.bmHint);
    r.get(c.bFormatIndex);
    r.get(c.bFrameIndex);
    r.get(c.dwFrameInterval);
    r.get(c.wKeyFrameRate);
    r.get(c.wPFrameRate);
    r.get(c.wCompQuality);
    r.get(c.wCompWindowSize);
    r.get(c.wDelay);
    r.get(c.dwMaxVideoFrameSize);
    r.get(c.dwMaxPayloadTransferSize);
    r.get(c.dwClockFrequency);
    r.get(c.bmFramingInfo);
    r.get(c.bPreferedVersion);
    r.get(c.bMinVersion);
    r.get(c.bMaxVersion);
    return c;
}

// The catalogue needs at least one format, and the chosen format at least one frame, or the clamps
// below have no valid range.
StreamingControl negotiate(const std::vector<Format>& catalogue, const StreamingControl& wanted,
                           std::uint32_t maxPayload) {
    StreamingControl out = wanted;
    const int formats = static_cast<int>(catalogue.size());
    // An index of 0, as in a zeroed control, becomes 1; with two formats, 9 becomes 2.
    out.bFormatIndex = static_cast<std::uint8_t>(std::clamp<int>(wanted.bFormatIndex, 1, formats));
    const Format& format = catalogue[out.bFormatIndex - 1u];
    const int frames = static_cast<int>(format.frames.size());
    out.bFrameIndex = static_cast<std::uint8_t>(std::clamp<int>(wanted.bFrameIndex, 1, frames));
    const FrameSize& frame = format.frames[out.bFrameIndex - 1u];
    if (wanted.dwFrameInterval == 0) {
        out.dwFrameInterval = frame.defaultInterval();
    } else {
        std::uint32_t best = 0;
        std::uint32_t bestDistance = UINT32_MAX;
        for (std::uint32_t interval : frame.intervals()) {
            // The smaller is taken from the larger because the unsigned difference would otherwise
            // wrap.
            const std::uint32_t distance = interval > wanted.dwFrameInterval
                                               ? interval - wanted.dwFrameInterval
                                               : wanted.dwFrameInterval - interval;
            // Strictly less keeps the first of two equals, so the shorter wins only while
            // intervals() ascends: for 400000 between 300000 and 500000, 300000 stays.
            if (distance < bestDistance) {
                best = interval;
                bestDistance = distance;
            }
        }
        out.dwFrameInterval = best;
    }
    // From here on the camera decides and the host's values are overwritten; bmHint and the key
    // frame and compression fields pass through as sent.
    out.wDelay = 0;
    out.dwMaxVideoFrameSize = frame.maxFrameBytes(format.kind);
    out.dwMaxPayloadTransferSize = maxPayload;
    out.dwClockFrequency = kClockFrequency;
    // The function marks frame ends and toggles the frame id itself.
    out.bmFramingInfo = 0x03;
    out.bPreferedVersion = 1;
    out.bMinVersion = 1;
    out.bMaxVersion = 1;
    return out;
}

StreamChoice choiceOf(const std::vector<Format>& catalogue, const StreamingControl& control) {
    // Negotiating again makes the indexes valid for a control from anywhere, even a zeroed one.
    const StreamingControl c = negotiate(catalogue, control, control.dwMaxPayloadTransferSize);
    const Format& format = catalogue[c.bFormatIndex - 1u];
    const FrameSize& frame = format.frames[c.bFrameIndex - 1u];
    return StreamChoice{format.kind, frame.width, frame.height, c.dwFrameInterval,
                        c.dwMaxVideoFrameSize};
}

// The catalogue is held by reference and must outlive this object.
ProbeCommit::ProbeCommit(const std::vector<Format>& catalogue, std::uint32_t maxPayload)
    : catalogue_(catalogue), maxPayload_(maxPayload) {
    reset();
}

// The interval stays 0, which makes negotiate() pick the frame's default.
StreamingControl ProbeCommit::defaults() const {
    StreamingControl wanted;
    wanted.bFormatIndex = 1;
    wanted.bFrameIndex = 1;
    return negotiate(catalogue_, wanted, maxPayload_);
}

void ProbeCommit::reset() {
    probe_ = defaults();
    commit_ = probe_;
}

bool ProbeCommit::get(std::uint8_t selector, std::uint8_t request, std::size_t length,
                      std::vector<std::uint8_t>& out) const {
    const StreamingControl& current = selector == UVC_VS_COMMIT_CONTROL ? commit_ : probe_;
    switch (request) {
    case UVC_GET_CUR:
        out = current.pack(length);
        return true;
    case UVC_GET_DEF:
        out = defaults().pack(length);
        return true;
    case UVC_GET_MIN:
    case UVC_GET_MAX: {
        // The current format and frame at their shortest or longest interval.
        StreamingControl bound = current;
        const auto intervals =
            catalogue_[current.bFormatIndex - 1u].frames[current.bFrameIndex - 1u].intervals();
        bound.dwFrameInterval = request == UVC_GET_MIN ? intervals.front() : intervals.back();
        out = negotiate(catalogue_, bound, maxPayload_).pack(length);
        return true;
    }
    case UVC_GET_RES:
        out = StreamingControl{}.pack(length);
        return true;
    default:
        return false;
    }
}

// Nothing is refused here: missing or odd fields are adjusted, and the host learns the outcome by
// reading the control back. Setting one control leaves the other as it was.
void ProbeCommit::set(std::uint8_t selector, const std::uint8_t* data, std::size_t length) {
    const StreamingControl wanted = StreamingControl::unpack(data, length);
    const StreamingControl offered = negotiate(catalogue_, wanted, maxPayload_);
    if (selector == UVC_VS_COMMIT_CONTROL)
        commit_ = offered;
    else
        probe_ = offered;
}

} // namespace uvc_feeder
