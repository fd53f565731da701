// The V4L2 capture nodes as entries of the video input category.
#pragma once

#include "devices/device_entry.h"

#include <vector>

namespace platform {

// Scanned afresh on every call; none when CAMTAP_REAL_CAMERAS is "0".
std::vector<Device> v4l2Devices();

} // namespace platform
