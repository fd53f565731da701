// A device's controls from code: IAMVideoProcAmp and IAMCameraControl for what they name, the
// platform's control listing for the driver's other controls, on the source filter of the
// running graph.
#include "camTap.h"

#include "captureDevice.h"

#include <cstdio>
#include <cstring>

namespace {

// A property of the two interfaces under its stable name.
struct interfaceProperty {
    // Compared byte for byte with strcmp, so callers must pass it in this exact lower-case
    // spelling.
    const char* name;
    bool camera; // IAMCameraControl; else IAMVideoProcAmp
    // Unique only together with `camera`: the two interfaces number their properties separately,
    // and both VideoProcAmp_Brightness and CameraControl_Pan are 0.
    long property;
    int kind;
    const char* unit;
    bool scaled; // the V4L2 driver counts in another unit: its value is looked up beside
};

// The row order is the order in which listControls reports these properties, and so the order in
// which resetControls resets them.
const interfaceProperty kInterfaceProperties[] = {
    {"brightness", false, VideoProcAmp_Brightness, CONTROL_INTEGER, "", false},
    {"contrast", false, VideoProcAmp_Contrast, CONTROL_INTEGER, "", false},
    {"hue", false, VideoProcAmp_Hue, CONTROL_INTEGER, "", false},
    {"saturation", false, VideoProcAmp_Saturation, CONTROL_INTEGER, "", false},
    {"sharpness", false, VideoProcAmp_Sharpness, CONTROL_INTEGER, "", false},
    {"gamma", false, VideoProcAmp_Gamma, CONTROL_INTEGER, "", false},
    {"color_enable", false, VideoProcAmp_ColorEnable, CONTROL_BOOLEAN, "", true},
    {"white_balance", false, VideoProcAmp_WhiteBalance, CONTROL_INTEGER, "K", false},
    {"backlight_compensation", false, VideoProcAmp_BacklightCompensation, CONTROL_INTEGER, "",
     false},
    {"gain", false, VideoProcAmp_Gain, CONTROL_INTEGER, "", false},
    {"pan", true, CameraControl_Pan, CONTROL_INTEGER, "degrees", true},
    {"tilt", true, CameraControl_Tilt, CONTROL_INTEGER, "degrees", true},
    {"roll", true, CameraControl_Roll, CONTROL_INTEGER, "degrees", false},
    {"zoom", true, CameraControl_Zoom, CONTROL_INTEGER, "", false},
    {"exposure", true, CameraControl_Exposure, CONTROL_INTEGER, "log2 s", true},
    {"iris", true, CameraControl_Iris, CONTROL_INTEGER, "f-number x 10", true},
    {"focus", true, CameraControl_Focus, CONTROL_INTEGER, "", false},
};

// Both constants serve as bits to test, in the capabilities (what a property can do) and in the
// flags (its state now), and as the flags argument of a Set call.
const long kAuto = VideoProcAmp_Flags_Auto; // CameraControl_Flags_* have the same values
const long kManual = VideoProcAmp_Flags_Manual;

// Null means the name is not in the table; callers then look among the driver's own controls. A
// name that is in the table is not looked for there, even when the device lacks the property.
const interfaceProperty* findInterfaceProperty(const char* name) {
    for (const interfaceProperty& entry : kInterfaceProperties) {
        if (strcmp(entry.name, name) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

// A driver's control name as v4l2-ctl spells it: letters and digits in lower case, every run of
// anything else one underscore, none at either end ("Exposure, Dynamic Framerate" gives
// "exposure_dynamic_framerate").
std::string driverControlName(const std::string& driverName) {
    std::string name;
    bool gap = false;
    for (unsigned char c : driverName) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<unsigned char>(c - 'A' + 'a');
            letter = true;
        }
        if (!letter) {
            gap = true;
            continue;
        }
        // The underscore is written when the next letter or digit arrives, not when the gap is
        // seen, so a trailing gap leaves nothing, and the empty test drops a leading one. " Gain
        // (dB)" gives "gain", then "_db" for the run " (" and the letters after it; the closing
        // bracket only sets `gap`.
        if (gap && !name.empty()) {
            name += '_';
        }
        gap = false;
        name += static_cast<char>(c);
    }
    return name;
}

// The control interfaces of an open device's source filter, each with one reference (null where
// the filter has none), released once by release().
struct controlInterfaces {
    // There is no destructor: whoever gets true from openControls must call release() on every way
    // out.
    IBaseFilter* pSource = nullptr;
    IAMVideoProcAmp* pProcAmp = nullptr;
    IAMCameraControl* pCameraControl = nullptr;
    platform::IPropertyControls* pDriverControls = nullptr;

    // Finds the source filter by the name the record holds and asks it for the three interfaces.
    // False means there is no graph or no such filter; a missing interface is no failure, it just
    // leaves its pointer null. Call it on a fresh or released struct, because it overwrites the
    // pointers without releasing them.
    bool acquire(captureDevice& device) {
        if (!device.pGraph ||
            FAILED(device.pGraph->FindFilterByName(device.wDeviceName, &pSource)) || !pSource) {
            return false;
        }
        if (FAILED(pSource->QueryInterface(IID_IAMVideoProcAmp,
                                           reinterpret_cast<void**>(&pProcAmp)))) {
            pProcAmp = nullptr;
        }
        if (FAILED(pSource->QueryInterface(IID_IAMCameraControl,
                                           reinterpret_cast<void**>(&pCameraControl)))) {
            pCameraControl = nullptr;
        }
        if (FAILED(pSource->QueryInterface(platform::IID_IPropertyControls,
                                           reinterpret_cast<void**>(&pDriverControls)))) {
            pDriverControls = nullptr;
        }
        return true;
    }

    // Each pointer is nulled after its Release, so a second call, or one after a failed acquire,
    // does nothing for what is not held.
    void release() {
        if (pDriverControls) {
            pDriverControls->Release();
            pDriverControls = nullptr;
        }
        if (pCameraControl) {
            pCameraControl->Release();
            pCameraControl = nullptr;
        }
        if (pProcAmp) {
            pProcAmp->Release();
            pProcAmp = nullptr;
        }
        if (pSource) {
            pSource->Release();
            pSource = nullptr;
        }
    }

    // Like get and set below, this picks the interface by `camera` and answers E_NOINTERFACE when
    // the filter has none, so describe treats the property as absent without a null check of its
    // own.
    HRESULT getRange(const interfaceProperty& p, long* minimum, long* maximum, long* step,
                     long* defaultValue, long* caps) {
        if (p.camera) {
            return pCameraControl ? pCameraControl->GetRange(p.property, minimum, maximum, step,
                                                             defaultValue, caps)
                                  : E_NOINTERFACE;
        }
        return pProcAmp ? pProcAmp->GetRange(p.property, minimum, maximum, step, defaultValue, caps)
                        : E_NOINTERFACE;
    }
    HRESULT get(const interfaceProperty& p, long* value, long* flags) {
        if (p.camera) {
            return pCameraControl ? pCameraControl->Get(p.property, value, flags) : E_NOINTERFACE;
        }
        return pProcAmp ? pProcAmp->Get(p.property, value, flags) : E_NOINTERFACE;
    }
    HRESULT set(const interfaceProperty& p, long value, long flags) {
        if (p.camera) {
            return pCameraControl ? pCameraControl->Set(p.property, value, flags) : E_NOINTERFACE;
        }
        return pProcAmp ? pProcAmp->Set(p.property, value, flags) : E_NOINTERFACE;
    }

    std::vector<platform::Control> driverList() {
        std::vector<platform::Control> controls;
        // A failed listing is emptied, so callers see no controls instead of a partly filled list.
        if (pDriverControls && FAILED(pDriverControls->GetControls(&controls))) {
            controls.clear();
        }
        return controls;
    }

    // The interface property as the device has it now; false when it has none. `driver` is
    // the driver's listing when the caller has it; else it is fetched where it is needed.
    bool describe(const interfaceProperty& p, const std::vector<platform::Control>* driver,
                  deviceControl& control) {
        long minimum = 0, maximum = 0, step = 0, defaultValue = 0, caps = 0;
        long value = 0, flags = 0;
        // Compared with S_OK, not tested with FAILED: another success code such as S_FALSE also
        // counts as not having the property. `control` is still untouched at this return.
        if (getRange(p, &minimum, &maximum, &step, &defaultValue, &caps) != S_OK ||
            get(p, &value, &flags) != S_OK) {
            return false;
        }
        control = deviceControl();
        control.name = p.name;
        control.kind = p.kind;
        control.minimum = minimum;
        control.maximum = maximum;
        control.step = step;
        control.defaultValue = defaultValue;
        control.value = value;
        // The capabilities tell what is possible, the flags what is on. With capabilities 3
        // (automatic 1 plus manual 2) and flags 1, the control has an automatic setting, it is on,
        // and the control is writable but inactive. With capabilities 1 it is read-only, as the
        // manual bit is missing.
        control.hasAuto = (caps & kAuto) != 0;
        control.autoOn = control.hasAuto && (flags & kAuto) != 0;
        control.readOnly = (caps & kManual) == 0;
        control.inactive = control.autoOn;
        control.unit = p.unit;
        // Stands unless the driver's listing below offers a value with a unit of its own.
        control.driverValue = value;
        if (!p.scaled) {
            return true;
        }
        std::vector<platform::Control> fetched;
        // `fetched` is declared outside this block because `driver` points to it until the
        // function returns. Only a scaled property pays for the extra listing.
        if (!driver) {
            fetched = driverList();
            driver = &fetched;
        }
        // The property number alone does not tell the two interfaces apart, so the property page
        // is compared as well.
        const GUID& page =
            p.camera ? CLSID_CameraControlPropertyPage : CLSID_VideoProcAmpPropertyPage;
        for (const platform::Control& c : *driver) {
            // The listing may hold an automatic-mode entry under the same page and number; its
            // value is a mode, not a quantity, so it is passed over. Entries without a unit leave
            // the defaults set above.
            if (c.page == page && c.property == p.property && !c.automaticMode && !c.unit.empty()) {
                control.driverUnit = c.unit;
                control.driverValue = c.value;
            }
        }
        return true;
    }
};

// The driver's controls that no interface property stands behind, with their names.
bool isDriverOnly(const platform::Control& control) {
    return control.property < 0;
}

// Fills the same structure as describe, but from the listing entry alone, without asking the
// device again. The name is the converted one, which is what findDriverControl matches, so a
// listed name can be passed back to getControl or setControl.
void describeDriverControl(const platform::Control& c, deviceControl& control) {
    control = deviceControl();
    control.name = driverControlName(c.name);
    switch (c.type) {
    case platform::ControlType::Boolean:
        control.kind = CONTROL_BOOLEAN;
        break;
    case platform::ControlType::Menu:
        control.kind = CONTROL_MENU;
        break;
    case platform::ControlType::Button:
        control.kind = CONTROL_BUTTON;
        break;
    // Every other type is presented as an integer, so refusal checks it against the minimum and
    // maximum.
    default:
        control.kind = CONTROL_INTEGER;
        break;
    }
    control.minimum = c.minimum;
    control.maximum = c.maximum;
    control.step = c.step;
    control.defaultValue = c.defaultValue;
    control.value = c.value;
    // setControlAuto works through the two interfaces, so a driver-only control is shown as having
    // no automatic setting.
    control.hasAuto = false;
    control.autoOn = false;
    // Either flag is enough to make refusal turn a value away before it is sent.
    control.readOnly = (c.flags & (platform::ControlReadOnly | platform::ControlGrabbed)) != 0;
    control.inactive = (c.flags & platform::ControlInactive) != 0;
    for (const platform::ControlMenuEntry& entry : c.menu) {
        control.menu.push_back({entry.value, entry.name});
    }
    control.driverValue = c.value;
}

// The result points into `driver`, so that vector must outlive it and stay unchanged. When two
// driver names convert to the same spelling, the first in the listing is found.
const platform::Control* findDriverControl(const std::vector<platform::Control>& driver,
                                           const char* name) {
    for (const platform::Control& c : driver) {
        if (isDriverOnly(c) && driverControlName(c.name) == name) {
            return &c;
        }
    }
    return nullptr;
}

// Why `value` cannot be set on `control`; null when it can.
const char* refusal(const deviceControl& control, long long value, char* text, size_t size) {
    // Tested before the kind, so a read-only button is refused too.
    if (control.readOnly) {
        return "it is read-only";
    }
    // The step is not checked: with a range of 0..255 and a step of 5, the value 7 passes here and
    // the device decides what to make of it.
    switch (control.kind) {
    case CONTROL_BUTTON:
        // Pressing a button needs no particular value, so any is accepted.
        return nullptr;
    case CONTROL_BOOLEAN:
        if (value != 0 && value != 1) {
            snprintf(text, size, "%lld is not 0 or 1", value);
            return text;
        }
        return nullptr;
    case CONTROL_MENU:
        // A menu's values can have gaps, so the entries themselves are compared: with entries 1
        // and 3, the value 2 is refused although it lies between them.
        for (const deviceControlEntry& entry : control.menu) {
            if (entry.value == value) {
                return nullptr;
            }
        }
        snprintf(text, size, "%lld is not one of its menu's entries", value);
        return text;
    default:
        // Both ends of the range are allowed. The message is written into the caller's buffer,
        // which must live as long as the returned pointer is used.
        if (value < control.minimum || value > control.maximum) {
            snprintf(text, size, "%lld is outside its range %lld..%lld", value, control.minimum,
                     control.maximum);
            return text;
        }
        return nullptr;
    }
}

// Stops at the first match, which is enough because remember keeps at most one entry per name. A
// name that is not there changes nothing.
void forget(std::vector<controlSetting>& settings, const char* name) {
    for (size_t i = 0; i < settings.size(); ++i) {
        if (settings[i].name == name) {
            settings.erase(settings.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Removing the old entry and appending the new one keeps the list in the order of the latest
// settings: after brightness, gain and brightness again it holds gain, brightness. `name` must not
// point into `settings`, since forget destroys the old entry's string before `name` is used again.
void remember(std::vector<controlSetting>& settings, const char* name, bool automatic,
              long long value) {
    forget(settings, name);
    settings.push_back({name, automatic, value});
}

} // namespace

// An open device, or one whose open is applying the controls set through the library.
static bool controlsReachable(camTap& capture, int deviceId) {
    // The range test has to come before the index into `devices`, as callers pass on whatever id
    // the application gave.
    return capture.isDeviceOpen(deviceId) ||
           (deviceId >= 0 && deviceId < MAX_DEVICES && capture.devices[deviceId]->settingControls);
}

// One line for a failed control call, naming the device, the control and the reason; kept in
// controlFailure whether it prints or not.
static void controlError(camTap& capture, int deviceId, const char* name, const char* reason) {
    char line[512];
    // The device's name is read only for a reachable device; an unreachable id may lie outside
    // `devices`. A line longer than the buffer is cut off, still terminated.
    if (controlsReachable(capture, deviceId)) {
        snprintf(line, sizeof line, "device %i (%s), control \"%s\": %s", deviceId,
                 capture.devices[deviceId]->deviceName, name, reason);
    } else {
        snprintf(line, sizeof line, "device %i, control \"%s\": %s", deviceId, name, reason);
    }
    capture.controlFailure = line;
    if (verbose) {
        printf("ERROR: %s\n", line);
    }
}

// The interfaces of an open device; false, with the line printed, when there are none.
static bool openControls(camTap& capture, int deviceId, const char* name,
                         controlInterfaces& interfaces) {
    // Every control call that reaches the device comes through here first, so controlFailure does
    // not carry over a failure from an earlier call.
    capture.controlFailure.clear();
    if (!controlsReachable(capture, deviceId)) {
        controlError(capture, deviceId, name, "the device is not open");
        return false;
    }
    if (!interfaces.acquire(*capture.devices[deviceId])) {
        interfaces.release();
        controlError(capture, deviceId, name, "the device's source filter is not in its graph");
        return false;
    }
    return true;
}

// Lists the interface properties the device has, in table order, then the driver-only controls in
// the driver's order. The caller's list is cleared only once the device is reached, so a failed
// call leaves it as it was.
bool camTap::listControls(int deviceId, std::vector<deviceControl>& controls) {
    controlInterfaces interfaces;
    if (!openControls(*this, deviceId, "*", interfaces)) {
        return false;
    }
    controls.clear();
    // Fetched once and handed to describe for each row; otherwise every scaled property would
    // fetch the listing again.
    const std::vector<platform::Control> driver = interfaces.driverList();
    for (const interfaceProperty& p : kInterfaceProperties) {
        deviceControl control;
        if (interfaces.describe(p, &driver, control)) {
            controls.push_back(control);
        }
    }
    for (const platform::Control& c : driver) {
        if (isDriverOnly(c)) {
            deviceControl control;
            describeDriverControl(c, control);
            controls.push_back(control);
        }
    }
    interfaces.release();
    return true;
}

// Reads one control as it is now, through the table first and the driver's listing second. When it
// returns false, `control` is unchanged.
bool camTap::getControl(int deviceId, const char* name, deviceControl& control) {
    controlInterfaces interfaces;
    if (!openControls(*this, deviceId, name, interfaces)) {
        return false;
    }
    bool found = false;
    if (const interfaceProperty* p = findInterfaceProperty(name)) {
        found = interfaces.describe(*p, nullptr, control);
    } else {
        const std::vector<platform::Control> driver = interfaces.driverList();
        if (const platform::Control* c = findDriverControl(driver, name)) {
            describeDriverControl(*c, control);
            found = true;
        }
    }
    interfaces.release();
    if (!found) {
        controlError(*this, deviceId, name, "the device has no such control");
    }
    return found;
}

bool camTap::setControl(int deviceId, const char* name, long long value) {
    deviceControl reported;
    return setControl(deviceId, name, value, reported);
}

// Works in one line: find the control, read its present state, let refusal judge the value, send
// it, read it back, and record what the device then holds. `reason` stays null as long as nothing
// has failed, and each later step depends on that.
bool camTap::setControl(int deviceId, const char* name, long long value, deviceControl& reported) {
    controlInterfaces interfaces;
    if (!openControls(*this, deviceId, name, interfaces)) {
        return false;
    }
    const interfaceProperty* p = findInterfaceProperty(name);
    // Kept in a local because `c` points into it until the end of the call. It stays empty for an
    // interface property, which needs no driver listing here.
    const std::vector<platform::Control> driver =
        p ? std::vector<platform::Control>() : interfaces.driverList();
    const platform::Control* c = p ? nullptr : findDriverControl(driver, name);
    deviceControl current;
    bool known = false;
    if (p) {
        known = interfaces.describe(*p, nullptr, current);
    } else if (c) {
        describeDriverControl(*c, current);
        known = true;
    }
    // Declared at this level because `reason` may point into it until controlError has copied the
    // text.
    char text[160];
    const char* reason =
        known ? refusal(current, value, text, sizeof text) : "the device has no such control";
    // Checked for driver controls alone. An interface property is inactive when its automatic
    // setting is on, and that is switched off below.
    if (!reason && c && current.inactive) {
        reason = "it is inactive: a setting of the driver's own governs it";
    }
    if (reason) {
        // refused before anything was sent
    } else if (p) {
        // Automatic off first (keeping the value the device has), then the value: a device may
        // drop a manual value that arrives while its automatic setting is still on.
        HRESULT hr = S_OK;
        if (current.autoOn) {
            hr = interfaces.set(*p, static_cast<long>(current.value), kManual);
            if (FAILED(hr)) {
                snprintf(text, sizeof text, "the device refused to switch automatic off (0x%08X)",
                         static_cast<unsigned>(hr));
                reason = text;
            }
        }
        if (!reason) {
            // The cast loses nothing: refusal has already held the value to 0 or 1, or to limits
            // that came from the interface as longs.
            hr = interfaces.set(*p, static_cast<long>(value), kManual);
            if (FAILED(hr)) {
                // Automatic was switched off for a value the device then refused, so it is
                // switched on again; the reason reported stays the refused value.
                if (current.autoOn) {
                    interfaces.set(*p, static_cast<long>(current.value), kAuto);
                }
                snprintf(text, sizeof text, "the device refused %lld (0x%08X)", value,
                         static_cast<unsigned>(hr));
                reason = text;
            }
        }
        // The device may settle on another value than the one sent, so the caller gets, and the
        // record keeps, what it reports now.
        if (!reason && !interfaces.describe(*p, nullptr, reported)) {
            reason = "the device did not report the value back";
        }
    } else {
        // pDriverControls cannot be null here: `c` was found in a listing, and without the
        // interface the listing is empty.
        HRESULT hr = interfaces.pDriverControls->SetValue(c->id, value);
        std::int64_t readBack = 0;
        if (FAILED(hr)) {
            snprintf(text, sizeof text, "the device refused %lld (0x%08X)", value,
                     static_cast<unsigned>(hr));
            reason = text;
        } else if (current.kind != CONTROL_BUTTON &&
                   interfaces.pDriverControls->GetValue(c->id, &readBack) != S_OK) {
            reason = "the device did not report the value back";
        } else {
            // Only the value is fresh; limits, flags and menu are those read before the call.
            reported = current;
            reported.value = current.kind == CONTROL_BUTTON ? 0 : readBack;
            reported.driverValue = reported.value;
        }
    }
    interfaces.release();
    if (reason) {
        controlError(*this, deviceId, name, reason);
        return false;
    }
    // A press is not recorded, because applyControls would press the button again when the
    // settings are replayed. For the rest, the value read back is recorded: if 7 was asked for and
    // the device holds 5, then 5 is applied next time.
    if (reported.kind != CONTROL_BUTTON) {
        remember(appliedControls[deviceId], name, false, reported.value);
    }
    return true;
}

bool camTap::setControlAuto(int deviceId, const char* name, bool automatic) {
    deviceControl reported;
    return setControlAuto(deviceId, name, automatic, reported);
}

// Switches the automatic setting of an interface property, and records the state the device
// reports afterwards, not the one asked for.
bool camTap::setControlAuto(int deviceId, const char* name, bool automatic,
                            deviceControl& reported) {
    controlInterfaces interfaces;
    if (!openControls(*this, deviceId, name, interfaces)) {
        return false;
    }
    const interfaceProperty* p = findInterfaceProperty(name);
    deviceControl current;
    char text[160];
    const char* reason = nullptr;
    if (!p || !interfaces.describe(*p, nullptr, current)) {
        // The search only serves to choose the message: a driver-only control exists but has no
        // automatic setting. The temporary listing lives until the whole expression is evaluated,
        // and the pointer into it is just tested for null.
        reason = !p && findDriverControl(interfaces.driverList(), name)
                     ? "it has no automatic setting"
                     : "the device has no such control";
    } else if (!current.hasAuto) {
        reason = "it has no automatic setting";
    } else {
        // The present value goes along with the flag, so switching automatic off holds the control
        // where the device had it: an exposure at -6 is sent as -6 with the manual flag.
        HRESULT hr =
            interfaces.set(*p, static_cast<long>(current.value), automatic ? kAuto : kManual);
        if (FAILED(hr)) {
            snprintf(text, sizeof text, "the device refused to switch automatic %s (0x%08X)",
                     automatic ? "on" : "off", static_cast<unsigned>(hr));
            reason = text;
        } else if (!interfaces.describe(*p, nullptr, reported)) {
            reason = "the device did not report the value back";
        }
    }
    interfaces.release();
    if (reason) {
        controlError(*this, deviceId, name, reason);
        return false;
    }
    remember(appliedControls[deviceId], name, reported.autoOn, reported.value);
    return true;
}

// Puts back the default value and, where there is one, the automatic setting.
bool camTap::resetControl(int deviceId, const char* name) {
    deviceControl control;
    if (!getControl(deviceId, name, control)) {
        return false;
    }
    if (control.kind == CONTROL_BUTTON) {
        controlError(*this, deviceId, name, "a button has no default to go back to");
        return false;
    }
    // The value has to come first: setControl switches automatic off on its way, so the reverse
    // order would end with automatic off.
    bool done = setControl(deviceId, name, control.defaultValue);
    if (done && control.hasAuto) {
        done = setControlAuto(deviceId, name, true);
    }
    // The calls above recorded the default as a setting of its own. Dropping it, whether or not
    // the reset succeeded, keeps applyControls from sending anything for this control.
    forget(appliedControls[deviceId], name);
    return done;
}

bool camTap::resetControls(int deviceId) {
    std::vector<deviceControl> controls;
    if (!listControls(deviceId, controls)) {
        return false;
    }
    bool done = true;
    // Each resetControl clears controlFailure on entry, so the first failure is set aside here and
    // put back after the loop. When all succeed, an empty string is put back.
    std::string firstFailure;
    for (const deviceControl& control : controls) {
        // Left out are controls that a reset cannot reach: buttons, read-only ones, and driver
        // controls governed by another setting. An inactive control that has an automatic setting
        // is still reset, as setControl can switch that off.
        if (control.kind == CONTROL_BUTTON || control.readOnly ||
            (control.inactive && !control.hasAuto)) {
            continue;
        }
        if (!resetControl(deviceId, control.name.c_str()) && done) {
            done = false;
            firstFailure = controlFailure;
        }
    }
    // Also drops settings recorded for controls the loop passed over.
    appliedControls[deviceId].clear();
    controlFailure = firstFailure;
    return done;
}

void camTap::applyControls(int deviceId) {
    // A copy: the calls below record each setting again, in the same order.
    const std::vector<controlSetting> settings = appliedControls[deviceId];
    // A failure does not end the loop, and a setting the device refuses keeps its entry, since
    // setControl records only on success.
    for (const controlSetting& setting : settings) {
        // The manual value too under an automatic setting: it is the one automatic-off returns to.
        if (setControl(deviceId, setting.name.c_str(), setting.value) && setting.automatic) {
            setControlAuto(deviceId, setting.name.c_str(), true);
        }
    }
}
