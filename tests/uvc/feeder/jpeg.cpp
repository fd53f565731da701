#include "jpeg.h"

#include <turbojpeg.h>

namespace uvc_feeder {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
    if (handle_ != nullptr)
        tjDestroy(handle_);
}

bool JpegEncoder::encodeYuyv(const std::uint8_t* yuyv, int width, int height,
                             std::vector<std::uint8_t>& out, std::string& error) {
    if (handle_ == nullptr) {
        error = "tjInitCompress failed";
        return false;
    }
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    planes_.resize(pixels * 2);
    std::uint8_t* y = planes_.data();
    std::uint8_t* u = y + pixels;
    std::uint8_t* v = u + pixels / 2;
    for (std::size_t i = 0; i < pixels / 2; ++i) {
        y[2 * i] = yuyv[4 * i];
        u[i] = yuyv[4 * i + 1];
        y[2 * i + 1] = yuyv[4 * i + 2];
        v[i] = yuyv[4 * i + 3];
    }
    const unsigned char* src[3] = {y, u, v};
    const int strides[3] = {width, width / 2, width / 2};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompressFromYUVPlanes(handle_, src, width, strides, height, TJSAMP_422, &jpeg, &size,
                                kJpegQuality, TJFLAG_ACCURATEDCT) != 0) {
        error = tjGetErrorStr2(handle_);
        tjFree(jpeg);
        return false;
    }
    out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    return true;
}

std::size_t truncatedJpegLength(std::size_t length) {
    return length / 2;
}

bool endsWithEoi(const std::uint8_t* data, std::size_t length) {
    return length >= 2 && data[length - 2] == 0xFF && data[length - 1] == 0xD9;
}

} // namespace uvc_feeder
