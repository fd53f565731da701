// A lost device reopened when it comes back, for the slots that ask for it.
#include "camTap.h"

#include "captureDevice.h"
#include "deviceIdentity.h"

#include <cstdio>

namespace {

// How often a lost device is looked for: a walk of the device list opens every node.
const unsigned long lookInterval = 200; // milliseconds

} // namespace

bool camTap::setReplug(int deviceId, bool replug) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return false;
    }
    replugs[deviceId].wanted = replug;
    if (replug && isDeviceOpen(deviceId) && !devices[deviceId]->lost) {
        recordReplugId(deviceId);
    }
    return true;
}

unsigned long camTap::replugCount(int deviceId) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return 0;
    }
    return replugs[deviceId].count;
}

void camTap::recordReplugId(int deviceId) {
    std::vector<deviceFacts> facts;
    listDeviceFacts(facts);
    std::vector<std::string> ids = persistentIds(facts);
    for (size_t i = 0; i < facts.size(); i++) {
        if (facts[i].number == deviceId) {
            replugs[deviceId].id = ids[i];
        }
    }
}

bool camTap::tryReplug(int deviceId) {
    replugState& state = replugs[deviceId];
    if (!state.wanted || state.id.empty()) {
        return false;
    }
    unsigned long now = GetTickCount();
    if (static_cast<long>(now - state.nextLook) < 0) {
        return false;
    }
    state.nextLook = now + lookInterval;
    std::string note;
    if (findDevice(state.id, note) != deviceId) {
        return false;
    }
    // The mode it delivered, unless one was set: a driver loaded again starts in its default.
    modeRequest saved = requestedModes[deviceId];
    int width = 0;
    int height = 0;
    double fps = 0;
    unsigned long format = 0;
    if (!saved.set && getMode(deviceId, width, height, fps, format)) {
        requestedModes[deviceId] = modeRequest{true, width, height, fps, format};
    }
    if (verbose) {
        printf("SETUP: device %i (%s) is back; opening it again\n", deviceId, state.id.c_str());
    }
    unsigned long count = state.count; // the close inside the reopening clears them
    unsigned long stalled = stalls[deviceId].count;
    bool reopened = reopenDevice(deviceId);
    requestedModes[deviceId] = saved;
    stalls[deviceId].count = stalled;
    if (reopened) {
        state.count = count + 1;
    }
    return reopened;
}
