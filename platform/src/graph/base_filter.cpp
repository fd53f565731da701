/*
 * Implements the COM surface, graph membership and state changes that filters share. Client calls
 * enter through the capitalised methods, which wrap their work in traced(); transitions and
 * joining a graph then go to untraced lower-case methods that take the recursive filter lock, so
 * run() can call pause() while holding it. Leaving Stopped activates the pins in index order, runs
 * the hook and stores the new state last. stop() runs its hook first and then deactivates the
 * pins. state() and notifyEvent() read atomics instead of taking the lock.
 */
#include "graph/base_filter.h"

#include "core/tracing.h"
#include "graph/enumerators.h"
#include "graph/pins.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace platform {

// `limit` must be at least 1, since limit - 1 would wrap at 0. With a limit of 128, a 200-unit
// name keeps 127 units, and a 5-unit name is followed by 123 zeros, so none of the target's old
// content remains.
void copyName(WCHAR* target, size_t limit, const std::u16string& name) {
    size_t length = std::min(name.size(), limit - 1);
    std::memcpy(target, name.data(), length * sizeof(WCHAR));
    std::fill(target + length, target + limit, u'\0');
}

// Masking loses information: U+0141 becomes 0x41, the letter A, so the result cannot tell names
// apart reliably. One terminator is written and the rest of the target stays as it was.
void narrowName(char* target, size_t limit, const std::u16string& name) {
    size_t length = std::min(name.size(), limit - 1);
    for (size_t i = 0; i < length; ++i)
        target[i] = static_cast<char>(name[i] & 0xFF);
    target[length] = '\0';
}

BaseFilter::BaseFilter(const char* typeName, const CLSID& classId)
    : TrackedObject(typeName), classId_(classId) {}

BaseFilter::~BaseFilter() = default;

HRESULT BaseFilter::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // queryInternal is virtual, so interfaces added by a derived filter are found through this
    // same entry.
    return traced(queryInterfaceName(iid), nullptr, [&] { return queryInternal(iid, object); });
}

HRESULT BaseFilter::queryInternal(REFIID iid, void** object) {
    *object = nullptr;
    // IBaseFilter inherits the other three, so one pointer answers for all four, and IUnknown
    // yields the same address each time, as COM identity demands.
    if (iid == IID_IUnknown || iid == IID_IPersist || iid == IID_IMediaFilter ||
        iid == IID_IBaseFilter)
        return handOut(static_cast<IBaseFilter*>(this), object);
    return E_NOINTERFACE;
}

HRESULT BaseFilter::GetClassID(CLSID* classId) {
    return traced("IPersist::GetClassID", nullptr, [&]() -> HRESULT {
        if (!classId)
            return E_POINTER;
        *classId = classId_;
        return S_OK;
    });
}

HRESULT BaseFilter::Stop() {
    return traced("IMediaFilter::Stop", nullptr, [&] { return stop(); });
}

HRESULT BaseFilter::Pause() {
    return traced("IMediaFilter::Pause", nullptr, [&] { return pause(); });
}

HRESULT BaseFilter::Run(REFERENCE_TIME start) {
    return traced("IMediaFilter::Run", nullptr, [&] { return run(start); });
}

HRESULT BaseFilter::GetState(DWORD milliseconds, FILTER_STATE* state) {
    return traced("IMediaFilter::GetState", nullptr, [&]() -> HRESULT {
        if (!state)
            return E_POINTER;
        // INFINITE bypasses this deadline, and a timeout of 0 returns without sleeping. The filter
        // lock is not taken here, so a transition on another thread can finish during the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (transitionPending() &&
               (milliseconds == INFINITE || std::chrono::steady_clock::now() < deadline))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        *state = this->state();
        return transitionPending() ? VFW_S_STATE_INTERMEDIATE : S_OK;
    });
}

// No reference clock: the sources pace themselves on the monotonic clock.
HRESULT BaseFilter::SetSyncSource(IReferenceClock* /*clock*/) {
    return traced("IMediaFilter::SetSyncSource", nullptr, [] { return S_OK; });
}

HRESULT BaseFilter::GetSyncSource(IReferenceClock** clock) {
    // Cleared outside the traced body, so the caller's pointer is null whatever traced() returns.
    if (clock)
        *clock = nullptr;
    return traced("IMediaFilter::GetSyncSource", nullptr,
                  [&]() -> HRESULT { return clock ? S_OK : E_POINTER; });
}

HRESULT BaseFilter::EnumPins(IEnumPins** pins) {
    if (pins)
        *pins = nullptr;
    return traced("IBaseFilter::EnumPins", nullptr, [&]() -> HRESULT {
        if (!pins)
            return E_POINTER;
        *pins = new PinEnumerator(*this);
        return S_OK;
    });
}

HRESULT BaseFilter::FindPin(LPCWSTR id, IPin** pin) {
    if (pin)
        *pin = nullptr;
    return traced("IBaseFilter::FindPin", nullptr, [&]() -> HRESULT {
        if (!id || !pin)
            return E_POINTER;
        for (int i = 0; i < pinCount(); ++i) {
            BasePin* candidate = this->pin(i);
            // A pin's id is its name, compared exactly; the first match in index order wins.
            if (candidate->name() == id) {
                candidate->AddRef();
                *pin = candidate;
                return S_OK;
            }
        }
        return VFW_E_NOT_FOUND;
    });
}

HRESULT BaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    return traced("IBaseFilter::QueryFilterInfo", nullptr, [&]() -> HRESULT {
        if (!info)
            return E_POINTER;
        RecursiveMutexLock lock(lock_);
        copyName(info->achName, MAX_FILTER_NAME, name_);
        info->pGraph = graph_;
        // The caller gets a reference of its own to release, although graph_ holds none.
        if (graph_)
            graph_->AddRef();
        return S_OK;
    });
}

HRESULT BaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    return traced("IBaseFilter::JoinFilterGraph", nullptr, [&]() -> HRESULT {
        // A null graph means leaving, which also drops the name. Testing `name` keeps a null
        // pointer out of the string constructor.
        joinGraph(graph, graph && name ? std::u16string(name) : std::u16string());
        return S_OK;
    });
}

HRESULT BaseFilter::QueryVendorInfo(LPWSTR* vendorInfo) {
    if (vendorInfo)
        *vendorInfo = nullptr;
    return traced("IBaseFilter::QueryVendorInfo", nullptr, [] { return E_NOTIMPL; });
}

void BaseFilter::joinGraph(IFilterGraph* graph, const std::u16string& name) {
    RecursiveMutexLock lock(lock_);
    graph_ = graph;
    name_ = name;
    IMediaEventSink* sink = nullptr;
    // The cast gives null when leaving, or when the graph does not implement InternalQuery; the
    // sink then stays null and notifyEvent does nothing.
    if (auto* internal = dynamic_cast<InternalQuery*>(graph)) {
        void* found = nullptr;
        if (internal->queryInternal(IID_IMediaEventSink, &found) == S_OK && found) {
            sink = static_cast<IMediaEventSink*>(found);
            sink->Release(); // held by the graph, which holds this filter
        }
    }
    eventSink_.store(sink);
}

void BaseFilter::notifyEvent(long code, LONG_PTR param1, LONG_PTR param2) {
    // Loaded once, so the null test and the call use the same pointer even if joinGraph stores
    // another meanwhile.
    if (IMediaEventSink* sink = eventSink_.load())
        sink->Notify(code, param1, param2);
}

IFilterGraph* BaseFilter::graph() {
    RecursiveMutexLock lock(lock_);
    return graph_;
}

std::u16string BaseFilter::name() {
    RecursiveMutexLock lock(lock_);
    return name_;
}

HRESULT BaseFilter::pause() {
    RecursiveMutexLock lock(lock_);
    FILTER_STATE from = state_.load();
    if (from == State_Paused)
        return S_OK;
    if (from == State_Stopped) {
        for (int i = 0; i < pinCount(); ++i) {
            HRESULT hr = pin(i)->activate();
            if (FAILED(hr)) {
                // Undoes the pins that succeeded: if pin 1 fails, pin 0 is deactivated and pin 1
                // is not.
                for (int j = 0; j < i; ++j)
                    pin(j)->deactivate();
                return hr;
            }
        }
    }
    HRESULT hr = onPause(from);
    if (FAILED(hr) && from == State_Stopped) {
        // Not ready (out of memory, say): the filter stays stopped, its pools given back.
        for (int i = 0; i < pinCount(); ++i)
            pin(i)->deactivate();
        return hr;
    }
    // Also reached when the hook fails coming from Running: the pins stay active, the state
    // becomes Paused and the caller gets the hook's error.
    state_.store(State_Paused);
    return hr;
}

HRESULT BaseFilter::run(REFERENCE_TIME start) {
    RecursiveMutexLock lock(lock_);
    if (state_.load() == State_Running)
        return S_OK;
    if (state_.load() == State_Stopped) {
        HRESULT hr = pause();
        if (FAILED(hr))
            return hr;
    }
    // If this hook fails, the filter stays Paused with its pins active, even when the call began
    // in Stopped.
    HRESULT hr = onRun(start);
    if (SUCCEEDED(hr))
        state_.store(State_Running);
    return hr;
}

HRESULT BaseFilter::stop() {
    RecursiveMutexLock lock(lock_);
    if (state_.load() == State_Stopped)
        return S_OK;
    onStop();
    for (int i = 0; i < pinCount(); ++i)
        pin(i)->deactivate();
    // Stored last, so readers of state() that hold no lock do not see Stopped while pins are still
    // being deactivated.
    state_.store(State_Stopped);
    return S_OK;
}

} // namespace platform
