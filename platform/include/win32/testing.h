// The platform's test-control interface: virtual cameras, injected faults, the call log, live
// object counts and open property frames. Used by tests, benchmarks and the demo; never by lib/.
#pragma once

#include "win32/platform.h"
#include "win32/virtual_camera.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform_testing {

// ---- Virtual cameras ----

// Replaces the installed list; devices then enumerate in this order (after any real devices).
// Graphs already built keep running on the filters they hold.
// Refuses a list with a camera the platform cannot represent: returns false, leaves the
// installed list as it was and names the camera and the reason on stderr. The limits (each of a
// camera's further modes, at the largest size of its range, is held to those of a camera that
// delivers; a range has steps of at least 1 that reach from its smallest size, and its slowest
// rate is no faster than its fastest):
//   - framesPerSecond is finite; a positive rate lies from 1/3600 to 1000 (0 or less: 30);
//   - a topDown camera's height is not INT_MIN (its format's height would be -INT_MIN);
//   - a camera that delivers has a width and height of at least 1, and each of its samples
//     fits a LONG with 64 bytes to spare (2^31 - 65 bytes): the frame of its format (RGB24
//     3 x width x height, YUY2 4 x ceil(width / 2) x height, MJPG turbojpeg's bound for the
//     size, about 4 x width x height) and the RGB24 frame a converter makes of it. That is at
//     most 715,827,861 pixels in RGB24 and YUY2 (536,870,895 rows of a YUY2 width of 1 or
//     2) and about 536,000,000 in MJPG.
// A camera that does not deliver may describe any other size (negative, 0, beyond those
// limits) as a lying device would; sizes its format block cannot hold saturate there.
// Memory a camera's graph cannot get later is the E_OUTOFMEMORY of the call that needed it
// (RenderStream, Pause, Run), never the end of the process.
bool installCameras(const std::vector<VirtualCamera>& cameras);
void removeCameras();
// A default camera as CAMTAP_VIRTUAL_CAMERAS=N installs it (index i of N): 320x240 RGB24 for
// even i, 640x480 for odd i, each with its own name and colours.
VirtualCamera defaultCamera(int index);
// A camera with a webcam's modes: its own 640x480 YUY2 at 30 fps, then 1280x720 MJPG at 30,
// 1280x720 YUY2 at 10, 1920x1080 MJPG at 30 and 320x240 RGB24 at 60.
VirtualCamera multiModeWebcam(const std::u16string& name = u"camTap Virtual Webcam");
// The camera as it is after SetFormat switched it to that size, format and rate: what
// expectedFrame and deliveredFrame take to predict that mode's frames.
VirtualCamera inMode(const VirtualCamera& camera, int width, int height, PixelFormat format,
                     double framesPerSecond);

// The exact bytes an RGB24 camera delivers for frame `frameNumber` shown from crossbar input
// `input` (0 without a crossbar) with `settings`: BGR, width*height*3 bytes, bottom-up (top-down
// for a `topDown` camera, as it sends them). YUY2 and MJPG cameras show the same picture after
// their converter, bottom-up, up to rounding and compression. The frame counter's cells are
// never adjusted, so that every frame stays legible.
std::vector<std::uint8_t> expectedFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
                                        int input = 0, const PictureSettings& settings = {});
// The exact bytes of the sample the camera sends for that frame, in its own format (an MJPG
// camera's JPEG, as long as it is). Empty when it cannot be made.
std::vector<std::uint8_t> sampleFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
                                      int input = 0, const PictureSettings& settings = {});
// The exact bytes the sample grabber receives for that frame: expectedFrame for an RGB24
// camera, and for a YUY2 or MJPG camera that picture encoded as the camera sends it and decoded
// as the platform's converter decodes it.
std::vector<std::uint8_t> deliveredFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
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
// "QueryInterface(IID_X)" with the identifier's name, "_beginthread" (any failure: no thread),
// "LoadLibraryExW(module.dll)" and "GetProcAddress(Function)" with a served module's and
// function's names (a failure: null), "FreeLibrary", and "CM_Register_Notification" (a failure:
// CR_FAILURE, not logged).
// On a camera's streaming thread, counted over every running camera and logged with the frame's
// number as detail ("frame 17") when they fire:
//   "IMemAllocator::GetBuffer"  the source gets no buffer for a pin: the frame is lost there;
//   "IMemInputPin::Receive"     the source's delivery to the filter downstream fails;
//   "VirtualCamera::SkipFrame"  the camera delivers nothing in this frame's slot (a stall: fail
//                               a run of calls); the frame number moves on;
//   "VirtualCamera::Hang"       from this frame's slot on the camera delivers nothing, without an
//                               error, until its graph is stopped and run again (a hung camera);
//   "VirtualCamera::ShortSample", "VirtualCamera::LongSample"  the sample says it holds half
//                               the frame, or 16 bytes more than the frame (zeros);
//   "VirtualCamera::CorruptFrame"  MJPG cameras only: the JPEG lacks its start-of-image marker;
//   "VirtualCamera::TimeJumpForward", "VirtualCamera::TimeJumpBack"  this frame's and every
//                               later frame's times move by an hour;
//   "VirtualCamera::Unplug"     the camera is unplugged in this frame's slot: it posts
//                               EC_DEVICE_LOST (its IBaseFilter, 0) to its graph's event queue,
//                               as a real source does, and delivers nothing more in this run.
// For the VirtualCamera names the result is not used; for the others a negative one is.
void failCall(const std::string& name, HRESULT result, int fromCall = 1, bool once = true);
// Makes the V4L2 ioctl `request` ("VIDIOC_DQBUF", "VIDIOC_STREAMON", "VIDIOC_S_FMT", ...) of
// every real device fail with errno `error` without reaching the driver, counted and repeated
// as failCall does; logged as "ioctl(VIDIOC_DQBUF)" with the errno as its result. Cleared
// with the other faults.
void failIoctl(const std::string& request, int error, int fromCall = 1, bool once = true);
void clearFaults();

// ---- Call log ----

// Besides the DirectShow and COM calls, the log holds the Win32 waits and sleeps:
// "WaitForSingleObject" and "Sleep", each with its time-out in milliseconds as the detail
// ("INFINITE" for no limit); a wait's result is its own return value (WAIT_OBJECT_0,
// WAIT_TIMEOUT, WAIT_FAILED).
struct LoggedCall {
    std::string name; // as for failCall
    // Arguments where they matter, e.g. "1,0" for Route, "null,1" for SetCallback,
    // "NullRenderer/In" (filter/pin) for IFilterGraph::Disconnect.
    std::string detail;
    HRESULT result;
    DWORD thread = 0; // GetCurrentThreadId() of the calling thread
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
// A real window that has neither appeared nor been refused (its program's first word) after
// 30 s is given up: its program is ended and OleCreatePropertyFrame fails with its line. A test
// sets a shorter limit (0: back to 30 s), and may have another program show the windows, one
// that speaks the window protocol on descriptor 3 or fails to ("": the platform's own).
// reset() puts both back.
void setPropertyWindowShowLimit(unsigned milliseconds);
void setPropertyWindowProgram(const std::string& path);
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
