// camTap: video capture from up to twenty DirectShow capture devices, frames handed out as
// tightly packed 24-bit RGB.
#pragma once

#include "win32/platform.h"

#include <atomic>
#include <string>
#include <vector>

#define MAX_DEVICES 20

// A pixel format code: the FOURCC of DirectShow's subtype ('YUY2', 'UYVY', 'MJPG', 'NV12',
// 'I420', 'Y800'), with DirectShow's uncompressed RGB24 (bytes blue-green-red) as 'BGR3'.
// 0 means any format.
#define CAMTAP_FOURCC(a, b, c, d)                                                                  \
    ((unsigned long)(unsigned char)(a) | ((unsigned long)(unsigned char)(b) << 8) |                \
     ((unsigned long)(unsigned char)(c) << 16) | ((unsigned long)(unsigned char)(d) << 24))

// One capability of a device: a format over one size or a range of sizes, and a range of rates.
struct deviceMode {
    unsigned long format;      // a format code as above
    int minWidth, minHeight;   // one size: min == max, step 0
    int maxWidth, maxHeight;   //
    int stepWidth, stepHeight; // granularity inside a range
    double minFps, maxFps;     // one rate: min == max; 0 when the device does not say
};

// A device as the system lists it, described without opening (streaming) it.
struct deviceDescription {
    std::string name;              // FriendlyName (else Description), UTF-8
    std::string path;              // DevicePath (empty when the device has none)
    std::string node;              // the device file (/dev/videoN) where the system has one
    std::vector<deviceMode> modes; // what IAMStreamConfig lists, duplicates merged
    // Which device it is (the rule for ids: README, "Cameras that come and go").
    std::string id;         // persistent id: survives renumbering, and replugs where it can
    std::string bus;        // "usb", "platform", "pci", "root", ...; "" when unknown
    std::string port;       // where it is plugged in: the USB port path; "" when unknown
    unsigned vendorId = 0;  // USB vendor and product ids; 0 when unknown
    unsigned productId = 0; //
    std::string serial;     // the device's serial number; "" when it has none
    std::string driver;     // "uvcvideo", "vivid"...; "" when unknown
};

// A description's modes as a person reads them (groupModes): each format once, each of its
// sizes once, each size with the rates the device names for it, all in the order listed.
struct modeRates {
    double minFps, maxFps; // one rate: min == max
};
struct modeSize {
    int minWidth, minHeight, maxWidth, maxHeight, stepWidth, stepHeight; // as in deviceMode
    std::vector<modeRates> rates; // none when the device does not say
};
struct modeGroup {
    unsigned long format;
    std::vector<modeSize> sizes;
};

// A slot's mode request (setMode). The library object keeps it across closes and reopens.
struct modeRequest {
    bool set;
    int width, height;    // 0 x 0: the size of the device's current format
    double fps;           // 0: the rate of the device's current format
    unsigned long format; // 0: the format reaching the rate with the least work
};

// Output kinds for camTap::setOutput.
#define CAMTAP_OUTPUT_RGB24 0 // converted to 24-bit RGB (the default)
#define CAMTAP_OUTPUT_RAW 1   // the device's own format as it arrives, exactly its bytes
#define CAMTAP_OUTPUT_GREY 2  // as RAW, from a grey format only (Y800, Y10, Y12, Y16)

// The frames of an open device as they are handed out.
struct frameLayout {
    unsigned long format; // 'BGR3' for RGB24 output, else the device's format code
    int width, height;    // the picture
    int stride;           // bytes from one row to the next; 0 for a compressed format (MJPG)
    int bitDepth;         // significant bits of a grey value: 8, 10, 12, 16; 0 for colour
    long maxBytes;        // the most bytes one frame takes: frameSize
    long bytes;           // the bytes of the frame last collected; 0 before the first
};

// A slot's output settings (setOutput, setNewestFrame), kept across closes and reopens.
struct outputRequest {
    int output;  // CAMTAP_OUTPUT_*
    bool newest; // a frame arriving while one waits replaces it
    int decode;  // CAMTAP_DECODE_* (win32/decode_quality.h)
};

// One control of a device (listControls, getControl). Names are stable and the same on every
// platform for what IAMVideoProcAmp and IAMCameraControl name: brightness, contrast, hue,
// saturation, sharpness, gamma, color_enable, white_balance, backlight_compensation, gain, pan,
// tilt, roll, zoom, exposure, iris, focus, in those interfaces' units. The driver's other
// controls (Linux) follow under their driver names as v4l2-ctl spells them
// (power_line_frequency).
enum deviceControlKind { CONTROL_INTEGER, CONTROL_BOOLEAN, CONTROL_MENU, CONTROL_BUTTON };
struct deviceControlEntry {
    long long value;
    std::string name;
};
struct deviceControl {
    std::string name;
    int kind;                             // a deviceControlKind
    long long minimum, maximum, step;     // a menu: its lowest and highest entry
    long long defaultValue, value;        // a button: 0
    bool hasAuto, autoOn;                 // an automatic setting, and whether it governs now
    bool readOnly, inactive;              // inactive: an automatic setting governs the value
    std::vector<deviceControlEntry> menu; // a menu's entries (holes left out)
    std::string unit;                     // "log2 s" (exposure), "degrees" (pan, tilt, roll)...
    std::string driverUnit;               // where the driver counts otherwise ("100 us"), else ""
    long long driverValue;                // the value in driverUnit
};
// A control set through setControl or setControlAuto, kept to be applied again at the slot's
// next open.
struct controlSetting {
    std::string name;
    bool automatic;
    long long value;
};

// ---- Devices that come and go: announcements ----
//
// One arrival or removal, with the device as describeDevices describes it (a removed device as
// it was last described). Removals are told before arrivals.
struct deviceChange {
    bool arrived; // false: removed
    int index;    // its place in the list: after an arrival, before a removal
    deviceDescription device;
};
// Called on the system's notification thread (the platform's one device-monitor thread), one
// change at a time, in order; it must not call deviceWatch::stop.
using deviceChangeCallback = void (*)(const deviceChange& change, void* context);

// Announces video input devices arriving and going, within a second, through the system's
// device notifications (CM_Register_Notification): the application does not poll the list.
// Its owner starts and stops it from one thread; changes() may be read from any thread.
class deviceWatch {
  public:
    deviceWatch();
    ~deviceWatch(); // stops
    deviceWatch(const deviceWatch&) = delete;
    deviceWatch& operator=(const deviceWatch&) = delete;

    // Takes the current list (present() gives it) and watches from then on, calling `callback`
    // (may be null) for each change. False, with one line, when the system refuses, or when the
    // watch runs already.
    bool start(deviceChangeCallback callback, void* context);
    // Returns once no callback of this watch runs; nothing is called afterwards.
    void stop();
    // Arrivals and removals since start: it only grows, by one for each change.
    unsigned long changes() const;
    // The devices as the watch knows them now.
    std::vector<deviceDescription> present();
    // Why the last start failed, as its line says it without "ERROR: " or "SETUP: ", whether
    // verbose printed it or not; "" after a success. The owner's thread only.
    std::string failure;

    // The system's callback (public for its signature only).
    static DWORD CALLBACK notified(HCMNOTIFICATION notify, void* context, CM_NOTIFY_ACTION action,
                                   PCM_NOTIFY_EVENT_DATA eventData, DWORD eventDataSize);

  private:
    // The notification thread: describes the list again and announces the differences.
    void refresh();
    // cfgmgr32's two calls, looked up at run time: Windows 7 and Wine 8 lack them.
    using registerCall = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER filter, void* context,
                                            PCM_NOTIFY_CALLBACK callback, PHCMNOTIFICATION notify);
    using unregisterCall = CONFIGRET(WINAPI*)(HCMNOTIFICATION notify);
    registerCall lookUpCalls();
    void releaseCalls();

    HMODULE configManager;         // the owner's thread; null while stopped
    unregisterCall unregister;     // the owner's thread; null while stopped
    HCMNOTIFICATION notification;  // the owner's thread; null while stopped
    deviceChangeCallback callback; // set before the registration, then read only
    void* context;                 //
    // Guards known, and keeps refreshes from overlapping (Windows may notify on several
    // threads). Held while the callback runs.
    CRITICAL_SECTION lock;
    std::vector<deviceDescription> known; // lock
    std::atomic<unsigned long> count;     // any thread
};

class captureDevice;

// A slot's replug setting (setReplug) and what it needs to find its device again. Kept across
// closes, as a mode request is.
struct replugState {
    bool wanted;            // reopen the device when it comes back
    std::string id;         // the persistent id of the device the slot last opened with it on
    unsigned long count;    // reopenings after a loss
    unsigned long nextLook; // GetTickCount() before which the list is not looked at again
};

// A slot's stall watch (setStallTimeout), kept across closes as a mode request is. The
// application's thread only.
struct stallState {
    int timeoutMs;       // 0: not watched
    unsigned long count; // stalls detected since the application opened the slot
    unsigned long since; // GetTickCount() of the newest sample seen, or of the run's (re)start
    unsigned long seen;  // the receiver's samplesArrived when `since` was taken
};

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

    // ---- Modes ----
    //
    // A mode set for a slot is applied at its next open or reopen, through the device's
    // IAMStreamConfig, and kept until changed or cleared (closing the device keeps it). The
    // device is given the mode it offers that matches best:
    //   1. the size: the one asked for if offered, else the offered size with the least
    //      difference in area, ties going to the larger area, then to the least difference in
    //      width, then to the larger width; a range of sizes offers its size nearest to the
    //      request in each dimension, on its step (halfway going up);
    //   2. the rate: among the modes of that size, the rate nearest to the one asked for, ties
    //      going to the faster (a range of rates offers any rate inside it);
    //   3. the format: the one asked for; else, among the modes of that size reaching that
    //      rate, the one with the least work: BGR3, YUY2, UYVY, NV12, I420, then MJPG, then the
    //      grey Y800, then formats the library has no name for. So uncompressed wins where it
    //      reaches the rate and MJPG where only it does.
    // A format asked for is a must: among its modes only, and an open on a device that does
    // not offer it fails with one line naming what the device offers. The size and rate
    // reported afterwards are what the device reports, never what was asked for. Without a
    // mode set the device keeps its current format, as the open has always done.
    //
    // False, with nothing changed, for a slot out of range, a size with one side 0, a negative
    // size or one beyond 16384, a rate that is not 0 and not from 1/3600 to 1000 frames a
    // second, or a format code formatCode does not give. Set while the device is open, a mode
    // applies at the next reopen.
    bool setMode(int deviceId, int width, int height, double fps, unsigned long format);
    // Back to the device's current format at the next open.
    void clearMode(int deviceId);
    // The mode the open device delivers: its frame size, the rate its format reports (0 when
    // it reports none) and its format code. False, with nothing written, when it is not open
    // or its format gave no size.
    bool getMode(int deviceId, int& width, int& height, double& fps, unsigned long& format);

    // ---- Frame timing ----
    //
    // The frame last collected by GetPixels: its sample start time (100 ns units from the
    // run's start) and its running number from 1 among the samples the device delivered since
    // the open. False before the first collection. In buffered mode frames are timed only on
    // a device opened with a mode set (setMode, even with every field 0): then a receiver
    // keeps the newest sample with its time in place of the grabber's own buffer.
    bool frameTime(int deviceId, long long& time, unsigned long& frameNumber);
    // Samples the device delivered that will never be collected: in callback mode those that
    // arrived while a frame waited, in buffered mode those a newer sample replaced before a
    // collection, and in both those of the wrong size. 0 when the device is not open or its
    // frames are not timed.
    unsigned long framesDropped(int deviceId);

    // ---- Devices described without streaming them ----
    //
    // Every device countDevices counts, in the same order, with its name, path, node and the
    // modes of its capture pin (else its preview pin); returns their number.
    static int describeDevices(std::vector<deviceDescription>& devices);
    // The device openDevice(deviceId) opens; false, with `device` untouched, without one.
    static bool describeDevice(int deviceId, deviceDescription& device);
    // The deviceId of the device `name` names: its persistent id (or the serial-based or
    // port-based id it also answers to), its device path, its device file (links resolved) or
    // its name, tried in that order; a name several devices have gives the first of them, and
    // says so. -1, with one line naming the reason, when no device matches, or when an id
    // matches more than one device (the line names each, with the id that tells it apart).
    static int findDevice(const std::string& name);
    // The same without a line: `note` gets the text of the ambiguity's refusal, or of a name
    // several devices have; "" otherwise (-1 then means that nothing matches).
    static int findDevice(const std::string& name, std::string& note);

    // Format names, in any case: "YUY2"/"YUYV", "UYVY", "MJPG"/"JPEG", "NV12",
    // "I420"/"YU12"/"IYUV", "Y800"/"GREY", "BGR3"/"RGB3"/"RGB24" give their code; any other
    // name 0. A code's usual name ("YUY2") and a longer description ("YUYV 4:2:2"); "" for a
    // code without one.
    static unsigned long formatCode(const char* name);
    static const char* formatName(unsigned long code);
    static const char* formatDescription(unsigned long code);

    // ---- Controls ----
    //
    // On an open device only. A manual value for a control whose automatic setting is on
    // switches automatic off first, then sets the value, then reads it back: the calls report
    // what the device then says, never what was asked for. A value outside the control's range
    // is refused with the range named; a value inside it but off the step is rounded by the
    // device (as the V4L2 kernel rounds: to the nearest step from the minimum, halves up) and the
    // rounded value is reported. Booleans take 0 or 1, menus one of their entries' values; a
    // button is pressed by any value. Unknown names, read-only controls, controls an automatic
    // setting of the driver's own governs, and devices that are not open: false, with one line
    // naming the device, the control and the reason, and nothing changed.
    //
    // What these calls set is applied again, in the order it was set, whenever the slot is
    // opened (openDevice, reopenDevice, a replug), before the device starts streaming;
    // resetControl and resetControls forget it.
    bool listControls(int deviceId, std::vector<deviceControl>& controls);
    bool getControl(int deviceId, const char* name, deviceControl& control);
    bool setControl(int deviceId, const char* name, long long value);
    bool setControl(int deviceId, const char* name, long long value, deviceControl& reported);
    bool setControlAuto(int deviceId, const char* name, bool automatic);
    bool setControlAuto(int deviceId, const char* name, bool automatic, deviceControl& reported);
    // The default value, and automatic on for a control that has an automatic setting.
    bool resetControl(int deviceId, const char* name);
    // Every control that can be changed; false (with a line for each) if one could not be.
    bool resetControls(int deviceId);
    // Why the last of these calls failed, as its line says it without "ERROR: " ("device 0
    // (name), control \"focus\": ..."), whether verbose printed it or not; "" after a success.
    // The application's thread only.
    std::string controlFailure;

    // A description's modes grouped by format, then size, then rate (see modeGroup).
    static std::vector<modeGroup> groupModes(const std::vector<deviceMode>& modes);
    // The mode setMode's match rule picks among described `modes` for a request, with one size
    // and one rate in `chosen`. A size of 0 x 0 takes the first listed mode's (a device's
    // current size is known only once it is open), a rate of 0 the fastest. False when no mode
    // qualifies (none listed, or none of the format asked for).
    static bool matchMode(const std::vector<deviceMode>& modes, int width, int height, double fps,
                          unsigned long format, deviceMode& chosen);

    // ---- Devices that go ----
    //
    // True once the open device was lost (unplugged, its driver gone): the graph's event queue
    // carried EC_DEVICE_LOST for it, as its source posts it the moment it knows. From then on
    // hasNewFrame and GetPixels are false (no old frame is handed out again) and one line names
    // the device; it stays lost until it is closed. False for a device that is not open.
    bool isDeviceLost(int deviceId);

    // Replug, off by default: with it on, a lost device is looked for again (at most five times
    // a second, whenever isDeviceLost, hasNewFrame or GetPixels asks) by the persistent id it
    // had, and once it is listed at its old index it is reopened as reopenDevice does, in the
    // mode it delivered (or the mode set) with its controls (see Controls), and frames resume;
    // replugCount counts those reopenings since the application opened the slot (closeDevice sets
    // it back to 0). A device that comes back at another index stays lost in this slot. Without it,
    // a lost device stays lost until it is closed. False for a slot out of range.
    bool setReplug(int deviceId, bool replug);
    unsigned long replugCount(int deviceId);

    // ---- Devices that stall ----
    //
    // Off by default (0). With a time-out set, an open device that is not lost and has
    // delivered no frame for that many milliseconds since its last one (or since its run
    // began) is stalled: one line names it, its graph is stopped and run again (the same mode,
    // output and controls) and stallCount counts it. Looked for whenever isDeviceLost,
    // hasNewFrame, GetPixels or copyFrame asks; a restart that fails says so in one line and is
    // tried again only after another whole time-out without a frame. waitForFrame(s) do not
    // look: they may run beside the application's other calls. Kept across closes as a mode
    // is; stallCount counts from the application's open (closeDevice sets it back to 0). False,
    // with one line, for a slot out of range or a time-out below 0 or above a day.
    bool setStallTimeout(int deviceId, int milliseconds);
    unsigned long stallCount(int deviceId);

    // ---- Frames as the device sends them, waits, the newest frame ----
    //
    // The output a slot's next open delivers, kept until changed (closing keeps it): RGB24 as
    // GetPixels has always given it, the device's own format (RAW), or its grey format (GREY:
    // Y800 as 8-bit values, Y10, Y12 and Y16 as 16-bit little-endian values as the driver
    // gives them; a big-endian Y16 device is delivered as Y16, its values' bytes swapped).
    // With GREY output the mode rule chooses among the grey formats only; a device without one,
    // or a format asked for that is not grey, fails the open with one line naming what the
    // device offers. With RAW or GREY output, GetPixels copies the frame's bytes as they came
    // (up to frameSize; the switches do nothing) and copyFrame says how many. False for a slot
    // out of range or an unknown kind. Set while the device is open, it applies at the reopen.
    bool setOutput(int deviceId, int output);
    // The opt-in to the newest frame in callback mode: a frame that arrives while one waits
    // replaces it (the replaced one counts in framesDropped), so a collection gets the newest.
    // Without it the waiting frame stays and the newcomer is dropped. Buffered mode always
    // hands out the newest. Applied and kept as setOutput's setting.
    bool setNewestFrame(int deviceId, bool newest);
    // How an MJPEG device's frames are decoded into RGB24: CAMTAP_DECODE_ACCURATE (the default,
    // libjpeg-turbo's defaults byte for byte) or CAMTAP_DECODE_FAST (its fast IDCT and fast
    // chroma upsampling: less CPU, slightly different pixels). Applied and kept as setOutput's
    // setting; a decoder without the choice (a system's own) decodes as it does, with one line.
    bool setDecodeQuality(int deviceId, int quality);
    // The open device's frames as handed out; false, with nothing written, when it is not open.
    bool getFrameLayout(int deviceId, frameLayout& layout);
    // Collects the waiting frame into dst, which holds `capacity` bytes, without waiting: true
    // with `bytes` the frame's length; false with `bytes` the length it needs when it does not
    // fit (nothing is written and the frame stays waiting), or 0 when no frame waits or the
    // device is not open. RGB24 output is converted as GetPixels without switches.
    bool copyFrame(int deviceId, unsigned char* dst, long capacity, long& bytes);
    // Waits up to timeoutMs milliseconds (0: only looks) for a frame not yet collected: true
    // when one waits. In buffered mode a device opened without a mode set and with RGB24
    // output always has one, as hasNewFrame says. False on time-out, and with one line for a
    // device not open or a negative time-out.
    bool waitForFrame(int deviceId, int timeoutMs);
    // The same on several devices: the position in deviceIds of the first found with a frame
    // waiting, -1 when none has one at the time-out, -2 (one line) for no devices, a device
    // not open, or a negative time-out. No thread spins: a frame's arrival wakes the wait.
    int waitForFrames(const int* deviceIds, int count, int timeoutMs);
    // Across library objects: device deviceIds[i] of libraries[i].
    static int waitForFrames(camTap* const* libraries, const int* deviceIds, int count,
                             int timeoutMs);

    // Internal operations, public so that the library's tests can drive them directly.
    // Reads the open device's event queue; true when it is lost (and not reopened).
    bool checkDeviceLost(int deviceId);
    // Reads the open device's event queue for a loss; true once it is lost.
    bool readDeviceEvents(int deviceId);
    // Starts the open device's stall watch from now (stall timeout set).
    void watchStalls(int deviceId);
    // The open device, not lost, with its stall timeout passed: said, restarted, counted.
    void checkStall(int deviceId);
    // A lost device with replug on: reopened if it is back at its index.
    bool tryReplug(int deviceId);
    // Keeps the open device's persistent id for replug.
    void recordReplugId(int deviceId);
    HRESULT buildGraph(int deviceId, captureDevice& device);
    HRESULT bindSourceFilter(IBaseFilter** filter, int deviceId, WCHAR* wName, char* name);
    HRESULT selectCrossbarInput(ICaptureGraphBuilder2** builder, IBaseFilter** source,
                                long connection, GUID category);
    void convertFrame(const unsigned char* src, unsigned char* dst, int width, int height,
                      bool swapRedBlue, bool flipRows);
    bool takeNewestFrame(int deviceId, unsigned char* dst, bool swapRedBlue, bool reverseRows);
    // The collection behind GetPixels and copyFrame: converted (RGB24 output) or copied into
    // dst of `capacity` bytes; `bytes` as copyFrame says. `wait`: GetPixels' own second.
    bool collectFrame(int deviceId, unsigned char* dst, long capacity, long& bytes,
                      bool swapRedBlue, bool flipRows, bool wait);
    static HRESULT openPropertyFrame(IBaseFilter* filter);
    // The settings window's thread: shows the frame for `filter` (an IBaseFilter* whose one
    // reference it owns), then releases it.
    static void settingsThread(void* filter);
    // The slot's controls set through setControl / setControlAuto, applied again by the open
    // before the graph runs.
    void applyControls(int deviceId);

    int devicesFound;
    int callbackChosen;
    modeRequest requestedModes[MAX_DEVICES];
    outputRequest requestedOutputs[MAX_DEVICES];
    // Per slot, in the order set; kept across closes like requestedModes. Like every field here,
    // touched only by the application's thread (the object is not locked).
    std::vector<controlSetting> appliedControls[MAX_DEVICES];
    replugState replugs[MAX_DEVICES];
    stallState stalls[MAX_DEVICES];
    bool useCallback;
    GUID captureCategory;
    captureDevice* devices[MAX_DEVICES];
};
