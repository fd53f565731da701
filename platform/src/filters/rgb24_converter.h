// Base of the converters to bottom-up RGB24: a set of input subtypes, and an output of the
// input's visible size and frame rate.
#pragma once

#include "filters/transform_filter.h"

#include <initializer_list>
#include <vector>

namespace platform {

// An input frame as its VIDEOINFOHEADER describes it. A padded source says so as DirectShow
// does: biWidth is the stride in pixels and rcSource the visible part.
struct InputGeometry {
    GUID subtype = GUID_NULL;
    int width = 0;        // visible
    int height = 0;       // visible, positive
    int stridePixels = 0; // biWidth
    bool topDown = false; // RGB24 with a negative biHeight
    bool padded = false;  // stridePixels > width
};

class Rgb24Converter : public TransformFilter {
  public:
    Rgb24Converter(const char* typeName, const CLSID& classId, std::initializer_list<GUID> inputs);

  protected:
    // Called when the input connects: allocate what decode() needs; false refuses the type.
    virtual bool configureDecoder(const InputGeometry& input) = 0;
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

    const std::vector<GUID> inputs_;
    // Set when the input connects, used by the streaming thread while running.
    int width_ = 0;
    int height_ = 0;
    bool configured_ = false;
};

// The geometry of a FORMAT_VideoInfo type; false when it describes no usable frame.
bool inputGeometry(const AM_MEDIA_TYPE& type, InputGeometry* geometry);

} // namespace platform
