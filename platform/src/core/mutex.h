// The platform's locks. libstdc++'s std::mutex carries no thread-safety attributes, so the
// platform locks through these thin wrappers, which clang can check (core/thread_annotations.h).
#pragma once

#include "core/thread_annotations.h"

#include <mutex>

namespace platform {

class PLATFORM_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() PLATFORM_ACQUIRE() { mutex_.lock(); }
    void unlock() PLATFORM_RELEASE() { mutex_.unlock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope. It may let go of it and take it again in between, and it lends
// its std::unique_lock to a std::condition_variable: write a wait as
//     while (!condition) changed.wait(lock.native());
// so that the guarded reads of the condition are checked in the function holding the lock.
class PLATFORM_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) PLATFORM_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() PLATFORM_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() PLATFORM_ACQUIRE() { lock_.lock(); }
    void unlock() PLATFORM_RELEASE() { lock_.unlock(); }
    // Held again whenever a wait on it returns.
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// A lock the thread holding it may take again. The check knows no re-entry (clang has no
// reentrant capabilities): it sees each function alone, so a function that takes the lock may
// be called with it held, and is never marked PLATFORM_EXCLUDES; a function that relies on the
// caller's hold says PLATFORM_REQUIRES. Re-entry within one function is refused by the check.
class PLATFORM_CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() PLATFORM_ACQUIRE() { mutex_.lock(); }
    void unlock() PLATFORM_RELEASE() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

class PLATFORM_SCOPED_CAPABILITY RecursiveMutexLock {
  public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) PLATFORM_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.lock();
    }
    ~RecursiveMutexLock() PLATFORM_RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

  private:
    RecursiveMutex& mutex_;
};

} // namespace platform
