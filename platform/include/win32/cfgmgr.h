// Configuration manager notifications: a callback told of device interfaces arriving and going
// (cfgmgr32's CM_Register_Notification, Windows 8 and later).
#pragma once

#include "win32/base.h"

using CONFIGRET = DWORD;
#define CR_SUCCESS 0x00000000u
#define CR_FAILURE 0x00000013u
#define CR_INVALID_POINTER 0x00000003u
#define CR_INVALID_DATA 0x0000001Fu

#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef ANYSIZE_ARRAY
#define ANYSIZE_ARRAY 1
#endif

using HCMNOTIFICATION = struct HCMNOTIFICATION__*;
using PHCMNOTIFICATION = HCMNOTIFICATION*;

#define CM_NOTIFY_FILTER_FLAG_ALL_INTERFACE_CLASSES 0x00000001u
#define CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES 0x00000002u

enum CM_NOTIFY_FILTER_TYPE {
    CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE = 0,
    CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE,
    CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE,
    CM_NOTIFY_FILTER_TYPE_MAX
};

// Only the device-interface form of the filter and of the event data is served.
struct CM_NOTIFY_FILTER {
    DWORD cbSize;
    DWORD Flags;
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
        } DeviceInterface;
        struct {
            HANDLE hTarget;
        } DeviceHandle;
        struct {
            WCHAR InstanceId[200];
        } DeviceInstance;
    } u;
};
using PCM_NOTIFY_FILTER = CM_NOTIFY_FILTER*;

enum CM_NOTIFY_ACTION {
    CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL = 0,
    CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
    CM_NOTIFY_ACTION_MAX = 10
};

struct CM_NOTIFY_EVENT_DATA {
    CM_NOTIFY_FILTER_TYPE FilterType;
    DWORD Reserved;
    union {
        struct {
            GUID ClassGuid;
            WCHAR SymbolicLink[ANYSIZE_ARRAY]; // null-terminated, as long as it needs
        } DeviceInterface;
    } u;
};
using PCM_NOTIFY_EVENT_DATA = CM_NOTIFY_EVENT_DATA*;

using PCM_NOTIFY_CALLBACK = DWORD(CALLBACK*)(HCMNOTIFICATION notify, void* context,
                                             CM_NOTIFY_ACTION action,
                                             PCM_NOTIFY_EVENT_DATA eventData, DWORD eventDataSize);

// Callbacks run on the platform's one device-monitor thread, one at a time, in the order of
// the changes. CM_Unregister_Notification returns once no callback of the registration runs
// (called from a callback it does not wait, where Windows would deadlock).
CONFIGRET CM_Register_Notification(PCM_NOTIFY_FILTER filter, void* context,
                                   PCM_NOTIFY_CALLBACK callback, PHCMNOTIFICATION notify);
CONFIGRET CM_Unregister_Notification(HCMNOTIFICATION notify);
