// The enumerators of pins, media types and filters.
#pragma once

#include "core/object.h"
#include "win32/dshow.h"

#include <mutex>
#include <vector>

namespace platform {

class BaseFilter;
class BasePin;

// Holds a reference on its filter; the pins of a filter never change.
class PinEnumerator final : public IEnumPins, public TrackedObject {
  public:
    PinEnumerator(BaseFilter& filter, int position = 0);
    ~PinEnumerator() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT

    HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumPins** clone) override;

  private:
    BaseFilter& filter_;
    std::mutex mutex_;
    int position_; // mutex_
};

// Holds a reference on its pin; each type handed out is the caller's task memory.
class MediaTypeEnumerator final : public IEnumMediaTypes, public TrackedObject {
  public:
    MediaTypeEnumerator(BasePin& pin, int position = 0);
    ~MediaTypeEnumerator() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT

    HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumMediaTypes** clone) override;

  private:
    BasePin& pin_;
    std::mutex mutex_;
    int position_; // mutex_
};

// A snapshot of a graph's filters, each held by one reference.
class FilterEnumerator final : public IEnumFilters, public TrackedObject {
  public:
    FilterEnumerator(std::vector<IBaseFilter*> filters, size_t position = 0);
    ~FilterEnumerator() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT

    HRESULT Next(ULONG count, IBaseFilter** filters, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumFilters** clone) override;

  private:
    const std::vector<IBaseFilter*> filters_;
    std::mutex mutex_;
    size_t position_; // mutex_
};

} // namespace platform
