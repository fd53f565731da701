// The null renderer: takes every sample and drops it.
#include "core/classes.h"
#include "core/tracing.h"
#include "graph/base_filter.h"
#include "graph/pins.h"

namespace platform {

namespace {

// The end of a stream: one input pin and no output.
class NullRenderer final : public BaseFilter {
  public:
    NullRenderer() : BaseFilter("NullRenderer", CLSID_NullRenderer), input_(*this) {}

    int pinCount() const override { return 1; }
    // The index is ignored because pinCount allows only pin 0.
    BasePin* pin(int) override { return &input_; }

  private:
    class InputPin final : public BaseInputPin {
      public:
        explicit InputPin(NullRenderer& filter) : BaseInputPin(filter, u"In") {}
        HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override {
            // Any format will do as long as the major type is stated.
            return type.majortype != GUID_NULL ? S_OK : S_FALSE;
        }

      protected:
        // Success keeps the source sending; no reference to the sample is kept.
        HRESULT receive(IMediaSample*) override { return S_OK; }
    };

    InputPin input_;
};

} // namespace

HRESULT createNullRenderer(REFIID iid, void** object) {
    return createObject<NullRenderer>(iid, object);
}

} // namespace platform
