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
};

struct CaptureNode {
    int number = 0;           // N of videoN
    std::string node;         // the device file, e.g. /dev/video3
    std::string sysfsName;    // the node's sysfs "name", e.g. vivid-000-vid-cap
    std::string friendlyName; // the card, with " #2", " #3" for later nodes of the same card
    std::string busInfo;
    std::string stableId; // v4l2:<bus_info>/<sysfs name>; survives renumbering of /dev
};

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
