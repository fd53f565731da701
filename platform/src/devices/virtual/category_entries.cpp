/*
 * Turns a snapshot of the installed virtual cameras into device entries for the video input
 * category, in list order. An entry holds no filter yet, just the function that builds one through
 * createVirtualCameraFilter when asked.
 */
#include "devices/virtual/category_entries.h"

#include "core/classes.h"
#include "devices/virtual/camera_filter.h"
#include "devices/virtual/camera_list.h"

#include <string>

namespace platform {

namespace {

std::u16string ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::vector<Device> virtualDevices() {
    std::vector<Device> devices;
    std::vector<platform_testing::VirtualCamera> cameras = installedCameras();
    for (size_t i = 0; i < cameras.size(); ++i) {
        const platform_testing::VirtualCamera& camera = cameras[i];
        Device device;
        device.friendlyName = camera.friendlyName;
        device.hasFriendlyName = camera.hasFriendlyName;
        device.description = camera.description;
        // Without a path of its own, a camera gets one made from its list index, so two such
        // cameras still differ.
        device.devicePath = camera.devicePath.empty()
                                ? ascii("\\\\?\\root#camtap_virtual_camera#" + std::to_string(i))
                                : camera.devicePath;
        device.properties = camera.properties;
        device.hasPropertyBag = camera.hasPropertyBag;
        // Captures a copy of the camera, since the local list is gone once this function returns.
        device.createFilter = [camera, index = static_cast<int>(i)](REFIID iid, void** object) {
            return createVirtualCameraFilter(camera, index, iid, object);
        };
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace platform
