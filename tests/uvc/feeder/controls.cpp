/*
 * Describes the camera controls in one table and keeps their current values, translating between
 * integers and the little-endian bytes that USB Video Class requests carry. A control is looked up
 * by name or by entity and selector, and the definition found is then passed to the bank. The bank
 * compares definitions by address, so callers must pass on the table's own entries, not copies.
 * Declaring a list of controls also puts the values back to their defaults.
 */
#include "controls.h"

#include <algorithm>
#include <linux/usb/video.h>

namespace uvc_feeder {

namespace {

constexpr PictureControls kDefaults{};

// Auto exposure offers manual (1) and aperture priority (8), as most webcams do.
constexpr std::int32_t kExposureModes = 0x01 | 0x08;

} // namespace

const std::vector<ControlDefinition>& controlDefinitions() {
    using E = Entity;
    // After the selector come the bit in bmControls, the size in bytes, the signed and bitmap
    // flags, then minimum, maximum, resolution and default. For a bitmap control the resolution is
    // the mask of modes on offer. The table is built once and never changes, so pointers to its
    // entries stay valid.
    static const std::vector<ControlDefinition> definitions = {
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
    return definitions;
}

const ControlDefinition* findControl(std::string_view name) {
    for (const ControlDefinition& definition : controlDefinitions())
        if (name == definition.name)
            return &definition;
    return nullptr;
}

// Both parts are needed, since selectors are numbered separately for each entity and may coincide.
const ControlDefinition* findControl(Entity entity, std::uint8_t selector) {
    for (const ControlDefinition& definition : controlDefinitions())
        if (definition.entity == entity && definition.selector == selector)
            return &definition;
    return nullptr;
}

// The width must cover the highest bit in the table: bit 10 of the processing unit falls in the
// second byte.
int bmControlsSize(Entity entity) {
    return entity == Entity::ProcessingUnit ? 2 : 3;
}

std::vector<std::uint8_t> encodeValue(const ControlDefinition& definition, std::int32_t value) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(definition.size));
    // Shifting the unsigned form gives two's complement bytes, lowest first: -64 in two bytes
    // becomes C0 FF.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < definition.size; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return out;
}

std::int32_t decodeValue(const ControlDefinition& definition, const std::uint8_t* data) {
    std::uint32_t bits = 0;
    // `data` must hold definition.size bytes; the highest is taken first, so each shift makes room
    // for the next lower one.
    for (int i = definition.size - 1; i >= 0; --i)
        bits = (bits << 8) | data[i];
    if (definition.isSigned && definition.size < 4) {
        const std::uint32_t sign = 1u << (8 * definition.size - 1);
        // Copies the sign bit upwards: for two bytes, 0xFFC0 has 0x8000 set and becomes
        // 0xFFFFFFC0, which is -64. Four-byte values already fill the integer and need no
        // extension.
        if (bits & sign)
            bits |= ~((sign << 1) - 1);
    }
    return static_cast<std::int32_t>(bits);
}

// An empty list is valid and declares nothing. On an error the names before it stay declared and
// the values are not reset.
bool ControlBank::declare(std::string_view list, std::string& error) {
    declared_.clear();
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        // Catches a trailing comma, as in "gain,": the remainder would be empty and end the loop
        // without an error. An empty name elsewhere fails the lookup below.
        if (comma == list.size() - 1) {
            error = "empty control name after ','";
            return false;
        }
        const ControlDefinition* definition = findControl(name);
        if (definition == nullptr) {
            error = "unknown control '" + std::string(name) + "'";
            return false;
        }
        if (declared(*definition)) {
            error = "control '" + std::string(name) + "' named twice";
            return false;
        }
        declared_.push_back(definition);
        if (comma == std::string_view::npos)
            break;
        list = list.substr(comma + 1);
    }
    reset();
    return true;
}

bool ControlBank::declared(const ControlDefinition& definition) const {
    return std::find(declared_.begin(), declared_.end(), &definition) != declared_.end();
}

std::vector<std::uint8_t> ControlBank::bmControls(Entity entity) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bmControlsSize(entity)));
    // Bit 10 sets 0x04 in byte 1, and bit 0 sets 0x01 in byte 0. Controls that were not declared
    // leave their bits clear, so the host does not see them as supported.
    for (const ControlDefinition* definition : declared_)
        if (definition->entity == entity)
            out[static_cast<std::size_t>(definition->bit / 8)] |=
                static_cast<std::uint8_t>(1u << (definition->bit % 8));
    return out;
}

std::vector<std::uint8_t> ControlBank::get(const ControlDefinition& definition,
                                           std::uint8_t request) const {
    switch (request) {
    case UVC_GET_CUR:
        return encodeValue(definition, value(definition));
    case UVC_GET_MIN:
        return encodeValue(definition, definition.min);
    case UVC_GET_MAX:
        return encodeValue(definition, definition.max);
    case UVC_GET_RES:
        return encodeValue(definition, definition.res);
    case UVC_GET_DEF:
        return encodeValue(definition, definition.def);
    default:
        // An empty result marks a request this bank has no value for.
        return {};
    }
}

ControlBank::SetOutcome ControlBank::set(const ControlDefinition& definition,
                                         const std::uint8_t* data, std::size_t length,
                                         std::int32_t& value) {
    // Checked before decoding, which reads exactly definition.size bytes.
    if (length != static_cast<std::size_t>(definition.size))
        return SetOutcome::WrongLength;
    // Written even when the value is then refused, so the caller can tell which value was out of
    // range.
    value = decodeValue(definition, data);
    bool valid;
    // A bitmap value must be a single bit that the mask contains. With mask 9, 8 passes, 9 has two
    // bits and 2 is not on offer. Other values must lie in the range and a whole number of steps
    // from the minimum; the range is tested first, which keeps the subtraction from overflowing.
    if (definition.isBitmap)
        valid = value > 0 && (value & (value - 1)) == 0 && (value & definition.res) == value;
    else
        valid = value >= definition.min && value <= definition.max &&
                (value - definition.min) % definition.res == 0;
    if (!valid)
        return SetOutcome::OutOfRange;
    // The table's member pointer selects the field, so no switch over controls is needed; value()
    // reads through the same pointer.
    picture_.*definition.field = value;
    return SetOutcome::Accepted;
}

std::int32_t ControlBank::value(const ControlDefinition& definition) const {
    return picture_.*definition.field;
}

// Restores the values behind the table's defaults, so UVC_GET_CUR then matches UVC_GET_DEF. The
// declared list is kept.
void ControlBank::reset() {
    picture_ = PictureControls{};
}

} // namespace uvc_feeder
