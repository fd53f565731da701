#include "core/tracing.h"
#include "sync/handles.h"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

namespace platform {
namespace {

std::atomic<DWORD> lastThreadId{0};     // any thread creating or naming a thread
thread_local DWORD currentThreadId = 0; // this thread only; 0 until first asked or assigned

DWORD nextThreadId() {
    return lastThreadId.fetch_add(1) + 1;
}

// The handle is signalled once the thread has finished entirely (its thread-local state
// destroyed too): a wait that sees the routine's end joins the thread before returning.
class Thread final : public HandleObject {
  public:
    Thread() : HandleObject(HandleKind::Thread) {}

    ~Thread() override {
        // Closing a handle never ends or waits for a thread that is still working.
        if (thread.joinable()) {
            if (exited->wait(std::chrono::steady_clock::now()))
                thread.join();
            else
                thread.detach();
        }
    }

    bool wait(Deadline deadline) override {
        if (!exited->wait(deadline))
            return false;
        MutexLock lock(joinMutex);
        if (thread.joinable())
            thread.join();
        return true;
    }

    // Shared with the running thread, which may outlive the handle.
    const std::shared_ptr<Signal> exited = std::make_shared<Signal>(false, false);
    Mutex joinMutex;
    // Empty for detached starts. Set under the lock too, though no other thread sees the object
    // before its handle is out.
    std::thread thread PLATFORM_GUARDED_BY(joinMutex);
};

} // namespace
} // namespace platform

DWORD GetCurrentThreadId() {
    if (platform::currentThreadId == 0)
        platform::currentThreadId = platform::nextThreadId();
    return platform::currentThreadId;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD, DWORD* threadId) {
    if (!start)
        return nullptr;
    auto object = std::make_shared<platform::Thread>();
    DWORD id = platform::nextThreadId();
    try {
        platform::MutexLock lock(object->joinMutex);
        object->thread = std::thread([start, parameter, id, exited = object->exited] {
            platform::currentThreadId = id;
            start(parameter);
            exited->set();
        });
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "camTap platform: CreateThread failed: %s\n", error.what());
        return nullptr;
    }
    if (threadId)
        *threadId = id;
    return platform::openHandle(std::move(object));
}

std::uintptr_t _beginthread(void (*start)(void*), unsigned, void* argument) {
    constexpr auto failed = static_cast<std::uintptr_t>(-1);
    // Tests make thread creation fail by name, as the system does when it runs out of threads.
    HRESULT injected = platform::injectedFault("_beginthread").value_or(S_OK);
    auto refuse = [&](HRESULT result) {
        platform::logCall("_beginthread", nullptr, result);
        return failed;
    };
    if (FAILED(injected))
        return refuse(injected);
    if (!start)
        return refuse(E_INVALIDARG);
    auto object = std::make_shared<platform::Thread>();
    std::shared_ptr<platform::Signal> exited = object->exited;
    HANDLE handle = platform::openHandle(std::move(object));
    try {
        std::thread([start, argument, handle, exited] {
            GetCurrentThreadId();
            start(argument);
            exited->set();
            CloseHandle(handle);
        }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "camTap platform: _beginthread failed: %s\n", error.what());
        CloseHandle(handle);
        return refuse(E_OUTOFMEMORY);
    }
    platform::logCall("_beginthread", nullptr, injected);
    return reinterpret_cast<std::uintptr_t>(handle);
}
