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
    std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string devicesInstalled(int count) {
    if (count == 0) {
        return "no devices installed";
    }
    return std::to_string(count) + (count == 1 ? " device installed" : " devices installed");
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
