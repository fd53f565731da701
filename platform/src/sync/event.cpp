/*
 * Implements the Win32 event calls on top of the shared handle table: creating an event registers
 * an object that wraps a Signal, and setting or resetting it looks the object up by handle and
 * kind, then acts on that signal.
 */
#include "sync/handles.h"

namespace platform {
namespace {

class Event final : public HandleObject {
  public:
    Event(bool manualReset, bool initialState)
        : HandleObject(HandleKind::Event), signal(!manualReset, initialState) {}

    bool wait(Deadline deadline) override { return signal.wait(deadline); }

    Signal signal;
};

HANDLE createEvent(BOOL manualReset, BOOL initialState) {
    return openHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
}

// The caller's `keep` holds a reference, so the returned pointer outlives a CloseHandle on another
// thread. The kind check makes the downcast valid, and a failed lookup gives null.
Event* findEvent(HANDLE handle, std::shared_ptr<HandleObject>& keep) {
    keep = findHandle(handle, HandleKind::Event);
    return static_cast<Event*>(keep.get());
}

} // namespace
} // namespace platform

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR) {
    return platform::createEvent(manualReset, initialState);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR) {
    return platform::createEvent(manualReset, initialState);
}

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<platform::HandleObject> keep;
    platform::Event* event = platform::findEvent(handle, keep);
    if (!event)
        return FALSE;
    event->signal.set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<platform::HandleObject> keep;
    platform::Event* event = platform::findEvent(handle, keep);
    if (!event)
        return FALSE;
    event->signal.reset();
    return TRUE;
}
