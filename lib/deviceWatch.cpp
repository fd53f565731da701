// Announcements of devices arriving and going, from the system's device notifications: each
// notification describes the list again and the differences are told, so that a removed device
// is still named as it was.
#include "camTap.h"

#include <cstdio>
#include <cstring>
#include <string>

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

// A function GetProcAddress found, as the type it has.
template <class Call> Call asCall(FARPROC found) {
    // Through void (*)(), which converts to and from every function type without a warning.
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(found));
}

} // namespace

deviceWatch::deviceWatch()
    : configManager(nullptr), unregister(nullptr), notification(nullptr), callback(nullptr),
      context(nullptr), count(0) {
    InitializeCriticalSection(&lock);
}

deviceWatch::~deviceWatch() {
    stop();
    DeleteCriticalSection(&lock);
}

// Looked up rather than imported: a program that imports a function the system lacks does not
// start there, or (under Wine) crashes when it calls it. Only the system directory's
// cfgmgr32.dll is taken, never a file of that name beside the program.
deviceWatch::registerCall deviceWatch::lookUpCalls() {
    const char* missing = "cfgmgr32.dll";
    registerCall registerNotification = nullptr;
    configManager = LoadLibraryExW(OLESTR("cfgmgr32.dll"), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (configManager) {
        registerNotification =
            asCall<registerCall>(GetProcAddress(configManager, "CM_Register_Notification"));
        unregister =
            asCall<unregisterCall>(GetProcAddress(configManager, "CM_Unregister_Notification"));
        missing = !registerNotification ? "CM_Register_Notification"
                  : !unregister         ? "CM_Unregister_Notification"
                                        : nullptr;
    }
    if (!missing) {
        return registerNotification;
    }
    releaseCalls();
    failure =
        std::string("devices cannot be watched: ") + missing + " is not available on this system";
    if (verbose) {
        printf("ERROR: %s\n", failure.c_str());
    }
    return nullptr;
}

void deviceWatch::releaseCalls() {
    unregister = nullptr;
    if (configManager) {
        FreeLibrary(configManager);
        configManager = nullptr;
    }
}

bool deviceWatch::start(deviceChangeCallback changeCallback, void* changeContext) {
    failure.clear();
    if (notification) {
        failure = "the device watch runs already";
        if (verbose) {
            printf("SETUP: %s\n", failure.c_str());
        }
        return false;
    }
    registerCall registerNotification = lookUpCalls();
    if (!registerNotification) {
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
    CONFIGRET result = registerNotification(&filter, this, notified, &notification);
    if (result != CR_SUCCESS) {
        notification = nullptr;
        LeaveCriticalSection(&lock);
        releaseCalls();
        failure = "devices cannot be watched: CM_Register_Notification() failed (" +
                  std::to_string(static_cast<unsigned long>(result)) + ")";
        if (verbose) {
            printf("ERROR: %s\n", failure.c_str());
        }
        return false;
    }
    describeHere(known);
    LeaveCriticalSection(&lock);
    return true;
}

void deviceWatch::stop() {
    if (notification) {
        unregister(notification);
        notification = nullptr;
    }
    releaseCalls();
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
