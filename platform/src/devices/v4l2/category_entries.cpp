#include "devices/v4l2/category_entries.h"

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "devices/v4l2/source_filter.h"
#include "devices/v4l2/sysfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace platform {

namespace {

// Drivers name their cards in UTF-8; a byte that starts no valid sequence stands for itself.
std::u16string fromUtf8(const std::string& text) {
    std::u16string wide;
    size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t extra = lead >= 0xF0 && lead < 0xF5   ? 3
                       : lead >= 0xE0 && lead < 0xF0 ? 2
                       : lead >= 0xC2 && lead < 0xE0 ? 1
                                                     : 0;
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        bool valid = lead < 0x80 || (extra > 0 && i + extra < text.size() + 1);
        for (size_t k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size()) {
                valid = false;
                break;
            }
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        if (!valid) {
            wide.push_back(lead);
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
        i += extra + 1;
    }
    return wide;
}

// The denied nodes said so far; any thread that enumerates.
struct Reported {
    Mutex mutex;
    std::set<std::string> nodes PLATFORM_GUARDED_BY(mutex);
};

// Once per node and process (the library counts the devices at every open), the nodes of one
// scan in one line.
void reportDenied(const std::vector<DeniedNode>& denied) {
    static Reported reported;
    MutexLock lock(reported.mutex);
    std::vector<DeniedNode> fresh;
    for (const DeniedNode& node : denied)
        if (reported.nodes.insert(node.node).second)
            fresh.push_back(node);
    if (!fresh.empty())
        std::fputs(deniedMessage(fresh).c_str(), stderr);
}

} // namespace

std::vector<Device> v4l2Devices() {
    // Off only for "0", so that the project's own tests stay alone with their virtual cameras.
    const char* setting = std::getenv("CAMTAP_REAL_CAMERAS");
    if (setting && std::strcmp(setting, "0") == 0)
        return {};
    std::vector<Device> devices;
    std::vector<DeniedNode> denied;
    std::vector<CaptureNode> nodes = scanCaptureNodes("/sys", "/dev", queryNode, &denied);
    reportDenied(denied);
    for (const CaptureNode& node : nodes) {
        Device device;
        device.friendlyName = fromUtf8(node.friendlyName);
        device.description = fromUtf8(node.busInfo);
        // A USB camera's path carries its ids as on Windows; another device's (vivid, a
        // loopback) its bus info and node name, which tell it apart from its other nodes.
        device.devicePath = fromUtf8(node.usb ? usbDevicePath(*node.usb) : node.stableId);
        device.deviceNode = fromUtf8(node.node);
        device.properties = {{u"BusInfo", fromUtf8(node.busInfo)},
                             {u"Card", fromUtf8(node.card)},
                             {u"Driver", fromUtf8(node.driver)}};
        if (node.usb) {
            device.properties.emplace_back(u"SerialNumber", fromUtf8(node.usb->serial));
            device.properties.emplace_back(u"PortPath", fromUtf8(node.usb->port));
        }
        device.createFilter = [node](REFIID iid, void** object) {
            return createV4l2SourceFilter(node, iid, object);
        };
        devices.push_back(std::move(device));
    }
    return devices;
}

} // namespace platform
