// Reference counting and live-object tracking shared by every platform COM object.
#pragma once

#include "core/mutex.h"
#include "win32/com.h"

#include <atomic>
#include <utility>
#include <string>
#include <vector>

namespace platform {

// The live-object registry's lock: it guards every object's place in the registry.
Mutex& objectRegistryLock();

// Base of every platform COM object: an honest reference count that starts at 1, and membership
// in the live-object registry from construction to destruction. Derived classes route their
// AddRef/Release here; Release deletes through the virtual destructor.
class TrackedObject {
  public:
    explicit TrackedObject(const char* typeName);
    TrackedObject(const TrackedObject&) = delete;
    TrackedObject& operator=(const TrackedObject&) = delete;
    virtual ~TrackedObject();

    ULONG addRefTracked() { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG releaseTracked() {
        long left = refs_.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }
    long references() const { return refs_.load(); }
    const char* typeName() const { return typeName_; }

  private:
    friend class ObjectRegistry;
    std::atomic<long> refs_{1}; // any thread
    const char* typeName_;      // immutable
    TrackedObject* prev_ PLATFORM_GUARDED_BY(objectRegistryLock()) = nullptr;
    TrackedObject* next_ PLATFORM_GUARDED_BY(objectRegistryLock()) = nullptr;
};

long liveObjectCount();
long outstandingReferenceCount();
// "TypeName refs=N" for each live object, for diagnosing a leak.
std::vector<std::string> liveObjectDescriptions();

// A new T handed out as `iid`, as a class factory does: the caller gets the one reference, or
// nothing when T does not offer `iid` (the object is then gone again).
template <class T, class... Args> HRESULT createObject(REFIID iid, void** object, Args&&... args) {
    *object = nullptr;
    T* created = new T(std::forward<Args>(args)...);
    HRESULT hr = created->queryInternal(iid, object);
    created->Release();
    return hr;
}

// Hands out `object` as `*out` after an AddRef, the way QueryInterface must.
template <class Interface> HRESULT handOut(Interface* object, void** out) {
    object->AddRef();
    *out = object;
    return S_OK;
}

} // namespace platform

// Implements IUnknown's AddRef/Release on top of TrackedObject in a class deriving from both.
#define PLATFORM_TRACKED_REFCOUNT                                                                  \
    ULONG AddRef() override {                                                                      \
        return addRefTracked();                                                                    \
    }                                                                                              \
    ULONG Release() override {                                                                     \
        return releaseTracked();                                                                   \
    }

// IUnknown of an interface that is part of another object, `owner_` (an IUnknown&): its
// references and its other interfaces are the owner's.
#define PLATFORM_OWNED_UNKNOWN                                                                     \
    HRESULT QueryInterface(REFIID iid, void** object) override {                                   \
        return owner_.QueryInterface(iid, object);                                                 \
    }                                                                                              \
    ULONG AddRef() override {                                                                      \
        return owner_.AddRef();                                                                    \
    }                                                                                              \
    ULONG Release() override {                                                                     \
        return owner_.Release();                                                                   \
    }
