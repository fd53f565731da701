// How the camtap tool names devices and words failures.
#pragma once

#include "camTap.h"

#include <string>

namespace camtap_tool {

// What a failed COM or DirectShow call means, in words ("access denied", "error 0x...").
std::string reasonOf(HRESULT hr);

// What is installed, for a device not found: "1 device is installed, device 0 (camtap list
// shows it)", "3 devices are installed, 0 to 2 (camtap list shows them)", and without any a
// way to try the tool without a camera.
std::string devicesInstalled(int count);

// The hint for a machine without a camera.
extern const char* const withoutACamera;

// "device 0 (its name)", or "device 0" for a device without one.
std::string titleOf(int device, const deviceDescription& description);
// The same for the device at `device` in the list.
std::string nameOf(int device);

} // namespace camtap_tool
