// The controls of the installed virtual cameras, kept per installed camera index: every filter
// instance bound for a camera (the running graph's, a settings window's) reads and changes the
// same values, as a driver's controls belong to the device and not to a handle on it.
#pragma once

#include "win32/virtual_camera.h"

#include <cstdint>
#include <functional>

namespace platform {

struct CameraSettings {
    platform_testing::PictureSettings picture;
    int exposure = -5; // log2 of seconds: 1/32 s
    bool exposureAuto = true;
    int focus = 0;
    bool focusAuto = true;
    int whiteBalance = 4600; // kelvin
    bool whiteBalanceAuto = true;
    int powerLine = 2; // the menu's entry: 0 disabled, 1 50 Hz, 2 60 Hz
    bool operator==(const CameraSettings&) const = default;
};

// The ranges the cameras report (IAMVideoProcAmp / IAMCameraControl GetRange).
struct SettingRange {
    int minimum, maximum, step, defaultValue;
};
inline constexpr SettingRange kBrightnessRange = {-100, 100, 1, 0};
inline constexpr SettingRange kContrastRange = {0, 200, 1, 100};
inline constexpr SettingRange kHueRange = {-180, 180, 1, 0};
inline constexpr SettingRange kSaturationRange = {0, 200, 1, 100};
inline constexpr SettingRange kExposureRange = {-10, -1, 1, -5};
inline constexpr SettingRange kFocusRange = {0, 250, 5, 0};
inline constexpr SettingRange kWhiteBalanceRange = {2800, 6500, 10, 4600};
inline constexpr SettingRange kPowerLineRange = {0, 2, 1, 2};

// Clamped into the range and onto its steps, as a driver takes an out-of-range value.
int clampSetting(const SettingRange& range, long value);

CameraSettings cameraSettings(int cameraIndex);
// Changes the camera's settings in one step (two windows changing different controls at once
// both count); a change bumps settingsGeneration.
void changeCameraSettings(int cameraIndex, const std::function<void(CameraSettings&)>& change);
// One counter for all cameras: a streaming thread compares it with what it last saw before it
// looks up its own camera's settings, so an unchanged frame costs one atomic load.
std::uint64_t settingsGeneration();
// Every camera back to the defaults.
void resetCameraSettings();

} // namespace platform
