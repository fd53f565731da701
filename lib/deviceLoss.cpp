// A lost device, learnt from its graph's event queue: the source posts EC_DEVICE_LOST the
// moment its device goes, on Windows as on the platform.
#include "camTap.h"

#include "captureDevice.h"

#include <cstdio>

bool camTap::isDeviceLost(int deviceId) {
    return isDeviceOpen(deviceId) && checkDeviceLost(deviceId);
}

bool camTap::checkDeviceLost(int deviceId) {
    if (devices[deviceId]->lost) {
        return !tryReplug(deviceId);
    }
    if (!readDeviceEvents(deviceId)) {
        checkStall(deviceId);
        return false;
    }
    return !tryReplug(deviceId);
}

bool camTap::readDeviceEvents(int deviceId) {
    captureDevice* device = devices[deviceId];
    if (!device->eventsAsked) {
        device->eventsAsked = true;
        if (!device->pGraph ||
            FAILED(device->pGraph->QueryInterface(
                IID_IMediaEventEx, reinterpret_cast<void**>(&device->pMediaEvent)))) {
            device->pMediaEvent = nullptr;
        }
    }
    if (!device->pMediaEvent) {
        return false;
    }
    long code = 0;
    LONG_PTR param1 = 0;
    LONG_PTR param2 = 0;
    while (device->pMediaEvent->GetEvent(&code, &param1, &param2, 0) == S_OK) {
        // Parameter 2 is 0 for a removal, 1 for a device that came back.
        bool removed = code == EC_DEVICE_LOST && param2 == 0;
        device->pMediaEvent->FreeEventParams(code, param1, param2);
        if (removed && !device->lost) {
            device->lost = true;
            if (verbose) {
                printf("ERROR: device %i (%s) is lost: it was unplugged or its driver went; close "
                       "it and open it again once it is back\n",
                       deviceId, device->deviceName);
            }
            // Stopped at once, so that the source lets go of what it held of the device (a
            // driver that is unloaded waits for that).
            if (device->pControl) {
                device->pControl->Stop();
            }
        }
    }
    return device->lost;
}
