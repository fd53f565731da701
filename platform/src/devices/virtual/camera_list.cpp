/*
 * Keeps one process-wide list of virtual cameras behind a mutex and decides which camera
 * descriptions can be represented. The first access, whether it reads or replaces the list, fills
 * it from CAMTAP_VIRTUAL_CAMERAS; after that setInstalledCameras swaps the whole list and
 * installedCameras hands out copies. cameraRefusal and modeRefusal call each other: a further mode
 * is turned into a camera without modes and sent back through the same limits. setInstalledCameras
 * checks nothing itself, so those limits hold only if its caller asks cameraRefusal first.
 */
#include "devices/virtual/camera_list.h"

#include "core/mutex.h"
#include "media/formats.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

// More than any caller of the device list can address; larger values are taken for typos.
constexpr long kMaxEnvironmentCameras = 64;

std::vector<platform_testing::VirtualCamera> camerasFromEnvironment() {
    const char* text = std::getenv("CAMTAP_VIRTUAL_CAMERAS");
    if (!text)
        return {};
    char* end = nullptr;
    // strtol reports overflow through errno and does not reset it on success, so an older error
    // would otherwise reject a good count.
    errno = 0;
    long count = std::strtol(text, &end, 10);
    // strtol skips leading blanks; trailing ones are taken alike.
    const char* rest = end;
    // isspace is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    while (std::isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    // " 3 " gives three cameras and "0" none; "3x" stops at the x, "65" exceeds the limit, and
    // text without a number leaves end at its start. A refused value installs no cameras rather
    // than a clamped count.
    if (end == text || *rest != '\0' || errno != 0 || count < 0 || count > kMaxEnvironmentCameras) {
        std::fprintf(stderr,
                     "camTap platform: ignoring CAMTAP_VIRTUAL_CAMERAS=\"%s\" (expected a count "
                     "from 0 to %ld)\n",
                     text, kMaxEnvironmentCameras);
        return {};
    }
    std::vector<platform_testing::VirtualCamera> cameras;
    for (int i = 0; i < count; ++i)
        cameras.push_back(defaultVirtualCamera(i));
    return cameras;
}

struct CameraList {
    CameraList() : cameras(camerasFromEnvironment()) {}

    Mutex mutex;
    std::vector<platform_testing::VirtualCamera> cameras PLATFORM_GUARDED_BY(mutex); // any thread
};

// The environment is read once, by whichever access comes first.
CameraList& cameraList() {
    static CameraList* list = new CameraList; // used by streaming threads until exit
    return *list;
}

// Room a sample has past its frame (the cameras' pools add it), within a LONG's length.
constexpr std::size_t kLargestFrame = static_cast<std::size_t>(INT32_MAX) - 64;

} // namespace

namespace {

bool validRate(double fps) {
    return std::isfinite(fps) && fps >= 1.0 / 3600 && fps <= 1000;
}

// Why a further mode cannot be represented; empty when it can.
std::string modeRefusal(const platform_testing::VirtualCamera& camera,
                        const platform_testing::CameraMode& mode) {
    if (mode.width < 1 || mode.height < 1)
        return "a size of " + std::to_string(mode.width) + "x" + std::to_string(mode.height);
    // A maximum of 0 fixes that dimension and its step is ignored. Width 320 with maxWidth 640
    // needs a stepWidth of at least 1, while maxWidth 160 is refused.
    if ((mode.maxWidth > 0 && (mode.maxWidth < mode.width || mode.stepWidth < 1)) ||
        (mode.maxHeight > 0 && (mode.maxHeight < mode.height || mode.stepHeight < 1)) ||
        mode.maxWidth < 0 || mode.maxHeight < 0)
        return "a range of sizes that does not go up from its smallest in steps of at least 1";
    // A minimum rate of 0 means the mode has a single rate; any other minimum must be valid itself
    // and not exceed framesPerSecond.
    if (!validRate(mode.framesPerSecond) ||
        (mode.minFramesPerSecond != 0 &&
         (!validRate(mode.minFramesPerSecond) || mode.minFramesPerSecond > mode.framesPerSecond)))
        return "a rate outside 1/3600 to 1000 frames per second, or a range of rates upside down";
    // Held to the limits of a camera that streams its largest frames.
    platform_testing::VirtualCamera largest = camera;
    // Without this the call below would check the same modes again and never return.
    largest.modes.clear();
    // cameraRefusal skips the size limits for a camera that does not deliver, so a mode is checked
    // as if it did.
    largest.delivers = true;
    largest.format = mode.format;
    largest.width = mode.maxWidth > 0 ? mode.maxWidth : mode.width;
    largest.height = mode.maxHeight > 0 ? mode.maxHeight : mode.height;
    largest.framesPerSecond = mode.framesPerSecond;
    return cameraRefusal(largest);
}

} // namespace

std::string cameraRefusal(const platform_testing::VirtualCamera& camera) {
    using platform_testing::PixelFormat;
    for (size_t i = 0; i < camera.modes.size(); ++i) {
        std::string reason = modeRefusal(camera, camera.modes[i]);
        if (!reason.empty())
            return "its mode " + std::to_string(i + 1) + " has " + reason;
    }
    double fps = camera.framesPerSecond;
    // Comparisons with NaN are false, so the range test below would let it through. Zero and
    // negative rates pass both tests here, though modeRefusal refuses them for a mode.
    if (!std::isfinite(fps))
        return "its frame rate is not a number of frames per second";
    if (fps > 0 && (fps < 1.0 / 3600 || fps > 1000))
        return "its frame rate " + std::to_string(fps) +
               " is outside 1/3600 to 1000 frames per second";
    // Negating INT_MIN overflows an int. This comes before the early return, so it also applies to
    // cameras that deliver nothing.
    if (camera.topDown && camera.height == INT_MIN)
        return "a top-down height of INT_MIN has no row count";
    if (!camera.delivers)
        return {};
    const std::string size = std::to_string(camera.width) + "x" + std::to_string(camera.height);
    if (camera.width < 1 || camera.height < 1)
        return "a streaming camera needs a width and height of at least 1, not " + size;
    // The RGB24 size counts for every format; YUY2 and MJPG can only raise the requirement.
    std::size_t frame = platform::rgb24FrameBytes(camera.width, camera.height);
    if (camera.format == PixelFormat::YUY2)
        frame = std::max(frame, platform::yuy2FrameBytes(camera.width, camera.height));
    if (camera.format == PixelFormat::MJPG && frame <= kLargestFrame) {
        std::size_t capacity = platform::mjpgFrameCapacity(camera.width, camera.height);
        // A capacity of 0 becomes SIZE_MAX so that the limit below refuses it instead of falling
        // back to the RGB24 size.
        frame = capacity == 0 ? SIZE_MAX : std::max(frame, capacity);
    }
    if (frame > kLargestFrame)
        return "its frames at " + size + " would need more bytes than a sample can hold (" +
               std::to_string(kLargestFrame) + ")";
    return {};
}

void setInstalledCameras(std::vector<platform_testing::VirtualCamera> cameras) {
    CameraList& list = cameraList();
    MutexLock lock(list.mutex);
    list.cameras = std::move(cameras);
}

platform_testing::VirtualCamera cameraInMode(const platform_testing::VirtualCamera& camera,
                                             int width, int height,
                                             platform_testing::PixelFormat format, double fps) {
    // Everything else, including the name, orientation and list of modes, stays as in the given
    // camera. The values are not checked here.
    platform_testing::VirtualCamera result = camera;
    result.width = width;
    result.height = height;
    result.format = format;
    result.framesPerSecond = fps;
    return result;
}

platform_testing::VirtualCamera defaultVirtualCamera(int index) {
    using platform_testing::PixelFormat;
    using platform_testing::VirtualCamera;
    VirtualCamera camera;
    // Even indices get 320x240 and odd ones 640x480, so two neighbouring cameras differ in size.
    bool large = index % 2 != 0;
    camera.width = large ? 640 : 320;
    camera.height = large ? 480 : 240;
    camera.format = PixelFormat::RGB24;
    camera.framesPerSecond = 30.0;
    camera.propertyPages = 2;
    std::string number = std::to_string(index);
    std::string size = std::to_string(camera.width) + "x" + std::to_string(camera.height);
    // Digits are ASCII, so widening them one char at a time yields valid UTF-16.
    camera.friendlyName = u"camTap Virtual Camera " + std::u16string(number.begin(), number.end());
    std::string description = "camTap test pattern camera, " + size + " RGB24 at 30 fps";
    camera.description = std::u16string(description.begin(), description.end());
    return camera;
}

std::vector<platform_testing::VirtualCamera> installedCameras() {
    CameraList& list = cameraList();
    // The copy is complete before the lock is released, so a later replacement cannot affect the
    // caller's list.
    MutexLock lock(list.mutex);
    return list.cameras;
}

} // namespace platform
