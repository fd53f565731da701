// The enumerators of pins, media types and filters.
#pragma once

#include "core/mutex.h"
#include "core/object.h"
#include "win32/dshow.h"

#include <vector>

namespace platform {

class BaseFilter;
class BasePin;

// The trace names of one enumerator interface's methods.
struct EnumeratorNames {
    const char* next;
    const char* skip;
    const char* reset;
    const char* clone;
};

// The COM plumbing, lock and cursor the enumerators share. Derived says what lies at a position:
//   HRESULT fetch(size_t position, Item& item): S_FALSE past the end, else hands the item out
//   bool has(size_t position): whether an item lies there
//   Derived* copyAt(size_t position): a new enumerator over the same items
template <class Derived, class Interface, const IID& Iid, class Item, const EnumeratorNames& Names>
class Enumerator : public Interface, public TrackedObject {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT

    HRESULT Next(ULONG count, Item* items, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(Interface** clone) override;

  protected:
    Enumerator(const char* name, size_t position) : TrackedObject(name), position_(position) {}

  private:
    Mutex mutex_;
    size_t position_ PLATFORM_GUARDED_BY(mutex_);
};

inline constexpr EnumeratorNames pinEnumeratorNames{"IEnumPins::Next", "IEnumPins::Skip",
                                                    "IEnumPins::Reset", "IEnumPins::Clone"};
inline constexpr EnumeratorNames mediaTypeEnumeratorNames{
    "IEnumMediaTypes::Next", "IEnumMediaTypes::Skip", "IEnumMediaTypes::Reset",
    "IEnumMediaTypes::Clone"};
inline constexpr EnumeratorNames filterEnumeratorNames{
    "IEnumFilters::Next", "IEnumFilters::Skip", "IEnumFilters::Reset", "IEnumFilters::Clone"};

// Holds a reference on its filter; the pins of a filter never change.
class PinEnumerator final
    : public Enumerator<PinEnumerator, IEnumPins, IID_IEnumPins, IPin*, pinEnumeratorNames> {
  public:
    PinEnumerator(BaseFilter& filter, size_t position = 0);
    ~PinEnumerator() override;

    HRESULT fetch(size_t position, IPin*& pin);
    bool has(size_t position) const;
    PinEnumerator* copyAt(size_t position) const;

  private:
    BaseFilter& filter_;
};

// Holds a reference on its pin; each type handed out is the caller's task memory.
class MediaTypeEnumerator final
    : public Enumerator<MediaTypeEnumerator, IEnumMediaTypes, IID_IEnumMediaTypes, AM_MEDIA_TYPE*,
                        mediaTypeEnumeratorNames> {
  public:
    MediaTypeEnumerator(BasePin& pin, size_t position = 0);
    ~MediaTypeEnumerator() override;

    HRESULT fetch(size_t position, AM_MEDIA_TYPE*& type);
    bool has(size_t position) const;
    MediaTypeEnumerator* copyAt(size_t position) const;

  private:
    BasePin& pin_;
};

// A snapshot of a graph's filters, each held by one reference.
class FilterEnumerator final : public Enumerator<FilterEnumerator, IEnumFilters, IID_IEnumFilters,
                                                 IBaseFilter*, filterEnumeratorNames> {
  public:
    FilterEnumerator(std::vector<IBaseFilter*> filters, size_t position = 0);
    ~FilterEnumerator() override;

    HRESULT fetch(size_t position, IBaseFilter*& filter);
    bool has(size_t position) const;
    FilterEnumerator* copyAt(size_t position) const;

  private:
    const std::vector<IBaseFilter*> filters_;
};

} // namespace platform
