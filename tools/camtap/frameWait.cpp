#include "frameWait.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace camtap_tool {

namespace {
constexpr auto slice = std::chrono::milliseconds(10);
constexpr int slicesPerWait = 100; // GetPixels's own wait: a second
} // namespace

bool nodeGone(const std::string& node) {
    struct stat info {};
    return !node.empty() && stat(node.c_str(), &info) != 0 && errno == ENOENT;
}

frameWaitResult waitForFrame(camTap& library, int device, const std::string& node,
                             const stopSignals& stop, unsigned char* frame) {
    for (int i = 0; i < slicesPerWait; ++i) {
        if (stop.caught()) {
            return frameWaitResult::stopped;
        }
        if (library.hasNewFrame(device)) {
            return library.GetPixels(device, frame, true, true) ? frameWaitResult::frame
                                                                : frameWaitResult::none;
        }
        if (nodeGone(node)) {
            return frameWaitResult::gone;
        }
        std::this_thread::sleep_for(slice);
    }
    return frameWaitResult::none;
}

} // namespace camtap_tool
