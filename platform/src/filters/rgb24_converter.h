// Base of the converters to bottom-up RGB24: one input subtype, and an output of the input's
// size and frame rate.
#pragma once

#include "filters/transform_filter.h"

namespace platform {

class Rgb24Converter : public TransformFilter {
  public:
    Rgb24Converter(const char* typeName, const CLSID& classId, const GUID& inputSubtype);

  protected:
    // Called when the input connects, with its size: allocate what decode() needs.
    virtual void configureDecoder(int width, int height) = 0;
    // On the streaming thread, allocation-free: one input frame of `length` bytes into `out`,
    // which has room for a whole RGB24 frame. False drops the sample.
    virtual bool decode(const BYTE* in, long length, BYTE* out) = 0;

    int width() const { return width_; }
    int height() const { return height_; }

  private:
    bool acceptsInput(const AM_MEDIA_TYPE& type) final;
    MediaType outputType(const AM_MEDIA_TYPE& input) final;
    void configure(const AM_MEDIA_TYPE& input) final;
    bool transform(const BYTE* in, long length, BYTE* out, long capacity, long* written) final;

    const GUID inputSubtype_;
    // Set when the input connects, used by the streaming thread while running.
    int width_ = 0;
    int height_ = 0;
};

// The factory of a converter class, as the class table wants it.
template <class Converter> HRESULT createConverter(REFIID iid, void** object) {
    *object = nullptr;
    auto* converter = new Converter;
    HRESULT hr = converter->queryInternal(iid, object);
    converter->Release();
    return hr;
}

} // namespace platform
