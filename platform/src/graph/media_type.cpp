/*
 * Copies, frees, compares and builds AM_MEDIA_TYPE structures, whose format block and pUnk need
 * explicit ownership. copyMediaType and freeMediaType are the pair everything else rests on:
 * createMediaType and deleteMediaType add a task-memory structure around them, and MediaType wraps
 * them as a value. The video helpers all reach the format block through videoInfo, which checks
 * its kind and size before the cast.
 */
#include "graph/media_type.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

// The plain assignment copies the source's pointers too, so pbFormat is cleared at once and the
// two types never share a block. A source with a size but no block yields a copy with size 0.
HRESULT copyMediaType(AM_MEDIA_TYPE& target, const AM_MEDIA_TYPE& source) {
    target = source;
    target.pbFormat = nullptr;
    target.cbFormat = 0;
    if (source.cbFormat != 0 && source.pbFormat) {
        target.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(source.cbFormat));
        if (!target.pbFormat) {
            // pUnk was copied but has no reference of its own yet; emptying the target keeps a
            // later freeMediaType from releasing the source's.
            target = {};
            return E_OUTOFMEMORY;
        }
        std::memcpy(target.pbFormat, source.pbFormat, source.cbFormat);
        target.cbFormat = source.cbFormat;
    }
    if (target.pUnk)
        target.pUnk->AddRef();
    return S_OK;
}

void freeMediaType(AM_MEDIA_TYPE& type) {
    if (type.pbFormat)
        CoTaskMemFree(type.pbFormat);
    if (type.pUnk)
        type.pUnk->Release();
    type = {};
}

AM_MEDIA_TYPE* createMediaType(const AM_MEDIA_TYPE& source) {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type)
        return nullptr;
    if (FAILED(copyMediaType(*type, source))) {
        CoTaskMemFree(type);
        return nullptr;
    }
    return type;
}

void deleteMediaType(AM_MEDIA_TYPE* type) {
    if (!type)
        return;
    freeMediaType(*type);
    CoTaskMemFree(type);
}

// The format block counts only when `partial` names a format type. A partial type with just
// MEDIATYPE_Video set matches every video type, whatever its subtype or format.
bool matchesPartial(const AM_MEDIA_TYPE& partial, const AM_MEDIA_TYPE& type) {
    if (partial.majortype != GUID_NULL && partial.majortype != type.majortype)
        return false;
    if (partial.subtype != GUID_NULL && partial.subtype != type.subtype)
        return false;
    if (partial.formattype != GUID_NULL) {
        if (partial.formattype != type.formattype)
            return false;
        if (partial.cbFormat != 0 &&
            (partial.cbFormat != type.cbFormat ||
             std::memcmp(partial.pbFormat, type.pbFormat, partial.cbFormat) != 0))
            return false;
    }
    return true;
}

// Sample size, the flags and pUnk take no part in the comparison.
bool sameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
    return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
           a.cbFormat == b.cbFormat &&
           (a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

const VIDEOINFOHEADER* videoInfo(const AM_MEDIA_TYPE& type) {
    if (type.formattype != FORMAT_VideoInfo || type.cbFormat < sizeof(VIDEOINFOHEADER) ||
        !type.pbFormat)
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
}

// With rcSource from 0 to 1918 and a biWidth of 1920, 1918 < 1920 makes the rows padded. An empty
// rcSource says nothing about the visible width and counts as unpadded.
bool hasPaddedRows(const AM_MEDIA_TYPE& type) {
    const VIDEOINFOHEADER* info = videoInfo(type);
    return info && info->rcSource.right > info->rcSource.left &&
           info->rcSource.right - info->rcSource.left < info->bmiHeader.biWidth;
}

MediaType pictureOf(const AM_MEDIA_TYPE& type) {
    MediaType picture(type);
    if (!hasPaddedRows(type))
        return picture;
    // The cast is to the copy's own block, so the caller's type is untouched. A biWidth of 1920
    // with 1918 visible becomes 1918; biHeight keeps its value and sign.
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(picture.get().pbFormat);
    LONG width = info->rcSource.right - info->rcSource.left;
    LONG height = info->rcSource.bottom - info->rcSource.top;
    info->bmiHeader.biWidth = width;
    info->rcSource = {0, 0, width, height};
    info->rcTarget = info->rcSource;
    return picture;
}

// The result may be 0, which BaseOutputPin::completeConnect refuses as a buffer size.
long sampleSize(const AM_MEDIA_TYPE& type) {
    if (type.lSampleSize != 0)
        return static_cast<long>(type.lSampleSize);
    if (const VIDEOINFOHEADER* info = videoInfo(type))
        return static_cast<long>(info->bmiHeader.biSizeImage);
    return 0;
}

MediaType& MediaType::operator=(const MediaType& other) {
    if (this != &other)
        assign(other.type_);
    return *this;
}

HRESULT MediaType::assign(const AM_MEDIA_TYPE& type) {
    // Copied before the old contents are freed: a failure keeps the old type, and `type` may even
    // refer to type_ itself.
    AM_MEDIA_TYPE copy;
    HRESULT hr = copyMediaType(copy, type);
    if (FAILED(hr))
        return hr;
    freeMediaType(type_);
    type_ = copy;
    return S_OK;
}

MediaType videoInfoType(const GUID& subtype, int width, int height, WORD bitCount,
                        DWORD compression, DWORD imageBytes, REFERENCE_TIME timePerFrame,
                        bool fixedSize) {
    VIDEOINFOHEADER info = {};
    // In 64 bits: a top-down height of INT_MIN has no positive int, and is shown as INT_MAX.
    LONG visibleHeight =
        static_cast<LONG>(std::min<long long>(std::llabs(static_cast<long long>(height)), INT_MAX));
    // A height of -480 gives a rectangle 480 high, while biHeight below keeps -480 and with it the
    // top-down row order. For the bit rate, 614400 bytes every 400000 units of 100 ns are 4915200
    // bits 25 times a second, 122880000; without a frame time it stays 0.
    info.rcSource = {0, 0, width, visibleHeight};
    info.rcTarget = info.rcSource;
    info.AvgTimePerFrame = timePerFrame;
    // Saturated: a 4K stream at 30 fps already carries more bits per second than a DWORD holds.
    if (timePerFrame > 0)
        info.dwBitRate = static_cast<DWORD>(std::min(static_cast<double>(imageBytes) * 8.0 * 1e7 /
                                                         static_cast<double>(timePerFrame),
                                                     static_cast<double>(UINT32_MAX)));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = bitCount;
    info.bmiHeader.biCompression = compression;
    info.bmiHeader.biSizeImage = imageBytes;

    AM_MEDIA_TYPE type = {};
    type.majortype = MEDIATYPE_Video;
    type.subtype = subtype;
    type.bFixedSizeSamples = fixedSize ? TRUE : FALSE;
    type.bTemporalCompression = FALSE;
    type.lSampleSize = fixedSize ? imageBytes : 0;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof info;
    // Points at the local header only until the MediaType constructor has made its deep copy.
    type.pbFormat = reinterpret_cast<BYTE*>(&info);
    return MediaType(type);
}

} // namespace platform
