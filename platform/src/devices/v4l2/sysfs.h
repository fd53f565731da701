// Which of the system's video nodes are capture devices, and what they are called: the nodes
// under sysfs' video4linux class, asked with QUERYCAP.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A capture node: video capture (single- or multi-planar) with streaming I/O, and neither a
// touch sensor, an output, a memory-to-memory device nor a metadata-only node.
bool isCaptureNode(std::uint32_t capabilities, std::uint32_t deviceCaps);

struct NodeCapability {
    std::uint32_t capabilities = 0;
    std::uint32_t deviceCaps = 0;
    std::string card;
    std::string busInfo;
    std::string driver;
};

// What sysfs tells of the USB device a node belongs to.
struct UsbFacts {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int interfaceNumber = 0; // of the interface the node hangs off
    std::string serial;      // "" when the device has none
    std::string port; // bus info without "usb-" (controller and port path, "0000:00:14.0-2.3");
                      // else the kernel's name of the device ("1-2.3")
};

struct CaptureNode {
    int number = 0;           // N of videoN
    std::string node;         // the device file, e.g. /dev/video3
    std::string sysfsName;    // the node's sysfs "name", e.g. vivid-000-vid-cap
    std::string friendlyName; // the card, with " #2", " #3" for later nodes of the same card
    std::string busInfo;
    std::string stableId; // v4l2:<bus_info>/<sysfs name>; survives renumbering of /dev
    std::string card;     // QUERYCAP's, as the driver gives it
    std::string driver;
    std::optional<UsbFacts> usb; // nothing for a device on another bus (vivid, a loopback)
};

// The facts of the USB device whose interface `deviceLink` (a node's sysfs "device") points
// at; nothing when it is no USB interface.
std::optional<UsbFacts> readUsbFacts(const std::string& deviceLink, const std::string& busInfo);

// The DevicePath a Windows driver would give a USB node (its instance id is the port's
// stand-in, as Windows makes one up for a composite device's interface):
// \\?\usb#vid_VVVV&pid_PPPP&mi_II#v4l2&PORT&II#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global
std::string usbDevicePath(const UsbFacts& usb);

// QUERYCAP of one device file; nothing, with errno set, when it cannot be opened or asked.
using QueryCapability = std::function<std::optional<NodeCapability>(const std::string& node)>;

// A video node the user may not open: it may well be a camera, but nothing more can be asked.
struct DeniedNode {
    std::string node;      // the device file
    std::string sysfsName; // the node's sysfs "name", readable by anyone
    int error = 0;         // EACCES or EPERM
    std::string group;     // of the device file; "" when unknown
};

// The capture nodes under `sysfsRoot`/class/video4linux, in node-number order, their device
// files under `devRoot`; the nodes the user may not open go to `denied`, when given.
std::vector<CaptureNode> scanCaptureNodes(const std::string& sysfsRoot, const std::string& devRoot,
                                          const QueryCapability& query,
                                          std::vector<DeniedNode>* denied = nullptr);

// What enumeration says of a denied node: the node, the reason and the usual fix, one line.
std::string deniedMessage(const DeniedNode& denied);
// The same for several: one line for all the nodes with the same reason and fix (a device's
// capture, output and metadata nodes alike), in the order they came.
std::string deniedMessage(const std::vector<DeniedNode>& denied);

// Opens the node non-blocking, asks QUERYCAP and closes it again.
std::optional<NodeCapability> queryNode(const std::string& node);

} // namespace platform
