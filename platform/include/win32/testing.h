// The platform's test-control interface: virtual cameras, injected faults, the call log, live
// object counts and open property frames. Used by tests, benchmarks and the demo; never by lib/.
#pragma once

#include "win32/platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform_testing {

// ---- Virtual cameras ----

enum class PixelFormat { RGB24, YUY2, MJPG };

// How the camera's IAMStreamConfig::GetFormat describes the current format.
enum class FormatBlock {
    VideoInfo,          // FORMAT_VideoInfo with a full VIDEOINFOHEADER (the normal case)
    VideoInfo2,         // FORMAT_VideoInfo2 with a VIDEOINFOHEADER2
    TruncatedVideoInfo, // FORMAT_VideoInfo but cbFormat smaller than a VIDEOINFOHEADER
    NoFormat,           // FORMAT_None, cbFormat 0, pbFormat null
};

struct VirtualCamera {
    std::u16string friendlyName = u"camTap Virtual Camera";
    bool hasFriendlyName = true;
    std::u16string description; // absent when empty
    bool hasPropertyBag = true; // BindToStorage fails when false
    int width = 320;
    int height = 240;
    PixelFormat format = PixelFormat::RGB24;
    bool topDown = false; // RGB24 only: the format reports a negative biHeight
    FormatBlock formatBlock = FormatBlock::VideoInfo;
    double framesPerSecond = 30.0;
    bool previewPin = false; // a preview pin beside the capture pin
    bool runAsync = false;   // IMediaControl::Run returns S_FALSE; frames follow shortly
    bool delivers = true;    // false: the source streams no sample at all
    // Crossbar upstream of the source: physical types of its input and output pins
    // (PhysicalConnectorType). No crossbar when both are empty. Each routed input shows a
    // picture of its own. The decoder output starts routed to input 0.
    std::vector<long> crossbarInputs;
    std::vector<long> crossbarOutputs;
    unsigned propertyPages = 2; // 0: the filter has no ISpecifyPropertyPages
};

// Replaces the installed list; devices then enumerate in this order (after any real devices).
// Graphs already built keep running on the filters they hold.
void installCameras(const std::vector<VirtualCamera>& cameras);
void removeCameras();
// A default camera as CAMTAP_VIRTUAL_CAMERAS=N installs it (index i of N): 320x240 RGB24 for
// even i, 640x480 for odd i, each with its own name and colours.
VirtualCamera defaultCamera(int index);

// A virtual camera's picture controls (IAMVideoProcAmp), kept per installed camera index: every
// filter instance bound for that camera shares them, and installCameras keeps them (reset() puts
// back the defaults). The defaults leave the picture unchanged.
struct PictureSettings {
    int brightness = 0;   // -100..100, added to each colour channel
    int contrast = 100;   // 0..200 percent, around mid grey
    int hue = 0;          // -180..180 degrees, a rotation around the grey axis
    int saturation = 100; // 0..200 percent, away from each pixel's luma
    bool operator==(const PictureSettings&) const = default;
};

// The exact bytes an RGB24 camera delivers for frame `frameNumber` shown from crossbar input
// `input` (0 without a crossbar) with `settings`: bottom-up BGR, width*height*3 bytes. YUY2 and
// MJPG cameras show the same picture after their converter, up to rounding and compression.
// The frame counter's cells are never adjusted, so that every frame stays legible.
std::vector<std::uint8_t> expectedFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
                                        int input = 0, const PictureSettings& settings = {});
// Reads the frame counter back from a delivered bottom-up BGR frame; false if none is legible.
bool readFrameNumber(const std::uint8_t* bgrBottomUp, int width, int height,
                     std::uint32_t* frameNumber);
// Monotonic time (steady clock, nanoseconds) at which installed camera `cameraIndex` produced
// frame `frameNumber` in its current run, or -1 if that frame is not among the recent ones.
std::int64_t captureTimeNs(int cameraIndex, std::uint32_t frameNumber);

// ---- Faults ----

// Makes the named call return `result`. `fromCall` counts calls of that name from 1 after this
// call; with `once` only that call fails, otherwise it and every later one.
// A negative result is returned without doing the call (out-parameters are nulled as on a real
// failure); a success value (S_FALSE, say) is returned after the call has done its work.
// Names: "Interface::Method" (e.g. "ICaptureGraphBuilder2::RenderStream", "IMediaControl::Run",
// "IAMStreamConfig::GetFormat", "IFilterGraph::AddFilter"), "CoCreateInstance(CLSID_X)" and
// "QueryInterface(IID_X)" with the identifier's name, and "_beginthread" (any failure: no thread).
void failCall(const std::string& name, HRESULT result, int fromCall = 1, bool once = true);
void clearFaults();

// ---- Call log ----

struct LoggedCall {
    std::string name; // as for failCall
    std::string
        detail; // arguments where they matter, e.g. "1,0" for Route, "null,1" for SetCallback
    HRESULT result;
};
std::vector<LoggedCall> callLog();
void clearCallLog();
// Number of logged calls of that name (since the last clear).
int callCount(const std::string& name);

// ---- Objects ----

long liveObjects();                         // platform COM objects not yet destroyed
long outstandingReferences();               // sum of their reference counts
std::vector<std::string> liveObjectNames(); // for diagnosing a leak

// ---- Property frames ----

struct PropertyFrame {
    int id;
    std::u16string caption;
    unsigned pageCount;
    unsigned long window = 0; // the X window that shows it; 0 while invisible
};
// OleCreatePropertyFrame shows a real window (GTK, on the display DISPLAY names; without one it
// fails at once). A test that has no display asks for invisible frames instead: each waits
// until closePropertyFrame or reset closes it. reset() goes back to real windows.
void setInvisiblePropertyFrames(bool invisible);
std::vector<PropertyFrame> openPropertyFrames();
// Waits until at least `count` frames are open; false on timeout.
bool waitForPropertyFrames(size_t count, unsigned timeoutMs);
// Closes one frame as a user would with the window's close button (the values set stay);
// OleCreatePropertyFrame then returns S_OK on its thread. Returns once that call has released
// the objects it was shown.
bool closePropertyFrame(int id);
void closeAllPropertyFrames();

// Back to a clean state: no cameras, no faults, empty log, no open frames (real windows for the
// next ones), every camera's settings at their defaults. Objects still alive stay alive.
void reset();

} // namespace platform_testing
