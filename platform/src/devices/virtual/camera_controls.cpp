/*
 * Presents one virtual camera's settings through three COM interfaces: IAMVideoProcAmp,
 * IAMCameraControl and the property frame's IPropertyControls. All three work from the table
 * kProperties, whose rows hold the range, the accessors into CameraSettings and the condition
 * under which a camera has the property. They keep no values themselves: each read takes the
 * settings by camera index and each write goes through changeCameraSettings, so a change made
 * through one interface shows in the others. VirtualCameraControls owns the three objects and the
 * Setup they refer to, and query offers them to callers.
 */
#include "devices/virtual/camera_controls.h"

#include "com/property_controls.h"
#include "core/object.h"
#include "core/tracing.h"
#include "devices/virtual/camera_settings.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform {
namespace {

using platform_testing::VirtualCamera;

// The property frame's controls, in page order (the first six as every camera has them).
enum ControlId : std::uint32_t {
    // Counting starts at 1, which leaves 0 free as the autoId of properties without an automatic
    // mode.
    kBrightness = 1,
    kContrast,
    kHue,
    kSaturation,
    kExposure,
    kExposureAuto,
    kFocus,
    kFocusAuto,
    kWhiteBalance,
    kWhiteBalanceAuto,
    kPowerLine,
};

// A property of one of the two interfaces: its value in the camera's settings and, for a
// cluster, the automatic mode that governs it.
struct Property {
    // Part of the key, not just a label: the two interfaces number their properties independently,
    // so CameraControl_Exposure and VideoProcAmp_Sharpness are both 4.
    bool camera; // IAMCameraControl; else IAMVideoProcAmp
    long property;
    const SettingRange* range;
    // The accessors take the settings as an argument, so the same row serves to read a local copy
    // and to change the settings inside changeCameraSettings.
    int& (*value)(CameraSettings&);
    bool* (*automatic)(CameraSettings&); // null: manual only
    bool VirtualCamera::*present;        // null: every camera has it
    std::uint32_t valueId, autoId;
    const char *valueName, *autoName;
};

// GetControls lists the controls in the order of these rows. A row with an automatic accessor must
// also have an autoId and autoName, because GetControls then adds a second control for the mode.
const Property kProperties[] = {
    {false, VideoProcAmp_Brightness, &kBrightnessRange,
     [](CameraSettings& s) -> int& { return s.picture.brightness; }, nullptr, nullptr, kBrightness,
     0, "Brightness", nullptr},
    {false, VideoProcAmp_Contrast, &kContrastRange,
     [](CameraSettings& s) -> int& { return s.picture.contrast; }, nullptr, nullptr, kContrast, 0,
     "Contrast", nullptr},
    {false, VideoProcAmp_Hue, &kHueRange, [](CameraSettings& s) -> int& { return s.picture.hue; },
     nullptr, nullptr, kHue, 0, "Hue", nullptr},
    {false, VideoProcAmp_Saturation, &kSaturationRange,
     [](CameraSettings& s) -> int& { return s.picture.saturation; }, nullptr, nullptr, kSaturation,
     0, "Saturation", nullptr},
    {false, VideoProcAmp_WhiteBalance, &kWhiteBalanceRange,
     [](CameraSettings& s) -> int& { return s.whiteBalance; },
     [](CameraSettings& s) { return &s.whiteBalanceAuto; }, &VirtualCamera::whiteBalanceControl,
     kWhiteBalance, kWhiteBalanceAuto, "White Balance Temperature", "White Balance, Automatic"},
    {true, CameraControl_Exposure, &kExposureRange,
     [](CameraSettings& s) -> int& { return s.exposure; },
     [](CameraSettings& s) { return &s.exposureAuto; }, nullptr, kExposure, kExposureAuto,
     "Exposure", "Exposure, Auto"},
    {true, CameraControl_Focus, &kFocusRange, [](CameraSettings& s) -> int& { return s.focus; },
     [](CameraSettings& s) { return &s.focusAuto; }, &VirtualCamera::focusControl, kFocus,
     kFocusAuto, "Focus, Absolute", "Focus, Automatic Continuous"},
};

// An exposure of 2^log2 seconds in 100 us units, and back to the nearest whole log2.
std::int64_t hundredMicros(std::int64_t log2) {
    // One second is 10000 units, so -5 gives 10000 / 32 = 312.5, rounded to 313. The way back
    // takes log2(313 / 10000), about -4.998, and rounds it to -5 again.
    return std::llround(std::ldexp(10000.0, static_cast<int>(log2)));
}

long log2Seconds(std::int64_t units) {
    // Zero and negative values count as 1 unit, since they have no logarithm; 1 unit gives about
    // -13.29, so -13.
    return std::lround(std::log2(static_cast<double>(std::max<std::int64_t>(units, 1)) / 10000.0));
}

// The numbers are what settings.powerLine holds, so they have to agree with kPowerLineRange,
// against which SetValue checks.
const ControlMenuEntry kPowerLineEntries[] = {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}};

HRESULT describeRange(const SettingRange& range, long caps, long* minimum, long* maximum,
                      long* step, long* defaultValue, long* capsFlags) {
    // All pointers are tested before the first write, so a failing call leaves the caller's
    // variables untouched.
    if (!minimum || !maximum || !step || !defaultValue || !capsFlags)
        return E_POINTER;
    *minimum = range.minimum;
    *maximum = range.maximum;
    *step = range.step;
    *defaultValue = range.defaultValue;
    *capsFlags = caps;
    return S_OK;
}

} // namespace

// What the camera's configuration gives its controls; shared by the three interfaces.
struct VirtualCameraControls::Setup {
    // Selects the settings that belong to this camera; the camera member beside it only says which
    // controls exist and how they behave.
    int cameraIndex;
    VirtualCamera camera;

    bool has(const Property& property) const {
        return !property.present || camera.*property.present;
    }
    // The result points into the static table, so it stays valid after the call. A property this
    // camera lacks gives null just as an unknown number does, and both end as
    // E_PROP_ID_UNSUPPORTED.
    const Property* find(bool cameraControl, long property) const {
        for (const Property& entry : kProperties)
            if (entry.camera == cameraControl && entry.property == property && has(entry))
                return &entry;
        return nullptr;
    }
};

// IAMVideoProcAmp and IAMCameraControl: one shape over the property table, with flags of their
// own for Auto and Manual (both interfaces give them the same values).
template <bool kCamera> class PropertyInterface {
  public:
    // Keeps a reference to the Setup, which must therefore outlive this object.
    PropertyInterface(const VirtualCameraControls::Setup& setup) : setup_(setup) {}

    HRESULT getRange(long property, long* minimum, long* maximum, long* step, long* defaultValue,
                     long* capsFlags) {
        const Property* found = setup_.find(kCamera, property);
        if (!found)
            return E_PROP_ID_UNSUPPORTED;
        // Exposure reports Auto and Manual together, Brightness only Manual; set accepts a mode by
        // the same rule.
        const long caps = found->automatic ? kAuto | kManual : kManual;
        return describeRange(*found->range, caps, minimum, maximum, step, defaultValue, capsFlags);
    }

    // Auto leaves the manual value as it was, for when the mode is switched back. A camera that
    // takes the mode before the value drops a manual value sent while automatic was on.
    HRESULT set(long property, long value, long flags) {
        const Property* found = setup_.find(kCamera, property);
        if (!found)
            return E_PROP_ID_UNSUPPORTED;
        // The flags must equal one mode exactly. Zero, both bits at once, and Auto for a property
        // that has only a manual value are refused before any setting changes.
        if (flags != kManual && (flags != kAuto || !found->automatic))
            return E_INVALIDARG;
        changeCameraSettings(setup_.cameraIndex, [&](CameraSettings& settings) {
            bool* automatic = found->automatic ? found->automatic(settings) : nullptr;
            // Read before the mode is overwritten below, as the test on the value needs the old
            // mode. With modeBeforeValue and automatic on, a first Manual call with 10 only
            // switches the mode and still returns S_OK; a second one stores the 10.
            const bool wasAutomatic = automatic && *automatic;
            if (automatic)
                *automatic = flags == kAuto;
            if (flags == kManual && !(wasAutomatic && setup_.camera.modeBeforeValue))
                found->value(settings) = clampSetting(*found->range, value);
        });
        return S_OK;
    }

    HRESULT get(long property, long* value, long* flags) {
        const Property* found = setup_.find(kCamera, property);
        if (!found)
            return E_PROP_ID_UNSUPPORTED;
        if (!value || !flags)
            return E_POINTER;
        // A local copy, because the accessors want a non-const reference. While automatic is on,
        // the value returned is the stored manual one, marked with the Auto flag.
        CameraSettings settings = cameraSettings(setup_.cameraIndex);
        *value = found->value(settings);
        *flags = found->automatic && *found->automatic(settings) ? kAuto : kManual;
        return S_OK;
    }

  private:
    static constexpr long kAuto = VideoProcAmp_Flags_Auto;
    static constexpr long kManual = VideoProcAmp_Flags_Manual;
    // One template can serve both interfaces only while their flag values agree.
    static_assert(kAuto == CameraControl_Flags_Auto && kManual == CameraControl_Flags_Manual);

    const VirtualCameraControls::Setup& setup_;
};

// Adds tracing and the COM identity to PropertyInterface<false>; the logic, including the pointer
// checks, is in the template.
class VirtualCameraControls::ProcAmp final : public IAMVideoProcAmp {
  public:
    ProcAmp(IUnknown& owner, const Setup& setup) : owner_(owner), properties_(setup) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetRange(long property, long* minimum, long* maximum, long* step, long* defaultValue,
                     long* capsFlags) override {
        return traced("IAMVideoProcAmp::GetRange", nullptr, [&] {
            return properties_.getRange(property, minimum, maximum, step, defaultValue, capsFlags);
        });
    }
    HRESULT Set(long property, long value, long flags) override {
        return traced("IAMVideoProcAmp::Set", nullptr,
                      [&] { return properties_.set(property, value, flags); });
    }
    HRESULT Get(long property, long* value, long* flags) override {
        return traced("IAMVideoProcAmp::Get", nullptr,
                      [&] { return properties_.get(property, value, flags); });
    }

  private:
    // Stored without taking a reference in the constructor, so the owner has to outlive this
    // object.
    IUnknown& owner_;
    PropertyInterface<false> properties_;
};

// The counterpart of ProcAmp for the rows marked as camera properties. Both work on the same
// settings, so they differ only in which rows they can find.
class VirtualCameraControls::CameraControl final : public IAMCameraControl {
  public:
    CameraControl(IUnknown& owner, const Setup& setup) : owner_(owner), properties_(setup) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetRange(long property, long* minimum, long* maximum, long* step, long* defaultValue,
                     long* capsFlags) override {
        return traced("IAMCameraControl::GetRange", nullptr, [&] {
            return properties_.getRange(property, minimum, maximum, step, defaultValue, capsFlags);
        });
    }
    HRESULT Set(long property, long value, long flags) override {
        return traced("IAMCameraControl::Set", nullptr,
                      [&] { return properties_.set(property, value, flags); });
    }
    HRESULT Get(long property, long* value, long* flags) override {
        return traced("IAMCameraControl::Get", nullptr,
                      [&] { return properties_.get(property, value, flags); });
    }

  private:
    IUnknown& owner_;
    PropertyInterface<true> properties_;
};

// Gives the property frame one flat list, addressed by ControlId instead of by interface and
// property number. It also carries the power line menu, which has no row in the table and is
// handled separately in GetControls and SetValue.
class VirtualCameraControls::FrameControls final : public IPropertyControls {
  public:
    FrameControls(IUnknown& owner, const Setup& setup) : owner_(owner), setup_(setup) {}
    PLATFORM_OWNED_UNKNOWN

    HRESULT GetControls(std::vector<Control>* controls) override {
        if (!controls)
            return E_POINTER;
        controls->clear();
        // One copy serves the whole list, so a value and the state of its automatic mode come from
        // the same moment.
        CameraSettings settings = cameraSettings(setup_.cameraIndex);
        for (const Property& property : kProperties) {
            if (!setup_.has(property))
                continue;
            const GUID& page =
                property.camera ? CLSID_CameraControlPropertyPage : CLSID_VideoProcAmpPropertyPage;
            const char* className = property.camera ? "Camera Control" : "Video Proc Amp";
            Control value;
            value.id = property.valueId;
            value.name = property.valueName;
            value.minimum = property.range->minimum;
            value.maximum = property.range->maximum;
            value.step = property.range->step;
            value.defaultValue = property.range->defaultValue;
            value.value = property.value(settings);
            value.page = page;
            value.className = className;
            value.property = property.property;
            // Only this view changes units; IAMCameraControl goes on giving the exposure as log2
            // seconds. SetValue has to convert back under the same condition.
            if (property.valueId == kExposure && setup_.camera.exposureIn100us) {
                // As a V4L2 webcam counts it: the same steps, in 100 us.
                value.unit = "100 us";
                value.minimum = hundredMicros(value.minimum);
                value.maximum = hundredMicros(value.maximum);
                value.defaultValue = hundredMicros(value.defaultValue);
                value.value = hundredMicros(value.value);
                // The converted values are not evenly spaced (-5, -4 and -3 give 313, 625 and
                // 1250), so no larger step would reach them all. SetValue rounds a value in
                // between to the nearest power of two.
                value.step = 1;
            }
            // The value stays in the list while automatic governs it, showing what the manual mode
            // will return to.
            if (property.automatic && *property.automatic(settings))
                value.flags |= ControlInactive;
            controls->push_back(value);
            if (!property.automatic)
                continue;
            // The mode follows its value directly and carries the same page and property number;
            // automaticMode tells the two apart.
            Control automatic;
            automatic.id = property.autoId;
            automatic.name = property.autoName;
            automatic.type = ControlType::Boolean;
            automatic.maximum = 1;
            automatic.defaultValue = 1;
            automatic.value = *property.automatic(settings) ? 1 : 0;
            automatic.page = page;
            automatic.className = className;
            automatic.property = property.property;
            automatic.automaticMode = true;
            controls->push_back(automatic);
        }
        // Comes after the loop, so the menu is the last control in the list.
        if (setup_.camera.powerLineControl) {
            Control menu;
            menu.id = kPowerLine;
            menu.name = "Power Line Frequency";
            menu.type = ControlType::Menu;
            menu.minimum = kPowerLineRange.minimum;
            menu.maximum = kPowerLineRange.maximum;
            menu.defaultValue = kPowerLineRange.defaultValue;
            menu.value = settings.powerLine;
            menu.menu.assign(std::begin(kPowerLineEntries), std::end(kPowerLineEntries));
            menu.page = CLSID_VideoProcAmpPropertyPage;
            menu.className = "Video Proc Amp";
            controls->push_back(menu);
        }
        return S_OK;
    }

    HRESULT GetValue(std::uint32_t id, std::int64_t* value) override {
        if (!value)
            return E_POINTER;
        std::vector<Control> controls;
        // Going through the full list gives the value in the units GetControls reports, and leaves
        // out the controls this camera lacks, whose ids end in E_INVALIDARG.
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
        // Bounds the 64-bit request before it is narrowed to long: 5000000000 becomes 1000000 and
        // cannot wrap to some unrelated number. Table properties still pass through clampSetting
        // afterwards.
        const long clipped = static_cast<long>(std::clamp<std::int64_t>(value, -1000000, 1000000));
        if (id == kPowerLine && setup_.camera.powerLineControl) {
            // A menu value names an entry, so one outside the range is refused here, where a
            // slider's value would be clamped.
            if (clipped < kPowerLineRange.minimum || clipped > kPowerLineRange.maximum)
                return E_INVALIDARG; // no such entry
            changeCameraSettings(setup_.cameraIndex,
                                 [&](CameraSettings& settings) { settings.powerLine = clipped; });
            return S_OK;
        }
        for (const Property& property : kProperties) {
            if (!setup_.has(property))
                continue;
            // The second test matters for id 0: it equals the autoId of the manual-only rows,
            // whose accessor is null and must not be called.
            if (id == property.autoId && property.automatic) {
                // Any nonzero value turns automatic on. The manual value is left alone, so it is
                // back in force once the mode is switched off.
                changeCameraSettings(setup_.cameraIndex, [&](CameraSettings& settings) {
                    *property.automatic(settings) = value != 0;
                });
                return S_OK;
            }
            if (id != property.valueId)
                continue;
            // Inactive while automatic: the value waits for the manual mode, as V4L2 keeps it,
            // unless the camera refuses it then.
            long wanted = clipped;
            // Converts the value as it came, not the clipped one, into the log2 scale that the
            // range and the settings use: 625 units are 0.0625 s, so -4.
            if (id == kExposure && setup_.camera.exposureIn100us)
                wanted = log2Seconds(value);
            // Set from inside the change, where the current mode is known. A camera with
            // modeBeforeValue answers E_ACCESSDENIED here while automatic is on, whereas
            // PropertyInterface::set drops the value and reports success.
            HRESULT result = S_OK;
            changeCameraSettings(setup_.cameraIndex, [&](CameraSettings& settings) {
                if (property.automatic && *property.automatic(settings) &&
                    setup_.camera.modeBeforeValue)
                    result = E_ACCESSDENIED;
                else
                    property.value(settings) = clampSetting(*property.range, wanted);
            });
            return result;
        }
        return E_INVALIDARG;
    }

    // Asked for without a camera index, so a new count does not say which camera changed; a caller
    // has to read the values again to find out.
    std::uint64_t ChangeCount() override { return settingsGeneration(); }

  private:
    IUnknown& owner_;
    const Setup& setup_;
};

// The three objects keep references to *setup_, so setup_ must be declared before them in the
// class: members are built in declaration order, whatever the order written here. Holding Setup on
// the heap keeps its address fixed.
VirtualCameraControls::VirtualCameraControls(IUnknown& owner, int cameraIndex,
                                             const VirtualCamera& camera)
    : setup_(std::make_unique<Setup>(Setup{cameraIndex, camera})),
      procAmp_(std::make_unique<ProcAmp>(owner, *setup_)),
      cameraControl_(std::make_unique<CameraControl>(owner, *setup_)),
      frameControls_(std::make_unique<FrameControls>(owner, *setup_)) {}

// Defaulted here, where the nested types are complete; the unique_ptr members could not delete
// them from a place that sees only their declarations.
VirtualCameraControls::~VirtualCameraControls() = default;

// Passes plain pointers; the unique_ptr members keep ownership, so an interface handed out is
// usable only as long as this object exists.
HRESULT VirtualCameraControls::query(REFIID iid, void** object) {
    return queryControls(iid, object, procAmp_.get(), cameraControl_.get(), frameControls_.get());
}

} // namespace platform
