#include "deviceChoice.h"

#include "camTap.h"
#include "toolText.h"

#include <string>

namespace camtap_tool {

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
    std::string note;
    int found = camTap::findDevice(parsed.deviceFile, note);
    if (!note.empty()) {
        std::fprintf(err, "camtap: %s\n", note.c_str());
    }
    if (found >= 0) {
        device = found;
        return true;
    }
    if (note.empty()) {
        std::fprintf(err, "camtap: device %s not found: %s\n", parsed.deviceFile.c_str(),
                     devicesInstalled(camTap::countDevices()).c_str());
    }
    return false;
}

} // namespace camtap_tool
