#include "core/tracing.h"
#include "sync/handles.h"

#include <chrono>
#include <thread>

// Logged before it sleeps (a sleep without limit never returns), with its time-out.
void Sleep(DWORD milliseconds) {
    char timeout[16];
    platform::formatTimeout(timeout, milliseconds);
    platform::logCall("Sleep", timeout, S_OK);
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Milliseconds on the monotonic clock, wrapping at 2^32 as the Windows tick count does.
DWORD GetTickCount() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
