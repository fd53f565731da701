#include "filters/rgb24_converter.h"

#include "devices/formats.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform {

Rgb24Converter::Rgb24Converter(const char* typeName, const CLSID& classId, const GUID& inputSubtype)
    : TransformFilter(typeName, classId), inputSubtype_(inputSubtype) {}

bool Rgb24Converter::acceptsInput(const AM_MEDIA_TYPE& type) {
    const VIDEOINFOHEADER* info = videoInfo(type);
    // Its output frame must fit a sample's LONG length (and its height a positive int).
    return type.majortype == MEDIATYPE_Video && type.subtype == inputSubtype_ && info &&
           info->bmiHeader.biWidth > 0 && info->bmiHeader.biHeight != 0 &&
           info->bmiHeader.biHeight != INT_MIN &&
           rgb24FrameBytes(info->bmiHeader.biWidth, std::abs(info->bmiHeader.biHeight)) <=
               static_cast<std::size_t>(INT32_MAX);
}

MediaType Rgb24Converter::outputType(const AM_MEDIA_TYPE& input) {
    const VIDEOINFOHEADER& info = *videoInfo(input);
    int width = info.bmiHeader.biWidth;
    int height = std::abs(info.bmiHeader.biHeight);
    return videoInfoType(MEDIASUBTYPE_RGB24, width, height, 24, BI_RGB,
                         static_cast<DWORD>(rgb24FrameBytes(width, height)), info.AvgTimePerFrame,
                         true);
}

void Rgb24Converter::configure(const AM_MEDIA_TYPE& input) {
    const VIDEOINFOHEADER& info = *videoInfo(input);
    width_ = info.bmiHeader.biWidth;
    height_ = std::abs(info.bmiHeader.biHeight);
    configureDecoder(width_, height_);
}

bool Rgb24Converter::transform(const BYTE* in, long length, BYTE* out, long capacity,
                               long* written) {
    long need = static_cast<long>(rgb24FrameBytes(width_, height_));
    if (capacity < need || !decode(in, length, out))
        return false;
    *written = need;
    return true;
}

} // namespace platform
