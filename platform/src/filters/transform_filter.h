// Base of the format converters: an input pin, an output pin with its own pool, and a
// transform from each received sample into a sample of that pool.
#pragma once

#include "graph/base_filter.h"
#include "graph/pins.h"

namespace platform {

class TransformFilter : public BaseFilter {
  public:
    TransformFilter(const char* typeName, const CLSID& classId);
    ~TransformFilter() override;

    int pinCount() const override { return 2; }
    BasePin* pin(int index) override;

  protected:
    virtual bool acceptsInput(const AM_MEDIA_TYPE& type) = 0;
    // The one output type for a connected input type.
    virtual MediaType outputType(const AM_MEDIA_TYPE& input) = 0;
    // Called when the input connects: allocate what transform() needs.
    virtual void configure(const AM_MEDIA_TYPE& input) = 0;
    // On the streaming thread, allocation-free; false drops the sample.
    virtual bool transform(const BYTE* in, long length, BYTE* out, long capacity,
                           long* written) = 0;

  private:
    class InputPin;
    class OutputPin;
    HRESULT receive(IMediaSample* sample);

    std::unique_ptr<InputPin> input_;
    std::unique_ptr<OutputPin> output_;
};

} // namespace platform
