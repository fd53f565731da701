/*
 * Keeps the open handles in one locked table and implements the signal that events and thread
 * exits wait on. A wait looks its object up under the table's lock, lets go of that lock, and then
 * blocks on the object itself, so a long wait holds up no other handle call. Closing only takes
 * the entry out; the object goes with its last reference.
 */
#include "sync/handles.h"

#include "core/tracing.h"

#include <cstdio>
#include <unordered_map>

namespace platform {
namespace {

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<HandleObject>> open; // guarded by mutex
};

HandleTable& handleTable() {
    static HandleTable* table = new HandleTable; // detached threads close handles until exit
    return *table;
}

} // namespace

void Signal::set() {
    std::lock_guard lock(mutex_);
    // With three threads waiting, three quick calls store three releases; a fourth finds 3 against
    // 3 and sets the state for a later wait instead.
    if (autoReset_ && waiters_ > releases_) {
        ++releases_;
    } else {
        set_ = true;
        ++generation_;
    }
    changed_.notify_all();
}

void Signal::reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Signal::wait(Deadline deadline) {
    std::unique_lock lock(mutex_);
    // Read before blocking: if set() moves it from 5 to 6 and reset() then clears the state, this
    // waiter still sees a change and returns.
    const unsigned long generation = generation_;
    auto released = [&] {
        return set_ || (autoReset_ ? releases_ > 0 : generation_ != generation);
    };
    if (!released()) {
        ++waiters_;
        bool woken = true;
        if (deadline)
            woken = changed_.wait_until(lock, *deadline, released);
        else
            changed_.wait(lock, released);
        --waiters_;
        if (!woken)
            return false;
    }
    // A pending release is used up before the state, so a set() beyond the number of waiters is
    // still there for the next wait.
    if (autoReset_) {
        if (releases_ > 0)
            --releases_;
        else
            set_ = false;
    }
    return true;
}

HANDLE openHandle(std::shared_ptr<HandleObject> object) {
    // The object's address serves as the handle, unique while the table keeps the object alive. It
    // is read before the move empties `object`.
    HANDLE handle = object.get();
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    table.open.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<HandleObject> findHandle(HANDLE handle, std::optional<HandleKind> kind) {
    HandleTable& table = handleTable();
    std::lock_guard lock(table.mutex);
    auto found = table.open.find(handle);
    if (found == table.open.end() || (kind && found->second->kind() != *kind))
        return nullptr;
    return found->second;
}

bool closeHandle(HANDLE handle) {
    std::shared_ptr<HandleObject> object; // destroyed outside the lock: a thread may join
    HandleTable& table = handleTable();
    {
        std::lock_guard lock(table.mutex);
        auto found = table.open.find(handle);
        if (found == table.open.end())
            return false;
        object = std::move(found->second);
        table.open.erase(found);
    }
    return true;
}

void formatTimeout(char (&text)[16], DWORD milliseconds) {
    if (milliseconds == INFINITE)
        std::snprintf(text, sizeof text, "INFINITE");
    else
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(milliseconds));
}

} // namespace platform

BOOL CloseHandle(HANDLE handle) {
    return platform::closeHandle(handle) ? TRUE : FALSE;
}

namespace {

DWORD waitForObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<platform::HandleObject> object = platform::findHandle(handle);
    if (!object)
        return WAIT_FAILED;
    // INFINITE leaves the deadline empty. Zero makes it the present moment, so the wait takes a
    // signal that is already set and otherwise times out at once.
    platform::Deadline deadline;
    if (milliseconds != INFINITE)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return object->wait(deadline) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

} // namespace

// Logged with its time-out, so that tests can tell how long a caller was willing to wait
// without timing anything.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    DWORD result = waitForObject(handle, milliseconds);
    char timeout[16];
    platform::formatTimeout(timeout, milliseconds);
    platform::logCall("WaitForSingleObject", timeout, static_cast<HRESULT>(result));
    return result;
}
