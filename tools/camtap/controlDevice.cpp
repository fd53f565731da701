/*
 * Ties an open library device to the lifetime of one object. Opening resolves the command line to
 * an index, checks it against the library's limit, opens the device and only then records the
 * index, which the destructor uses to close it.
 */
#include "controlDevice.h"

#include "deviceChoice.h"
#include "toolText.h"

namespace camtap_tool {

// After a failed open the index is still -1, so nothing is closed.
controlDevice::~controlDevice() {
    if (index_ >= 0) {
        library_.closeDevice(index_);
    }
}

bool controlDevice::open(const options& parsed, std::FILE* err) {
    int device = 0;
    if (!findDevice(parsed, device, err)) {
        return false;
    }
    if (device >= MAX_DEVICES) {
        std::fprintf(err, "camtap: %s cannot be used: the library opens devices 0 to %d only\n",
                     nameOf(device).c_str(), MAX_DEVICES - 1);
        return false;
    }
    if (!library_.openDevice(device)) {
        std::fprintf(err, "camtap: cannot open %s: it is busy or failed to start\n",
                     nameOf(device).c_str());
        return false;
    }
    index_ = device;
    return true;
}

void controlDevice::reportFailure(std::FILE* err) const {
    std::fprintf(err, "camtap: %s\n", library_.controlFailure.c_str());
}

} // namespace camtap_tool
