// What the capture graph builder needs of a source fed by an analog front end: the crossbar
// the source makes for itself, brought into its graph the first time anything upstream of the
// source is looked at. Capture drivers pair a card with its crossbar by medium, not only
// through a pin, so the source also recognises its crossbar without a connection.
#pragma once

#include <string>

namespace platform {

class BaseFilter;
class BasePin;

class AnalogSource {
  public:
    struct Crossbar {
        BaseFilter* filter = nullptr;     // one reference
        BasePin* decoderOutput = nullptr; // connects to analogInput(); may be null
    };

    // Where the crossbar's video decoder output plugs in; null when the source has none.
    virtual BasePin* analogInput() const = 0;
    virtual Crossbar createCrossbar() const = 0;
    virtual std::u16string crossbarName() const = 0;
    // Whether `filter` is the crossbar made for this very source instance.
    virtual bool ownsCrossbar(const BaseFilter& filter) const = 0;

  protected:
    ~AnalogSource() = default;
};

} // namespace platform
