// Kernel-style handles: small heap objects with a type tag, kept in one table while open.
#pragma once

#include "win32/base.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

using Deadline = std::optional<std::chrono::steady_clock::time_point>; // nullopt: no limit

// A signalled/non-signalled state with waiters, as events and thread exits have.
class Signal {
  public:
    explicit Signal(bool autoReset, bool initiallySet)
        : autoReset_(autoReset), set_(initiallySet) {}

    void set();
    void reset();
    // True once the state is set before the deadline; an auto-reset signal is consumed.
    bool wait(Deadline deadline);

  private:
    const bool autoReset_;
    std::mutex mutex_;
    std::condition_variable changed_; // notified under mutex_ by every set()
    bool set_;                        // guarded by mutex_; any thread
    // A set() releases the threads already waiting even if a reset() follows before they run:
    // manual-reset waiters see the generation move on, and an auto-reset set() with waiters
    // hands one of them a release instead of setting the state. All guarded by mutex_.
    unsigned long generation_ = 0;
    int waiters_ = 0;
    int releases_ = 0;
};

enum class HandleKind : std::uint32_t { Event = 0x45564e54, Thread = 0x54485244 };

class HandleObject {
  public:
    explicit HandleObject(HandleKind kind) : kind_(kind) {}
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;
    virtual ~HandleObject() = default;

    HandleKind kind() const { return kind_; }
    virtual bool wait(Deadline deadline) = 0;

  private:
    const HandleKind kind_;
};

// The table holds one reference per open handle; a wait in progress holds another, so closing a
// handle that another thread waits on does not pull the object from under the waiter.
HANDLE openHandle(std::shared_ptr<HandleObject> object);
// The object behind an open handle of that kind (any kind when `kind` is empty), or null.
std::shared_ptr<HandleObject> findHandle(HANDLE handle, std::optional<HandleKind> kind = {});
bool closeHandle(HANDLE handle);

// A time-out as the call log shows it: decimal milliseconds, or "INFINITE".
void formatTimeout(char (&text)[16], DWORD milliseconds);

} // namespace platform
