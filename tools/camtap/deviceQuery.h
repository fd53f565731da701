// What the camtap tool asks DirectShow directly: the device list with each device's path and
// current format, and the capabilities of a device's stream configuration. The library's class
// answers neither without opening (and so streaming) a device.
#pragma once

#include <string>
#include <vector>

namespace camtap_tool {

struct videoFormat {
    std::string pixelFormat; // "RGB24", "YUY2", "MJPG", another FOURCC, or "unknown"
    int width = 0;
    int height = 0;
    double framesPerSecond = 0; // 0 when the format does not say
};

struct deviceInfo {
    std::string name; // friendly name, else description; empty when it has neither
    std::string path; // DevicePath property; empty when absent
    bool propertiesReadable = false;
    bool hasFormat = false; // the stream's current format could be read
    videoFormat format;
};

// One capability of IAMStreamConfig: the media type it offers and the ranges around it.
struct formatCapability {
    videoFormat format;
    int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    int stepX = 0, stepY = 0;
    double minFramesPerSecond = 0, maxFramesPerSecond = 0;
};

// Every video input device in list order (the order of the library's device indexes). Runs
// on a thread for which COM is initialised. False when the system device enumerator could not
// be made.
bool listDevices(std::vector<deviceInfo>& devices);

// The friendly name (else the description) of device `index`; false when there is no such
// device or it has no readable name.
bool deviceName(int index, std::string& name);

enum class formatsResult { ok, notFound, noStreamConfig };
// The capabilities of device `index`, and its description in `device`.
formatsResult deviceFormats(int index, deviceInfo& device,
                            std::vector<formatCapability>& capabilities);

// "320 x 240 RGB24, 30 fps" (the rate left out when unknown).
std::string describe(const videoFormat& format);
// The capability's format, and the ranges of size and rate around it where it has any:
// "640 x 480 YUY2, 30 fps (sizes 160 x 120 to 1280 x 960 in steps of 8 x 8, 5 to 30 fps)".
std::string describe(const formatCapability& capability);
// A rate with at most two decimals and no trailing zeros: "30", "29.97", "7.5".
std::string rateText(double framesPerSecond);

} // namespace camtap_tool
