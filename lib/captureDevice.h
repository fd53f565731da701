// The per-slot device record: what the library knows and holds about one capture device.
#pragma once

#include "camTap.h"

class SampleGrabberCallback;

// Every field is touched only by the application's thread, except the receiver behind
// grabberCallback (see SampleGrabberCallback.h). Interface pointers hold one reference each and
// are null when not held.
class captureDevice {
  public:
    captureDevice();
    // Full teardown (stop, detach, dismantle, release) once setup has started; otherwise only
    // the receiver is disposed of, silently.
    ~captureDevice();
    captureDevice(const captureDevice&) = delete;
    captureDevice& operator=(const captureDevice&) = delete;

    // Disconnects and removes every filter downstream of `filter`, deepest first.
    void removeDownstream(IBaseFilter* filter);
    // Removes the filters left in pGraph, one per fresh enumeration.
    void removeAllFilters();

    int frameBytes;
    int width;
    int height;
    int requestedWidth;
    int requestedHeight;

    ICaptureGraphBuilder2* pCaptureGraph;
    IGraphBuilder* pGraph;
    IMediaControl* pControl;
    IBaseFilter* pCaptureSource;
    IBaseFilter* pGrabberFilter;
    IBaseFilter* pRenderer;
    IAMStreamConfig* pStreamConfig;
    ISampleGrabber* pGrabber;
    AM_MEDIA_TYPE* pAmMediaType;
    // The graph's event queue, asked for at the first look for a lost device.
    IMediaEventEx* pMediaEvent;
    bool eventsAsked; // the queue was asked for (and may be missing)
    bool lost;        // the queue said the device was lost

    SampleGrabberCallback* grabberCallback;

    bool sizeRequested;
    bool connectionRequested;
    bool readyToCapture;
    bool buffersAllocated;
    bool setupStarted;
    // The build applies the controls set through the library, between connecting and running
    // the graph: the control calls take the device as open meanwhile.
    bool settingControls;
    // The delivered frame has its top row first (an RGB24 format with a negative height).
    bool topDown;

    int connection; // a PhysicalConnectorType
    int connectionCode;
    int deviceId;

    char deviceName[255];
    WCHAR wDeviceName[255];

    unsigned char* pixels;
    unsigned char* sampleBuffer;

    // What the open hands out (CAMTAP_OUTPUT_*) and how its frames look; layout.bytes is the
    // length of the frame last collected.
    int output;
    frameLayout layout;

    // The running number (0: none yet) and start time of the frame GetPixels last handed out.
    unsigned long collectedNumber;
    LONGLONG collectedTime;
};
