// The base of every platform filter: state, graph membership, name, the filter lock and pins
// fetched by index.
#pragma once

#include "core/mutex.h"
#include "core/object.h"
#include "win32/dshow.h"

#include <atomic>
#include <string>

namespace platform {

class BasePin;

// Platform objects answer this untraced query, so that the platform's own look-ups neither show
// in the call log nor count against injected faults; clients go through QueryInterface.
class InternalQuery {
  public:
    virtual HRESULT queryInternal(REFIID iid, void** object) = 0;

  protected:
    ~InternalQuery() = default;
};

// Wide strings of the platform: names are cut to `limit` - 1 units plus a terminator.
void copyName(WCHAR* target, size_t limit, const std::u16string& name);
// Low 8 bits of each unit, for call-log details (cut to fit).
void narrowName(char* target, size_t limit, const std::u16string& name);

class BaseFilter : public IBaseFilter, public InternalQuery, public TrackedObject {
  public:
    BaseFilter(const char* typeName, const CLSID& classId);
    ~BaseFilter() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT
    HRESULT queryInternal(REFIID iid, void** object) override;

    HRESULT GetClassID(CLSID* classId) override;

    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock* clock) override;
    HRESULT GetSyncSource(IReferenceClock** clock) override;

    HRESULT EnumPins(IEnumPins** pins) override;
    HRESULT FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT QueryVendorInfo(LPWSTR* vendorInfo) override;

    // ---- For the platform (untraced) ----

    // The pins never change after construction.
    virtual int pinCount() const = 0;
    virtual BasePin* pin(int index) = 0;

    HRESULT stop();
    HRESULT pause();
    HRESULT run(REFERENCE_TIME start);
    FILTER_STATE state() const { return state_.load(); }
    // True while a transition has not completed (a source before its first sample).
    virtual bool transitionPending() const { return false; }

    void joinGraph(IFilterGraph* graph, const std::u16string& name);
    // Posts an event to the graph's queue; any thread, streaming ones included (no lock is
    // taken). Nothing happens outside a graph.
    void notifyEvent(long code, LONG_PTR param1, LONG_PTR param2);
    IFilterGraph* graph();
    std::u16string name();
    // The filter lock: guards state changes, graph membership and every pin connection of this
    // filter. Never taken on a streaming path. Order: the graph's lock, then filter locks from
    // upstream to downstream (an output pin's filter before its receiver's); the pools' and the
    // sample grabber's own locks come last and are the only ones streaming threads take.
    // Recursive: pins and hooks that take it are called with it held (a pin's peer() from the
    // filter's own connect, pause() from run()).
    RecursiveMutex& filterLock() PLATFORM_RETURN_CAPABILITY(lock_) { return lock_; }

  protected:
    // Transition hooks, called with the filter lock held, after the pins were activated
    // (leaving Stopped) or before they are deactivated (entering Stopped).
    virtual HRESULT onPause(FILTER_STATE /*from*/) PLATFORM_REQUIRES(lock_) { return S_OK; }
    virtual HRESULT onRun(REFERENCE_TIME /*start*/) PLATFORM_REQUIRES(lock_) { return S_OK; }
    virtual void onStop() PLATFORM_REQUIRES(lock_) {}

    RecursiveMutex lock_;

  private:
    const CLSID& classId_;
    std::atomic<FILTER_STATE> state_{State_Stopped}; // written under lock_, read anywhere
    // No reference: the graph holds the filter.
    IFilterGraph* graph_ PLATFORM_GUARDED_BY(lock_) = nullptr;
    // The graph's event sink while in it, no reference either; written under lock_ by
    // joinGraph, read by any thread. A graph stops a filter before it lets it go.
    std::atomic<IMediaEventSink*> eventSink_{nullptr};
    std::u16string name_ PLATFORM_GUARDED_BY(lock_);
};

// IUnknown of a filter class that adds interfaces of its own to BaseFilter's.
#define PLATFORM_FILTER_UNKNOWN                                                                    \
    HRESULT QueryInterface(REFIID iid, void** object) override {                                   \
        return BaseFilter::QueryInterface(iid, object);                                            \
    }                                                                                              \
    ULONG AddRef() override {                                                                      \
        return addRefTracked();                                                                    \
    }                                                                                              \
    ULONG Release() override {                                                                     \
        return releaseTracked();                                                                   \
    }

} // namespace platform
