// How the camtap tool and the Python module word a device's modes, formats and rates. Internal:
// built into the library for both of them, never installed.
#pragma once

#include "camTap.h"

#include <cstddef>
#include <string>
#include <vector>

namespace camtap_text {

// The format's usual name ("YUY2"), its four characters for a code the library has no name
// for, or its number when those are not printable.
std::string formatText(unsigned long code);

// The modes as groupModes groups them, a line for each format and one for each of its sizes
// with its rates:
//   "YUY2 (YUYV 4:2:2)"
//   "  640 x 480: 30, 15 fps"
//   "  16 x 16 to 1920 x 1080 in steps of 2 x 2: 1 to 30 fps"
std::vector<std::string> modeLines(const std::vector<deviceMode>& modes);

// The formats of the modes, each once, in their order: "YUY2, MJPG, BGR3".
std::string formatList(const std::vector<deviceMode>& modes);

// The formats with their sizes, short enough for one line of an error: up to `sizesListed`
// sizes each, more as the smallest and largest with their number:
//   "YUY2 320x180..3840x2160 (12 sizes), MJPG 640x480 1280x720, BGR3 160x120-1280x960"
std::string modesInShort(const std::vector<deviceMode>& modes, size_t sizesListed = 3);

// One mode: "640 x 480 YUY2 at 30 fps", "16 x 16 to 64 x 64 in steps of 2 x 2 YUY2 at 1 to
// 30 fps".
std::string modeText(const deviceMode& mode);

// A rate with at most two decimals and no trailing zeros ("30", "29.97", "7.5"); a rate
// those would show as 0 with three significant digits ("0.000278", "1e-09").
std::string rateText(double framesPerSecond);

// The rate a device states, from the rate its frame interval in 100 ns units gives: the
// first fraction whose interval is that one, over 1, 2 or 1001 (30000/1001 for 333667) before
// the other denominators from the smallest. False, with nothing written, for a rate of 0 or less.
bool rateFraction(double framesPerSecond, long long& numerator, long long& denominator);

} // namespace camtap_text
