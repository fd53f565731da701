// The installed virtual cameras, in device-list order.
#pragma once

#include "win32/testing.h"

#include <vector>

namespace platform {

// A copy of the list as it is now; enumerators work on such a snapshot.
std::vector<platform_testing::VirtualCamera> installedCameras();

} // namespace platform
