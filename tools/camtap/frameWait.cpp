/*
 * Waits for a frame in 50 slices of 20 ms, 1000 ms in all, looking for a stop signal before each
 * slice and for a vanished device file after it.
 */
#include "frameWait.h"

#include <cerrno>
#include <sys/stat.h>

namespace camtap_tool {

namespace {
constexpr int sliceMs = 20;
constexpr int slicesPerWait = 50; // GetPixels's own wait: a second
} // namespace

// Only ENOENT counts as gone; another stat failure, such as a denied permission, does not end the
// wait.
bool nodeGone(const std::string& node) {
    struct stat info {};
    return !node.empty() && stat(node.c_str(), &info) != 0 && errno == ENOENT;
}

frameWaitResult waitForFrame(camTap& library, int device, const std::string& node,
                             const stopSignals& stop) {
    for (int i = 0; i < slicesPerWait; ++i) {
        if (stop.caught()) {
            return frameWaitResult::stopped;
        }
        // Asked before the node check, so a frame that has arrived is still reported when the file
        // is gone.
        if (library.waitForFrame(device, sliceMs)) {
            return frameWaitResult::frame;
        }
        if (nodeGone(node)) {
            return frameWaitResult::gone;
        }
    }
    return frameWaitResult::none;
}

} // namespace camtap_tool
