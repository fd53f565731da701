// How the camtap tool names devices and words failures.
#pragma once

#include "camTap.h"

#include <string>

namespace camtap_tool {

// What a failed COM or DirectShow call means, in words ("access denied", "error 0x...").
std::string reasonOf(HRESULT hr);

// "no devices installed", "1 device installed", "3 devices installed".
std::string devicesInstalled(int count);

// "device 0 (its name)", or "device 0" for a device without one.
std::string titleOf(int device, const deviceDescription& description);
// The same for the device at `device` in the list.
std::string nameOf(int device);

} // namespace camtap_tool
