/*
 * Builds the wording that the tool's messages share: reasons for failed calls, the count of
 * installed devices and device titles. nameOf looks a device up by its index and leaves the
 * formatting to titleOf, so a caller that already holds a description can skip the lookup.
 */
#include "toolText.h"

#include <cstdio>

namespace camtap_tool {

std::string reasonOf(HRESULT hr) {
    static const struct {
        HRESULT code;
        const char* words;
    } reasons[] = {
        {E_FAIL, "unspecified error"},
        {E_OUTOFMEMORY, "out of memory"},
        {E_NOTIMPL, "not implemented"},
        {E_NOINTERFACE, "an interface it needs is missing"},
        {E_POINTER, "a null pointer was passed"},
        {E_INVALIDARG, "an argument is invalid"},
        {E_ACCESSDENIED, "access denied"},
        {E_UNEXPECTED, "unexpected failure"},
        {REGDB_E_CLASSNOTREG, "a class it needs is not registered"},
        {CO_E_NOTINITIALIZED, "COM is not initialised"},
    };
    for (const auto& reason : reasons) {
        if (reason.code == hr) {
            return reason.words;
        }
    }
    char text[32];
    // A code outside the table is shown as eight hex digits, which with the prefix takes 16
    // characters and a terminator, well within the buffer.
    std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(hr));
    return text;
}

// A const at namespace scope is local to its source file by default; the extern declaration in the
// header gives this one external linkage.
const char* const withoutACamera = "without a camera, try CAMTAP_VIRTUAL_CAMERAS=2 camtap list";

std::string devicesInstalled(int count) {
    if (count == 0) {
        return std::string("no video capture device is installed; ") + withoutACamera;
    }
    if (count == 1) {
        return "1 device is installed, device 0 (camtap list shows it)";
    }
    // Indexes start at 0, so the last one is count - 1: 3 devices read "0 to 2".
    return std::to_string(count) + " devices are installed, 0 to " + std::to_string(count - 1) +
           " (camtap list shows them)";
}

std::string titleOf(int device, const deviceDescription& description) {
    std::string title = "device " + std::to_string(device);
    if (!description.name.empty()) {
        title += " (" + description.name + ")";
    }
    return title;
}

std::string nameOf(int device) {
    deviceDescription description;
    camTap::describeDevice(device, description);
    return titleOf(device, description);
}

} // namespace camtap_tool
