// The filter graph's event queue: what its filters post (IMediaEventSink), read by the
// application (IMediaEvent, IMediaEventEx).
#include "core/tracing.h"
#include "graph/filter_graph.h"

#include <chrono>
#include <cstdio>

namespace platform {

namespace {

// The log's detail for an event code.
void codeDetail(long code, char (&detail)[32]) {
    // Only this code is logged by name; any other goes out in hex, so code 1 gives "0x1". A 64-bit
    // value takes at most 19 characters with its terminator, so 32 hold any code.
    if (code == EC_DEVICE_LOST)
        std::snprintf(detail, sizeof detail, "EC_DEVICE_LOST");
    else
        std::snprintf(detail, sizeof detail, "0x%lX", static_cast<unsigned long>(code));
}

} // namespace

// Queues the event, then wakes both kinds of reader: those waiting on the handle and those blocked
// in GetEvent. The code affects only the log; no event is handled here on the application's
// behalf.
HRESULT FilterGraph::Notify(long eventCode, LONG_PTR param1, LONG_PTR param2) {
    char detail[32];
    codeDetail(eventCode, detail);
    return traced("IMediaEventSink::Notify", detail, [&]() -> HRESULT {
        MutexLock lock(eventMutex_);
        // The event is dropped, not deferred: clearing the flag later does not bring it back.
        if (noNotifyFlags_ & 1) // AM_MEDIAEVENT_NONOTIFY: the application reads no events
            return S_OK;
        events_.push_back({eventCode, param1, param2});
        if (eventHandle_)
            SetEvent(eventHandle_);
        // Every waiter wakes and checks the queue again under the lock; one takes the event, the
        // others go back to waiting.
        eventPosted_.notify_all();
        return S_OK;
    });
}

HRESULT FilterGraph::GetEventHandle(OAEVENT* event) {
    return traced("IMediaEvent::GetEventHandle", nullptr, [&]() -> HRESULT {
        if (!event)
            return E_POINTER;
        MutexLock lock(eventMutex_);
        if (!eventHandle_) {
            // Manual-reset, so it stays signalled for as long as events are queued. It is made on
            // first request, and events posted before that must show in its initial state, or a
            // client waiting on it would miss them.
            eventHandle_ = CreateEventW(nullptr, TRUE, events_.empty() ? FALSE : TRUE, nullptr);
            if (!eventHandle_)
                return E_OUTOFMEMORY;
        }
        *event = reinterpret_cast<OAEVENT>(eventHandle_);
        return S_OK;
    });
}

HRESULT FilterGraph::GetEvent(long* eventCode, LONG_PTR* param1, LONG_PTR* param2, long msTimeout) {
    return traced("IMediaEvent::GetEvent", nullptr, [&]() -> HRESULT {
        if (!eventCode || !param1 || !param2)
            return E_POINTER;
        MutexLock lock(eventMutex_);
        if (static_cast<DWORD>(msTimeout) == INFINITE) {
            while (events_.empty())
                eventPosted_.wait(lock.native());
        } else {
            // Fixed once, so a wake-up that finds the queue empty does not extend the wait: with
            // 100 ms asked and such a wake-up at 40 ms, 60 ms remain. Zero or a past deadline
            // makes this a poll.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(msTimeout);
            while (events_.empty())
                if (eventPosted_.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
                    events_.empty())
                    break;
        }
        if (events_.empty()) {
            *eventCode = 0;
            *param1 = 0;
            *param2 = 0;
            return E_ABORT;
        }
        Event event = events_.front();
        events_.pop_front();
        // Reset only by the read that empties the queue, and under the same lock as the push and
        // SetEvent in Notify, so a new event's signal cannot be wiped out.
        if (events_.empty() && eventHandle_)
            ResetEvent(eventHandle_);
        *eventCode = event.code;
        *param1 = event.param1;
        *param2 = event.param2;
        return S_OK;
    });
}

HRESULT FilterGraph::WaitForCompletion(long msTimeout, long* eventCode) {
    return traced("IMediaEvent::WaitForCompletion", nullptr, [&]() -> HRESULT {
        if (!eventCode)
            return E_POINTER;
        // A capture graph never completes: it waits as long as it is asked to.
        *eventCode = 0;
        if (static_cast<DWORD>(msTimeout) == INFINITE)
            return E_ABORT;
        // A negative value cast straight to DWORD would sleep for weeks (-5 becomes 4294967291
        // ms), hence the clamp to 0. No lock is held, so events can be posted and read meanwhile.
        Sleep(static_cast<DWORD>(msTimeout < 0 ? 0 : msTimeout));
        return E_ABORT;
    });
}

HRESULT FilterGraph::CancelDefaultHandling(long) {
    return traced("IMediaEvent::CancelDefaultHandling", nullptr, [] { return S_OK; });
}

HRESULT FilterGraph::RestoreDefaultHandling(long) {
    return traced("IMediaEvent::RestoreDefaultHandling", nullptr, [] { return S_OK; });
}

HRESULT FilterGraph::FreeEventParams(long, LONG_PTR, LONG_PTR) {
    // No event posted here carries memory of its own: a lost device's filter is not held.
    return traced("IMediaEvent::FreeEventParams", nullptr, [] { return S_OK; });
}

// Null, which turns window notification off, succeeds because there is none to turn off.
HRESULT FilterGraph::SetNotifyWindow(OAHWND window, long, LONG_PTR) {
    return traced("IMediaEventEx::SetNotifyWindow", nullptr,
                  [&] { return window ? E_NOTIMPL : S_OK; });
}

HRESULT FilterGraph::SetNotifyFlags(long noNotifyFlags) {
    return traced("IMediaEventEx::SetNotifyFlags", nullptr, [&]() -> HRESULT {
        MutexLock lock(eventMutex_);
        // Affects later posts only: events already queued stay readable and the handle keeps its
        // state.
        noNotifyFlags_ = noNotifyFlags;
        return S_OK;
    });
}

HRESULT FilterGraph::GetNotifyFlags(long* noNotifyFlags) {
    return traced("IMediaEventEx::GetNotifyFlags", nullptr, [&]() -> HRESULT {
        if (!noNotifyFlags)
            return E_POINTER;
        MutexLock lock(eventMutex_);
        *noNotifyFlags = noNotifyFlags_;
        return S_OK;
    });
}

} // namespace platform
