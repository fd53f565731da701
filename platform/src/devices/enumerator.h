// The video input category as the system device enumerator lists it: real devices first, then
// the installed virtual cameras.
#pragma once

#include "win32/platform.h"
#include "win32/virtual_camera.h"

#include <functional>
#include <string>
#include <vector>

namespace platform {

// One entry of the category: what its property bag tells and how its source filter is made.
struct Device {
    std::u16string friendlyName;
    bool hasFriendlyName = true;
    std::u16string description; // absent when empty
    std::u16string devicePath;
    std::u16string deviceNode; // "DeviceNode": the device file, absent when empty
    bool hasPropertyBag = true;
    std::function<HRESULT(REFIID iid, void** object)> createFilter; // a fresh instance per call
};

// The V4L2 capture nodes, scanned afresh on every call; none when CAMTAP_REAL_CAMERAS is "0".
std::vector<Device> realDevices();

// The video capture category as it is now, in enumeration order.
std::vector<Device> captureDevices();

} // namespace platform
