// How a V4L2 pixel format reads as a DirectShow media type: the formats the source delivers,
// their subtypes, strides and frame sizes.
#pragma once

#include "graph/media_type.h"
#include "win32/dshow.h"

#include <cstdint>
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
// FORMAT_VideoInfo. Padded rows widen biWidth to the stride in pixels and set rcSource and
// rcTarget to the visible picture; tight rows leave both rectangles empty. Top-down (negative
// biHeight) for the RGB formats. Empty when the format is not one of pixelLayout's or its stride
// is no whole number of pixels.
MediaType describeFrameFormat(const FrameFormat& format);
// The fewest bytes a whole raw frame of the format occupies (0 for compressed formats).
std::uint32_t wholeFrameBytes(const FrameFormat& format);

} // namespace platform
