#include "graph/enumerators.h"

#include "core/tracing.h"
#include "graph/base_filter.h"
#include "graph/pins.h"

namespace platform {

namespace {

// Next(count > 1) needs `fetched`; Next(1) may leave it null.
bool validNext(ULONG count, void* items, ULONG* fetched) {
    return items && (fetched || count == 1);
}

} // namespace

// ---- PinEnumerator ----

PinEnumerator::PinEnumerator(BaseFilter& filter, int position)
    : TrackedObject("PinEnumerator"), filter_(filter), position_(position) {
    filter_.AddRef();
}

PinEnumerator::~PinEnumerator() {
    filter_.Release();
}

HRESULT PinEnumerator::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&]() -> HRESULT {
        if (iid == IID_IUnknown || iid == IID_IEnumPins)
            return handOut(static_cast<IEnumPins*>(this), object);
        return E_NOINTERFACE;
    });
}

HRESULT PinEnumerator::Next(ULONG count, IPin** pins, ULONG* fetched) {
    if (fetched)
        *fetched = 0;
    if (pins)
        for (ULONG i = 0; i < count; ++i)
            pins[i] = nullptr;
    return traced("IEnumPins::Next", nullptr, [&]() -> HRESULT {
        if (!validNext(count, pins, fetched))
            return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG got = 0;
        while (got < count && position_ < filter_.pinCount()) {
            BasePin* pin = filter_.pin(position_++);
            pin->AddRef();
            pins[got++] = pin;
        }
        if (fetched)
            *fetched = got;
        return got == count ? S_OK : S_FALSE;
    });
}

HRESULT PinEnumerator::Skip(ULONG count) {
    return traced("IEnumPins::Skip", nullptr, [&]() -> HRESULT {
        std::lock_guard lock(mutex_);
        int left = filter_.pinCount() - position_;
        if (static_cast<long long>(count) > left) {
            position_ = filter_.pinCount();
            return S_FALSE;
        }
        position_ += static_cast<int>(count);
        return S_OK;
    });
}

HRESULT PinEnumerator::Reset() {
    return traced("IEnumPins::Reset", nullptr, [&]() -> HRESULT {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    });
}

HRESULT PinEnumerator::Clone(IEnumPins** clone) {
    if (clone)
        *clone = nullptr;
    return traced("IEnumPins::Clone", nullptr, [&]() -> HRESULT {
        if (!clone)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        *clone = new PinEnumerator(filter_, position_);
        return S_OK;
    });
}

// ---- MediaTypeEnumerator ----

MediaTypeEnumerator::MediaTypeEnumerator(BasePin& pin, int position)
    : TrackedObject("MediaTypeEnumerator"), pin_(pin), position_(position) {
    pin_.AddRef();
}

MediaTypeEnumerator::~MediaTypeEnumerator() {
    pin_.Release();
}

HRESULT MediaTypeEnumerator::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&]() -> HRESULT {
        if (iid == IID_IUnknown || iid == IID_IEnumMediaTypes)
            return handOut(static_cast<IEnumMediaTypes*>(this), object);
        return E_NOINTERFACE;
    });
}

HRESULT MediaTypeEnumerator::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
    if (fetched)
        *fetched = 0;
    if (types)
        for (ULONG i = 0; i < count; ++i)
            types[i] = nullptr;
    return traced("IEnumMediaTypes::Next", nullptr, [&]() -> HRESULT {
        if (!validNext(count, types, fetched))
            return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG got = 0;
        MediaType type;
        while (got < count && pin_.mediaType(position_, type)) {
            ++position_;
            types[got] = createMediaType(type.get());
            if (!types[got])
                return E_OUTOFMEMORY;
            ++got;
            if (fetched)
                *fetched = got;
        }
        return got == count ? S_OK : S_FALSE;
    });
}

HRESULT MediaTypeEnumerator::Skip(ULONG count) {
    return traced("IEnumMediaTypes::Skip", nullptr, [&]() -> HRESULT {
        std::lock_guard lock(mutex_);
        MediaType type;
        for (ULONG i = 0; i < count; ++i) {
            if (!pin_.mediaType(position_, type))
                return S_FALSE;
            ++position_;
        }
        return S_OK;
    });
}

HRESULT MediaTypeEnumerator::Reset() {
    return traced("IEnumMediaTypes::Reset", nullptr, [&]() -> HRESULT {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    });
}

HRESULT MediaTypeEnumerator::Clone(IEnumMediaTypes** clone) {
    if (clone)
        *clone = nullptr;
    return traced("IEnumMediaTypes::Clone", nullptr, [&]() -> HRESULT {
        if (!clone)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        *clone = new MediaTypeEnumerator(pin_, position_);
        return S_OK;
    });
}

// ---- FilterEnumerator ----

FilterEnumerator::FilterEnumerator(std::vector<IBaseFilter*> filters, size_t position)
    : TrackedObject("FilterEnumerator"), filters_(std::move(filters)), position_(position) {
    for (IBaseFilter* filter : filters_)
        filter->AddRef();
}

FilterEnumerator::~FilterEnumerator() {
    for (IBaseFilter* filter : filters_)
        filter->Release();
}

HRESULT FilterEnumerator::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&]() -> HRESULT {
        if (iid == IID_IUnknown || iid == IID_IEnumFilters)
            return handOut(static_cast<IEnumFilters*>(this), object);
        return E_NOINTERFACE;
    });
}

HRESULT FilterEnumerator::Next(ULONG count, IBaseFilter** filters, ULONG* fetched) {
    if (fetched)
        *fetched = 0;
    if (filters)
        for (ULONG i = 0; i < count; ++i)
            filters[i] = nullptr;
    return traced("IEnumFilters::Next", nullptr, [&]() -> HRESULT {
        if (!validNext(count, filters, fetched))
            return E_POINTER;
        std::lock_guard lock(mutex_);
        ULONG got = 0;
        while (got < count && position_ < filters_.size()) {
            IBaseFilter* filter = filters_[position_++];
            filter->AddRef();
            filters[got++] = filter;
        }
        if (fetched)
            *fetched = got;
        return got == count ? S_OK : S_FALSE;
    });
}

HRESULT FilterEnumerator::Skip(ULONG count) {
    return traced("IEnumFilters::Skip", nullptr, [&]() -> HRESULT {
        std::lock_guard lock(mutex_);
        size_t left = filters_.size() - position_;
        if (count > left) {
            position_ = filters_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    });
}

HRESULT FilterEnumerator::Reset() {
    return traced("IEnumFilters::Reset", nullptr, [&]() -> HRESULT {
        std::lock_guard lock(mutex_);
        position_ = 0;
        return S_OK;
    });
}

HRESULT FilterEnumerator::Clone(IEnumFilters** clone) {
    if (clone)
        *clone = nullptr;
    return traced("IEnumFilters::Clone", nullptr, [&]() -> HRESULT {
        if (!clone)
            return E_POINTER;
        std::lock_guard lock(mutex_);
        *clone = new FilterEnumerator(filters_, position_);
        return S_OK;
    });
}

} // namespace platform
