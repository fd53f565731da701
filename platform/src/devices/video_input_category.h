// The video input category (CLSID_CVidCapClassManager) as the system device enumerator lists
// it: the real (V4L2) devices first, then the installed virtual cameras.
#pragma once

#include "devices/device_entry.h"

#include <vector>

namespace platform {

// The category as it is now, in enumeration order.
std::vector<Device> captureDevices();

} // namespace platform
