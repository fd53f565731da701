// The installed virtual cameras, in device-list order.
#pragma once

#include "win32/virtual_camera.h"

#include <string>
#include <vector>

namespace platform {

// A copy of the list as it is now; enumerators work on such a snapshot.
std::vector<platform_testing::VirtualCamera> installedCameras();
// Why the platform cannot represent the camera; empty when it can (the limits testing.h gives
// for installCameras).
std::string cameraRefusal(const platform_testing::VirtualCamera& camera);
// Replaces the list (devices then enumerate in this order, after any real devices).
void setInstalledCameras(std::vector<platform_testing::VirtualCamera> cameras);
// The camera switched to a size, format and rate: the configuration its pictures, format and
// pacing follow once SetFormat chose that mode.
platform_testing::VirtualCamera cameraInMode(const platform_testing::VirtualCamera& camera,
                                             int width, int height,
                                             platform_testing::PixelFormat format, double fps);
// The camera CAMTAP_VIRTUAL_CAMERAS installs at `index`.
platform_testing::VirtualCamera defaultVirtualCamera(int index);

} // namespace platform
