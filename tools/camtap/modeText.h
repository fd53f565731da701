// How the camtap tool words a device's modes and formats.
#pragma once

#include "camTap.h"

#include <string>
#include <vector>

namespace camtap_tool {

// The format's usual name ("YUY2"), its four characters for a code the library has no name
// for, or its number when those are not printable.
std::string formatText(unsigned long code);

// The modes grouped by format, then by size, each size with its rates on one line, nothing
// twice, in the order the device lists them:
//   "YUY2 (YUYV 4:2:2)"
//   "  640 x 480: 30, 15 fps"
//   "  16 x 16 to 1920 x 1080 in steps of 2 x 2: 1 to 30 fps"
std::vector<std::string> modeLines(const std::vector<deviceMode>& modes);

// The formats of the modes, each once, in their order: "YUY2, MJPG, BGR3".
std::string formatList(const std::vector<deviceMode>& modes);

// A rate with at most two decimals and no trailing zeros: "30", "29.97", "7.5".
std::string rateText(double framesPerSecond);

} // namespace camtap_tool
