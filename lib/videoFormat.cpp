// A format block comes from the device and is believed no further than it can be checked.
#include "videoFormat.h"

#include "camTap.h"

#include <climits>
#include <cstring>

namespace {

// The parts of a VIDEOINFOHEADER and a VIDEOINFOHEADER2 the library reads and writes.
struct videoInfoView {
    RECT* source;
    RECT* target;
    DWORD* bitRate;
    REFERENCE_TIME* timePerFrame;
    BITMAPINFOHEADER* header;
};

// The format block's fields, or false when the block is of another type or too small to hold
// the header it claims.
bool viewVideoInfo(const AM_MEDIA_TYPE* mediaType, videoInfoView& view) {
    if (!mediaType || !mediaType->pbFormat) {
        return false;
    }
    if (mediaType->formattype == FORMAT_VideoInfo &&
        mediaType->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        VIDEOINFOHEADER* info = reinterpret_cast<VIDEOINFOHEADER*>(mediaType->pbFormat);
        view = {&info->rcSource, &info->rcTarget, &info->dwBitRate, &info->AvgTimePerFrame,
                &info->bmiHeader};
        return true;
    }
    if (mediaType->formattype == FORMAT_VideoInfo2 &&
        mediaType->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        VIDEOINFOHEADER2* info = reinterpret_cast<VIDEOINFOHEADER2*>(mediaType->pbFormat);
        view = {&info->rcSource, &info->rcTarget, &info->dwBitRate, &info->AvgTimePerFrame,
                &info->bmiHeader};
        return true;
    }
    return false;
}

// Bytes of one frame of the type at a new size: exact for the uncompressed layouts the library
// names, else the listed size scaled by the area (a compressed frame's room).
long long imageBytes(const AM_MEDIA_TYPE* mediaType, const BITMAPINFOHEADER& header, int width,
                     int height) {
    long long w = width;
    long long h = height;
    unsigned long format = formatOfSubtype(mediaType->subtype);
    if (format == CAMTAP_FOURCC('Y', 'U', 'Y', '2') ||
        format == CAMTAP_FOURCC('U', 'Y', 'V', 'Y')) {
        return (w + 1) / 2 * 4 * h;
    }
    if (format == CAMTAP_FOURCC('N', 'V', '1', '2') ||
        format == CAMTAP_FOURCC('I', '4', '2', '0')) {
        return w * h + (w + 1) / 2 * ((h + 1) / 2) * 2;
    }
    if (format == CAMTAP_FOURCC('Y', '8', '0', '0')) {
        return w * h;
    }
    if (header.biCompression == BI_RGB) {
        return (w * header.biBitCount + 31) / 32 * 4 * h;
    }
    long long listedWidth = header.biWidth;
    long long listedHeight =
        header.biHeight < 0 ? -static_cast<long long>(header.biHeight) : header.biHeight;
    if (listedWidth <= 0 || listedHeight <= 0) {
        return header.biSizeImage;
    }
    long long scaled =
        static_cast<long long>(header.biSizeImage) * w / listedWidth * h / listedHeight;
    return scaled > 0 ? scaled : 1;
}

} // namespace

unsigned long formatOfSubtype(const GUID& subtype) {
    if (subtype == MEDIASUBTYPE_RGB24) {
        return CAMTAP_FOURCC('B', 'G', 'R', '3');
    }
    // FOURCC subtypes share the tail XXXXXXXX-0000-0010-8000-00AA00389B71.
    static const BYTE fourccTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (subtype.Data2 != 0x0000 || subtype.Data3 != 0x0010 ||
        memcmp(subtype.Data4, fourccTail, sizeof(fourccTail)) != 0 || subtype.Data1 == 0) {
        return 0;
    }
    if (subtype.Data1 == CAMTAP_FOURCC('Y', 'U', 'Y', 'V')) {
        return CAMTAP_FOURCC('Y', 'U', 'Y', '2');
    }
    if (subtype.Data1 == CAMTAP_FOURCC('I', 'Y', 'U', 'V')) {
        return CAMTAP_FOURCC('I', '4', '2', '0');
    }
    return subtype.Data1;
}

bool readVideoFormatSize(const AM_MEDIA_TYPE* mediaType, int* width, int* height, bool* topDown) {
    videoInfoView view;
    if (!viewVideoInfo(mediaType, view)) {
        return false;
    }
    const BITMAPINFOHEADER* header = view.header;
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

LONGLONG frameIntervalOf(const AM_MEDIA_TYPE* mediaType) {
    videoInfoView view;
    if (!viewVideoInfo(mediaType, view) || *view.timePerFrame < 0) {
        return 0;
    }
    return *view.timePerFrame;
}

bool writeVideoFormat(AM_MEDIA_TYPE* mediaType, int width, int height, LONGLONG interval) {
    videoInfoView view;
    if (!viewVideoInfo(mediaType, view)) {
        return false;
    }
    BITMAPINFOHEADER* header = view.header;
    long long bytes = imageBytes(mediaType, *header, width, height);
    if (bytes > 0xFFFFFFFFLL) {
        bytes = 0xFFFFFFFFLL;
    }
    header->biWidth = width;
    // The listed row order stays: a top-down type keeps its negative height.
    header->biHeight = header->biHeight < 0 ? -height : height;
    header->biSizeImage = static_cast<DWORD>(bytes);
    memset(view.source, 0, sizeof(RECT));
    memset(view.target, 0, sizeof(RECT));
    if (interval > 0) {
        *view.timePerFrame = interval;
    }
    if (*view.timePerFrame > 0) {
        long long bits = bytes * 8 * 10000000LL / *view.timePerFrame;
        *view.bitRate = static_cast<DWORD>(bits > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : bits);
    }
    if (mediaType->bFixedSizeSamples) {
        mediaType->lSampleSize = static_cast<ULONG>(bytes);
    }
    return true;
}

void deleteMediaType(AM_MEDIA_TYPE* mediaType) {
    if (!mediaType) {
        return;
    }
    if (mediaType->cbFormat != 0) {
        CoTaskMemFree(mediaType->pbFormat);
        mediaType->cbFormat = 0;
        mediaType->pbFormat = nullptr;
    }
    if (mediaType->pUnk) {
        mediaType->pUnk->Release();
        mediaType->pUnk = nullptr;
    }
    CoTaskMemFree(mediaType);
}
