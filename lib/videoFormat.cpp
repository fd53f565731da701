// A format block comes from the device and is believed no further than it can be checked.
#include "videoFormat.h"

#include <climits>

namespace {

// The bitmap header of a format block, or null when the block is of another type or too small
// to hold the header it claims.
const BITMAPINFOHEADER* bitmapHeader(const AM_MEDIA_TYPE* mediaType) {
    if (!mediaType->pbFormat) {
        return nullptr;
    }
    if (mediaType->formattype == FORMAT_VideoInfo &&
        mediaType->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mediaType->pbFormat)->bmiHeader;
    }
    if (mediaType->formattype == FORMAT_VideoInfo2 &&
        mediaType->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mediaType->pbFormat)->bmiHeader;
    }
    return nullptr;
}

} // namespace

bool readVideoFormatSize(const AM_MEDIA_TYPE* mediaType, int* width, int* height, bool* topDown) {
    const BITMAPINFOHEADER* header = bitmapHeader(mediaType);
    if (!header) {
        return false;
    }
    // A negative height only says the rows come top-down.
    long long formatWidth = header->biWidth;
    long long formatHeight =
        header->biHeight < 0 ? -static_cast<long long>(header->biHeight) : header->biHeight;
    if (formatWidth < 0 || formatHeight > INT_MAX ||
        (formatHeight > 0 && formatWidth > INT_MAX / 3 / formatHeight)) {
        return false;
    }
    *width = static_cast<int>(formatWidth);
    *height = static_cast<int>(formatHeight);
    *topDown = header->biHeight < 0;
    return true;
}
