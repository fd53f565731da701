/*
 * Converts each received sample into a buffer of the output pin's own pool and passes it on within
 * the same call. The input has to connect first: that hands its type to the subclass through
 * configure(), and the output pin can then offer its single type, derived from that connection.
 * While streaming, the input pin forwards to the filter's receive(), which calls transform() and
 * delivers the result.
 */
#include "filters/transform_filter.h"

#include <new>

namespace platform {

class TransformFilter::InputPin final : public BaseInputPin {
  public:
    explicit InputPin(TransformFilter& filter) : BaseInputPin(filter, u"Input"), owner_(filter) {}

    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
        PLATFORM_REQUIRES(filter_.filterLock()) {
        return owner_.acceptsInput(type) ? S_OK : S_FALSE;
    }

  protected:
    // configure() may allocate; only std::bad_alloc becomes a result code here, and another kind
    // of exception would pass through.
    HRESULT completeConnect(BasePin& /*peer*/) override PLATFORM_REQUIRES(filter_.filterLock()) {
        try {
            owner_.configure(type_.get());
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY; // the connection fails
        }
        return S_OK;
    }
    HRESULT receive(IMediaSample* sample) override { return owner_.receive(sample); }

  private:
    TransformFilter& owner_;
};

class TransformFilter::OutputPin final : public BaseOutputPin {
  public:
    OutputPin(TransformFilter& filter, InputPin& input)
        : BaseOutputPin(filter, u"Output"), owner_(filter), input_(input) {}

    HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
        PLATFORM_REQUIRES(filter_.filterLock()) {
        // The offer is worked out anew from the current input connection, so while the input is
        // unconnected every type is refused.
        MediaType offered;
        return mediaType(0, offered) && sameMediaType(type, offered.get()) &&
                       type.majortype == offered->majortype
                   ? S_OK
                   : S_FALSE;
    }
    bool mediaType(int index, MediaType& type) override {
        if (index != 0 || !input_.connected())
            return false;
        type = owner_.outputType(input_.connectionType().get());
        return true;
    }

  private:
    TransformFilter& owner_;
    InputPin& input_;
};

TransformFilter::TransformFilter(const char* typeName, const CLSID& classId)
    : BaseFilter(typeName, classId), input_(std::make_unique<InputPin>(*this)),
      output_(std::make_unique<OutputPin>(*this, *input_)) {}

TransformFilter::~TransformFilter() = default;

BasePin* TransformFilter::pin(int index) {
    return index == 0 ? static_cast<BasePin*>(input_.get()) : output_.get();
}

// A sample that cannot be converted is dropped with S_OK, so upstream does not see the drop as an
// error; a result from deliver() is passed back unchanged.
HRESULT TransformFilter::receive(IMediaSample* sample) {
    if (!output_->receiver())
        return S_OK;
    BYTE* in = nullptr;
    if (FAILED(sample->GetPointer(&in)))
        return S_OK;
    MediaSample* out = nullptr;
    if (FAILED(output_->getBuffer(&out)))
        return S_OK; // every output sample still downstream: drop this one
    BYTE* data = nullptr;
    // GetPointer() of a pool sample fails only for a null argument, so its result needs no check.
    out->GetPointer(&data);
    long written = 0;
    HRESULT hr = S_OK;
    if (transform(in, sample->GetActualDataLength(), data, out->GetSize(), &written)) {
        out->SetActualDataLength(written);
        REFERENCE_TIME start = 0, end = 0;
        // Copied only when the input carries times, otherwise the zeros above would pass for real
        // ones.
        if (SUCCEEDED(sample->GetTime(&start, &end)))
            out->SetTime(&start, &end);
        LONGLONG mediaStart = 0, mediaEnd = 0;
        if (SUCCEEDED(sample->GetMediaTime(&mediaStart, &mediaEnd)))
            out->SetMediaTime(&mediaStart, &mediaEnd);
        out->SetSyncPoint(TRUE);
        out->SetDiscontinuity(sample->IsDiscontinuity() == S_OK ? TRUE : FALSE);
        hr = output_->deliver(out);
    }
    // Gives up the reference from getBuffer(); the sample returns to the pool once nobody
    // downstream holds it either.
    out->Release();
    return hr;
}

} // namespace platform
