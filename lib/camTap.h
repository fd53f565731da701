// camTap: video capture from up to twenty DirectShow capture devices, frames handed out as
// tightly packed 24-bit RGB.
#pragma once

#include "win32/platform.h"

#define MAX_DEVICES 20

class captureDevice;

// Library-wide log switch: progress and error messages print only while it is set.
extern bool verbose;

// Counted COM initialisation shared by the whole library: the first acquire initialises COM
// for the multithreaded apartment, the release that brings the count back to 0 uninitialises
// it (and returns true).
bool comAcquire();
bool comRelease();

// The library object. Not locked: an application calls it from one thread.
class camTap {
  public:
    camTap();
    ~camTap();
    camTap(const camTap&) = delete;
    camTap& operator=(const camTap&) = delete;

    // Delivery mode: true pushes frames through each device's sample callback (the default),
    // false pulls them from the grabber's buffer. Only before the first open.
    void setUseCallback(bool useCallback);

    // Lists the installed devices (unless silent) and returns their number.
    static int enumerateDevices(bool silent);
    static int countDevices();

    // Opens device `deviceId` (its position in the list of video input devices). The frames
    // have the size of the device's current format; a requested size is only recorded.
    // Connection codes: 0 composite, 1 S-Video, 2 tuner, 3 USB, 4 FireWire.
    bool openDevice(int deviceId, int width, int height, int connectionCode);
    bool openDevice(int deviceId);
    void closeDevice(int deviceId);
    // Closes an open device and opens it again with the size it delivered and its connection.
    bool reopenDevice(int deviceId);
    void requestSize(int deviceId, int width, int height);
    void requestConnection(int deviceId, int connectionCode);

    bool isDeviceOpen(int deviceId);
    int frameWidth(int deviceId);
    int frameHeight(int deviceId);
    int frameSize(int deviceId);

    bool hasNewFrame(int deviceId);
    // Copies the waiting frame into dst (frameSize(deviceId) bytes). Without a switch the
    // frame is blue-green-red with the bottom row first; swapRedBlue makes it red-green-blue,
    // flipRows puts the top row first.
    bool GetPixels(int deviceId, unsigned char* dst, bool swapRedBlue, bool flipRows);
    // The same into the library's own buffer for the device, which is returned (null for an
    // index without a slot). The buffer lives until the device is closed.
    unsigned char* GetPixels(int deviceId, bool swapRedBlue, bool flipRows);

    // Opens the device's own settings dialog on a thread of its own.
    void showSettings(int deviceId);

    // Internal operations, public so that the library's tests can drive them directly.
    HRESULT buildGraph(int deviceId, captureDevice& device);
    HRESULT bindSourceFilter(IBaseFilter** filter, int deviceId, WCHAR* wName, char* name);
    HRESULT selectCrossbarInput(ICaptureGraphBuilder2** builder, IBaseFilter** source,
                                long connection, GUID category);
    void convertFrame(const unsigned char* src, unsigned char* dst, int width, int height,
                      bool swapRedBlue, bool flipRows);
    static HRESULT openPropertyFrame(IBaseFilter* filter);
    // The settings window's thread: shows the frame for `filter` (an IBaseFilter* whose one
    // reference it owns), then releases it.
    static void settingsThread(void* filter);

    int devicesFound;
    int callbackChosen;
    bool useCallback;
    GUID captureCategory;
    captureDevice* devices[MAX_DEVICES];
};
