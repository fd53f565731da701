/*
 * Presents a signal switch as a filter: its pins show the wiring, and a table of atomics holds
 * which input feeds each output. The constructor makes the pins and gives every output a starting
 * route, which presetRoute and Route may then replace; routedInput reads the table for sources and
 * for get_IsRoutedTo. Inputs and outputs are numbered separately from 0, in the order of the
 * configured lists. Both changes go through canRoute, so the table holds only -1 or an input of
 * the same kind, audio or video, as its output.
 */
#include "filters/crossbar.h"

#include "core/tracing.h"

#include <cstdio>
#include <string>
#include <utility>

namespace platform {

namespace {

// Works because the PhysConn values are split into two ranges: video connectors start at 1 and
// audio connectors at PhysConn_Audio_Tuner, 4096.
bool isAudio(long physicalType) {
    return physicalType >= PhysConn_Audio_Tuner;
}

const char* physicalName(long type) {
    switch (type) {
    case PhysConn_Video_Tuner:
        return "Video Tuner";
    case PhysConn_Video_Composite:
        return "Video Composite";
    case PhysConn_Video_SVideo:
        return "Video SVideo";
    case PhysConn_Video_RGB:
        return "Video RGB";
    case PhysConn_Video_YRYBY:
        return "Video YRYBY";
    case PhysConn_Video_SerialDigital:
        return "Video SerialDigital";
    case PhysConn_Video_ParallelDigital:
        return "Video ParallelDigital";
    case PhysConn_Video_SCSI:
        return "Video SCSI";
    case PhysConn_Video_AUX:
        return "Video AUX";
    case PhysConn_Video_1394:
        return "Video 1394";
    case PhysConn_Video_USB:
        return "Video USB";
    case PhysConn_Video_VideoDecoder:
        return "Video Decoder";
    case PhysConn_Video_VideoEncoder:
        return "Video Encoder";
    case PhysConn_Video_SCART:
        return "Video SCART";
    case PhysConn_Video_Black:
        return "Video Black";
    case PhysConn_Audio_Tuner:
        return "Audio Tuner";
    case PhysConn_Audio_Line:
        return "Audio Line";
    case PhysConn_Audio_Mic:
        return "Audio Mic";
    case PhysConn_Audio_AESDigital:
        return "Audio AES Digital";
    case PhysConn_Audio_SPDIFDigital:
        return "Audio SPDIF Digital";
    case PhysConn_Audio_SCSI:
        return "Audio SCSI";
    case PhysConn_Audio_AUX:
        return "Audio AUX";
    case PhysConn_Audio_1394:
        return "Audio 1394";
    case PhysConn_Audio_USB:
        return "Audio USB";
    case PhysConn_Audio_AudioDecoder:
        return "Audio Decoder";
    default:
        // A type without a case of its own still gets the right kind in its pin name.
        return isAudio(type) ? "Audio" : "Video";
    }
}

// "0: Video Tuner In", "0: Video Decoder Out", as capture drivers name them.
std::u16string pinName(size_t index, long type, bool input) {
    char text[64];
    std::snprintf(text, sizeof text, "%zu: %s %s", index, physicalName(type), input ? "In" : "Out");
    // Widening char by char is enough because the text is pure ASCII.
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

// Audio wires carry no subtype. Video wires name NTSC_M whatever the signal is, which does not
// limit connections, since checkMediaType compares major types only.
AM_MEDIA_TYPE physicalType(long type) {
    AM_MEDIA_TYPE media = {};
    media.majortype = isAudio(type) ? MEDIATYPE_Audio : MEDIATYPE_AnalogVideo;
    media.subtype = isAudio(type) ? GUID_NULL : MEDIASUBTYPE_AnalogVideo_NTSC_M;
    media.formattype = FORMAT_None;
    return media;
}

// A pin of a physical connection: it offers and accepts only its one wire type.
template <class Pin> class PhysicalPin : public Pin {
  public:
    // The wire type comes first and the remaining arguments go unchanged to the constructor of
    // Pin, so one template serves both input and output pins.
    template <class... PinArgs>
    explicit PhysicalPin(long type, PinArgs&&... pinArgs)
        : Pin(std::forward<PinArgs>(pinArgs)...), type_(physicalType(type)) {}

    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override {
        // A refusal is S_FALSE, which is a success code: FAILED() does not detect it, so compare
        // with S_OK.
        return type.majortype == type_->majortype ? S_OK : S_FALSE;
    }
    bool mediaType(int index, MediaType& type) override {
        if (index != 0)
            return false;
        type = type_;
        return true;
    }

  private:
    const MediaType type_;
};

} // namespace

// No samples cross a physical connection: the pins only tell which wire goes where.
class CrossbarFilter::PhysicalInput final : public PhysicalPin<BasePin> {
  public:
    PhysicalInput(CrossbarFilter& filter, size_t index, long type)
        : PhysicalPin(type, filter, PINDIR_INPUT, pinName(index, type, true)) {}
};

// Keeps its index among the outputs, not its position in pins_: behind three inputs, output 0 is
// pin 3 of the filter but has index 0 here. outputOf hands this index out for use with routing_.
class CrossbarFilter::PhysicalOutput final : public PhysicalPin<BaseOutputPin> {
  public:
    PhysicalOutput(CrossbarFilter& filter, size_t index, long type)
        : PhysicalPin(type, filter, pinName(index, type, false)), index_(static_cast<long>(index)) {
    }

    long index() const { return index_; }

  protected:
    bool carriesSamples() const override { return false; }

  private:
    const long index_;
};

CrossbarFilter::CrossbarFilter(const std::vector<long>& inputs, const std::vector<long>& outputs,
                               unsigned owner)
    : BaseFilter("CrossbarFilter", CLSID_CrossbarFilter), owner_(owner), inputs_(inputs),
      outputs_(outputs), routing_(new std::atomic<long>[outputs.size()]) {
    // All inputs must be added before the first output, because decoderOutput finds an output at
    // inputs_.size() + o.
    for (size_t i = 0; i < inputs_.size(); ++i)
        pins_.push_back(std::make_unique<PhysicalInput>(*this, i, inputs_[i]));
    for (size_t o = 0; o < outputs_.size(); ++o) {
        pins_.push_back(std::make_unique<PhysicalOutput>(*this, o, outputs_[o]));
        // Each output starts on the first input it can take (the decoder on input 0).
        long first = -1;
        // Stops at the first match. With inputs {Video Tuner, Audio Tuner, Video Composite}, a
        // video decoder output starts on input 0 and an audio decoder output on input 1. An output
        // with no input of its kind stays at -1.
        for (size_t i = 0; i < inputs_.size() && first < 0; ++i)
            if (canRoute(static_cast<long>(o), static_cast<long>(i)))
                first = static_cast<long>(i);
        routing_[o].store(first);
    }
}

CrossbarFilter::~CrossbarFilter() = default;

HRESULT CrossbarFilter::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    if (iid == IID_IAMCrossbar)
        return handOut(static_cast<IAMCrossbar*>(this), object);
    return BaseFilter::queryInternal(iid, object);
}

// A route needs two valid indexes and the same kind at both ends: a video decoder output can take
// SVideo but not Audio Line. The range test comes first because the casts and lookups below rely
// on it.
bool CrossbarFilter::canRoute(long output, long input) const {
    if (output < 0 || output >= static_cast<long>(outputs_.size()) || input < 0 ||
        input >= static_cast<long>(inputs_.size()))
        return false;
    return isAudio(outputs_[static_cast<size_t>(output)]) ==
           isAudio(inputs_[static_cast<size_t>(input)]);
}

HRESULT CrossbarFilter::get_PinCounts(long* outputPinCount, long* inputPinCount) {
    return traced("IAMCrossbar::get_PinCounts", nullptr, [&]() -> HRESULT {
        // Both pointers are tested before either is written, so a failed call leaves the caller's
        // values alone.
        if (!outputPinCount || !inputPinCount)
            return E_POINTER;
        *outputPinCount = static_cast<long>(outputs_.size());
        *inputPinCount = static_cast<long>(inputs_.size());
        return S_OK;
    });
}

HRESULT CrossbarFilter::CanRoute(long outputPinIndex, long inputPinIndex) {
    char detail[32];
    // With very long indexes snprintf cuts the text to the buffer; that shortens only the trace
    // detail, not the values used below.
    std::snprintf(detail, sizeof detail, "%ld,%ld", outputPinIndex, inputPinIndex);
    return traced("IAMCrossbar::CanRoute", detail, [&]() -> HRESULT {
        // The range is tested here as well because canRoute answers false both for a bad index and
        // for a mismatch, while the caller gets E_INVALIDARG for the first and S_FALSE for the
        // second.
        if (outputPinIndex < 0 || outputPinIndex >= static_cast<long>(outputs_.size()) ||
            inputPinIndex < 0 || inputPinIndex >= static_cast<long>(inputs_.size()))
            return E_INVALIDARG;
        return canRoute(outputPinIndex, inputPinIndex) ? S_OK : S_FALSE;
    });
}

HRESULT CrossbarFilter::Route(long outputPinIndex, long inputPinIndex) {
    char detail[32];
    std::snprintf(detail, sizeof detail, "%ld,%ld", outputPinIndex, inputPinIndex);
    return traced("IAMCrossbar::Route", detail, [&]() -> HRESULT {
        // Unlike CanRoute, a valid pair of different kinds is an error here too, not S_FALSE.
        if (!canRoute(outputPinIndex, inputPinIndex))
            return E_INVALIDARG;
        // The hook runs before the store, so routedInput keeps reporting the old input until the
        // hook has succeeded. Only failure codes refuse the route; S_FALSE from the hook lets it
        // go ahead.
        if (routeHook_)
            if (HRESULT hr = routeHook_(outputPinIndex, inputPinIndex); FAILED(hr))
                return hr;
        routing_[static_cast<size_t>(outputPinIndex)].store(inputPinIndex);
        return S_OK;
    });
}

HRESULT CrossbarFilter::get_IsRoutedTo(long outputPinIndex, long* inputPinIndex) {
    return traced("IAMCrossbar::get_IsRoutedTo", nullptr, [&]() -> HRESULT {
        if (!inputPinIndex)
            return E_POINTER;
        // Tested here because routedInput returns -1 for a bad index as well as for an output
        // without a route. The latter is reported as -1 with S_OK.
        if (outputPinIndex < 0 || outputPinIndex >= static_cast<long>(outputs_.size()))
            return E_INVALIDARG;
        *inputPinIndex = routedInput(outputPinIndex);
        return S_OK;
    });
}

HRESULT CrossbarFilter::get_CrossbarPinInfo(BOOL isInputPin, long pinIndex, long* pinIndexRelated,
                                            long* physicalType) {
    char detail[32];
    std::snprintf(detail, sizeof detail, "%s,%ld", isInputPin ? "in" : "out", pinIndex);
    return traced("IAMCrossbar::get_CrossbarPinInfo", detail, [&]() -> HRESULT {
        if (!pinIndexRelated || !physicalType)
            return E_POINTER;
        // The same index means different pins depending on isInputPin, so the range test must use
        // the list chosen here.
        const std::vector<long>& pins = isInputPin ? inputs_ : outputs_;
        if (pinIndex < 0 || pinIndex >= static_cast<long>(pins.size()))
            return E_INVALIDARG;
        *pinIndexRelated = -1; // no audio pin is paired with a video pin here
        *physicalType = pins[static_cast<size_t>(pinIndex)];
        return S_OK;
    });
}

// Sets the table without calling the route hook. A pair that canRoute refuses is ignored silently
// and the earlier route stays.
void CrossbarFilter::presetRoute(long output, long input) {
    if (canRoute(output, input))
        routing_[static_cast<size_t>(output)].store(input);
}

BasePin* CrossbarFilter::decoderOutput() const {
    for (size_t o = 0; o < outputs_.size(); ++o)
        if (outputs_[o] == PhysConn_Video_VideoDecoder)
            return pins_[inputs_.size() + o].get();
    return nullptr;
}

long CrossbarFilter::routedInput(long outputIndex) const {
    if (outputIndex < 0 || outputIndex >= static_cast<long>(outputs_.size()))
        return -1;
    // Relaxed order is enough because the number stands alone: no other data is published through
    // it.
    return routing_[static_cast<size_t>(outputIndex)].load(std::memory_order_relaxed);
}

// A null pin or one of another class yields null, and outputIndex is then left unwritten.
CrossbarFilter* CrossbarFilter::outputOf(BasePin* pin, long* outputIndex) {
    auto* output = dynamic_cast<PhysicalOutput*>(pin);
    if (!output)
        return nullptr;
    *outputIndex = output->index();
    // The downcast holds because the constructor of PhysicalOutput accepts only a CrossbarFilter.
    return static_cast<CrossbarFilter*>(&output->filter());
}

} // namespace platform
