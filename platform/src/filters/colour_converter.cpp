// The Color Space Converter, as far as capture needs it: YUY2 in, bottom-up RGB24 out.
#include "core/classes.h"
#include "devices/formats.h"
#include "filters/transform_filter.h"

#include <cstdlib>

namespace platform {

namespace {

class ColourConverter final : public TransformFilter {
  public:
    ColourConverter() : TransformFilter("ColourConverter", CLSID_Colour) {}

  protected:
    bool acceptsInput(const AM_MEDIA_TYPE& type) override {
        const VIDEOINFOHEADER* info = videoInfo(type);
        return type.majortype == MEDIATYPE_Video && type.subtype == MEDIASUBTYPE_YUY2 && info &&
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
        if (length < static_cast<long>(yuy2FrameBytes(width_, height_)) || capacity < need)
            return false;
        decoder_.decode(in, out);
        *written = need;
        return true;
    }

  private:
    // Set when the input connects, used by the streaming thread while running.
    int width_ = 0;
    int height_ = 0;
    Yuy2Decoder decoder_;
};

} // namespace

HRESULT createColourConverter(REFIID iid, void** object) {
    *object = nullptr;
    auto* converter = new ColourConverter;
    HRESULT hr = converter->queryInternal(iid, object);
    converter->Release();
    return hr;
}

} // namespace platform
