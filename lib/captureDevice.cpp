/*
 * Brings a new device record to its idle state: no interface held, no buffers, nothing requested
 * and no frame collected yet. A null interface pointer stands for one that is not held.
 */
#include "captureDevice.h"

#include "SampleGrabberCallback.h"

#include <cstring>

captureDevice::captureDevice() {
    pCaptureGraph = nullptr;
    pGraph = nullptr;
    pControl = nullptr;
    pCaptureSource = nullptr;
    pGrabberFilter = nullptr;
    pRenderer = nullptr;
    pStreamConfig = nullptr;
    pGrabber = nullptr;
    pAmMediaType = nullptr;
    pMediaEvent = nullptr;
    eventsAsked = false;
    lost = false;

    // The one thing allocated here, before any setup, so the destructor has to dispose of it even
    // when setup never started.
    grabberCallback = new SampleGrabberCallback();

    connection = PhysConn_Video_Composite;
    connectionCode = 0;

    frameBytes = 0;
    width = 0;
    height = 0;
    requestedWidth = 0;
    requestedHeight = 0;
    deviceId = -1;

    sizeRequested = false;
    connectionRequested = false;
    readyToCapture = false;
    buffersAllocated = false;
    setupStarted = false;
    settingControls = false;
    topDown = false;

    memset(deviceName, 0, sizeof(deviceName));
    memset(wDeviceName, 0, sizeof(wDeviceName));

    pixels = nullptr;
    sampleBuffer = nullptr;

    output = CAMTAP_OUTPUT_RGB24;
    memset(&layout, 0, sizeof(layout));

    collectedNumber = 0;
    collectedTime = 0;
}
