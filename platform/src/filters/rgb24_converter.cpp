/*
 * Reads the visible size and stride from a video type, then uses them to accept an input, derive
 * the RGB24 output type and set up the decoder. configure must run before transform, which relies
 * on the size and flag it leaves behind.
 */
#include "filters/rgb24_converter.h"

#include "media/formats.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform {

// Writes geometry only on success, so a caller's defaults survive a refusal.
bool inputGeometry(const AM_MEDIA_TYPE& type, InputGeometry* geometry) {
    const VIDEOINFOHEADER* info = videoInfo(type);
    if (type.majortype != MEDIATYPE_Video || !info)
        return false;
    const BITMAPINFOHEADER& bmi = info->bmiHeader;
    // The cast precedes the negation: with a 64-bit long, a biHeight of -2147483648 becomes
    // 2147483648 and is refused below instead of overflowing.
    const long fullHeight = bmi.biHeight < 0 ? -static_cast<long>(bmi.biHeight) : bmi.biHeight;
    if (bmi.biWidth <= 0 || fullHeight == 0 || fullHeight > INT_MAX)
        return false;
    InputGeometry g;
    g.subtype = type.subtype;
    g.stridePixels = bmi.biWidth;
    g.width = bmi.biWidth;
    g.height = static_cast<int>(fullHeight);
    g.topDown = bmi.biHeight < 0;
    const RECT& visible = info->rcSource;
    // An empty rcSource means the whole frame is visible. With biWidth 704 and right 640, the
    // width is 640, the stride stays 704 and the frame counts as padded; a bottom of 0 keeps the
    // full height.
    if (visible.right > visible.left) {
        if (visible.left != 0 || visible.top != 0 || visible.right > bmi.biWidth ||
            visible.bottom < 0 || visible.bottom > fullHeight)
            return false;
        g.width = visible.right;
        if (visible.bottom > 0)
            g.height = visible.bottom;
    }
    g.padded = g.stridePixels > g.width;
    // The output frame must fit a sample's LONG length.
    if (rgb24FrameBytes(g.width, g.height) > static_cast<std::size_t>(INT32_MAX))
        return false;
    *geometry = g;
    return true;
}

Rgb24Converter::Rgb24Converter(const char* typeName, const CLSID& classId,
                               std::initializer_list<GUID> inputs)
    : TransformFilter(typeName, classId), inputs_(inputs) {}

bool Rgb24Converter::acceptsInput(const AM_MEDIA_TYPE& type) {
    InputGeometry geometry;
    return std::find(inputs_.begin(), inputs_.end(), type.subtype) != inputs_.end() &&
           inputGeometry(type, &geometry);
}

// The input must already have passed acceptsInput, since neither the geometry result nor the
// videoInfo pointer is tested here.
MediaType Rgb24Converter::outputType(const AM_MEDIA_TYPE& input) {
    InputGeometry g;
    inputGeometry(input, &g);
    // RGB24 is only repacked: it keeps its rows' order, which its source's format (and so the
    // client reading that format) states. Every other input comes out bottom-up.
    int height = g.subtype == MEDIASUBTYPE_RGB24 && g.topDown ? -g.height : g.height;
    return videoInfoType(MEDIASUBTYPE_RGB24, g.width, height, 24, BI_RGB,
                         static_cast<DWORD>(rgb24FrameBytes(g.width, g.height)),
                         videoInfo(input)->AvgTimePerFrame, true);
}

void Rgb24Converter::configure(const AM_MEDIA_TYPE& input) {
    InputGeometry g;
    // A refusal is only remembered here; transform then drops every sample.
    configured_ = inputGeometry(input, &g) && configureDecoder(g);
    width_ = g.width;
    height_ = g.height;
}

bool Rgb24Converter::transform(const BYTE* in, long length, BYTE* out, long capacity,
                               long* written) {
    long need = static_cast<long>(rgb24FrameBytes(width_, height_));
    // The capacity test must precede decode, which writes a whole frame without being told the
    // room available.
    if (!configured_ || capacity < need || length <= 0 || !decode(in, length, out))
        return false;
    *written = need;
    return true;
}

} // namespace platform
