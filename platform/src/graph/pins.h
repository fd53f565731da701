// Pins: the base pin (direction, name, category, peer, connected type and the one media-type
// agreement order), the input pin (IMemInputPin) and the output pin with its sample pool.
#pragma once

#include "graph/allocator.h"
#include "graph/base_filter.h"
#include "graph/media_type.h"

#include <string>

namespace platform {

class BaseInputPin;

// A pin is part of its filter: its references are the filter's.
class BasePin : public IPin, public InternalQuery {
  public:
    BasePin(BaseFilter& filter, PIN_DIRECTION direction, std::u16string name,
            const GUID* category = nullptr);
    BasePin(const BasePin&) = delete;
    BasePin& operator=(const BasePin&) = delete;
    virtual ~BasePin();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return filter_.AddRef(); }
    ULONG Release() override { return filter_.Release(); }
    HRESULT queryInternal(REFIID iid, void** object) override;

    HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT QueryId(LPWSTR* id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* type) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    // ---- For the platform (untraced) ----

    BaseFilter& filter() const { return filter_; }
    PIN_DIRECTION direction() const { return direction_; }
    const std::u16string& name() const { return name_; }
    const GUID* category() const { return category_; }
    BasePin* peer();
    bool connected() { return peer() != nullptr; }
    MediaType connectionType();
    // Does any of the pin's own types, or its connected type, have this major type?
    bool offersMajorType(const GUID& majorType);

    // Output side of a connection: the caller's type if complete, else the first acceptable
    // of this pin's own types, then of the receiver's types (each filtered by the caller's
    // partial type, if any).
    HRESULT connect(BasePin& receiver, const AM_MEDIA_TYPE* type);
    HRESULT receiveConnection(BasePin& connector, const AM_MEDIA_TYPE& type);
    // Breaks this side only, as IPin::Disconnect does. S_FALSE when not connected.
    HRESULT disconnect();

    // With the filter lock held (overrides that read guarded fields repeat the annotation).
    virtual HRESULT checkMediaType(const AM_MEDIA_TYPE& type)
        PLATFORM_REQUIRES(filter_.filterLock()) = 0;
    // The pin's own types in order of preference; false past the last.
    virtual bool mediaType(int /*index*/, MediaType& /*type*/) { return false; }
    // Leaving and entering Stopped (with the filter lock held).
    virtual HRESULT activate() { return S_OK; }
    virtual void deactivate() {}

  protected:
    // With the filter lock held (overrides repeat the annotation).
    virtual HRESULT completeConnect(BasePin& /*peer*/) PLATFORM_REQUIRES(filter_.filterLock()) {
        return S_OK;
    }
    virtual void breakConnect() PLATFORM_REQUIRES(filter_.filterLock()) {}

    BaseFilter& filter_;
    BasePin* peer_ PLATFORM_GUARDED_BY(filter_.filterLock()) = nullptr; // one reference on it
    MediaType type_ PLATFORM_GUARDED_BY(filter_.filterLock());          // the connected type

  private:
    // One candidate of the agreement order, if the caller's partial type allows it; an
    // E_OUTOFMEMORY is kept in *failure.
    bool tryCandidate(BasePin& receiver, const AM_MEDIA_TYPE* partial, const MediaType& candidate,
                      HRESULT* failure) PLATFORM_REQUIRES(filter_.filterLock());
    HRESULT tryConnect(BasePin& receiver, const AM_MEDIA_TYPE& type)
        PLATFORM_REQUIRES(filter_.filterLock());

    const PIN_DIRECTION direction_;
    const std::u16string name_;
    const GUID* const category_;
};

class BaseInputPin : public BasePin, public IMemInputPin {
  public:
    BaseInputPin(BaseFilter& filter, std::u16string name, const GUID* category = nullptr)
        : BasePin(filter, PINDIR_INPUT, std::move(name), category) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        return BasePin::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return filter_.AddRef(); }
    ULONG Release() override { return filter_.Release(); }
    HRESULT queryInternal(REFIID iid, void** object) override;

    HRESULT GetAllocator(IMemAllocator** allocator) override;
    HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;
    // Per sample: untraced and allocation-free. VFW_E_WRONG_STATE while the filter is stopped.
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT ReceiveMultiple(IMediaSample** samples, long count, long* processed) override;
    HRESULT ReceiveCanBlock() override;

    void notifyAllocator(IMemAllocator* allocator);

  protected:
    // On the upstream filter's streaming thread.
    virtual HRESULT receive(IMediaSample* sample) = 0;
    void breakConnect() override PLATFORM_REQUIRES(filter_.filterLock());

  private:
    // The upstream pool, one reference.
    IMemAllocator* allocator_ PLATFORM_GUARDED_BY(filter_.filterLock()) = nullptr;
};

class BaseOutputPin : public BasePin {
  public:
    BaseOutputPin(BaseFilter& filter, std::u16string name, const GUID* category = nullptr)
        : BasePin(filter, PINDIR_OUTPUT, std::move(name), category) {}
    ~BaseOutputPin() override;

    // Streaming: a sample of this pin's pool (never waits), and its delivery downstream.
    HRESULT getBuffer(MediaSample** sample);
    HRESULT deliver(IMediaSample* sample);
    // The downstream pin samples go to; fixed while the filter is not stopped.
    BaseInputPin* receiver() const { return receiver_; }
    MemAllocator* allocator() const { return allocator_; }

    HRESULT activate() override;
    void deactivate() override;

  protected:
    // False: a physical connection that carries no samples (crossbar pins).
    virtual bool carriesSamples() const { return true; }
    // False: the pin passes on the samples its filter receives and has no pool.
    virtual bool ownsPool() const { return true; }
    virtual void decideBufferSize(ALLOCATOR_PROPERTIES& properties)
        PLATFORM_REQUIRES(filter_.filterLock());
    HRESULT completeConnect(BasePin& peer) override PLATFORM_REQUIRES(filter_.filterLock());
    void breakConnect() override PLATFORM_REQUIRES(filter_.filterLock());

  private:
    // Written under the filter lock while stopped, fixed while streaming: the streaming thread
    // reads them without the lock, so the check cannot follow them.
    MemAllocator* allocator_ = nullptr; // filter lock; fixed while streaming; one reference
    BaseInputPin* receiver_ = nullptr;  // filter lock; fixed while streaming; == peer_
};

} // namespace platform
