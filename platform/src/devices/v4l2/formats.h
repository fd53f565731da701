// How a V4L2 pixel format reads as a DirectShow media type: the formats the source delivers,
// their subtypes, strides and frame sizes.
#pragma once

#include "graph/media_type.h"
#include "win32/dshow.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The V4L2 pixel formats the source delivers, with their DirectShow description.
struct PixelLayout {
    std::uint32_t fourcc; // V4L2
    const GUID* subtype;  // DirectShow
    WORD bitCount;        // biBitCount
    DWORD compression;    // biCompression
    int bytesPerPixel;    // of plane 0; 0 for compressed formats
    bool compressed;
};
const PixelLayout* pixelLayout(std::uint32_t fourcc);
// The V4L2 formats a media subtype may stand for, in order of preference (RGB24: BGR24, then
// RGB24, which the source swaps into BGR).
std::vector<std::uint32_t> fourccsFor(const GUID& subtype);

struct FrameFormat {
    std::uint32_t pixelformat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesperline = 0;
    std::uint32_t sizeimage = 0;
    std::uint32_t field = 0; // V4L2_FIELD_*, as the driver reported it
    // Seconds per frame as V4L2 gives it; 0/0 when unknown.
    std::uint32_t intervalNumerator = 0;
    std::uint32_t intervalDenominator = 0;
};

REFERENCE_TIME timePerFrame(std::uint32_t numerator, std::uint32_t denominator);
// "YU12 322x240", for messages.
std::string modeName(const FrameFormat& format);
// Why frames of the format cannot be delivered, "" when they can: a FOURCC the source does not
// convert, rows too short for the width under V4L2's layout of the format (packed 4:2:2 rows of
// ((w+1)/2)*4 bytes, NV12's interleaved chroma rows of w rounded up to even, 4:2:0 chroma of
// ceil(w/2) x ceil(h/2)), a stride of no whole number of pixels or, for YU12, of no whole
// chroma stride, or a sizeimage smaller than such a frame.
std::string undeliverable(const FrameFormat& format);
// FORMAT_VideoInfo. Padded rows widen biWidth to the stride in pixels and set rcSource and
// rcTarget to the visible picture; tight rows leave both rectangles empty. Top-down (negative
// biHeight) for the RGB formats. Empty when undeliverable() says why.
MediaType describeFrameFormat(const FrameFormat& format);
// The fewest bytes a whole raw frame of the format occupies under V4L2's layout (0 for
// compressed formats). A bytesperline of 0 stands for the tightest rows.
std::uint32_t wholeFrameBytes(const FrameFormat& format);

} // namespace platform
