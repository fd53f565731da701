/*
 * Holds the process-wide list of installed virtual cameras behind a mutex. The first access fills
 * it from an environment variable that gives a count of default cameras; setInstalledCameras can
 * then replace it as a whole. Readers get a copy, so a later replacement does not touch a list
 * already handed out.
 */
#include "devices/camera_list.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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
    // strtol reports overflow only through errno and never clears it, so an older error would
    // otherwise reject a good count.
    errno = 0;
    long count = std::strtol(text, &end, 10);
    // strtol skips leading blanks; trailing ones are taken alike.
    const char* rest = end;
    while (std::isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    // Accepts "3" and " 3 "; refuses "3x", "-1", "65" and an empty value, for which end equals
    // text. A refused value leaves no cameras, just as an unset one does, but with a message.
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
    std::mutex mutex;
    std::vector<platform_testing::VirtualCamera> cameras; // guarded by mutex; any thread
};

// The environment is read once, by whichever access comes first.
CameraList& cameraList() {
    // The language runs a local static's initializer once even when threads race here, so cameras
    // is filled without taking the mutex.
    static CameraList* list = [] {
        auto* created = new CameraList; // used by streaming threads until exit
        created->cameras = camerasFromEnvironment();
        return created;
    }();
    return *list;
}

} // namespace

// cameraList() reads the environment first if nothing has yet, so that a later access cannot
// overwrite the list set here.
void setInstalledCameras(std::vector<platform_testing::VirtualCamera> cameras) {
    CameraList& list = cameraList();
    std::lock_guard lock(list.mutex);
    list.cameras = std::move(cameras);
}

// Even indexes give 320x240 and odd ones 640x480, so neighbouring cameras differ in size. Index 1
// is "camTap Virtual Camera 1" at 640x480.
platform_testing::VirtualCamera defaultVirtualCamera(int index) {
    using platform_testing::PixelFormat;
    using platform_testing::VirtualCamera;
    VirtualCamera camera;
    bool large = index % 2 != 0;
    camera.width = large ? 640 : 320;
    camera.height = large ? 480 : 240;
    camera.format = PixelFormat::RGB24;
    camera.framesPerSecond = 30.0;
    camera.propertyPages = 2;
    std::string number = std::to_string(index);
    std::string size = std::to_string(camera.width) + "x" + std::to_string(camera.height);
    // Copying char by char into UTF-16 is correct only because these strings are pure ASCII.
    camera.friendlyName = u"camTap Virtual Camera " + std::u16string(number.begin(), number.end());
    std::string description = "camTap test pattern camera, " + size + " RGB24 at 30 fps";
    camera.description = std::u16string(description.begin(), description.end());
    return camera;
}

std::vector<platform_testing::VirtualCamera> installedCameras() {
    CameraList& list = cameraList();
    std::lock_guard lock(list.mutex);
    return list.cameras;
}

} // namespace platform
