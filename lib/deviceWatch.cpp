// Announcements of devices arriving and going, from the system's device notifications: each
// notification describes the list again and the differences are told, so that a removed device
// is still named as it was.
#include "camTap.h"

#include <cstdio>
#include <cstring>

namespace {

// The interface class every video input device registers (KSCATEGORY_CAPTURE).
const GUID captureInterfaces = {
    0x65e8773d, 0x8f56, 0x11d0, {0xa3, 0xb9, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};

// What tells two devices apart across lists: the path, else (a device without one) the name
// and the device file.
std::string key(const deviceDescription& device) {
    return device.path.empty() ? device.name + "\n" + device.node : device.path;
}

bool listed(const std::vector<deviceDescription>& devices, const std::string& wanted) {
    for (const deviceDescription& device : devices) {
        if (key(device) == wanted) {
            return true;
        }
    }
    return false;
}

// Describes the list on the calling thread, which may have no COM of its own yet.
void describeHere(std::vector<deviceDescription>& devices) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    camTap::describeDevices(devices);
    if (SUCCEEDED(hr)) {
        CoUninitialize();
    }
}

} // namespace

deviceWatch::deviceWatch() : notification(nullptr), callback(nullptr), context(nullptr), count(0) {
    InitializeCriticalSection(&lock);
}

deviceWatch::~deviceWatch() {
    stop();
    DeleteCriticalSection(&lock);
}

bool deviceWatch::start(deviceChangeCallback changeCallback, void* changeContext) {
    if (notification) {
        if (verbose) {
            printf("SETUP: the device watch runs already\n");
        }
        return false;
    }
    callback = changeCallback;
    context = changeContext;
    CM_NOTIFY_FILTER filter;
    memset(&filter, 0, sizeof(filter));
    filter.cbSize = sizeof(filter);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = captureInterfaces;
    // Held across the registration and the first description, so that a change told meanwhile
    // is compared with the list as described.
    EnterCriticalSection(&lock);
    CONFIGRET result = CM_Register_Notification(&filter, this, notified, &notification);
    if (result != CR_SUCCESS) {
        notification = nullptr;
        LeaveCriticalSection(&lock);
        if (verbose) {
            printf("ERROR: devices cannot be watched: CM_Register_Notification() failed (%lu)\n",
                   static_cast<unsigned long>(result));
        }
        return false;
    }
    describeHere(known);
    LeaveCriticalSection(&lock);
    return true;
}

void deviceWatch::stop() {
    if (notification) {
        CM_Unregister_Notification(notification);
        notification = nullptr;
    }
}

unsigned long deviceWatch::changes() const {
    return count.load();
}

std::vector<deviceDescription> deviceWatch::present() {
    EnterCriticalSection(&lock);
    std::vector<deviceDescription> devices = known;
    LeaveCriticalSection(&lock);
    return devices;
}

DWORD CALLBACK deviceWatch::notified(HCMNOTIFICATION, void* context, CM_NOTIFY_ACTION action,
                                     PCM_NOTIFY_EVENT_DATA, DWORD) {
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL ||
        action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
        static_cast<deviceWatch*>(context)->refresh();
    }
    return 0; // ERROR_SUCCESS
}

void deviceWatch::refresh() {
    EnterCriticalSection(&lock);
    std::vector<deviceDescription> now;
    describeHere(now);
    std::vector<deviceChange> told;
    for (size_t i = 0; i < known.size(); i++) {
        if (!listed(now, key(known[i]))) {
            told.push_back(deviceChange{false, static_cast<int>(i), known[i]});
        }
    }
    for (size_t i = 0; i < now.size(); i++) {
        if (!listed(known, key(now[i]))) {
            told.push_back(deviceChange{true, static_cast<int>(i), now[i]});
        }
    }
    known = now;
    for (const deviceChange& change : told) {
        count++;
        if (callback) {
            callback(change, context);
        }
    }
    LeaveCriticalSection(&lock);
}
