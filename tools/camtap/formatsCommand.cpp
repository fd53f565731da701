// camtap formats: a device's modes, grouped by format and size.
#include "commands.h"
#include "deviceChoice.h"
#include "modeText.h"
#include "toolText.h"

namespace camtap_tool {

// Uses only the static describeDevice, so the device is not opened here and the library object
// goes unused.
int formatsCommand(camTap&, const options& parsed, std::FILE* out, std::FILE* err) {
    int index = 0;
    if (!findDevice(parsed, index, err)) {
        return exitFailure;
    }
    deviceDescription device;
    camTap::describeDevice(index, device);
    std::string title = titleOf(index, device);
    // Checked before the title is printed, so a device without modes leaves `out` empty and ends
    // in failure.
    if (device.modes.empty()) {
        std::fprintf(err, "camtap: %s lists no modes\n", title.c_str());
        return exitFailure;
    }
    std::fprintf(out, "%s\n", title.c_str());
    for (const std::string& line : camtap_text::modeLines(device.modes)) {
        std::fprintf(out, "%s\n", line.c_str());
    }
    return exitOk;
}

} // namespace camtap_tool
