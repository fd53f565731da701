/*
 * Exposes one camera's brightness, contrast, hue, saturation and exposure through three COM
 * objects that store no setting themselves. Reads copy the shared settings with cameraSettings and
 * writes edit them inside changeCameraSettings, both keyed by the camera index, so a value set
 * through one interface shows up in the others on their next read. The picture properties are
 * looked up through a pair of switches, one giving the field and one the range. The property
 * frame's object maps its own control ids onto the same fields.
 */
#include "devices/virtual/camera_controls.h"

#include "com/property_controls.h"
#include "core/object.h"
#include "core/tracing.h"
#include "devices/virtual/camera_settings.h"

#include <algorithm>

namespace platform {
namespace {

// The pointer leads into the settings object passed in, so it must not outlive that object.
// Callers dereference the result without a check, which holds because pictureRange has accepted
// the property first; a property added to one switch has to be added to the other.
int* pictureField(CameraSettings& settings, long property) {
    switch (property) {
    case VideoProcAmp_Brightness:
        return &settings.picture.brightness;
    case VideoProcAmp_Contrast:
        return &settings.picture.contrast;
    case VideoProcAmp_Hue:
        return &settings.picture.hue;
    case VideoProcAmp_Saturation:
        return &settings.picture.saturation;
    default:
        return nullptr;
    }
}

// Doubles as the test for a supported property: null here becomes E_PROP_ID_UNSUPPORTED in
// ProcAmp.
const SettingRange* pictureRange(long property) {
    switch (property) {
    case VideoProcAmp_Brightness:
        return &kBrightnessRange;
    case VideoProcAmp_Contrast:
        return &kContrastRange;
    case VideoProcAmp_Hue:
        return &kHueRange;
    case VideoProcAmp_Saturation:
        return &kSaturationRange;
    default:
        return nullptr;
    }
}

HRESULT describeRange(const SettingRange& range, long caps, long* minimum, long* maximum,
                      long* step, long* defaultValue, long* capsFlags) {
    // The five pointers are checked before anything is written, so a call that fails here leaves
    // the caller's variables as they were.
    if (!minimum || !maximum || !step || !defaultValue || !capsFlags)
        return E_POINTER;
    *minimum = range.minimum;
    *maximum = range.maximum;
    *step = range.step;
    *defaultValue = range.defaultValue;
    *capsFlags = caps;
    return S_OK;
}

// The property frame's controls, in page order.
enum ControlId : std::uint32_t {
    // The first four follow the order of the VideoProcAmp properties, which start at 0, because
    // SetValue subtracts kBrightness from an id to get the property. Reordering them, or putting
    // another control in between, would make it change the wrong field.
    kBrightness = 1,
    kContrast,
    kHue,
    kSaturation,
    kExposure,
    kExposureAuto,
};

} // namespace

class VirtualCameraControls::ProcAmp final : public IAMVideoProcAmp {
  public:
    ProcAmp(IUnknown& owner, int cameraIndex) : owner_(owner), cameraIndex_(cameraIndex) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetRange(long property, long* minimum, long* maximum, long* step, long* defaultValue,
                     long* capsFlags) override {
        return traced("IAMVideoProcAmp::GetRange", nullptr, [&]() -> HRESULT {
            // The property is looked up before the pointers are checked, so an unsupported
            // property is reported as such even when a pointer is null.
            const SettingRange* range = pictureRange(property);
            if (!range)
                return E_PROP_ID_UNSUPPORTED;
            return describeRange(*range, VideoProcAmp_Flags_Manual, minimum, maximum, step,
                                 defaultValue, capsFlags);
        });
    }

    HRESULT Set(long property, long value, long flags) override {
        return traced("IAMVideoProcAmp::Set", nullptr, [&]() -> HRESULT {
            const SettingRange* range = pictureRange(property);
            if (!range)
                return E_PROP_ID_UNSUPPORTED;
            if (flags != VideoProcAmp_Flags_Manual) // none of these has an automatic mode
                return E_INVALIDARG;
            // The edit runs inside changeCameraSettings, on the shared settings themselves and not
            // on a copy. The value goes through clampSetting instead of being tested here, so one
            // outside the range does not make the call fail.
            changeCameraSettings(cameraIndex_, [&](CameraSettings& settings) {
                *pictureField(settings, property) = clampSetting(*range, value);
            });
            return S_OK;
        });
    }

    HRESULT Get(long property, long* value, long* flags) override {
        return traced("IAMVideoProcAmp::Get", nullptr, [&]() -> HRESULT {
            if (!pictureRange(property))
                return E_PROP_ID_UNSUPPORTED;
            if (!value || !flags)
                return E_POINTER;
            // A local copy: pictureField needs an object it can point into, and the value is read
            // from this one snapshot.
            CameraSettings settings = cameraSettings(cameraIndex_);
            *value = *pictureField(settings, property);
            *flags = VideoProcAmp_Flags_Manual;
            return S_OK;
        });
    }

  private:
    // A plain reference without a count of its own. The filter holds these objects as part of
    // itself, so a counted reference back to it would keep it alive for good.
    IUnknown& owner_;
    const int cameraIndex_;
};

class VirtualCameraControls::CameraControl final : public IAMCameraControl {
  public:
    CameraControl(IUnknown& owner, int cameraIndex) : owner_(owner), cameraIndex_(cameraIndex) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetRange(long property, long* minimum, long* maximum, long* step, long* defaultValue,
                     long* capsFlags) override {
        return traced("IAMCameraControl::GetRange", nullptr, [&]() -> HRESULT {
            if (property != CameraControl_Exposure)
                return E_PROP_ID_UNSUPPORTED;
            return describeRange(kExposureRange,
                                 CameraControl_Flags_Auto | CameraControl_Flags_Manual, minimum,
                                 maximum, step, defaultValue, capsFlags);
        });
    }

    // Auto leaves the manual value as it was, for when the mode is switched back.
    HRESULT Set(long property, long value, long flags) override {
        return traced("IAMCameraControl::Set", nullptr, [&]() -> HRESULT {
            if (property != CameraControl_Exposure)
                return E_PROP_ID_UNSUPPORTED;
            // Exactly one mode must be given. Both together, which GetRange reports as the
            // capabilities, are refused just like no flag at all.
            if (flags != CameraControl_Flags_Auto && flags != CameraControl_Flags_Manual)
                return E_INVALIDARG;
            changeCameraSettings(cameraIndex_, [&](CameraSettings& settings) {
                settings.exposureAuto = flags == CameraControl_Flags_Auto;
                if (!settings.exposureAuto)
                    settings.exposure = clampSetting(kExposureRange, value);
            });
            return S_OK;
        });
    }

    HRESULT Get(long property, long* value, long* flags) override {
        return traced("IAMCameraControl::Get", nullptr, [&]() -> HRESULT {
            if (property != CameraControl_Exposure)
                return E_PROP_ID_UNSUPPORTED;
            if (!value || !flags)
                return E_POINTER;
            // Value and mode come from one snapshot, so they belong together. While the mode is
            // automatic the value reported is the stored manual one.
            CameraSettings settings = cameraSettings(cameraIndex_);
            *value = settings.exposure;
            *flags = settings.exposureAuto ? CameraControl_Flags_Auto : CameraControl_Flags_Manual;
            return S_OK;
        });
    }

  private:
    IUnknown& owner_;
    const int cameraIndex_;
};

class VirtualCameraControls::FrameControls final : public IPropertyControls {
  public:
    FrameControls(IUnknown& owner, int cameraIndex) : owner_(owner), cameraIndex_(cameraIndex) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetControls(std::vector<Control>* controls) override {
        if (!controls)
            return E_POINTER;
        // The whole list is built from one snapshot, so the exposure value and its automatic
        // switch cannot disagree within a call.
        const CameraSettings settings = cameraSettings(cameraIndex_);
        const auto integer = [](std::uint32_t id, const char* name, const SettingRange& range,
                                int value, const GUID& page, const char* className) {
            Control control;
            control.id = id;
            control.name = name;
            control.type = ControlType::Integer;
            control.minimum = range.minimum;
            control.maximum = range.maximum;
            control.step = range.step;
            control.defaultValue = range.defaultValue;
            control.value = value;
            control.page = page;
            control.className = className;
            return control;
        };
        const GUID& procAmp = CLSID_VideoProcAmpPropertyPage;
        const GUID& camera = CLSID_CameraControlPropertyPage;
        const platform_testing::PictureSettings& p = settings.picture;
        *controls = {
            integer(kBrightness, "Brightness", kBrightnessRange, p.brightness, procAmp,
                    "Video Proc Amp"),
            integer(kContrast, "Contrast", kContrastRange, p.contrast, procAmp, "Video Proc Amp"),
            integer(kHue, "Hue", kHueRange, p.hue, procAmp, "Video Proc Amp"),
            integer(kSaturation, "Saturation", kSaturationRange, p.saturation, procAmp,
                    "Video Proc Amp"),
            integer(kExposure, "Exposure", kExposureRange, settings.exposure, camera,
                    "Camera Control"),
        };
        // back() is the exposure entry only as long as the automatic switch has not been appended,
        // so this has to come before the push_back below.
        if (settings.exposureAuto)
            controls->back().flags |= ControlInactive;
        Control automatic;
        automatic.id = kExposureAuto;
        automatic.name = "Exposure, Auto";
        automatic.type = ControlType::Boolean;
        automatic.maximum = 1;
        automatic.defaultValue = 1;
        automatic.value = settings.exposureAuto ? 1 : 0;
        automatic.page = camera;
        automatic.className = "Camera Control";
        controls->push_back(automatic);
        return S_OK;
    }

    HRESULT GetValue(std::uint32_t id, std::int64_t* value) override {
        if (!value)
            return E_POINTER;
        // Looks the id up in a freshly built list, so the value is the one GetControls would show
        // at this moment, and an id that is not in the list is refused.
        std::vector<Control> controls;
        GetControls(&controls);
        for (const Control& control : controls) {
            if (control.id == id) {
                *value = control.value;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }

    HRESULT SetValue(std::uint32_t id, std::int64_t value) override {
        // Clipped while still 64 bits wide, because a long may have only 32 and the cast could
        // then wrap. A value of 5,000,000,000 becomes 1,000,000 here and is then brought into the
        // control's own range by clampSetting.
        const long clipped = static_cast<long>(std::clamp<std::int64_t>(value, -1000000, 1000000));
        switch (id) {
        case kBrightness:
        case kContrast:
        case kHue:
        case kSaturation: {
            // For example kHue is 3, and 3 - 1 gives 2, the value of VideoProcAmp_Hue. The case
            // labels above keep the result within 0 to 3, so both lookups below find their entry.
            const long property = static_cast<long>(id - kBrightness); // in the enum's order
            changeCameraSettings(cameraIndex_, [&](CameraSettings& settings) {
                *pictureField(settings, property) = clampSetting(*pictureRange(property), clipped);
            });
            return S_OK;
        }
        case kExposure:
            // Inactive while automatic: the value waits for the manual mode, as V4L2 keeps it.
            changeCameraSettings(cameraIndex_, [&](CameraSettings& settings) {
                settings.exposure = clampSetting(kExposureRange, clipped);
            });
            return S_OK;
        case kExposureAuto:
            // Any value other than 0 turns the automatic mode on. The stored exposure is left
            // alone and applies again once the mode is manual.
            changeCameraSettings(cameraIndex_, [&](CameraSettings& settings) {
                settings.exposureAuto = value != 0;
            });
            return S_OK;
        default:
            return E_INVALIDARG;
        }
    }

    // The counter is read without a camera index, so a new number says that settings changed but
    // not which control or camera it was.
    std::uint64_t ChangeCount() override { return settingsGeneration(); }

  private:
    IUnknown& owner_;
    const int cameraIndex_;
};

VirtualCameraControls::VirtualCameraControls(IUnknown& owner, int cameraIndex)
    : procAmp_(std::make_unique<ProcAmp>(owner, cameraIndex)),
      cameraControl_(std::make_unique<CameraControl>(owner, cameraIndex)),
      frameControls_(std::make_unique<FrameControls>(owner, cameraIndex)) {}

// Defined here, where the three nested classes are complete; the unique_ptr members could not
// delete them from the header, which only declares them.
VirtualCameraControls::~VirtualCameraControls() = default;

HRESULT VirtualCameraControls::query(REFIID iid, void** object) {
    // Passes plain pointers: the objects stay owned by this class whatever the client does with
    // its references.
    return queryControls(iid, object, procAmp_.get(), cameraControl_.get(), frameControls_.get());
}

} // namespace platform
