/*
 * Translates between V4L2 frame formats and DirectShow media types, and decides which of a
 * driver's modes can be delivered at all. One constant table drives both directions: pixelLayout
 * looks up by V4L2 code, fourccsFor by subtype. undeliverable checks a mode's size, stride and
 * frame length against the row arithmetic in shortestRow and frameBytes. describeFrameFormat runs
 * that check first, so its narrowing casts and divisions rely on the limits set there; a new limit
 * or layout has to suit both.
 */
#include "devices/v4l2/formats.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <climits>
#include <string>

namespace platform {

namespace {

// Bytes per pixel count plane 0 alone, so NV12 and I420 have 1 although their bit count averages
// 12 over all planes. Compressed entries have 0 and must not reach a division by it. Several codes
// may share a subtype, as MJPEG and JPEG do.
const PixelLayout layouts[] = {
    {V4L2_PIX_FMT_YUYV, &MEDIASUBTYPE_YUY2, 16, fourCC('Y', 'U', 'Y', '2'), 2, false},
    {V4L2_PIX_FMT_UYVY, &MEDIASUBTYPE_UYVY, 16, fourCC('U', 'Y', 'V', 'Y'), 2, false},
    {V4L2_PIX_FMT_MJPEG, &MEDIASUBTYPE_MJPG, 24, fourCC('M', 'J', 'P', 'G'), 0, true},
    {V4L2_PIX_FMT_JPEG, &MEDIASUBTYPE_MJPG, 24, fourCC('M', 'J', 'P', 'G'), 0, true},
    {V4L2_PIX_FMT_BGR24, &MEDIASUBTYPE_RGB24, 24, BI_RGB, 3, false},
    {V4L2_PIX_FMT_RGB24, &MEDIASUBTYPE_RGB24, 24, BI_RGB, 3, false},
    {V4L2_PIX_FMT_NV12, &MEDIASUBTYPE_NV12, 12, fourCC('N', 'V', '1', '2'), 1, false},
    {V4L2_PIX_FMT_YUV420, &MEDIASUBTYPE_I420, 12, fourCC('I', '4', '2', '0'), 1, false},
    {V4L2_PIX_FMT_GREY, &MEDIASUBTYPE_Y800, 8, fourCC('Y', '8', '0', '0'), 1, false},
    {V4L2_PIX_FMT_Y10, &MEDIASUBTYPE_Y10, 16, fourCC('Y', '1', '0', ' '), 2, false},
    {V4L2_PIX_FMT_Y12, &MEDIASUBTYPE_Y12, 16, fourCC('Y', '1', '2', ' '), 2, false},
    {V4L2_PIX_FMT_Y16, &MEDIASUBTYPE_Y16, 16, fourCC('Y', '1', '6', ' '), 2, false},
    // Delivered as Y16: the source swaps each value's bytes, so a client sees the same values
    // in one byte order whichever the driver uses.
    {V4L2_PIX_FMT_Y16_BE, &MEDIASUBTYPE_Y16, 16, fourCC('Y', '1', '6', ' '), 2, false},
};

} // namespace

// The pointer is into the constant table and stays valid for the whole run; an unknown code gives
// null.
const PixelLayout* pixelLayout(std::uint32_t fourcc) {
    for (const PixelLayout& layout : layouts)
        if (layout.fourcc == fourcc)
            return &layout;
    return nullptr;
}

// The codes come in table order, so Y16 is listed before Y16_BE; an unknown subtype gives an empty
// list.
std::vector<std::uint32_t> fourccsFor(const GUID& subtype) {
    std::vector<std::uint32_t> found;
    for (const PixelLayout& layout : layouts)
        if (*layout.subtype == subtype)
            found.push_back(layout.fourcc);
    return found;
}

// The result is in units of 100 ns, rounded to the nearest: 1/30 gives 333333 and 1001/30000 gives
// 333667. Zero stands for an unknown interval.
REFERENCE_TIME timePerFrame(std::uint32_t numerator, std::uint32_t denominator) {
    if (numerator == 0 || denominator == 0)
        return 0;
    return static_cast<REFERENCE_TIME>(
        (static_cast<long double>(numerator) * 10000000.0L) / denominator + 0.5L);
}

namespace {

// The shortest row V4L2's layout of the format allows for the width (of plane 0; for NV12 also
// of its interleaved chroma plane, which has the same stride).
std::uint64_t shortestRow(std::uint32_t fourcc, std::uint64_t width, int bytesPerPixel) {
    // Chroma shared by two pixels makes odd widths round up: 5 pixels take 12 bytes in YUYV, not
    // 10, and 6 in NV12.
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return (width + 1) / 2 * 4; // a last odd pixel still takes its pair's chroma
    case V4L2_PIX_FMT_NV12:
        return width + (width & 1); // ceil(w/2) chroma pairs
    default:
        return width * static_cast<std::uint64_t>(bytesPerPixel);
    }
}

// A driver that reports no stride, or one below the minimum, is counted with the shortest row.
std::uint64_t rowStride(const FrameFormat& format, const PixelLayout& layout) {
    return std::max<std::uint64_t>(
        format.bytesperline, shortestRow(format.pixelformat, format.width, layout.bytesPerPixel));
}

std::uint64_t frameBytes(const FrameFormat& format, const PixelLayout& layout) {
    std::uint64_t stride = rowStride(format, layout);
    std::uint64_t bytes = stride * format.height;
    // Chroma has half the rows, rounded up. NV12 at 640x480 adds 640 * 240 to 307200, giving
    // 460800 bytes; a tight 5x5 I420 frame is 25 + 2 * 3 * 3 = 43.
    std::uint64_t chromaRows = (std::uint64_t(format.height) + 1) / 2;
    if (format.pixelformat == V4L2_PIX_FMT_NV12)
        bytes += stride * chromaRows;
    else if (format.pixelformat == V4L2_PIX_FMT_YUV420)
        bytes += 2 * ((stride + 1) / 2) * chromaRows; // ceil(w/2) when the rows are tight
    return bytes;
}

} // namespace

// Keeps the driver's own spelling, so YUYV stays "YUYV" here. The fifth byte of the buffer remains
// zero and ends the string.
std::string modeName(const FrameFormat& format) {
    char text[5] = {};
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((format.pixelformat >> (8 * i)) & 0xFF);
        text[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return std::string(text) + " " + std::to_string(format.width) + "x" +
           std::to_string(format.height);
}

// An empty result means the mode can be delivered; otherwise the text is the reason it cannot.
std::string undeliverable(const FrameFormat& format) {
    const PixelLayout* layout = pixelLayout(format.pixelformat);
    if (!layout)
        return "not a format the source converts";
    // Width and height later become signed LONGs, and the height may be negated, so larger values
    // are refused here.
    if (format.width == 0 || format.height == 0 || format.width > INT32_MAX ||
        format.height > INT32_MAX)
        return "no picture size";
    // Compressed frames have no rows to check, and their 0 bytes per pixel would be a divisor in
    // the stride test below.
    if (layout->compressed)
        return "";
    const std::uint64_t shortest =
        shortestRow(format.pixelformat, format.width, layout->bytesPerPixel);
    // A stride of 0 passes as unreported. RGB24 at 640 pixels needs 1920 bytes: 1924 is refused
    // because it is no multiple of 3, while 1926 is accepted as 642 pixels.
    const std::uint64_t stride = format.bytesperline;
    if (stride != 0 && stride < shortest)
        return "rows of " + std::to_string(stride) + " bytes are too short for " +
               std::to_string(format.width) + " pixels (" + std::to_string(shortest) + " needed)";
    // A padded stride is described in pixels (biWidth).
    if (stride > std::uint64_t(format.width) * layout->bytesPerPixel &&
        stride % layout->bytesPerPixel != 0)
        return "rows of " + std::to_string(stride) + " bytes are no whole number of " +
               std::to_string(layout->bytesPerPixel) + "-byte pixels";
    // Two chroma rows take one luma row: an odd padded stride gives them none.
    if (format.pixelformat == V4L2_PIX_FMT_YUV420 && stride > format.width && stride % 2 != 0)
        return "rows of " + std::to_string(stride) + " bytes leave the chroma planes no stride";
    const std::uint64_t whole = frameBytes(format, *layout);
    if (whole > INT32_MAX)
        return "frames too large";
    // A longer buffer than needed is accepted, since drivers may pad the end; a size of 0 counts
    // as unreported.
    if (format.sizeimage != 0 && format.sizeimage < whole)
        return "the driver's frames of " + std::to_string(format.sizeimage) +
               " bytes are shorter than a whole frame (" + std::to_string(whole) + " bytes)";
    return "";
}

// 0 means that no fixed length exists, either because the frames are compressed or because the
// code is unknown.
std::uint32_t wholeFrameBytes(const FrameFormat& format) {
    const PixelLayout* layout = pixelLayout(format.pixelformat);
    if (!layout || layout->compressed)
        return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(frameBytes(format, *layout), UINT32_MAX));
}

// A mode that undeliverable rejects comes back as a default-constructed MediaType.
MediaType describeFrameFormat(const FrameFormat& format) {
    const PixelLayout* layout = pixelLayout(format.pixelformat);
    if (!layout || !undeliverable(format).empty())
        return {};
    LONG width = static_cast<LONG>(format.width);
    LONG height = static_cast<LONG>(format.height);
    VIDEOINFOHEADER info = {};
    LONG codedWidth = width;
    if (!layout->compressed) {
        std::uint64_t tight = std::uint64_t(format.width) * layout->bytesPerPixel;
        // For 640 YUYV pixels in rows of 1344 bytes, the coded width is 672 and the rectangles
        // mark the 640 that hold picture. With tight rows the rectangles stay all zero.
        if (format.bytesperline > tight) {
            // Rows wider than the picture: the stride in pixels, and the picture inside it.
            codedWidth = static_cast<LONG>(format.bytesperline / layout->bytesPerPixel);
            info.rcSource = {0, 0, width, height};
            info.rcTarget = info.rcSource;
        }
    }
    info.AvgTimePerFrame = timePerFrame(format.intervalNumerator, format.intervalDenominator);
    // Without an interval the bit rate stays 0. The clamp comes before the cast because converting
    // a double beyond the DWORD range is undefined.
    if (info.AvgTimePerFrame > 0)
        info.dwBitRate =
            static_cast<DWORD>(std::min(static_cast<double>(format.sizeimage) * 8.0 * 1e7 /
                                            static_cast<double>(info.AvgTimePerFrame),
                                        static_cast<double>(UINT32_MAX)));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = codedWidth;
    // For RGB a positive height means bottom-up rows, while V4L2 delivers the top row first, hence
    // the negative height. YUV heights stay positive, as their rows are top-down regardless of
    // sign.
    bool topDown = layout->subtype == &MEDIASUBTYPE_RGB24;
    info.bmiHeader.biHeight = topDown ? -height : height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = layout->bitCount;
    info.bmiHeader.biCompression = layout->compression;
    info.bmiHeader.biSizeImage = format.sizeimage;

    AM_MEDIA_TYPE type = {};
    type.majortype = MEDIATYPE_Video;
    type.subtype = *layout->subtype;
    type.bFixedSizeSamples = layout->compressed ? FALSE : TRUE;
    type.bTemporalCompression = FALSE;
    // Compressed frames vary in length, so they declare 0 along with bFixedSizeSamples being
    // FALSE.
    type.lSampleSize = layout->compressed ? 0 : format.sizeimage;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof info;
    type.pbFormat = reinterpret_cast<BYTE*>(&info);
    return MediaType(type);
}

} // namespace platform
