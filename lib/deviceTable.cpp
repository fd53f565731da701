// The library object: COM by count, the banner, the twenty device slots and the queries.
#include "camTap.h"

#include "captureDevice.h"

#include <cstdio>

bool verbose = true;

namespace {

// Guards comUseCount and comInitialised, which library objects on any thread share. Made on
// first use, so that a library object constructed before main finds it ready, and never
// deleted, so that one destroyed at process exit still finds it.
class comCountLock {
  public:
    comCountLock() { InitializeCriticalSection(&section); }
    CRITICAL_SECTION section;
};

CRITICAL_SECTION* comLock() {
    static comCountLock lock;
    return &lock.section;
}

int comUseCount = 0; // comLock(); any thread
// Whether the acquire that took comUseCount from 0 initialised COM. On a thread the host has
// already put in another apartment it did not, and that apartment is not ours to uninitialise.
bool comInitialised = false; // comLock(); any thread
const double libraryVersion = 0.1991;

} // namespace

bool comAcquire() {
    EnterCriticalSection(comLock());
    if (comUseCount == 0) {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        comInitialised = SUCCEEDED(hr);
        if (hr == RPC_E_CHANGED_MODE) {
            if (verbose) {
                printf("SETUP - COM already setup - threaded CT might not be possible\n");
            }
        } else if (FAILED(hr) && verbose) {
            // Without COM no device can be found; say why before the device count does.
            printf("ERROR: Could not initialise COM - CoInitializeEx()\n");
        }
    }
    comUseCount++;
    LeaveCriticalSection(comLock());
    return true;
}

bool comRelease() {
    EnterCriticalSection(comLock());
    if (comUseCount > 0) {
        comUseCount--;
    }
    bool released = false;
    if (comUseCount == 0) {
        if (comInitialised) {
            CoUninitialize();
            comInitialised = false;
        }
        released = true;
    }
    LeaveCriticalSection(comLock());
    return released;
}

camTap::camTap() {
    comAcquire();

    devicesFound = 0;
    callbackChosen = 0;
    useCallback = true;

    for (int i = 0; i < MAX_DEVICES; i++) {
        devices[i] = new captureDevice();
        requestedModes[i] = modeRequest{false, 0, 0, 0.0, 0};
        requestedOutputs[i] = outputRequest{CAMTAP_OUTPUT_RGB24, false, CAMTAP_DECODE_ACCURATE};
        replugs[i] = replugState{false, std::string(), 0, 0};
        stalls[i] = stallState{0, 0, 0, 0};
    }

    if (verbose) {
        printf("\n***** CAMTAP LIBRARY - %2.04f - ZKQ07 *****\n\n", libraryVersion);
    }
}

camTap::~camTap() {
    for (int i = 0; i < MAX_DEVICES; i++) {
        delete devices[i];
        devices[i] = nullptr;
    }
    comRelease();
}

void camTap::setUseCallback(bool useCallback) {
    if (callbackChosen) {
        printf("ERROR: setUseCallback can only be called before setup\n");
        return;
    }
    this->useCallback = useCallback;
    callbackChosen = 1;
}

// The slot says whether its device runs. A recount that found fewer devices (one unplugged
// before it in the list) leaves a running device running; it stays open, and reachable, until it
// is closed. An open succeeds only below the count of its time, so while no device goes this is
// the same as testing the index against devicesFound.
bool camTap::isDeviceOpen(int deviceId) {
    return deviceId >= 0 && deviceId < MAX_DEVICES && devices[deviceId]->readyToCapture;
}

int camTap::frameWidth(int deviceId) {
    return isDeviceOpen(deviceId) ? devices[deviceId]->width : 0;
}

int camTap::frameHeight(int deviceId) {
    return isDeviceOpen(deviceId) ? devices[deviceId]->height : 0;
}

int camTap::frameSize(int deviceId) {
    return isDeviceOpen(deviceId) ? devices[deviceId]->frameBytes : 0;
}
