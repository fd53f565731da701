#include "media/formats.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

namespace {

constexpr int jpegSubsampling = TJSAMP_422; // what webcams send

int bgrStride(int width) {
    return width * 3;
}
int yuy2Stride(int width) {
    return (width + 1) / 2 * 4;
}
constexpr int kBandRows = 16;

int chromaWidth(int width) {
    return (width + 1) / 2;
}

// turbojpeg fails to make a handle only for want of memory; the caller's call reports that.
tjhandle checkedHandle(tjhandle handle, const char* what) {
    if (!handle) {
        std::fprintf(stderr, "camTap platform: %s failed: %s\n", what, tjGetErrorStr());
        throw std::bad_alloc();
    }
    return handle;
}

} // namespace

// In size_t throughout: a stride in int overflows long before the frame stops fitting memory.
std::size_t rgb24FrameBytes(int width, int height) {
    if (width <= 0 || height <= 0)
        return 0;
    return static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height);
}

std::size_t yuy2FrameBytes(int width, int height) {
    if (width <= 0 || height <= 0)
        return 0;
    return (static_cast<std::size_t>(width) + 1) / 2 * 4 * static_cast<std::size_t>(height);
}

std::size_t mjpgFrameCapacity(int width, int height) {
    // turbojpeg pads the size in int; past what an RGB24 frame of 2^32 bytes holds it is not
    // asked.
    if (width <= 0 || height <= 0 || rgb24FrameBytes(width, height) > UINT32_MAX)
        return 0;
    unsigned long bytes = tjBufSize(width, height, jpegSubsampling);
    return bytes == static_cast<unsigned long>(-1) ? 0 : bytes;
}

// ---- YUY2 ----

// libyuv's ARGBToYUY2 takes row buffers from the heap on every call; going through planar
// 4:2:2 with our own planes keeps the encoder free of allocation.
void Yuy2Encoder::configure(int width, int height) {
    width_ = width;
    height_ = height;
    argb_.assign(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height), 0);
    y_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    std::size_t chroma = static_cast<std::size_t>(chromaWidth(width)) * height;
    u_.assign(chroma, 0);
    v_.assign(chroma, 0);
}

void Yuy2Encoder::encode(const std::uint8_t* bgrBottomUp, std::uint8_t* yuy2) {
    const int w = width_;
    const int h = height_;
    const int cw = chromaWidth(w);
    // A negative height reads the source from its last row up: bottom-up in, top-down out.
    libyuv::RGB24ToARGB(bgrBottomUp, bgrStride(w), argb_.data(), w * 4, w, -h);
    libyuv::ARGBToI422(argb_.data(), w * 4, y_.data(), w, u_.data(), cw, v_.data(), cw, w, h);
    libyuv::I422ToYUY2(y_.data(), w, u_.data(), cw, v_.data(), cw, yuy2, yuy2Stride(w), w, h);
}

// ---- Raw device layouts ----

int RawDecoder::tightStride(RawLayout layout, int width) {
    switch (layout) {
    case RawLayout::YUY2:
    case RawLayout::UYVY:
        return yuy2Stride(width);
    case RawLayout::BGR24:
        return bgrStride(width);
    case RawLayout::NV12:
        return width + (width & 1); // the chroma rows hold ceil(w/2) U V pairs
    case RawLayout::Y10:
    case RawLayout::Y12:
    case RawLayout::Y16:
        return width * 2;
    default:
        return width;
    }
}

bool RawDecoder::configure(RawLayout layout, int width, int height, int stride, bool topDown) {
    if (width <= 0 || height <= 0)
        return false;
    const int tight = tightStride(layout, width);
    if (stride == 0)
        stride = tight;
    if (stride < tight)
        return false;
    layout_ = layout;
    width_ = width;
    height_ = height;
    stride_ = stride;
    topDown_ = topDown;
    const std::size_t rows = static_cast<std::size_t>(height);
    const std::size_t plane = static_cast<std::size_t>(stride) * rows;
    const std::size_t chromaRows = (rows + 1) / 2;
    switch (layout) {
    case RawLayout::NV12:
        frameBytes_ = plane + static_cast<std::size_t>(stride) * chromaRows;
        break;
    case RawLayout::I420:
        frameBytes_ = plane + 2 * static_cast<std::size_t>((stride + 1) / 2) * chromaRows;
        break;
    default:
        frameBytes_ = plane;
        break;
    }
    const bool wideGrey =
        layout == RawLayout::Y10 || layout == RawLayout::Y12 || layout == RawLayout::Y16;
    const bool viaArgb = layout == RawLayout::YUY2 || layout == RawLayout::UYVY ||
                         layout == RawLayout::Y800 || wideGrey;
    const std::size_t bandPixels = static_cast<std::size_t>(width) * std::min(height, kBandRows);
    argb_.assign(viaArgb ? bandPixels * 4 : 0, 0);
    grey_.assign(wideGrey ? bandPixels : 0, 0);
    return true;
}

bool RawDecoder::decode(const std::uint8_t* in, std::size_t length, std::uint8_t* bgrBottomUp) {
    if (!in || length < frameBytes_ || width_ == 0)
        return false;
    const int w = width_;
    const int h = height_;
    // libyuv reads its source from the last row up when the height is negative; writing the
    // destination from its last row up with a negative stride does the same for the output.
    std::uint8_t* lastRow = bgrBottomUp + static_cast<std::size_t>(h - 1) * bgrStride(w);
    switch (layout_) {
    case RawLayout::NV12: {
        const std::uint8_t* uv = in + static_cast<std::size_t>(stride_) * h;
        libyuv::NV12ToRGB24(in, stride_, uv, stride_, lastRow, -bgrStride(w), w, h);
        return true;
    }
    case RawLayout::I420: {
        const int chromaStride = (stride_ + 1) / 2;
        const std::uint8_t* u = in + static_cast<std::size_t>(stride_) * h;
        const std::uint8_t* v = u + static_cast<std::size_t>(chromaStride) * ((h + 1) / 2);
        libyuv::I420ToRGB24(in, stride_, u, chromaStride, v, chromaStride, lastRow, -bgrStride(w),
                            w, h);
        return true;
    }
    case RawLayout::BGR24:
        libyuv::CopyPlane(in, stride_, bgrBottomUp, bgrStride(w), bgrStride(w), topDown_ ? -h : h);
        return true;
    default:
        break;
    }
    // The packed layouts go through ARGB a band of rows at a time, so that the intermediate
    // stays in the cache instead of making a round trip to memory.
    for (int top = 0; top < h; top += kBandRows) {
        const int rows = std::min(kBandRows, h - top);
        const std::uint8_t* src = in + static_cast<std::size_t>(stride_) * top;
        if (layout_ == RawLayout::YUY2)
            libyuv::YUY2ToARGB(src, stride_, argb_.data(), w * 4, w, rows);
        else if (layout_ == RawLayout::UYVY)
            libyuv::UYVYToARGB(src, stride_, argb_.data(), w * 4, w, rows);
        else if (layout_ == RawLayout::Y800)
            libyuv::J400ToARGB(src, stride_, argb_.data(), w * 4, w, rows);
        else {
            // A picture of the values' top 8 bits; a 10- or 12-bit value above its depth is
            // white.
            const int shift = layout_ == RawLayout::Y10 ? 2 : layout_ == RawLayout::Y12 ? 4 : 8;
            for (int r = 0; r < rows; ++r) {
                const std::uint8_t* p = src + static_cast<std::size_t>(stride_) * r;
                std::uint8_t* g = grey_.data() + static_cast<std::size_t>(w) * r;
                for (int x = 0; x < w; ++x) {
                    const unsigned value = p[2 * x] | unsigned(p[2 * x + 1]) << 8;
                    g[x] = static_cast<std::uint8_t>(std::min(value >> shift, 255u));
                }
            }
            libyuv::J400ToARGB(grey_.data(), w, argb_.data(), w * 4, w, rows);
        }
        // Picture rows [top, top + rows) are output rows h - top - rows .. h - top - 1, the
        // last of them first.
        std::uint8_t* dst = bgrBottomUp + static_cast<std::size_t>(h - top - rows) * bgrStride(w);
        libyuv::ARGBToRGB24(argb_.data(), w * 4, dst, bgrStride(w), w, -rows);
    }
    return true;
}

// ---- MJPG ----

namespace {

// A frame cut short by the device lacks its end-of-image marker. turbojpeg reports such a frame
// with a warning too; this refuses it without decoding.
bool wholeJpeg(const std::uint8_t* jpeg, std::size_t size) {
    if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return false;
    for (std::size_t i = size - 1; i >= 2; --i)
        if (jpeg[i] == 0xD9 && jpeg[i - 1] == 0xFF)
            return true;
    return false;
}

} // namespace

std::size_t jpegLength(const std::uint8_t* data, std::size_t size) {
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return 0;
    std::size_t i = 2;
    while (i + 1 < size) {
        if (data[i] != 0xFF)
            return 0;
        const std::uint8_t marker = data[i + 1];
        if (marker == 0xFF) { // fill byte before a marker
            ++i;
            continue;
        }
        if (marker == 0xD9)
            return i + 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (i + 3 >= size)
            return 0;
        const std::size_t length = std::size_t(data[i + 2]) << 8 | data[i + 3];
        if (length < 2)
            return 0;
        i += 2 + length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data runs to the next marker that is no stuffed 0xFF or restart.
        while (i + 1 < size && !(data[i] == 0xFF && data[i + 1] != 0x00 &&
                                 (data[i + 1] < 0xD0 || data[i + 1] > 0xD7)))
            ++i;
    }
    return 0;
}

// The handles are made in configure(), so that a generator that never encodes costs nothing.
MjpgEncoder::MjpgEncoder() = default;

MjpgEncoder::~MjpgEncoder() {
    if (handle_)
        tjDestroy(static_cast<tjhandle>(handle_));
}

void MjpgEncoder::configure(int width, int height, int quality) {
    if (!handle_)
        handle_ = checkedHandle(tjInitCompress(), "tjInitCompress");
    width_ = width;
    height_ = height;
    quality_ = quality;
    scratch_.assign(mjpgFrameCapacity(width, height), 0);
}

bool MjpgEncoder::encode(const std::uint8_t* bgrBottomUp, std::uint8_t* out, std::size_t capacity,
                         std::size_t* size) {
    *size = 0;
    if (!handle_)
        return false;
    // With TJFLAG_NOREALLOC turbojpeg writes into the buffer as if it held tjBufSize bytes.
    const bool direct = capacity >= scratch_.size();
    unsigned char* target = direct ? out : scratch_.data();
    unsigned long written = scratch_.size();
    if (tjCompress2(static_cast<tjhandle>(handle_), bgrBottomUp, width_, bgrStride(width_), height_,
                    TJPF_BGR, &target, &written, jpegSubsampling, quality_,
                    TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0)
        return false;
    if (!direct) {
        if (written > capacity)
            return false;
        std::memcpy(out, scratch_.data(), written);
    }
    *size = written;
    return true;
}

MjpgDecoder::MjpgDecoder() = default;

MjpgDecoder::~MjpgDecoder() {
    if (handle_)
        tjDestroy(static_cast<tjhandle>(handle_));
}

void MjpgDecoder::configure(int width, int height) {
    if (!handle_)
        handle_ = checkedHandle(tjInitDecompress(), "tjInitDecompress");
    width_ = width;
    height_ = height;
}

bool MjpgDecoder::decode(const std::uint8_t* jpeg, std::size_t size, std::uint8_t* bgrBottomUp,
                         const char** reason) {
    const char* unused = nullptr;
    const char*& why = reason ? *reason : unused;
    // A handle that could not be remade after a failure is tried again here.
    if (!handle_)
        handle_ = tjInitDecompress();
    if (!handle_) {
        why = "no decoder";
        return false;
    }
    if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
        why = "no start-of-image marker";
        return false;
    }
    if (!wholeJpeg(jpeg, size)) {
        why = "no end-of-image marker (cut short)";
        return false;
    }
    auto handle = static_cast<tjhandle>(handle_);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg, size, &width, &height, &subsampling, &colourspace) != 0) {
        why = failed();
        return false;
    }
    if (width != width_ || height != height_) {
        why = "not the size of the connection";
        return false;
    }
    // A warning (a cut-short or damaged JPEG) fails too: the converter drops such a frame.
    const int flags = TJFLAG_BOTTOMUP | (fast_.load() ? TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE : 0);
    if (tjDecompress2(handle, jpeg, size, bgrBottomUp, width_, bgrStride(width_), height_, TJPF_BGR,
                      flags) != 0) {
        why = failed();
        return false;
    }
    return true;
}

// turbojpeg leaves a handle whose header read failed in the middle of it: every later frame
// would be read from there and refused. A fresh handle decodes the next frame; the reason is
// kept here because it lived in the old one.
const char* MjpgDecoder::failed() {
    auto handle = static_cast<tjhandle>(handle_);
    std::snprintf(reason_, sizeof reason_, "%s", tjGetErrorStr2(handle));
    tjDestroy(handle);
    handle_ = tjInitDecompress();
    return reason_;
}

} // namespace platform
