// The Smart Tee: one input split into a capture and a preview output, both handed the same
// samples (capture first).
#include "core/classes.h"
#include "filters/pass_through.h"
#include "graph/base_filter.h"
#include "graph/pins.h"

namespace platform {

namespace {

class SmartTee final : public BaseFilter {
  public:
    SmartTee()
        : BaseFilter("SmartTee", CLSID_SmartTee), input_(*this),
          capture_(*this, input_, u"Capture", &PIN_CATEGORY_CAPTURE),
          preview_(*this, input_, u"Preview", &PIN_CATEGORY_PREVIEW) {}

    int pinCount() const override { return 3; }
    // The index must lie between 0 and pinCount() - 1; the base class activates and deactivates
    // the pins in this order.
    BasePin* pin(int index) override {
        BasePin* pins[] = {&input_, &capture_, &preview_};
        return pins[index];
    }

  private:
    class InputPin final : public BaseInputPin {
      public:
        explicit InputPin(SmartTee& tee) : BaseInputPin(tee, u"Input"), tee_(tee) {}
        // A refusal is S_FALSE, which SUCCEEDED() takes for success, so callers have to compare
        // with S_OK.
        HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override {
            return type.majortype == MEDIATYPE_Video ? S_OK : S_FALSE;
        }

      protected:
        // Both results are dropped, so a failure on the capture side neither keeps the sample from
        // the preview nor reaches the upstream filter.
        HRESULT receive(IMediaSample* sample) override {
            tee_.capture_.deliver(sample);
            tee_.preview_.deliver(sample);
            return S_OK;
        }

      private:
        SmartTee& tee_;
    };

    // Declared ahead of the outputs because their constructors take a reference to it and members
    // are built in declaration order.
    InputPin input_;
    PassThroughOutputPin capture_;
    PassThroughOutputPin preview_;
};

} // namespace

HRESULT createSmartTee(REFIID iid, void** object) {
    return createObject<SmartTee>(iid, object);
}

} // namespace platform
