// The test-control interface, on top of the platform's internal registries: production code
// reaches none of this.
#include "core/object.h"
#include "core/tracing.h"
#include "devices/device_monitor.h"
#include "devices/virtual/camera_list.h"
#include "devices/virtual/camera_settings.h"
#include "devices/virtual/pattern.h"
#include "win32/testing.h"

#include <algorithm>
#include <cstdio>

namespace platform_testing {

// Every camera is checked before anything changes, so one refusal leaves the installed list as it
// was: with three cameras and the second refused, the message names index 1 and none of the three
// goes in. An empty vector passes the loop and installs an empty list.
bool installCameras(const std::vector<VirtualCamera>& cameras) {
    for (size_t i = 0; i < cameras.size(); ++i) {
        std::string reason = platform::cameraRefusal(cameras[i]);
        if (!reason.empty()) {
            // Narrowed one UTF-16 unit to one char, for the message alone: only an ASCII name
            // prints as it is.
            const std::u16string& name = cameras[i].friendlyName;
            std::fprintf(stderr,
                         "camTap platform: not installing virtual camera %zu (\"%s\"): %s\n", i,
                         std::string(name.begin(), name.end()).c_str(), reason.c_str());
            return false;
        }
    }
    // The list is replaced before deviceListTouched(), so that code reacting to that call finds
    // the new cameras.
    platform::setInstalledCameras(cameras);
    platform::deviceListTouched();
    return true;
}

void removeCameras() {
    platform::setInstalledCameras({});
    platform::deviceListTouched();
}

VirtualCamera defaultCamera(int index) {
    return platform::defaultVirtualCamera(index);
}

VirtualCamera multiModeWebcam(const std::u16string& name) {
    VirtualCamera camera;
    camera.friendlyName = name;
    camera.width = 640;
    camera.height = 480;
    camera.format = PixelFormat::YUY2;
    camera.framesPerSecond = 30.0;
    // hd sets no rate and keeps CameraMode's default; fullHd, copied from it, shares that rate and
    // MJPG. 1280 x 720 is listed twice, as MJPG and as YUY2 at 10, so the size alone does not
    // settle the mode. The 640 x 480 set above stands in the camera's own fields and is not
    // repeated in modes.
    CameraMode hd;
    hd.format = PixelFormat::MJPG;
    hd.width = 1280;
    hd.height = 720;
    CameraMode slowHd = hd;
    slowHd.format = PixelFormat::YUY2;
    slowHd.framesPerSecond = 10.0;
    CameraMode fullHd = hd;
    fullHd.width = 1920;
    fullHd.height = 1080;
    CameraMode small;
    small.format = PixelFormat::RGB24;
    small.width = 320;
    small.height = 240;
    small.framesPerSecond = 60.0;
    camera.modes = {hd, slowHd, fullHd, small};
    return camera;
}

// The camera passed in stays unchanged; the result is a separate value.
VirtualCamera inMode(const VirtualCamera& camera, int width, int height, PixelFormat format,
                     double framesPerSecond) {
    return platform::cameraInMode(camera, width, height, format, framesPerSecond);
}

std::vector<std::uint8_t> expectedFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
                                        int input, const PictureSettings& settings) {
    return platform::expectedPicture(camera, frameNumber, input, settings);
}

std::vector<std::uint8_t> sampleFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
                                      int input, const PictureSettings& settings) {
    return platform::samplePicture(camera, frameNumber, input, settings);
}

std::vector<std::uint8_t> deliveredFrame(const VirtualCamera& camera, std::uint32_t frameNumber,
                                         int input, const PictureSettings& settings) {
    return platform::deliveredPicture(camera, frameNumber, input, settings);
}

bool readFrameNumber(const std::uint8_t* bgrBottomUp, int width, int height,
                     std::uint32_t* frameNumber) {
    return platform::readCounter(bgrBottomUp, width, height, frameNumber);
}

std::int64_t captureTimeNs(int cameraIndex, std::uint32_t frameNumber) {
    return platform::recordedCaptureTime(cameraIndex, frameNumber);
}

// A fault acts where the platform asks injectedFault() for the same name, as _beginthread does.
// There a failing result stops the call before a thread starts, while a success code such as
// S_FALSE lets it run and is merely logged as its result.
void failCall(const std::string& name, HRESULT result, int fromCall, bool once) {
    platform::addFault(name, result, fromCall, once);
}

// The request becomes part of the fault's name, so "X" is registered as "ioctl(X)". The error
// number is carried unchanged in the HRESULT: 5 stays 5 and does not count as FAILED().
void failIoctl(const std::string& request, int error, int fromCall, bool once) {
    platform::addFault("ioctl(" + request + ")", static_cast<HRESULT>(error), fromCall, once);
}

void clearFaults() {
    platform::removeFaults();
}

std::vector<LoggedCall> callLog() {
    std::vector<LoggedCall> result;
    // Moving the detail out relies on loggedCalls() handing back a copy; from a reference to the
    // log itself it would empty the stored entries.
    for (platform::LoggedCallRecord& call : platform::loggedCalls())
        result.push_back({call.name, std::move(call.detail), call.result, call.thread});
    return result;
}

void clearCallLog() {
    platform::clearLoggedCalls();
}

// Counts whole-name matches, whatever their result: a refused _beginthread counts like a
// successful one, and a Sleep counts while it still sleeps, as it is logged first.
int callCount(const std::string& name) {
    std::vector<platform::LoggedCallRecord> log = platform::loggedCalls();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const auto& call) { return call.name == name; }));
}

long liveObjects() {
    return platform::liveObjectCount();
}

long outstandingReferences() {
    return platform::outstandingReferenceCount();
}

std::vector<std::string> liveObjectNames() {
    return platform::liveObjectDescriptions();
}

// The log is cleared last, so that entries the earlier steps may add go too.
void reset() {
    closeAllPropertyFrames();
    setInvisiblePropertyFrames(false);
    setPropertyWindowShowLimit(0);
    setPropertyWindowProgram("");
    removeCameras();
    platform::resetCameraSettings();
    clearFaults();
    clearCallLog();
}

} // namespace platform_testing
