// One entry of the video input category: what its moniker's property bag tells and how its
// source filter is made.
#pragma once

#include "win32/platform.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Device {
    std::u16string friendlyName;
    bool hasFriendlyName = true;
    std::u16string description; // absent when empty
    std::u16string devicePath;
    std::u16string deviceNode; // "DeviceNode": the device file, absent when empty
    // Further string properties (name, value): what a V4L2 device tells of which device it is
    // ("BusInfo", "Card", "Driver", "SerialNumber", "PortPath"), a test camera's own.
    std::vector<std::pair<std::u16string, std::u16string>> properties;
    bool hasPropertyBag = true;
    std::function<HRESULT(REFIID iid, void** object)> createFilter; // a fresh instance per call
};

} // namespace platform
