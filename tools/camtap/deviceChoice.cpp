/*
 * Turns the command line's choice of device into an index in the library's list. Without a device
 * file the number is checked against the device count; otherwise the list is searched and the
 * first match wins.
 */
#include "deviceChoice.h"

#include "camTap.h"
#include "toolText.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace camtap_tool {

namespace {

std::string canonical(const std::string& path) {
    // With a null buffer realpath allocates the result, hence the free below. A name it cannot
    // resolve is compared as typed.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        return path;
    }
    std::string text = resolved;
    std::free(resolved);
    return text;
}

} // namespace

bool findDevice(const options& parsed, int& device, std::FILE* err) {
    if (parsed.deviceFile.empty()) {
        device = parsed.device;
        int count = camTap::countDevices();
        if (device < count) {
            return true;
        }
        std::fprintf(err, "camtap: device %d not found: %s\n", device,
                     devicesInstalled(count).c_str());
        return false;
    }
    std::vector<deviceDescription> devices;
    int count = camTap::describeDevices(devices);
    std::string file = canonical(parsed.deviceFile);
    for (int i = 0; i < count; ++i) {
        const deviceDescription& candidate = devices[static_cast<size_t>(i)];
        // The path must match letter for letter, while the node is compared with links resolved on
        // both sides: a link to /dev/video2 finds the device whose node is /dev/video2.
        if (candidate.path == parsed.deviceFile ||
            (!candidate.node.empty() && canonical(candidate.node) == file)) {
            device = i;
            return true;
        }
    }
    std::fprintf(err, "camtap: device %s not found: %s\n", parsed.deviceFile.c_str(),
                 devicesInstalled(count).c_str());
    return false;
}

} // namespace camtap_tool
