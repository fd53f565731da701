/*
 * Walks a filter's pins, a pin's media types or a graph's filters through the COM enumerator
 * interfaces. The shared template keeps the cursor and its lock and turns to the derived class, by
 * static_cast, for what lies at a position, so a derived class deals with items and lifetimes and
 * not with counting. The constructors take references on what is walked and the destructors drop
 * them, so an enumerator can outlive the client's own references. Clones share the items but have
 * their own cursor and lock.
 */
#include "graph/enumerators.h"

#include "core/tracing.h"
#include "graph/base_filter.h"
#include "graph/pins.h"

namespace platform {

// ---- Enumerator ----

template <class Derived, class Interface, const IID& Iid, class Item, const EnumeratorNames& Names>
HRESULT Enumerator<Derived, Interface, Iid, Item, Names>::QueryInterface(REFIID iid,
                                                                         void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&]() -> HRESULT {
        if (iid == IID_IUnknown || iid == Iid)
            return handOut(static_cast<Interface*>(this), object);
        return E_NOINTERFACE;
    });
}

template <class Derived, class Interface, const IID& Iid, class Item, const EnumeratorNames& Names>
HRESULT Enumerator<Derived, Interface, Iid, Item, Names>::Next(ULONG count, Item* items,
                                                               ULONG* fetched) {
    if (fetched)
        *fetched = 0;
    // The slots are nulled first, so after a short or failed call those that received nothing hold
    // null.
    if (items)
        for (ULONG i = 0; i < count; ++i)
            items[i] = nullptr;
    return traced(Names.next, nullptr, [&]() -> HRESULT {
        // Next(count > 1) needs `fetched`; Next(1) may leave it null.
        if (!items || (!fetched && count != 1))
            return E_POINTER;
        // The lock covers the whole batch, so two threads sharing an enumerator get separate runs
        // of items.
        MutexLock lock(mutex_);
        ULONG got = 0;
        while (got < count) {
            // With 3 items and the cursor at 2, Next(2) fetches item 2, moves to 3, meets the end
            // there and returns S_FALSE with fetched at 1. Reaching the end leaves the cursor
            // where it is.
            HRESULT hr = static_cast<Derived*>(this)->fetch(position_, items[got]);
            if (hr == S_FALSE)
                break;
            // An item that could not be handed out is still passed over.
            ++position_;
            // Items handed out earlier in this call stay with the caller and are counted in
            // fetched.
            if (FAILED(hr))
                return hr;
            ++got;
            if (fetched)
                *fetched = got;
        }
        return got == count ? S_OK : S_FALSE;
    });
}

template <class Derived, class Interface, const IID& Iid, class Item, const EnumeratorNames& Names>
HRESULT Enumerator<Derived, Interface, Iid, Item, Names>::Skip(ULONG count) {
    return traced(Names.skip, nullptr, [&]() -> HRESULT {
        MutexLock lock(mutex_);
        for (ULONG i = 0; i < count; ++i) {
            // Skipping past the end stops at the end. With 3 items and the cursor at 1, Skip(5)
            // leaves it at 3 and returns S_FALSE.
            if (!static_cast<const Derived*>(this)->has(position_))
                return S_FALSE;
            ++position_;
        }
        return S_OK;
    });
}

template <class Derived, class Interface, const IID& Iid, class Item, const EnumeratorNames& Names>
HRESULT Enumerator<Derived, Interface, Iid, Item, Names>::Reset() {
    return traced(Names.reset, nullptr, [&]() -> HRESULT {
        MutexLock lock(mutex_);
        position_ = 0;
        return S_OK;
    });
}

template <class Derived, class Interface, const IID& Iid, class Item, const EnumeratorNames& Names>
HRESULT Enumerator<Derived, Interface, Iid, Item, Names>::Clone(Interface** clone) {
    if (clone)
        *clone = nullptr;
    return traced(Names.clone, nullptr, [&]() -> HRESULT {
        if (!clone)
            return E_POINTER;
        // The lock keeps the cursor still while it is copied, so the clone starts at the item this
        // enumerator would give next.
        MutexLock lock(mutex_);
        *clone = static_cast<const Derived*>(this)->copyAt(position_);
        return S_OK;
    });
}

// The template's bodies are in this source file, so the instantiations used elsewhere must be made
// here. A new enumerator type needs its own line, or linking fails.
template class Enumerator<PinEnumerator, IEnumPins, IID_IEnumPins, IPin*, pinEnumeratorNames>;
template class Enumerator<MediaTypeEnumerator, IEnumMediaTypes, IID_IEnumMediaTypes, AM_MEDIA_TYPE*,
                          mediaTypeEnumeratorNames>;
template class Enumerator<FilterEnumerator, IEnumFilters, IID_IEnumFilters, IBaseFilter*,
                          filterEnumeratorNames>;

// ---- PinEnumerator ----

PinEnumerator::PinEnumerator(BaseFilter& filter, size_t position)
    : Enumerator("PinEnumerator", position), filter_(filter) {
    filter_.AddRef();
}

PinEnumerator::~PinEnumerator() {
    filter_.Release();
}

HRESULT PinEnumerator::fetch(size_t position, IPin*& pin) {
    if (!has(position))
        return S_FALSE;
    // The filter lends its pin, so the reference the caller will release is added here.
    BasePin* ours = filter_.pin(static_cast<int>(position));
    ours->AddRef();
    pin = ours;
    return S_OK;
}

bool PinEnumerator::has(size_t position) const {
    return position < static_cast<size_t>(filter_.pinCount());
}

PinEnumerator* PinEnumerator::copyAt(size_t position) const {
    return new PinEnumerator(filter_, position);
}

// ---- MediaTypeEnumerator ----

MediaTypeEnumerator::MediaTypeEnumerator(BasePin& pin, size_t position)
    : Enumerator("MediaTypeEnumerator", position), pin_(pin) {
    pin_.AddRef();
}

MediaTypeEnumerator::~MediaTypeEnumerator() {
    pin_.Release();
}

HRESULT MediaTypeEnumerator::fetch(size_t position, AM_MEDIA_TYPE*& type) {
    // A pin gives no count of its types; asking for a position it does not have marks the end. The
    // local is a working copy, and the caller receives a separate one from createMediaType.
    MediaType offered;
    if (!pin_.mediaType(static_cast<int>(position), offered))
        return S_FALSE;
    type = createMediaType(offered.get());
    // On E_OUTOFMEMORY, Next still moves on, so a repeated call tries the following type.
    return type ? S_OK : E_OUTOFMEMORY;
}

bool MediaTypeEnumerator::has(size_t position) const {
    MediaType offered;
    return pin_.mediaType(static_cast<int>(position), offered);
}

MediaTypeEnumerator* MediaTypeEnumerator::copyAt(size_t position) const {
    return new MediaTypeEnumerator(pin_, position);
}

// ---- FilterEnumerator ----

FilterEnumerator::FilterEnumerator(std::vector<IBaseFilter*> filters, size_t position)
    : Enumerator("FilterEnumerator", position), filters_(std::move(filters)) {
    // The pointers arrive without references of their own, so whoever constructs this must keep
    // the filters alive until this loop is done.
    for (IBaseFilter* filter : filters_)
        filter->AddRef();
}

FilterEnumerator::~FilterEnumerator() {
    for (IBaseFilter* filter : filters_)
        filter->Release();
}

HRESULT FilterEnumerator::fetch(size_t position, IBaseFilter*& filter) {
    if (!has(position))
        return S_FALSE;
    filter = filters_[position];
    filter->AddRef();
    return S_OK;
}

bool FilterEnumerator::has(size_t position) const {
    return position < filters_.size();
}

FilterEnumerator* FilterEnumerator::copyAt(size_t position) const {
    // The vector is copied and the constructor adds references again, so the original and its
    // clone can be destroyed in either order.
    return new FilterEnumerator(filters_, position);
}

} // namespace platform
