// The analog crossbar upstream of a capture card: physical input pins (one per configured input
// type) routed to physical output pins (one per configured output type), IAMCrossbar.
#pragma once

#include "graph/base_filter.h"
#include "graph/pins.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

class CrossbarFilter final : public BaseFilter, public IAMCrossbar {
  public:
    // `owner`: the serial of the camera the crossbar feeds.
    CrossbarFilter(const std::vector<long>& inputs, const std::vector<long>& outputs,
                   unsigned owner);
    ~CrossbarFilter() override;

    PLATFORM_FILTER_UNKNOWN
    HRESULT queryInternal(REFIID iid, void** object) override;

    HRESULT get_PinCounts(long* outputPinCount, long* inputPinCount) override;
    HRESULT CanRoute(long outputPinIndex, long inputPinIndex) override;
    HRESULT Route(long outputPinIndex, long inputPinIndex) override;
    HRESULT get_IsRoutedTo(long outputPinIndex, long* inputPinIndex) override;
    HRESULT get_CrossbarPinInfo(BOOL isInputPin, long pinIndex, long* pinIndexRelated,
                                long* physicalType) override;

    int pinCount() const override { return static_cast<int>(pins_.size()); }
    BasePin* pin(int index) override { return pins_[static_cast<size_t>(index)].get(); }

    unsigned owner() const { return owner_; }
    // What a route must do in the hardware first, for a source that switches its inputs
    // itself; a failure refuses the route and leaves the routing as it was. Set before the
    // crossbar is shared.
    using RouteHook = std::function<HRESULT(long output, long input)>;
    void setRouteHook(RouteHook hook) { routeHook_ = std::move(hook); }
    // The routing the hardware starts with; before the crossbar is shared.
    void presetRoute(long output, long input);
    // The first output of type PhysConn_Video_VideoDecoder, or null.
    BasePin* decoderOutput() const;
    // The input routed to output `outputIndex`, -1 for none. Any thread: lock- and
    // allocation-free, so a source may ask for every frame.
    long routedInput(long outputIndex) const;
    // The crossbar and output index of `pin`, if it is a crossbar output pin.
    static CrossbarFilter* outputOf(BasePin* pin, long* outputIndex);

  private:
    class PhysicalInput;
    class PhysicalOutput;

    bool canRoute(long output, long input) const;

    const unsigned owner_;
    const std::vector<long> inputs_;
    const std::vector<long> outputs_;
    std::vector<std::unique_ptr<BasePin>> pins_; // inputs, then outputs; fixed
    RouteHook routeHook_;                        // fixed once shared
    // Route writes, sources read: one atomic per output.
    std::unique_ptr<std::atomic<long>[]> routing_;
};

} // namespace platform
