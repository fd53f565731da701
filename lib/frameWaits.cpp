// Waiting for a frame on one device or several: each receiver sets the events of the threads
// waiting on it when a frame arrives, so a wait sleeps until then or its time-out.
#include "camTap.h"

#include "SampleGrabberCallback.h"
#include "captureDevice.h"

#include <cstdio>

namespace {

// More devices than a wait takes are a caller's mistake, not a wait.
const int mostWaitedDevices = 64;

// A device whose frames a wait can see arrive: callback mode, or buffered mode with the
// receiver keeping the newest sample. The others hold the grabber's buffer, always there.
bool notifies(camTap* library, int deviceId) {
    return library->useCallback || library->devices[deviceId]->grabberCallback->keepNewest;
}

bool frameWaiting(camTap* library, int deviceId) {
    if (!notifies(library, deviceId)) {
        return true;
    }
    SampleGrabberCallback* callback = library->devices[deviceId]->grabberCallback;
    EnterCriticalSection(&callback->frameLock);
    bool waiting = callback->newFrame;
    LeaveCriticalSection(&callback->frameLock);
    return waiting;
}

void setWaiter(camTap* library, int deviceId, HANDLE wake, bool add, bool& added) {
    if (!notifies(library, deviceId)) {
        return;
    }
    SampleGrabberCallback* callback = library->devices[deviceId]->grabberCallback;
    EnterCriticalSection(&callback->frameLock);
    if (add) {
        added = callback->addWaiter(wake) && added;
    } else {
        callback->removeWaiter(wake);
    }
    LeaveCriticalSection(&callback->frameLock);
}

} // namespace

bool camTap::waitForFrame(int deviceId, int timeoutMs) {
    camTap* self = this;
    return waitForFrames(&self, &deviceId, 1, timeoutMs) == 0;
}

int camTap::waitForFrames(const int* deviceIds, int count, int timeoutMs) {
    if (count <= 0 || count > mostWaitedDevices || !deviceIds) {
        return waitForFrames(nullptr, deviceIds, count, timeoutMs);
    }
    camTap* libraries[mostWaitedDevices];
    for (int i = 0; i < count; i++) {
        libraries[i] = this;
    }
    return waitForFrames(libraries, deviceIds, count, timeoutMs);
}

int camTap::waitForFrames(camTap* const* libraries, const int* deviceIds, int count,
                          int timeoutMs) {
    if (count <= 0 || count > mostWaitedDevices || !libraries || !deviceIds) {
        if (verbose) {
            printf("ERROR: waitForFrames() - %i devices to wait on; 1 to %i are waited on\n", count,
                   mostWaitedDevices);
        }
        return -2;
    }
    if (timeoutMs < 0) {
        if (verbose) {
            printf("ERROR: waitForFrames() - a time-out of %i ms; 0 or more are waited for\n",
                   timeoutMs);
        }
        return -2;
    }
    for (int i = 0; i < count; i++) {
        if (!libraries[i] || !libraries[i]->isDeviceOpen(deviceIds[i])) {
            if (verbose) {
                printf("ERROR: waitForFrames() - device %i is not open\n", deviceIds[i]);
            }
            return -2;
        }
    }

    for (int i = 0; i < count; i++) {
        if (frameWaiting(libraries[i], deviceIds[i])) {
            return i;
        }
    }
    if (timeoutMs == 0) {
        return -1;
    }

    // Registered before the second look, so that a frame arriving after it sets the event.
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    bool added = wake != nullptr;
    for (int i = 0; i < count && wake; i++) {
        setWaiter(libraries[i], deviceIds[i], wake, true, added);
    }
    int found = -1;
    if (!added) {
        found = -2;
        if (verbose) {
            printf("ERROR: waitForFrames() - no room for another waiting thread\n");
        }
    }
    DWORD start = GetTickCount();
    while (found == -1) {
        for (int i = 0; i < count; i++) {
            if (frameWaiting(libraries[i], deviceIds[i])) {
                found = i;
                break;
            }
        }
        DWORD waited = GetTickCount() - start;
        if (found >= 0 || waited >= static_cast<DWORD>(timeoutMs)) {
            break;
        }
        WaitForSingleObject(wake, static_cast<DWORD>(timeoutMs) - waited);
    }
    for (int i = 0; i < count && wake; i++) {
        setWaiter(libraries[i], deviceIds[i], wake, false, added);
    }
    if (wake) {
        CloseHandle(wake);
    }
    return found;
}
