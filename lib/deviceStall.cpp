// A device that stops delivering without saying so (a hung camera, a stream the driver lost):
// after the slot's time-out without a sample its graph is stopped and run again, which keeps
// the graph, its mode and the device's controls. The same calls restart it on Windows.
#include "camTap.h"

#include "SampleGrabberCallback.h"
#include "captureDevice.h"

#include <cstdio>

namespace {

const int longestStallTimeout = 24 * 60 * 60 * 1000; // milliseconds

} // namespace

bool camTap::setStallTimeout(int deviceId, int milliseconds) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        if (verbose) {
            printf("ERROR: setStallTimeout() - device %i is not a slot; slots are 0 to %i\n",
                   deviceId, MAX_DEVICES - 1);
        }
        return false;
    }
    if (milliseconds < 0 || milliseconds > longestStallTimeout) {
        if (verbose) {
            printf("ERROR: setStallTimeout() - a time-out of %i ms; 0 (off) to %i ms are "
                   "taken\n",
                   milliseconds, longestStallTimeout);
        }
        return false;
    }
    bool watched = stalls[deviceId].timeoutMs > 0;
    stalls[deviceId].timeoutMs = milliseconds;
    if (milliseconds > 0 && !watched && isDeviceOpen(deviceId)) {
        watchStalls(deviceId);
    }
    return true;
}

unsigned long camTap::stallCount(int deviceId) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return 0;
    }
    return stalls[deviceId].count;
}

void camTap::watchStalls(int deviceId) {
    captureDevice* device = devices[deviceId];
    SampleGrabberCallback* callback = device->grabberCallback;
    stallState& state = stalls[deviceId];
    state.seen = callback->samplesArrived.load(std::memory_order_acquire);
    state.since = GetTickCount();
    // Frames from the grabber's own buffer reach no receiver: one is registered to count them.
    if (!useCallback && !callback->keepNewest && !callback->countOnly && device->pGrabber) {
        callback->countOnly = true;
        HRESULT hr = device->pGrabber->SetCallback(callback, 0);
        if (FAILED(hr)) {
            callback->countOnly = false;
            if (verbose) {
                printf("ERROR: device %i (%s) cannot be watched for stalls: the grabber took no "
                       "receiver (0x%08X)\n",
                       deviceId, device->deviceName, static_cast<unsigned>(hr));
            }
        }
    }
}

void camTap::checkStall(int deviceId) {
    stallState& state = stalls[deviceId];
    captureDevice* device = devices[deviceId];
    if (state.timeoutMs <= 0 || device->lost || !device->pControl) {
        return;
    }
    SampleGrabberCallback* callback = device->grabberCallback;
    unsigned long arrived = callback->samplesArrived.load(std::memory_order_acquire);
    if (arrived != state.seen) {
        state.seen = arrived;
        state.since = callback->lastSampleTick.load(std::memory_order_relaxed);
    }
    DWORD quiet = GetTickCount() - state.since;
    if (static_cast<long>(quiet) < state.timeoutMs) {
        return;
    }
    state.count++;
    double seconds = state.timeoutMs / 1000.0;
    if (verbose) {
        printf("ERROR: device %i (%s) stalled: no frame for %.1f s; restarting its stream\n",
               deviceId, device->deviceName, seconds);
    }
    const char* failed = "Stop";
    HRESULT hr = device->pControl->Stop();
    if (SUCCEEDED(hr)) {
        failed = "Run";
        hr = device->pControl->Run();
    }
    // The next look is a whole time-out from now, whether the restart worked or not.
    state.seen = callback->samplesArrived.load(std::memory_order_acquire);
    state.since = GetTickCount();
    if (FAILED(hr) && verbose) {
        printf("ERROR: device %i (%s) could not restart its stream: IMediaControl::%s failed "
               "(0x%08X); tried again after another %.1f s without a frame\n",
               deviceId, device->deviceName, failed, static_cast<unsigned>(hr), seconds);
    }
}
