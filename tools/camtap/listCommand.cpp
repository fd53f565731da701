// camtap list: the devices with their node, path and formats.
#include "commands.h"
#include "modeText.h"
#include "toolText.h"

#include <vector>

namespace camtap_tool {

// Finding no devices is still a success: the loop below then prints nothing and the status is
// exitOk.
int listCommand(camTap&, const options& parsed, std::FILE* out, std::FILE* err) {
    if (parsed.verbose) {
        camTap::enumerateDevices(false); // the library's own listing
    }
    std::vector<deviceDescription> devices;
    camTap::describeDevices(devices);
    if (devices.empty()) {
        std::fprintf(out, "no video capture devices\n");
        // The advice goes to `err`, so that `out` holds just the result.
        std::fprintf(err, "camtap: %s\n", withoutACamera);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        const deviceDescription& device = devices[i];
        // The number printed is the position in describeDevices's list, the same index findDevice
        // settles on when it searches that list by node or path.
        std::fprintf(out, "%zu: %s\n", i, device.name.empty() ? "(no name)" : device.name.c_str());
        if (!device.node.empty()) {
            std::fprintf(out, "   node:    %s\n", device.node.c_str());
        }
        if (!device.path.empty()) {
            std::fprintf(out, "   path:    %s\n", device.path.c_str());
        }
        // An empty list of modes gives an empty text, shown as "none listed".
        std::string formats = camtap_text::formatList(device.modes);
        std::fprintf(out, "   formats: %s\n", formats.empty() ? "none listed" : formats.c_str());
    }
    return exitOk;
}

} // namespace camtap_tool
