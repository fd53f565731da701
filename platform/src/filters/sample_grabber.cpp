// The sample grabber: an in-place filter that accepts the types matching the client's partial
// type, keeps a copy of the latest sample when buffering, calls the client's callback with each
// sample and passes the sample on to its output.
#include "core/classes.h"
#include "core/tracing.h"
#include "filters/pass_through.h"
#include "graph/base_filter.h"
#include "graph/pins.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace platform {

namespace {

class SampleGrabber final : public BaseFilter, public ISampleGrabber {
  public:
    SampleGrabber()
        : BaseFilter("SampleGrabber", CLSID_SampleGrabber), input_(*this),
          output_(*this, input_, u"Output") {}
    ~SampleGrabber() override {
        if (callback_)
            callback_->Release();
    }

    PLATFORM_FILTER_UNKNOWN
    HRESULT queryInternal(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_ISampleGrabber)
            return handOut(static_cast<ISampleGrabber*>(this), object);
        return BaseFilter::queryInternal(iid, object);
    }

    int pinCount() const override { return 2; }
    BasePin* pin(int index) override {
        BasePin* pins[] = {&input_, &output_};
        return pins[index];
    }

    HRESULT SetOneShot(BOOL oneShot) override {
        return traced("ISampleGrabber::SetOneShot", oneShot ? "1" : "0", [&] {
            oneShot_.store(oneShot != FALSE);
            oneShotDone_.store(false);
            return S_OK;
        });
    }

    // Applies to later connections.
    HRESULT SetMediaType(const AM_MEDIA_TYPE* type) override {
        return traced("ISampleGrabber::SetMediaType", nullptr, [&]() -> HRESULT {
            if (!type)
                return E_POINTER;
            RecursiveMutexLock lock(lock_);
            return wanted_.assign(*type);
        });
    }

    HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
        if (type)
            *type = {};
        return traced("ISampleGrabber::GetConnectedMediaType", nullptr, [&]() -> HRESULT {
            if (!type)
                return E_POINTER;
            RecursiveMutexLock lock(lock_);
            if (!input_.connected())
                return VFW_E_NOT_CONNECTED;
            return copyMediaType(*type, input_.connectionType().get());
        });
    }

    HRESULT SetBufferSamples(BOOL bufferThem) override {
        return traced("ISampleGrabber::SetBufferSamples", bufferThem ? "1" : "0", [&] {
            MutexLock lock(bufferLock_);
            buffering_ = bufferThem != FALSE;
            return S_OK;
        });
    }

    HRESULT GetCurrentBuffer(long* size, long* buffer) override {
        return traced("ISampleGrabber::GetCurrentBuffer", nullptr, [&]() -> HRESULT {
            if (!size)
                return E_POINTER;
            {
                MutexLock lock(bufferLock_);
                if (!buffering_)
                    return E_INVALIDARG;
            }
            if (!input_.connected())
                return VFW_E_NOT_CONNECTED;
            MutexLock lock(bufferLock_);
            if (!haveSample_)
                return VFW_E_WRONG_STATE;
            if (!buffer) {
                *size = bufferedLength_;
                return S_OK;
            }
            // A sample longer than the connection's format was not kept whole.
            if (*size < bufferedLength_ || bufferedLength_ > bufferBytes_)
                return E_OUTOFMEMORY;
            std::memcpy(buffer, buffer_.get(), static_cast<size_t>(bufferedLength_));
            *size = bufferedLength_;
            return S_OK;
        });
    }

    // Documented as not implemented by the system's grabber.
    HRESULT GetCurrentSample(IMediaSample** sample) override {
        if (sample)
            *sample = nullptr;
        return traced("ISampleGrabber::GetCurrentSample", nullptr, [] { return E_NOTIMPL; });
    }

    // Waits for a callback in progress: once this returns, the old callback is not called.
    HRESULT SetCallback(ISampleGrabberCB* callback, long method) override {
        char detail[16];
        std::snprintf(detail, sizeof detail, "%s,%ld", callback ? "cb" : "null", method);
        return traced("ISampleGrabber::SetCallback", detail, [&]() -> HRESULT {
            if (method != 0 && method != 1)
                return E_INVALIDARG;
            ISampleGrabberCB* old;
            {
                RecursiveMutexLock lock(callbackLock_);
                old = callback_;
                callback_ = callback;
                method_ = method;
                if (callback_)
                    callback_->AddRef();
            }
            if (old)
                old->Release();
            return S_OK;
        });
    }

  protected:
    HRESULT onPause(FILTER_STATE from) override PLATFORM_REQUIRES(lock_) {
        if (from == State_Stopped)
            oneShotDone_.store(false);
        return S_OK;
    }

  private:
    class InputPin final : public BaseInputPin {
      public:
        explicit InputPin(SampleGrabber& grabber)
            : BaseInputPin(grabber, u"Input"), grabber_(grabber) {}

        // grabber_ is filter_: its lock is named through the grabber, whose fields it guards.
        HRESULT checkMediaType(const AM_MEDIA_TYPE& type) override
            PLATFORM_REQUIRES(grabber_.filterLock()) {
            // A client of RGB (or of any type) reads a buffer as biWidth x |biHeight| rows:
            // padded rows need the colour converter first. One that names another subtype takes
            // that format as the source sends it and reads its stride from the type.
            const AM_MEDIA_TYPE& wanted = grabber_.wanted_.get();
            const bool readsPacked =
                wanted.subtype == GUID_NULL || wanted.subtype == MEDIASUBTYPE_RGB24;
            return matchesPartial(wanted, type) && !(readsPacked && hasPaddedRows(type)) ? S_OK
                                                                                         : S_FALSE;
        }

      protected:
        HRESULT completeConnect(BasePin& /*peer*/) override
            PLATFORM_REQUIRES(filter_.filterLock()) {
            // The copy buffer is sized once here so that buffering never allocates.
            long bytes = sampleSize(type_.get());
            MutexLock lock(grabber_.bufferLock_);
            grabber_.buffer_.reset();
            grabber_.bufferBytes_ = 0;
            grabber_.haveSample_ = false;
            grabber_.bufferedLength_ = 0;
            try {
                grabber_.buffer_ = std::make_unique_for_overwrite<BYTE[]>(
                    static_cast<size_t>(std::max(bytes, 0L)));
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY; // the connection fails
            }
            grabber_.bufferBytes_ = std::max(bytes, 0L);
            return S_OK;
        }
        void breakConnect() override PLATFORM_REQUIRES(filter_.filterLock()) {
            BaseInputPin::breakConnect();
            MutexLock lock(grabber_.bufferLock_);
            grabber_.haveSample_ = false;
        }
        HRESULT receive(IMediaSample* sample) override { return grabber_.receive(sample); }

      private:
        SampleGrabber& grabber_;
    };

    // On the source's streaming thread.
    HRESULT receive(IMediaSample* sample) {
        if (oneShot_.load() && oneShotDone_.exchange(true))
            return S_FALSE;
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data)))
            return S_OK;
        long length = sample->GetActualDataLength();
        {
            MutexLock lock(bufferLock_);
            if (buffering_) {
                long kept = std::clamp(length, 0L, bufferBytes_);
                std::memcpy(buffer_.get(), data, static_cast<size_t>(kept));
                bufferedLength_ = std::max(length, 0L); // the sample's, even beyond what is kept
                haveSample_ = true;
            }
        }
        {
            RecursiveMutexLock lock(callbackLock_);
            if (callback_) {
                REFERENCE_TIME start = 0, end = 0;
                double seconds =
                    FAILED(sample->GetTime(&start, &end)) ? 0.0 : static_cast<double>(start) / 1e7;
                if (method_ == 0)
                    callback_->SampleCB(seconds, sample);
                else
                    callback_->BufferCB(seconds, data, length);
            }
        }
        HRESULT hr = output_.deliver(sample);
        return hr == VFW_E_NOT_CONNECTED ? S_OK : hr;
    }

    InputPin input_;
    PassThroughOutputPin output_;

    MediaType wanted_ PLATFORM_GUARDED_BY(lock_); // the partial type later connections must match

    std::atomic<bool> oneShot_{false};     // client threads write, streaming thread reads
    std::atomic<bool> oneShotDone_{false}; // the one sample of one-shot mode went through

    // Held around every callback invocation, so that SetCallback waits for one under way.
    // Recursive: a callback may replace itself.
    RecursiveMutex callbackLock_;
    ISampleGrabberCB* callback_ PLATFORM_GUARDED_BY(callbackLock_) = nullptr; // one reference
    long method_ PLATFORM_GUARDED_BY(callbackLock_) = 0;

    Mutex bufferLock_;
    bool buffering_ PLATFORM_GUARDED_BY(bufferLock_) = false;
    // Sized when the input connects and left uninitialised, so that a grabber that never
    // buffers (callback mode) costs no resident memory. Nothing reads it before a sample.
    std::unique_ptr<BYTE[]> buffer_ PLATFORM_GUARDED_BY(bufferLock_);
    long bufferBytes_ PLATFORM_GUARDED_BY(bufferLock_) = 0;
    long bufferedLength_ PLATFORM_GUARDED_BY(bufferLock_) = 0;
    bool haveSample_ PLATFORM_GUARDED_BY(bufferLock_) = false;
};

} // namespace

HRESULT createSampleGrabber(REFIID iid, void** object) {
    return createObject<SampleGrabber>(iid, object);
}

} // namespace platform
