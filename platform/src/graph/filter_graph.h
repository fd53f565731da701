// The filter graph manager: membership and names of filters, connection (direct and through a
// format converter) and the graph's state, IGraphBuilder + IMediaControl + IMediaFilter.
#pragma once

#include "core/mutex.h"
#include "core/object.h"
#include "graph/base_filter.h"
#include "win32/dshow.h"

#include <condition_variable>
#include <deque>
#include <string>
#include <vector>

namespace platform {

class BasePin;

class FilterGraph final : public IGraphBuilder,
                          public IMediaControl,
                          public IMediaEventEx,
                          public IMediaEventSink,
                          public IMediaFilter,
                          public InternalQuery,
                          public TrackedObject {
  public:
    FilterGraph() : TrackedObject("FilterGraph") {}
    ~FilterGraph() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT
    HRESULT queryInternal(REFIID iid, void** object) override;

    // IFilterGraph
    HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) override;
    HRESULT RemoveFilter(IBaseFilter* filter) override;
    HRESULT EnumFilters(IEnumFilters** filters) override;
    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** filter) override;
    HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) override;
    HRESULT Reconnect(IPin* pin) override;
    HRESULT Disconnect(IPin* pin) override;
    HRESULT SetDefaultSyncSource() override;

    // IGraphBuilder
    HRESULT Connect(IPin* output, IPin* input) override;
    HRESULT Render(IPin* output) override;
    HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) override;
    HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) override;
    HRESULT SetLogFile(DWORD_PTR file) override;
    HRESULT Abort() override;
    HRESULT ShouldOperationContinue() override;

    // IDispatch (of IMediaControl): no type information here
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
    HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale,
                          DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    // IMediaControl (Stop and Pause serve IMediaFilter too)
    HRESULT Run() override;
    HRESULT Pause() override;
    HRESULT Stop() override;
    HRESULT GetState(LONG milliseconds, OAFilterState* state) override;
    HRESULT RenderFile(BSTR file) override;
    HRESULT AddSourceFilter(BSTR file, IDispatch** filter) override;
    HRESULT get_FilterCollection(IDispatch** collection) override;
    HRESULT get_RegFilterCollection(IDispatch** collection) override;
    HRESULT StopWhenReady() override;

    // IMediaEvent, IMediaEventEx (filter_graph_events.cpp). The queue keeps what filters post
    // until it is read; there is no default handling, so Cancel/RestoreDefaultHandling change
    // nothing, and no window is notified.
    HRESULT GetEventHandle(OAEVENT* event) override;
    HRESULT GetEvent(long* eventCode, LONG_PTR* param1, LONG_PTR* param2, long msTimeout) override;
    HRESULT WaitForCompletion(long msTimeout, long* eventCode) override;
    HRESULT CancelDefaultHandling(long eventCode) override;
    HRESULT RestoreDefaultHandling(long eventCode) override;
    HRESULT FreeEventParams(long eventCode, LONG_PTR param1, LONG_PTR param2) override;
    HRESULT SetNotifyWindow(OAHWND window, long message, LONG_PTR instanceData) override;
    HRESULT SetNotifyFlags(long noNotifyFlags) override;
    HRESULT GetNotifyFlags(long* noNotifyFlags) override;

    // IMediaEventSink: any thread, a streaming one included; takes no graph or filter lock.
    HRESULT Notify(long eventCode, LONG_PTR param1, LONG_PTR param2) override;

    // IMediaFilter
    HRESULT GetClassID(CLSID* classId) override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD milliseconds, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock* clock) override;
    HRESULT GetSyncSource(IReferenceClock** clock) override;

    // ---- For the platform (untraced) ----

    IFilterGraph* asFilterGraph() { return static_cast<IGraphBuilder*>(this); }
    // S_OK, or VFW_S_DUPLICATE_NAME when the name had to be made unique.
    HRESULT addFilter(BaseFilter& filter, const std::u16string& name);
    HRESULT removeFilter(BaseFilter& filter);
    bool contains(BaseFilter& filter);
    // The members now, most recently added first (no references).
    std::vector<BaseFilter*> filters();
    // Directly, else through a converter that the graph adds (and removes again on failure).
    HRESULT connectIntelligent(BasePin& output, BasePin& input);
    FILTER_STATE state();

  private:
    HRESULT run();
    HRESULT pause();
    HRESULT stop();
    // Waits up to `milliseconds` for pending transitions to complete.
    HRESULT getState(DWORD milliseconds, FILTER_STATE* state);
    // Filters ordered so that each comes after every filter feeding it.
    std::vector<BaseFilter*> upstreamFirst() PLATFORM_REQUIRES(lock_);
    std::u16string uniqueName(std::u16string name) PLATFORM_REQUIRES(lock_);
    bool nameTaken(const std::u16string& name) PLATFORM_REQUIRES(lock_);
    bool transitionPending();
    static void disconnectAll(BaseFilter& filter);

    struct Event {
        long code;
        LONG_PTR param1, param2;
    };
    // The event queue's own lock, taken by Notify's callers (streaming threads) and readers; no
    // other lock is taken while it is held.
    Mutex eventMutex_;
    std::condition_variable eventPosted_; // with eventMutex_
    std::deque<Event> events_ PLATFORM_GUARDED_BY(eventMutex_);
    HANDLE eventHandle_ PLATFORM_GUARDED_BY(eventMutex_) = nullptr; // set while events wait
    long noNotifyFlags_ PLATFORM_GUARDED_BY(eventMutex_) = 0;

    // The graph lock; taken before any filter lock. Recursive: run() pauses and stops the graph,
    // removing a filter stops it, all with the lock held.
    RecursiveMutex lock_;
    // Most recently added first; one reference each.
    std::vector<BaseFilter*> filters_ PLATFORM_GUARDED_BY(lock_);
    FILTER_STATE state_ PLATFORM_GUARDED_BY(lock_) = State_Stopped;
};

} // namespace platform
