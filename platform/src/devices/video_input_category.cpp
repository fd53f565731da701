/*
 * Appends the virtual cameras to the list v4l2Devices returns, so the real devices keep the lower
 * indexes.
 */
#include "devices/video_input_category.h"

#include "devices/v4l2/category_entries.h"
#include "devices/virtual/category_entries.h"

namespace platform {

std::vector<Device> captureDevices() {
    std::vector<Device> devices = v4l2Devices();
    for (Device& device : virtualDevices())
        devices.push_back(std::move(device));
    return devices;
}

} // namespace platform
