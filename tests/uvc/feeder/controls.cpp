#include "controls.h"

#include <algorithm>
#include <linux/usb/video.h>

namespace uvc_feeder {

namespace {

constexpr PictureControls kDefaults{};

// Auto exposure offers manual (1) and aperture priority (8), as most webcams do.
constexpr std::int32_t kExposureModes = 0x01 | 0x08;

} // namespace

const std::vector<ControlSpec>& controlSpecs() {
    using E = Entity;
    static const std::vector<ControlSpec> specs = {
        {"brightness", E::ProcessingUnit, UVC_PU_BRIGHTNESS_CONTROL, 0, 2, true, false, -64, 64, 1,
         kDefaults.brightness, &PictureControls::brightness},
        {"contrast", E::ProcessingUnit, UVC_PU_CONTRAST_CONTROL, 1, 2, false, false, 0, 64, 1,
         kDefaults.contrast, &PictureControls::contrast},
        {"hue", E::ProcessingUnit, UVC_PU_HUE_CONTROL, 2, 2, true, false, -40, 40, 1, kDefaults.hue,
         &PictureControls::hue},
        {"saturation", E::ProcessingUnit, UVC_PU_SATURATION_CONTROL, 3, 2, false, false, 0, 128, 1,
         kDefaults.saturation, &PictureControls::saturation},
        {"gain", E::ProcessingUnit, UVC_PU_GAIN_CONTROL, 9, 2, false, false, 0, 100, 1,
         kDefaults.gain, &PictureControls::gain},
        {"power_line_frequency", E::ProcessingUnit, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, 10, 1,
         false, false, 0, 2, 1, kDefaults.powerLineFrequency, &PictureControls::powerLineFrequency},
        {"auto_exposure", E::CameraTerminal, UVC_CT_AE_MODE_CONTROL, 1, 1, false, true, 1, 8,
         kExposureModes, kDefaults.autoExposure, &PictureControls::autoExposure},
        {"exposure_time", E::CameraTerminal, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, 3, 4, false,
         false, 3, 2047, 1, kDefaults.exposureTime, &PictureControls::exposureTime},
    };
    return specs;
}

const ControlSpec* findControl(std::string_view name) {
    for (const ControlSpec& spec : controlSpecs())
        if (name == spec.name)
            return &spec;
    return nullptr;
}

const ControlSpec* findControl(Entity entity, std::uint8_t selector) {
    for (const ControlSpec& spec : controlSpecs())
        if (spec.entity == entity && spec.selector == selector)
            return &spec;
    return nullptr;
}

int bmControlsSize(Entity entity) {
    return entity == Entity::ProcessingUnit ? 2 : 3;
}

std::vector<std::uint8_t> encodeValue(const ControlSpec& spec, std::int32_t value) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(spec.size));
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < spec.size; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

std::int32_t decodeValue(const ControlSpec& spec, const std::uint8_t* data) {
    std::uint32_t bits = 0;
    for (int i = spec.size - 1; i >= 0; --i)
        bits = (bits << 8) | data[i];
    if (spec.isSigned && spec.size < 4) {
        const std::uint32_t sign = 1u << (8 * spec.size - 1);
        if (bits & sign)
            bits |= ~((sign << 1) - 1);
    }
    return static_cast<std::int32_t>(bits);
}

bool ControlBank::declare(std::string_view list, std::string& error) {
    declared_.clear();
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        if (comma == list.size() - 1) {
            error = "empty control name after ','";
            return false;
        }
        const ControlSpec* spec = findControl(name);
        if (spec == nullptr) {
            error = "unknown control '" + std::string(name) + "'";
            return false;
        }
        if (declared(*spec)) {
            error = "control '" + std::string(name) + "' named twice";
            return false;
        }
        declared_.push_back(spec);
        if (comma == std::string_view::npos)
            break;
        list = list.substr(comma + 1);
    }
    reset();
    return true;
}

bool ControlBank::declared(const ControlSpec& spec) const {
    return std::find(declared_.begin(), declared_.end(), &spec) != declared_.end();
}

std::vector<std::uint8_t> ControlBank::bmControls(Entity entity) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bmControlsSize(entity)));
    for (const ControlSpec* spec : declared_)
        if (spec->entity == entity)
            out[static_cast<std::size_t>(spec->bit / 8)] |=
                static_cast<std::uint8_t>(1u << (spec->bit % 8));
    return out;
}

std::vector<std::uint8_t> ControlBank::get(const ControlSpec& spec, std::uint8_t request) const {
    switch (request) {
    case UVC_GET_CUR:
        return encodeValue(spec, value(spec));
    case UVC_GET_MIN:
        return encodeValue(spec, spec.min);
    case UVC_GET_MAX:
        return encodeValue(spec, spec.max);
    case UVC_GET_RES:
        return encodeValue(spec, spec.res);
    case UVC_GET_DEF:
        return encodeValue(spec, spec.def);
    default:
        return {};
    }
}

ControlBank::SetOutcome ControlBank::set(const ControlSpec& spec, const std::uint8_t* data,
                                         std::size_t length, std::int32_t& value) {
    if (length != static_cast<std::size_t>(spec.size))
        return SetOutcome::WrongLength;
    value = decodeValue(spec, data);
    bool valid;
    if (spec.isBitmap)
        valid = value > 0 && (value & (value - 1)) == 0 && (value & spec.res) == value;
    else
        valid = value >= spec.min && value <= spec.max && (value - spec.min) % spec.res == 0;
    if (!valid)
        return SetOutcome::OutOfRange;
    picture_.*spec.field = value;
    return SetOutcome::Accepted;
}

std::int32_t ControlBank::value(const ControlSpec& spec) const {
    return picture_.*spec.field;
}

void ControlBank::reset() {
    picture_ = PictureControls{};
}

} // namespace uvc_feeder
