// The grab's wait for the next frame: as long as GetPixels's own (a second), in short slices of
// the library's wait, so that a stop signal or a camera the system took away (its device file
// gone, as when the kernel answers ENODEV) ends it at once instead of after the no-frame
// time-out.
#pragma once

#include "camTap.h"
#include "stopSignals.h"

#include <string>

namespace camtap_tool {

enum class frameWaitResult { frame, none, gone, stopped };

// Waits until a frame of `device` is waiting to be collected. `node`: the device's file
// (/dev/videoN) as listed before the open, "" when it has none (then only the frame and the
// signals are watched).
frameWaitResult waitForFrame(camTap& library, int device, const std::string& node,
                             const stopSignals& stop);

// Whether the device file is no longer there.
bool nodeGone(const std::string& node);

} // namespace camtap_tool
