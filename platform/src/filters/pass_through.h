// Pins of filters that hand on the very samples they receive (Smart Tee, sample grabber):
// an output pin without a pool of its own that offers and accepts its input pin's type.
#pragma once

#include "graph/pins.h"

namespace platform {

class PassThroughOutputPin final : public BaseOutputPin {
  public:
    PassThroughOutputPin(BaseFilter& filter, BasePin& input, std::u16string name,
                         const GUID* category = nullptr)
        : BaseOutputPin(filter, std::move(name), category), input_(input) {}

    // Until the input is connected there is nothing to pass on.
    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
        PLATFORM_REQUIRES(filter_.filterLock()) {
        BasePin* upstream = input_.peer();
        return upstream && sameMediaType(type, input_.connectionType().get()) ? S_OK : S_FALSE;
    }
    bool mediaType(int index, MediaType& type) override {
        if (index != 0 || !input_.connected())
            return false;
        type = input_.connectionType();
        return true;
    }

  protected:
    bool ownsPool() const override { return false; }

  private:
    BasePin& input_;
};

} // namespace platform
