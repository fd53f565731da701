// The MJPEG Decompressor: MJPG in, bottom-up RGB24 out.
#include "core/classes.h"
#include "devices/formats.h"
#include "filters/transform_filter.h"

#include <cstdlib>

namespace platform {

namespace {

class MjpegDecompressor final : public TransformFilter {
  public:
    MjpegDecompressor() : TransformFilter("MjpegDecompressor", CLSID_MjpegDec) {}

  protected:
    bool acceptsInput(const AM_MEDIA_TYPE& type) override {
        const VIDEOINFOHEADER* info = videoInfo(type);
        return type.majortype == MEDIATYPE_Video && type.subtype == MEDIASUBTYPE_MJPG && info &&
               info->bmiHeader.biWidth > 0 && info->bmiHeader.biHeight != 0;
    }
    MediaType outputType(const AM_MEDIA_TYPE& input) override {
        const VIDEOINFOHEADER& info = *videoInfo(input);
        int width = info.bmiHeader.biWidth;
        int height = std::abs(info.bmiHeader.biHeight);
        return videoInfoType(MEDIASUBTYPE_RGB24, width, height, 24, BI_RGB,
                             static_cast<DWORD>(rgb24FrameBytes(width, height)),
                             info.AvgTimePerFrame, true);
    }
    void configure(const AM_MEDIA_TYPE& input) override {
        const VIDEOINFOHEADER& info = *videoInfo(input);
        width_ = info.bmiHeader.biWidth;
        height_ = std::abs(info.bmiHeader.biHeight);
        decoder_.configure(width_, height_);
    }
    bool transform(const BYTE* in, long length, BYTE* out, long capacity, long* written) override {
        long need = static_cast<long>(rgb24FrameBytes(width_, height_));
        if (length <= 0 || capacity < need)
            return false;
        if (!decoder_.decode(in, static_cast<size_t>(length), out))
            return false;
        *written = need;
        return true;
    }

  private:
    // Set when the input connects, used by the streaming thread while running.
    int width_ = 0;
    int height_ = 0;
    MjpgDecoder decoder_;
};

} // namespace

HRESULT createMjpegDecompressor(REFIID iid, void** object) {
    *object = nullptr;
    auto* decompressor = new MjpegDecompressor;
    HRESULT hr = decompressor->queryInternal(iid, object);
    decompressor->Release();
    return hr;
}

} // namespace platform
