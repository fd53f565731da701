/*
 * Finds the V4L2 capture nodes by joining what sysfs says of each videoN entry with the node's own
 * QUERYCAP answer, and words the message for nodes the user may not open. scanCaptureNodes drives
 * the work: it sorts the class directory's entries, runs the query it was given on each device
 * file, sets refusals aside by errno, and fills in names, ids and USB facts for the nodes that
 * isCaptureNode accepts. queryNode has the shape of such a query, and the reason for its failure
 * travels only in errno. The nodes set aside can then go to deniedMessage, which groups them by
 * error and user group.
 */
#include "devices/v4l2/sysfs.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool isCaptureNode(std::uint32_t capabilities, std::uint32_t deviceCaps) {
    // The first word describes the whole device, so a camera's metadata node can show
    // VIDEO_CAPTURE there too. The second describes the node that was asked, but it is valid only
    // when the DEVICE_CAPS flag is set.
    std::uint32_t caps = (capabilities & V4L2_CAP_DEVICE_CAPS) ? deviceCaps : capabilities;
    constexpr std::uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    // An output beside the capture is no reason to refuse a node: a loopback device that takes
    // frames on one side and hands them out on the other is a camera to its readers. A codec
    // (memory-to-memory) is not, and neither is a touch sensor.
    constexpr std::uint32_t refused =
        V4L2_CAP_TOUCH | V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE;
    // A metadata node has META_CAPTURE and no video capture, so the first test refuses it.
    return (caps & capture) != 0 && (caps & V4L2_CAP_STREAMING) != 0 && (caps & refused) == 0;
}

namespace {

// A file that cannot be read gives the same "" as an empty one; the callers here take both as "no
// value".
std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "video12" -> 12; -1 for every other name (vbi0, v4l-touch0, v4l-subdev0, radio0, swradio0).
int videoNumber(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0')
        return -1;
    int number = 0;
    for (const char* c = name + 5; *c; ++c) {
        // The limit is tested before the next digit is added, so number is at most 100000 when
        // multiplied and can end no higher than 1000009. A longer run of digits is refused before
        // it could overflow the int.
        if (*c < '0' || *c > '9' || number > 100000)
            return -1;
        number = number * 10 + (*c - '0');
    }
    return number;
}

// The name of the device file's group; "" when it has none the system can name.
std::string groupOf(const std::string& path) {
    struct stat status = {};
    if (::stat(path.c_str(), &status) != 0)
        return "";
    group entry = {};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    // getgrgid_r returns 0 with a null result for an id that has no entry, so both are tested.
    // gr_name points into buffer, which is why the name is returned as a copy.
    if (getgrgid_r(status.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return "";
    return found->gr_name;
}

std::string terminated(const __u8* text, size_t size) {
    // QUERYCAP's texts are fixed-size arrays; strnlen stops at the array's end if a text fills it
    // without a NUL.
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

std::optional<unsigned long> hexFile(const std::string& path) {
    std::string text = firstLine(path);
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // The line must be hexadecimal to its end: "1a2b" gives 6699, "1a2b x" gives nothing.
    if (*end != '\0')
        return std::nullopt;
    return value;
}

} // namespace

std::optional<UsbFacts> readUsbFacts(const std::string& deviceLink, const std::string& busInfo) {
    std::error_code error;
    // parent_path works on the text of the path, so the link has to be resolved first. Unresolved,
    // the parent would be the node's own class directory and not the USB device that holds
    // idVendor and idProduct.
    std::filesystem::path interface = std::filesystem::canonical(deviceLink, error);
    if (error)
        return std::nullopt;
    std::filesystem::path device = interface.parent_path();
    std::optional<unsigned long> number = hexFile(interface / "bInterfaceNumber");
    std::optional<unsigned long> vendor = hexFile(device / "idVendor");
    std::optional<unsigned long> product = hexFile(device / "idProduct");
    // All three numbers are needed to pass for a USB interface. The serial read below is optional
    // and stays empty when there is none.
    if (!number || !vendor || !product)
        return std::nullopt;
    UsbFacts facts;
    facts.vendorId = static_cast<std::uint16_t>(*vendor);
    facts.productId = static_cast<std::uint16_t>(*product);
    facts.interfaceNumber = static_cast<int>(*number & 0xFF);
    facts.serial = firstLine(device / "serial");
    // "usb-0000:00:14.0-2.3" becomes "0000:00:14.0-2.3". The size test keeps a bare "usb-" from
    // giving an empty port; the device directory's name is used then.
    facts.port = busInfo.compare(0, 4, "usb-") == 0 && busInfo.size() > 4
                     ? busInfo.substr(4)
                     : device.filename().string();
    return facts;
}

std::string usbDevicePath(const UsbFacts& usb) {
    char ids[64];
    // Vendor 0x1a2b, product 0x3c4d and interface 1 give "vid_1a2b&pid_3c4d&mi_01". readUsbFacts
    // cuts the interface number to one byte, so two digits hold it.
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", usb.vendorId, usb.productId,
                  usb.interfaceNumber);
    char interface[8];
    std::snprintf(interface, sizeof interface, "%02x", usb.interfaceNumber);
    return std::string("\\\\?\\usb#") + ids + "#v4l2&" + usb.port + "&" + interface +
           "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
}

std::vector<CaptureNode> scanCaptureNodes(const std::string& sysfsRoot, const std::string& devRoot,
                                          const QueryCapability& query,
                                          std::vector<DeniedNode>* denied) {
    std::vector<std::pair<int, std::string>> entries;
    std::string classDir = sysfsRoot + "/class/video4linux";
    if (DIR* dir = opendir(classDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            int number = videoNumber(entry->d_name);
            if (number >= 0)
                entries.emplace_back(number, entry->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order. The pairs compare by number first, which puts video2 before
    // video10 as plain names would not; the "#2" suffixes given below follow this order.
    std::sort(entries.begin(), entries.end());

    std::vector<CaptureNode> nodes;
    std::map<std::string, int> seen; // card name -> nodes named after it so far
    for (const auto& [number, name] : entries) {
        CaptureNode node;
        node.number = number;
        node.node = devRoot + "/" + name;
        // Cleared so that a query which fails without setting errno is not taken for a refusal.
        // The value is saved right after the call, since the file access that follows may change
        // it.
        errno = 0;
        std::optional<NodeCapability> capability = query(node.node);
        const int error = errno;
        node.sysfsName = firstLine(classDir + "/" + name + "/name");
        // A node without a readable name goes by its videoN entry, so neither the denied message
        // nor the id is left with a blank.
        if (node.sysfsName.empty())
            node.sysfsName = name;
        if (!capability && (error == EACCES || error == EPERM) && denied)
            denied->push_back({node.node, node.sysfsName, error, groupOf(node.node)});
        if (!capability || !isCaptureNode(capability->capabilities, capability->deviceCaps))
            continue;
        node.busInfo = capability->busInfo;
        // Counted only after the capture test, so a camera's metadata node uses up no number: two
        // capture nodes of the card "Cam" become "Cam" and "Cam #2".
        int count = ++seen[capability->card];
        node.friendlyName =
            count == 1 ? capability->card : capability->card + " #" + std::to_string(count);
        node.stableId = "v4l2:" + node.busInfo + "/" + node.sysfsName;
        node.card = capability->card;
        node.driver = capability->driver;
        node.usb = readUsbFacts(classDir + "/" + name + "/device", node.busInfo);
        nodes.push_back(std::move(node));
    }
    return nodes;
}

namespace {

// Distributions give cameras to the video group; a node of root's own is no hint.
std::string groupToJoin(const DeniedNode& denied) {
    return denied.group.empty() || denied.group == "root" ? "video" : denied.group;
}

} // namespace

std::string deniedMessage(const DeniedNode& denied) {
    return deniedMessage(std::vector<DeniedNode>{denied});
}

std::string deniedMessage(const std::vector<DeniedNode>& denied) {
    std::string lines;
    // Marks the nodes already named in a line. Given A (EACCES, video), B (EPERM, video) and C
    // (EACCES, root), the first pass names A and C together, as root's group reads as video, and
    // the second names B alone.
    std::vector<bool> said(denied.size(), false);
    for (size_t first = 0; first < denied.size(); ++first) {
        if (said[first])
            continue;
        const std::string group = groupToJoin(denied[first]);
        std::string nodes;
        for (size_t i = first; i < denied.size(); ++i) {
            if (said[i] || denied[i].error != denied[first].error ||
                groupToJoin(denied[i]) != group)
                continue;
            said[i] = true;
            nodes +=
                (nodes.empty() ? "" : ", ") + denied[i].node + " (" + denied[i].sysfsName + ")";
        }
        lines += "camTap platform: " + nodes +
                 ": not listed: " + std::strerror(denied[first].error) + "; add the user to the " +
                 group + " group (usermod -aG " + group + " USER) and log in again\n";
    }
    return lines;
}

std::optional<NodeCapability> queryNode(const std::string& node) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    v4l2_capability capability = {};
    int result;
    do
        result = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
    while (result < 0 && errno == EINTR);
    // close may change errno. The saved value is put back on failure because scanCaptureNodes
    // tells a refused node from a broken one by it.
    int error = errno;
    ::close(fd);
    if (result < 0) {
        errno = error;
        return std::nullopt;
    }
    NodeCapability found;
    found.capabilities = capability.capabilities;
    found.deviceCaps = capability.device_caps;
    found.card = terminated(capability.card, sizeof capability.card);
    found.busInfo = terminated(capability.bus_info, sizeof capability.bus_info);
    found.driver = terminated(capability.driver, sizeof capability.driver);
    return found;
}

} // namespace platform
