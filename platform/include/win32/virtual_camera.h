// What a virtual camera is: the configuration the test-control interface installs and the
// platform's virtual-camera source is built from.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform_testing {

// GREY: 8-bit luminance, top-down, width bytes a row. Y16: 16-bit little-endian grey, top-down,
// 2 x width bytes a row; its high byte is the GREY picture's and its low byte varies with the
// position and the frame, so that every bit of a value is tested.
enum class PixelFormat { RGB24, YUY2, MJPG, GREY, Y16 };

// How the camera's IAMStreamConfig::GetFormat describes the current format.
enum class FormatBlock {
    VideoInfo,          // FORMAT_VideoInfo with a full VIDEOINFOHEADER (the normal case)
    VideoInfo2,         // FORMAT_VideoInfo2 with a VIDEOINFOHEADER2
    TruncatedVideoInfo, // FORMAT_VideoInfo but cbFormat smaller than a VIDEOINFOHEADER
    NoFormat,           // FORMAT_None, cbFormat 0, pbFormat null
    NoMediaType,        // GetFormat succeeds and hands out no media type at all
};

// A further mode a camera offers: a pixel format over one size or a range of sizes, at one rate
// or over a range of rates.
struct CameraMode {
    PixelFormat format = PixelFormat::YUY2;
    int width = 640; // the size, or the smallest of a range
    int height = 480;
    int maxWidth = 0; // a range of sizes up to maxWidth x maxHeight; 0: one size
    int maxHeight = 0;
    int stepWidth = 1; // a range's granularity
    int stepHeight = 1;
    double framesPerSecond = 30.0;   // the rate, or the fastest of a range
    double minFramesPerSecond = 0.0; // a range of rates down to this; 0: one rate
};

struct VirtualCamera {
    std::u16string friendlyName = u"camTap Virtual Camera";
    bool hasFriendlyName = true;
    std::u16string description; // absent when empty
    bool hasPropertyBag = true; // BindToStorage fails when false
    // DevicePath; empty: \\?\root#camtap_virtual_camera#INDEX.
    std::u16string devicePath;
    // Further string properties of the bag (name, value), e.g. those a V4L2 device has:
    // "BusInfo", "Card", "Driver", "SerialNumber", "PortPath".
    std::vector<std::pair<std::u16string, std::u16string>> properties;
    int width = 320;
    int height = 240;
    PixelFormat format = PixelFormat::RGB24;
    bool topDown = false; // RGB24 only: the format reports a negative biHeight
    FormatBlock formatBlock = FormatBlock::VideoInfo;
    double framesPerSecond = 30.0;
    // What IAMStreamConfig lists after the camera's own mode (width, height, format,
    // framesPerSecond: the one it starts in). SetFormat, while the camera is stopped, switches
    // it to any size and rate of any listed mode; its pins then offer that format only. Empty:
    // the one mode, as the default cameras have.
    std::vector<CameraMode> modes;
    bool streamConfig = true; // false: the stream pins have no IAMStreamConfig
    bool previewPin = false;  // a preview pin beside the capture pin
    bool runAsync = false;    // IMediaControl::Run returns S_FALSE; frames follow shortly
    bool delivers = true;     // false: the source streams no sample at all
    // Crossbar upstream of the source: physical types of its input and output pins
    // (PhysicalConnectorType). No crossbar when both are empty. Each routed input shows a
    // picture of its own. The decoder output starts routed to input 0.
    std::vector<long> crossbarInputs;
    std::vector<long> crossbarOutputs;
    unsigned propertyPages = 2; // 0: the filter has no ISpecifyPropertyPages
    // Controls beside the picture's and exposure: focus (IAMCameraControl, 0..250 in steps of 5)
    // and white balance (IAMVideoProcAmp, 2800..6500 K in steps of 10), each with an automatic
    // setting that starts on, as exposure's does; and a "Power Line Frequency" menu (Disabled,
    // 50 Hz, 60 Hz) that neither interface names.
    bool focusControl = false;
    bool whiteBalanceControl = false;
    bool powerLineControl = false;
    // The property frame's exposure control in 100 us units, as a V4L2 webcam's exposure_absolute
    // counts it (IAMCameraControl still counts log2 seconds).
    bool exposureIn100us = false;
    // A driver that takes a control's mode before its value: a manual value sent while the
    // control's automatic setting is on is dropped (IAMCameraControl/IAMVideoProcAmp::Set with
    // the Manual flag only switches automatic off) or refused (the value control itself, while
    // inactive). A caller has to switch automatic off first, then set the value.
    bool modeBeforeValue = false;
};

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

} // namespace platform_testing
