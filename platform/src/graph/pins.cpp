/*
 * Connects an output pin to an input pin, agrees on a media type and sets up the pool through
 * which samples flow. The COM methods check pointers, turn IPin into BasePin and pass on to the
 * lower-case methods that do the work. connect() runs on the output pin and tries types until
 * tryConnect succeeds; that calls receiveConnection on the input pin, then completeConnect on the
 * output pin. Each side holds a reference to its peer, guarded by its own filter's lock, with the
 * output filter's lock taken first while connecting. Once connected, samples go from deliver() to
 * Receive().
 */
#include "graph/pins.h"

#include "core/tracing.h"
#include "graph/enumerators.h"
#include "graph/results.h"

#include <cstring>

namespace platform {

namespace {

// A type with all three GUIDs set leaves nothing to negotiate, so connect() tries it alone instead
// of going through candidates.
bool complete(const AM_MEDIA_TYPE& type) {
    return type.majortype != GUID_NULL && type.subtype != GUID_NULL && type.formattype != GUID_NULL;
}

// Null for a pin of any other implementation; the callers turn that into E_NOINTERFACE, since
// connecting relies on BasePin methods outside IPin.
BasePin* ourPin(IPin* pin) {
    return dynamic_cast<BasePin*>(pin);
}

} // namespace

// ---- BasePin ----

BasePin::BasePin(BaseFilter& filter, PIN_DIRECTION direction, std::u16string name,
                 const GUID* category)
    : filter_(filter), direction_(direction), name_(std::move(name)), category_(category) {}

// Reached only once the filter has no reference left, so no peer holds this pin; a pin whose
// peer broke its side alone still holds that peer.
BasePin::~BasePin() {
    if (peer_)
        peer_->Release();
}

HRESULT BasePin::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&] { return queryInternal(iid, object); });
}

HRESULT BasePin::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPin)
        return handOut(static_cast<IPin*>(this), object);
    return E_NOINTERFACE;
}

HRESULT BasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
    return traced("IPin::Connect", nullptr, [&]() -> HRESULT {
        if (!receivePin)
            return E_POINTER;
        BasePin* receiver = ourPin(receivePin);
        if (!receiver)
            return E_NOINTERFACE;
        return connect(*receiver, type);
    });
}

HRESULT BasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
    return traced("IPin::ReceiveConnection", nullptr, [&]() -> HRESULT {
        if (!connector || !type)
            return E_POINTER;
        BasePin* from = ourPin(connector);
        if (!from)
            return E_NOINTERFACE;
        return receiveConnection(*from, *type);
    });
}

HRESULT BasePin::Disconnect() {
    return traced("IPin::Disconnect", nullptr, [&] { return disconnect(); });
}

HRESULT BasePin::ConnectedTo(IPin** pin) {
    if (pin)
        *pin = nullptr;
    return traced("IPin::ConnectedTo", nullptr, [&]() -> HRESULT {
        if (!pin)
            return E_POINTER;
        RecursiveMutexLock lock(filter_.filterLock());
        if (!peer_)
            return VFW_E_NOT_CONNECTED;
        // The reference is taken under the lock, so that a disconnect() on another thread cannot
        // drop the peer between reading it and counting it.
        peer_->AddRef();
        *pin = peer_;
        return S_OK;
    });
}

HRESULT BasePin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    if (type)
        *type = {};
    return traced("IPin::ConnectionMediaType", nullptr, [&]() -> HRESULT {
        if (!type)
            return E_POINTER;
        RecursiveMutexLock lock(filter_.filterLock());
        if (!peer_)
            return VFW_E_NOT_CONNECTED;
        // The caller gets a deep copy and has to free its format block and pUnk.
        return copyMediaType(*type, type_.get());
    });
}

HRESULT BasePin::QueryPinInfo(PIN_INFO* info) {
    if (info)
        info->pFilter = nullptr;
    return traced("IPin::QueryPinInfo", nullptr, [&]() -> HRESULT {
        if (!info)
            return E_POINTER;
        // The caller owns this reference and has to release info->pFilter.
        filter_.AddRef();
        info->pFilter = &filter_;
        info->dir = direction_;
        copyName(info->achName, MAX_PIN_NAME, name_);
        return S_OK;
    });
}

HRESULT BasePin::QueryDirection(PIN_DIRECTION* direction) {
    return traced("IPin::QueryDirection", nullptr, [&]() -> HRESULT {
        if (!direction)
            return E_POINTER;
        *direction = direction_;
        return S_OK;
    });
}

HRESULT BasePin::QueryId(LPWSTR* id) {
    if (id)
        *id = nullptr;
    return traced("IPin::QueryId", nullptr, [&]() -> HRESULT {
        if (!id)
            return E_POINTER;
        // The pin's name doubles as its id. The caller frees the string; the extra character holds
        // the terminator.
        auto* text = static_cast<WCHAR*>(CoTaskMemAlloc((name_.size() + 1) * sizeof(WCHAR)));
        if (!text)
            return E_OUTOFMEMORY;
        copyName(text, name_.size() + 1, name_);
        *id = text;
        return S_OK;
    });
}

HRESULT BasePin::QueryAccept(const AM_MEDIA_TYPE* type) {
    return traced("IPin::QueryAccept", nullptr, [&]() -> HRESULT {
        if (!type)
            return E_POINTER;
        RecursiveMutexLock lock(filter_.filterLock());
        // Whatever the reason for a refusal, the caller sees S_FALSE rather than the error code.
        return checkMediaType(*type) == S_OK ? S_OK : S_FALSE;
    });
}

HRESULT BasePin::EnumMediaTypes(IEnumMediaTypes** types) {
    if (types)
        *types = nullptr;
    return traced("IPin::EnumMediaTypes", nullptr, [&]() -> HRESULT {
        if (!types)
            return E_POINTER;
        *types = new MediaTypeEnumerator(*this);
        return S_OK;
    });
}

HRESULT BasePin::QueryInternalConnections(IPin** /*pins*/, ULONG* /*count*/) {
    return traced("IPin::QueryInternalConnections", nullptr, [] { return E_NOTIMPL; });
}

// Stream control travels with the samples' own flow; nothing is queued to flush here.
HRESULT BasePin::EndOfStream() {
    return traced("IPin::EndOfStream", nullptr,
                  [&] { return direction_ == PINDIR_INPUT ? S_OK : E_UNEXPECTED; });
}

HRESULT BasePin::BeginFlush() {
    return traced("IPin::BeginFlush", nullptr,
                  [&] { return direction_ == PINDIR_INPUT ? S_OK : E_UNEXPECTED; });
}

HRESULT BasePin::EndFlush() {
    return traced("IPin::EndFlush", nullptr,
                  [&] { return direction_ == PINDIR_INPUT ? S_OK : E_UNEXPECTED; });
}

HRESULT BasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    return traced("IPin::NewSegment", nullptr, [] { return S_OK; });
}

// Gives no reference: the pointer can go stale after the return unless the caller keeps the
// connection from being broken.
BasePin* BasePin::peer() {
    RecursiveMutexLock lock(filter_.filterLock());
    return peer_;
}

// The copy is made before the lock is released; an unconnected pin gives an empty type.
MediaType BasePin::connectionType() {
    RecursiveMutexLock lock(filter_.filterLock());
    return type_;
}

bool BasePin::offersMajorType(const GUID& majorType) {
    RecursiveMutexLock lock(filter_.filterLock());
    // A connected pin is judged by its agreed type alone, even if it could offer others.
    if (peer_)
        return type_->majortype == majorType;
    MediaType type;
    for (int i = 0; mediaType(i, type); ++i)
        if (type->majortype == majorType)
            return true;
    return false;
}

// Runs on the output pin. A complete type gets one attempt, and its own error is returned.
// Otherwise this pin's types are tried in order, then the receiver's, with a partial type
// filtering both lists. If `type` names only a major type, say, candidates of other major types
// are skipped without an attempt.
HRESULT BasePin::connect(BasePin& receiver, const AM_MEDIA_TYPE* type) {
    RecursiveMutexLock lock(filter_.filterLock());
    if (direction_ != PINDIR_OUTPUT)
        return E_UNEXPECTED;
    if (peer_)
        return VFW_E_ALREADY_CONNECTED;
    if (receiver.direction() != PINDIR_INPUT)
        return VFW_E_INVALID_DIRECTION;
    if (filter_.state() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    // Refuses to link a filter to itself, which would close a loop in the graph.
    if (&receiver.filter() == &filter_)
        return VFW_E_CANNOT_CONNECT;

    if (type && complete(*type))
        return tryConnect(receiver, *type);

    // A type that was acceptable but could not get its memory makes the failure E_OUTOFMEMORY.
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    MediaType candidate;
    for (int i = 0; mediaType(i, candidate); ++i)
        if (tryCandidate(receiver, type, candidate, &failure))
            return S_OK;
    for (int i = 0;; ++i) {
        {
            // The receiver's lock covers only the fetch of a candidate; receiveConnection takes it
            // again for the attempt itself.
            RecursiveMutexLock receiverLock(receiver.filter().filterLock());
            if (!receiver.mediaType(i, candidate))
                break;
        }
        if (tryCandidate(receiver, type, candidate, &failure))
            return S_OK;
    }
    return failure;
}

// With this filter's lock held.
bool BasePin::tryCandidate(BasePin& receiver, const AM_MEDIA_TYPE* partial,
                           const MediaType& candidate, HRESULT* failure) {
    if (partial && !matchesPartial(*partial, candidate.get()))
        return false;
    // Any failure moves connect() on to the next candidate; only E_OUTOFMEMORY is remembered, and
    // it outlives later refusals of other kinds.
    HRESULT hr = tryConnect(receiver, candidate.get());
    if (hr == E_OUTOFMEMORY)
        *failure = hr;
    return SUCCEEDED(hr);
}

// With this filter's lock held.
HRESULT BasePin::tryConnect(BasePin& receiver, const AM_MEDIA_TYPE& type) {
    if (checkMediaType(type) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = type_.assign(type);
    if (FAILED(hr))
        return hr;
    peer_ = &receiver;
    peer_->AddRef();
    hr = receiver.receiveConnection(*this, type);
    if (SUCCEEDED(hr)) {
        hr = completeConnect(receiver);
        if (SUCCEEDED(hr))
            return S_OK;
        // The receiver had already accepted, so its side has to be undone from here; when
        // receiveConnection itself fails, it has cleaned up after itself.
        receiver.disconnect();
    }
    // Also reached when completeConnect never ran or stopped halfway, so breakConnect has to cope
    // with a connection that is only partly set up.
    breakConnect();
    peer_ = nullptr;
    type_.reset();
    receiver.Release();
    return hr;
}

// The input pin's half. Called from tryConnect, it runs with the connector's filter lock held as
// well, and this pin's completeConnect finishes before the connector's begins, so no pool has been
// announced yet at that point.
HRESULT BasePin::receiveConnection(BasePin& connector, const AM_MEDIA_TYPE& type) {
    RecursiveMutexLock lock(filter_.filterLock());
    if (direction_ != PINDIR_INPUT)
        return E_UNEXPECTED;
    if (peer_)
        return VFW_E_ALREADY_CONNECTED;
    if (filter_.state() != State_Stopped)
        return VFW_E_NOT_STOPPED;
    if (checkMediaType(type) != S_OK)
        return VFW_E_TYPE_NOT_ACCEPTED;
    HRESULT hr = type_.assign(type);
    if (FAILED(hr))
        return hr;
    peer_ = &connector;
    peer_->AddRef();
    hr = completeConnect(connector);
    if (FAILED(hr)) {
        breakConnect();
        peer_ = nullptr;
        type_.reset();
        connector.Release();
    }
    return hr;
}

// Breaks this side only: the peer keeps its own peer_ and reference until its disconnect() is
// called too. An unconnected pin answers S_FALSE, which still counts as success.
HRESULT BasePin::disconnect() {
    BasePin* oldPeer;
    {
        RecursiveMutexLock lock(filter_.filterLock());
        if (!peer_)
            return S_FALSE;
        if (filter_.state() != State_Stopped)
            return VFW_E_NOT_STOPPED;
        // Comes before the fields are cleared, so breakConnect can still see the peer and the
        // type.
        breakConnect();
        oldPeer = peer_;
        peer_ = nullptr;
        type_.reset();
    }
    // Outside the lock: the peer's filter may go with this reference.
    oldPeer->Release();
    return S_OK;
}

// ---- BaseInputPin ----

HRESULT BaseInputPin::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    if (iid == IID_IMemInputPin)
        return handOut(static_cast<IMemInputPin*>(this), object);
    return BasePin::queryInternal(iid, object);
}

// Samples come in the upstream pin's own pool.
HRESULT BaseInputPin::GetAllocator(IMemAllocator** allocator) {
    if (allocator)
        *allocator = nullptr;
    return traced("IMemInputPin::GetAllocator", nullptr,
                  [&]() -> HRESULT { return allocator ? VFW_E_NO_ALLOCATOR : E_POINTER; });
}

HRESULT BaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL /*readOnly*/) {
    return traced("IMemInputPin::NotifyAllocator", nullptr, [&]() -> HRESULT {
        if (!allocator)
            return E_POINTER;
        notifyAllocator(allocator);
        return S_OK;
    });
}

// The new allocator is counted before the old one is released, so announcing the same one twice is
// harmless: its count goes up by one and back down. The old one is released outside the lock.
void BaseInputPin::notifyAllocator(IMemAllocator* allocator) {
    IMemAllocator* old;
    {
        RecursiveMutexLock lock(filter_.filterLock());
        old = allocator_;
        allocator_ = allocator;
        if (allocator_)
            allocator_->AddRef();
    }
    if (old)
        old->Release();
}

HRESULT BaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* /*properties*/) {
    return traced("IMemInputPin::GetAllocatorRequirements", nullptr, [] { return E_NOTIMPL; });
}

HRESULT BaseInputPin::Receive(IMediaSample* sample) {
    if (!sample)
        return E_POINTER;
    // A stopped filter takes no samples; paused and running ones do.
    if (filter_.state() == State_Stopped)
        return VFW_E_WRONG_STATE;
    return receive(sample);
}

// Stops at the first result other than S_OK, S_FALSE included, and returns it. If the second of
// three samples gives S_FALSE, `processed` is 1. A count of 0 gives S_OK.
HRESULT BaseInputPin::ReceiveMultiple(IMediaSample** samples, long count, long* processed) {
    if (!samples || !processed)
        return E_POINTER;
    *processed = 0;
    HRESULT hr = S_OK;
    while (*processed < count) {
        hr = Receive(samples[*processed]);
        if (hr != S_OK)
            break;
        ++*processed;
    }
    return hr;
}

// S_OK means that Receive may block the calling thread.
HRESULT BaseInputPin::ReceiveCanBlock() {
    return S_OK;
}

void BaseInputPin::breakConnect() {
    IMemAllocator* old = allocator_;
    allocator_ = nullptr;
    if (old)
        old->Release(); // the pool is the upstream pin's, which still holds it here
}

// ---- BaseOutputPin ----

BaseOutputPin::~BaseOutputPin() {
    if (allocator_)
        allocator_->Release();
}

HRESULT BaseOutputPin::getBuffer(MediaSample** sample) {
    *sample = nullptr;
    // There is a pool only while connected, and only if the pin carries samples and owns its pool.
    if (!allocator_)
        return VFW_E_NO_ALLOCATOR;
    return allocator_->getBuffer(sample, kGetBufferNoWait);
}

// The receiver does its work on the calling thread, and its result comes straight back. receiver_
// stays null on a connected pin that carries no samples.
HRESULT BaseOutputPin::deliver(IMediaSample* sample) {
    if (!receiver_)
        return VFW_E_NOT_CONNECTED;
    return receiver_->Receive(sample);
}

// A pin without a pool has nothing to commit and succeeds.
HRESULT BaseOutputPin::activate() {
    return allocator_ ? allocator_->commit() : S_OK;
}

void BaseOutputPin::deactivate() {
    if (allocator_)
        allocator_->decommit();
}

// Uses the agreed type, so type_ must be set before. A type with no lSampleSize and a biSizeImage
// of 614400 gives three buffers of 614400 bytes each.
void BaseOutputPin::decideBufferSize(ALLOCATOR_PROPERTIES& properties) {
    properties.cBuffers = 3;
    properties.cbBuffer = sampleSize(type_.get());
    properties.cbAlign = 1;
    properties.cbPrefix = 0;
}

// Runs after the input pin has accepted. An error here makes tryConnect take both sides apart
// again.
HRESULT BaseOutputPin::completeConnect(BasePin& peer) {
    if (!carriesSamples())
        return S_OK;
    auto* receiver = dynamic_cast<BaseInputPin*>(&peer);
    if (!receiver)
        return E_NOINTERFACE;
    if (ownsPool()) {
        ALLOCATOR_PROPERTIES properties = {};
        decideBufferSize(properties);
        // A type that states no size cannot have a pool made for it.
        if (properties.cbBuffer <= 0)
            return VFW_E_SIZENOTSET;
        auto* pool = new MemAllocator;
        HRESULT hr = pool->setProperties(properties);
        if (FAILED(hr)) {
            pool->Release();
            return hr;
        }
        // The receiver takes its own reference; the one from creating the pool passes to
        // allocator_, so there is no AddRef here.
        receiver->notifyAllocator(pool);
        allocator_ = pool;
    }
    receiver_ = receiver;
    return S_OK;
}

void BaseOutputPin::breakConnect() {
    receiver_ = nullptr;
    if (allocator_) {
        // The input pin may still hold the pool, so Release alone need not end it; decommitting
        // first takes it out of use whoever else has a reference.
        allocator_->decommit();
        allocator_->Release();
        allocator_ = nullptr;
    }
}

} // namespace platform
