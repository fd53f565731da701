// Taking a slot from idle to capturing and back: requests, open, close and reopen.
#include "camTap.h"

#include "captureDevice.h"

#include <cstdio>

// The slot is checked before the requests are stored, so a refused call leaves a running device's
// settings untouched. A connection code out of range is dropped by requestConnection, and the open
// goes on without it.
bool camTap::openDevice(int deviceId, int width, int height, int connectionCode) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return false;
    }
    if (devices[deviceId]->readyToCapture) {
        return false;
    }
    requestSize(deviceId, width, height);
    requestConnection(deviceId, connectionCode);
    return openDevice(deviceId);
}

bool camTap::openDevice(int deviceId) {
    devicesFound = countDevices();

    if (deviceId < 0 || deviceId > devicesFound - 1) {
        if (verbose) {
            printf("SETUP: device[%i] not found - you have %i devices available\n", deviceId,
                   devicesFound);
            if (devicesFound >= 1) {
                printf("SETUP: this means that the last device you can use is device[%i] \n",
                       devicesFound - 1);
            }
        }
        return false;
    }

    // Reached when the system lists more devices than there are slots: with 20 slots and 22
    // devices, index 20 passes the count check above but would read past the end of devices.
    if (deviceId >= MAX_DEVICES) {
        if (verbose) {
            printf("SETUP: device[%i] cannot be used - the library opens devices 0 to %i only\n",
                   deviceId, MAX_DEVICES - 1);
        }
        return false;
    }

    if (devices[deviceId]->readyToCapture) {
        if (verbose) {
            printf("SETUP: can't setup, device %i is currently being used\n",
                   devices[deviceId]->deviceId);
        }
        return false;
    }

    if (buildGraph(deviceId, *devices[deviceId]) != S_OK) {
        return false;
    }
    if (replugs[deviceId].wanted) {
        recordReplugId(deviceId);
    }
    // Has to follow buildGraph: the quiet time is measured from the new graph's sample counter and
    // the present tick.
    if (stalls[deviceId].timeoutMs > 0) {
        watchStalls(deviceId);
    }
    return true;
}

void camTap::closeDevice(int deviceId) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return;
    }
    // The slot gets a fresh object at once because other methods dereference it without a null
    // test. Size and connection requests go with the old one; the replug wish and stall time-out
    // are kept outside it and survive.
    delete devices[deviceId];
    devices[deviceId] = new captureDevice();
    replugs[deviceId].count = 0;
    stalls[deviceId].count = 0;
}

bool camTap::reopenDevice(int deviceId) {
    if (!isDeviceOpen(deviceId)) {
        return false;
    }
    // Copied out first, since closeDevice deletes the object that holds them.
    int savedWidth = devices[deviceId]->width;
    int savedHeight = devices[deviceId]->height;
    int savedCode = devices[deviceId]->connectionCode;

    closeDevice(deviceId);
    return openDevice(deviceId, savedWidth, savedHeight, savedCode);
}

void camTap::requestSize(int deviceId, int width, int height) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return;
    }
    devices[deviceId]->requestedWidth = width;
    devices[deviceId]->requestedHeight = height;
    devices[deviceId]->sizeRequested = true;
}

void camTap::requestConnection(int deviceId, int connectionCode) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return;
    }
    static const int connectors[5] = {PhysConn_Video_Composite, PhysConn_Video_SVideo,
                                      PhysConn_Video_Tuner, PhysConn_Video_USB,
                                      PhysConn_Video_1394};
    // The cast turns a negative code into a huge value (-1 becomes 4294967295), so one comparison
    // rejects both ends.
    if (static_cast<unsigned>(connectionCode) > 4) {
        return;
    }
    devices[deviceId]->connection = connectors[connectionCode];
    // The code is kept beside the connector it maps to, because reopenDevice passes it through
    // this table again.
    devices[deviceId]->connectionCode = connectionCode;
    devices[deviceId]->connectionRequested = true;
}
