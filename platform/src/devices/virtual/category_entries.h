// The installed virtual cameras as entries of the video input category.
#pragma once

#include "devices/device_entry.h"

#include <vector>

namespace platform {

std::vector<Device> virtualDevices();

} // namespace platform
