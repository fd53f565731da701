#include "devices/formats.h"

#include <libyuv.h>
#include <turbojpeg.h>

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

void Yuy2Decoder::configure(int width, int height) {
    width_ = width;
    height_ = height;
    argb_.assign(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height), 0);
}

void Yuy2Decoder::decode(const std::uint8_t* yuy2, std::uint8_t* bgrBottomUp) {
    const int w = width_;
    const int h = height_;
    libyuv::YUY2ToARGB(yuy2, yuy2Stride(w), argb_.data(), w * 4, w, h);
    libyuv::ARGBToRGB24(argb_.data(), w * 4, bgrBottomUp, bgrStride(w), w, -h);
}

// ---- MJPG ----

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

bool MjpgDecoder::decode(const std::uint8_t* jpeg, std::size_t size, std::uint8_t* bgrBottomUp) {
    if (!handle_)
        return false;
    auto handle = static_cast<tjhandle>(handle_);
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg, size, &width, &height, &subsampling, &colourspace) != 0)
        return false;
    if (width != width_ || height != height_)
        return false;
    // A warning (a cut-short or damaged JPEG) fails too: the converter drops such a frame.
    return tjDecompress2(handle, jpeg, size, bgrBottomUp, width_, bgrStride(width_), height_,
                         TJPF_BGR, TJFLAG_BOTTOMUP) == 0;
}

} // namespace platform
