// Pixel-format conversions between the cameras' formats and RGB24 (libyuv, turbojpeg).
// RGB24 here is packed bottom-up BGR, width * 3 bytes per row, as a DIB without row padding;
// YUY2 is top-down, BT.601 limited range, ((width + 1) / 2) * 4 bytes per row.
// Every class allocates its buffers (and turbojpeg handle) in configure(); encode/decode allocate
// nothing (turbojpeg aside: libjpeg takes its per-image work memory with malloc). Each object is
// used by one thread at a time. Encoding or decoding before configure() fails (MJPG) or must
// not happen (YUY2).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Frame bytes for a size; 0 for a width or height below 1 (and for MJPG one too large to ask).
std::size_t rgb24FrameBytes(int width, int height);
std::size_t yuy2FrameBytes(int width, int height);
// The largest JPEG turbojpeg may produce for the size (4:2:2).
std::size_t mjpgFrameCapacity(int width, int height);

class Yuy2Encoder {
  public:
    void configure(int width, int height);
    void encode(const std::uint8_t* bgrBottomUp, std::uint8_t* yuy2);

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> argb_; // top-down ARGB of the frame
    std::vector<std::uint8_t> y_, u_, v_;
};

// The uncompressed layouts a capture device may deliver.
enum class RawLayout {
    YUY2, // packed 4:2:2, Y0 U Y1 V
    UYVY, // packed 4:2:2, U Y0 V Y1
    NV12, // Y plane, then interleaved U V at half height
    I420, // Y plane, then U and V planes at half width and height
    Y800, // luminance only, full range
    Y10,  // luminance in the low 10 bits of a little-endian 16-bit value
    Y12,  // the same in 12 bits
    Y16,  // the same in all 16 bits
    BGR24 // packed B G R; top-down or bottom-up
};

// One device frame of a raw layout into packed bottom-up BGR, through libyuv. Rows of the first
// plane are `stride` bytes apart (0: tight); chroma planes follow the V4L2 single-plane rules
// (I420: half the stride, rounded up; NV12: the stride, which must hold ceil(w/2) U V pairs).
// configure() allocates; decode() does not.
class RawDecoder {
  public:
    // False when the stride is below the layout's tight stride for the width.
    bool configure(RawLayout layout, int width, int height, int stride, bool topDown = true);
    // The fewest bytes a whole frame takes: a shorter one is refused by decode().
    std::size_t frameBytes() const { return frameBytes_; }
    bool decode(const std::uint8_t* in, std::size_t length, std::uint8_t* bgrBottomUp);

    static int tightStride(RawLayout layout, int width);

  private:
    RawLayout layout_ = RawLayout::YUY2;
    int width_ = 0;
    int height_ = 0;
    int stride_ = 0;
    bool topDown_ = true;
    std::size_t frameBytes_ = 0;
    std::vector<std::uint8_t> argb_; // a band of rows in ARGB, for the packed layouts
    std::vector<std::uint8_t> grey_; // a band of 16-bit grey rows cut to 8 bits
};

class MjpgEncoder {
  public:
    MjpgEncoder();
    ~MjpgEncoder();
    MjpgEncoder(const MjpgEncoder&) = delete;
    MjpgEncoder& operator=(const MjpgEncoder&) = delete;

    void configure(int width, int height, int quality = 90);
    std::size_t capacity() const { return scratch_.size(); }
    // False when the JPEG does not fit in `capacity` or turbojpeg fails.
    bool encode(const std::uint8_t* bgrBottomUp, std::uint8_t* out, std::size_t capacity,
                std::size_t* size);

  private:
    void* handle_ = nullptr; // tjhandle
    int width_ = 0;
    int height_ = 0;
    int quality_ = 90;
    std::vector<std::uint8_t> scratch_; // used when the caller's buffer is below capacity()
};

// The length of the JPEG at the start of `data` up to and including its end-of-image marker,
// read through its segments and entropy-coded data (so an EOI inside a segment, or one of an
// older frame in a driver's stale bytes after it, does not count); 0 when there is no whole
// JPEG there.
std::size_t jpegLength(const std::uint8_t* data, std::size_t size);

class MjpgDecoder {
  public:
    MjpgDecoder();
    ~MjpgDecoder();
    MjpgDecoder(const MjpgDecoder&) = delete;
    MjpgDecoder& operator=(const MjpgDecoder&) = delete;

    void configure(int width, int height);
    // False when the data is no whole JPEG of the configured size: it must start with SOI and
    // hold an EOI, and turbojpeg must decode it without a warning. Bytes after the EOI (a
    // driver's stale data) are left alone. On failure `reason`, when given, says why (a text
    // that lives until the decoder's next call, or static).
    bool decode(const std::uint8_t* jpeg, std::size_t size, std::uint8_t* bgrBottomUp,
                const char** reason = nullptr);
    // libjpeg-turbo's fast integer IDCT and fast chroma upsampling instead of its defaults, for
    // the frames decoded after the call. Any thread: the streaming thread reads it per frame.
    void setFast(bool fast) { fast_.store(fast); }
    bool fast() const { return fast_.load(); }

  private:
    const char* failed();
    std::atomic<bool> fast_{false};

    void* handle_ = nullptr; // tjhandle; null only while remaking it failed for want of memory
    int width_ = 0;
    int height_ = 0;
    char reason_[200] = {}; // turbojpeg's text for the last refused frame
};

} // namespace platform
