/*
 * Drives a vivid capture node with V4L2 ioctls and counts what this process holds of video nodes.
 * Calls that take a node path open a descriptor of their own, so nothing passes from one call to
 * the next except the driver's state. Controls are looked up by name first, and the id found is
 * then used to set them. Format and interval calls first ask which buffer type the node uses,
 * because the ioctls need the matching one. A device's list position comes from the platform's
 * DirectShow enumeration instead, matched by DevicePath.
 */
#include "vivid_control.h"

#include "vivid.h"

#include "win32/platform.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vividctl {

namespace {

using vivid::xioctl;

// The node, non-blocking, for control and format calls; says why on stderr when it cannot.
vivid::Fd openNode(const std::string& node) {
    // The qualifier matters: an unqualified call would find this function itself and recurse
    // without end.
    vivid::Fd fd = vivid::openNode(node);
    if (!fd)
        std::fprintf(stderr, "vivid: cannot open %s: %s\n", node.c_str(), std::strerror(errno));
    return fd;
}

// Returns the whole description, not just the id, because setMenu also needs the control's minimum
// and maximum.
std::optional<v4l2_query_ext_ctrl> findControl(int fd, const std::string& name) {
    v4l2_query_ext_ctrl query = {};
    // With no id beside the flags the walk starts at the first control; the second flag brings in
    // compound controls as well as plain ones.
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    while (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
        if (name == query.name)
            return query;
        // The driver has overwritten id with the plain id it found. Without the flags the next
        // call would describe the same control again and the loop would not end.
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    }
    std::fprintf(stderr, "vivid: no control \"%s\"\n", name.c_str());
    return std::nullopt;
}

// Writes the 64-bit member for every control type. On a little-endian machine the union's 32-bit
// value is its low half, so 20 or -1 reads the same through either member.
bool setControl(int fd, std::uint32_t id, std::int64_t value, const std::string& name) {
    v4l2_ext_control control = {};
    control.id = id;
    control.value64 = value;
    v4l2_ext_controls controls = {};
    controls.which = V4L2_CTRL_WHICH_CUR_VAL;
    controls.count = 1;
    controls.controls = &control;
    if (xioctl(fd, VIDIOC_S_EXT_CTRLS, &controls) < 0) {
        std::fprintf(stderr, "vivid: cannot set \"%s\": %s\n", name.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Capabilities can describe the whole physical device, while device_caps describes this node
// alone, so the latter wins when the driver fills it in. If the query fails, the zeroed struct
// leads to the multi-planar type.
std::uint32_t bufferType(int fd) {
    v4l2_capability capability = {};
    xioctl(fd, VIDIOC_QUERYCAP, &capability);
    std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                          : capability.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                           : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

// The two layouts are members of one union, so f.type decides which may be read. For multi-planar
// formats only plane 0 is reported, in line with the single plane setFormat asks for.
Format fromV4l2(const v4l2_format& f) {
    Format format;
    if (f.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        format = {f.fmt.pix_mp.pixelformat, f.fmt.pix_mp.width, f.fmt.pix_mp.height,
                  f.fmt.pix_mp.plane_fmt[0].bytesperline, f.fmt.pix_mp.plane_fmt[0].sizeimage};
    } else {
        format = {f.fmt.pix.pixelformat, f.fmt.pix.width, f.fmt.pix.height, f.fmt.pix.bytesperline,
                  f.fmt.pix.sizeimage};
    }
    return format;
}

// With `lines` it counts the lines of a maps file, one per mapping, so two mappings of one node
// count twice; otherwise it counts the links in a directory. An unreadable file gives 0, an
// unreadable directory -1.
int countProcEntries(const char* path, bool lines) {
    int count = 0;
    if (lines) {
        std::ifstream maps(path);
        std::string line;
        while (std::getline(maps, line))
            if (line.find("/dev/video") != std::string::npos)
                ++count;
        return count;
    }
    DIR* dir = opendir(path);
    if (!dir)
        return -1;
    while (dirent* entry = readdir(dir)) {
        // readlink adds no terminator, so the array is zeroed and its last byte kept out of reach.
        char target[256] = {};
        std::string link = std::string(path) + "/" + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // Compares only the 10 characters of the prefix, so video0 and video12 both count. For "."
        // and ".." readlink fails and n is -1.
        if (n > 0 && std::strncmp(target, "/dev/video", 10) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}

} // namespace

// Goes by the sysfs name because the N in videoN depends on the order of registration. Instance 0
// looks for "vivid-000-vid-cap".
std::string captureNode(int instance) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "vivid-%03d-vid-cap", instance);
    DIR* dir = opendir("/sys/class/video4linux");
    if (!dir)
        return {};
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "video", 5) != 0)
            continue;
        std::ifstream nameFile(std::string("/sys/class/video4linux/") + entry->d_name + "/name");
        std::string name;
        std::getline(nameFile, name);
        if (name == wanted)
            found = std::string("/dev/") + entry->d_name;
    }
    closedir(dir);
    return found;
}

bool present() {
    return !captureNode(0).empty();
}

// A menu control's value is the index of its item, so the item's name is turned into an index
// before setControl is called.
bool setMenu(const std::string& node, const std::string& control, const std::string& item) {
    vivid::Fd fd = openNode(node);
    if (!fd)
        return false;
    std::optional<v4l2_query_ext_ctrl> query = findControl(fd.get(), control);
    if (!query)
        return false;
    for (std::int64_t index = query->minimum; index <= query->maximum; ++index) {
        v4l2_querymenu menu = {};
        menu.id = query->id;
        menu.index = static_cast<std::uint32_t>(index);
        // Menus may have gaps: a driver refuses the indices it does not support, so a failed query
        // moves on to the next index instead of ending the search.
        if (xioctl(fd.get(), VIDIOC_QUERYMENU, &menu) == 0 &&
            item == reinterpret_cast<const char*>(menu.name))
            return setControl(fd.get(), query->id, index, control);
    }
    std::fprintf(stderr, "vivid: \"%s\" has no item \"%s\"\n", control.c_str(), item.c_str());
    return false;
}

bool setValue(const std::string& node, const std::string& control, std::int64_t value) {
    vivid::Fd fd = openNode(node);
    if (!fd)
        return false;
    std::optional<v4l2_query_ext_ctrl> query = findControl(fd.get(), control);
    return query && setControl(fd.get(), query->id, value, control);
}

// A button acts on being set, whatever the value; the 1 is arbitrary.
bool press(const std::string& node, const std::string& control) {
    return setValue(node, control, 1);
}

// S_FMT may adjust what it is asked for and writes the outcome back into f. The returned Format is
// therefore what the driver settled on, which can differ from the arguments.
std::optional<Format> setFormat(const std::string& node, std::uint32_t fourcc, std::uint32_t width,
                                std::uint32_t height, std::uint32_t bytesperline) {
    vivid::Fd fd = openNode(node);
    if (!fd)
        return std::nullopt;
    v4l2_format f = {};
    f.type = bufferType(fd.get());
    if (f.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        f.fmt.pix_mp.pixelformat = fourcc;
        f.fmt.pix_mp.width = width;
        f.fmt.pix_mp.height = height;
        f.fmt.pix_mp.num_planes = 1;
        f.fmt.pix_mp.field = V4L2_FIELD_NONE;
        f.fmt.pix_mp.plane_fmt[0].bytesperline = bytesperline;
    } else {
        f.fmt.pix.pixelformat = fourcc;
        f.fmt.pix.width = width;
        f.fmt.pix.height = height;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        f.fmt.pix.bytesperline = bytesperline;
    }
    if (xioctl(fd.get(), VIDIOC_S_FMT, &f) < 0) {
        std::fprintf(stderr, "vivid: S_FMT on %s: %s\n", node.c_str(), std::strerror(errno));
        return std::nullopt;
    }
    return fromV4l2(f);
}

std::optional<Format> currentFormat(const std::string& node) {
    vivid::Fd fd = openNode(node);
    if (!fd)
        return std::nullopt;
    v4l2_format f = {};
    f.type = bufferType(fd.get());
    if (xioctl(fd.get(), VIDIOC_G_FMT, &f) < 0)
        return std::nullopt;
    return fromV4l2(f);
}

// The -1 stays in place when the node cannot be opened or the ioctl fails.
int currentInput(const std::string& node) {
    vivid::Fd fd = openNode(node);
    int input = -1;
    if (fd)
        xioctl(fd.get(), VIDIOC_G_INPUT, &input);
    return input;
}

bool setInput(const std::string& node, int input) {
    vivid::Fd fd = openNode(node);
    return fd && xioctl(fd.get(), VIDIOC_S_INPUT, &input) == 0;
}

// Loading alone is not enough: instance 0's capture node must also be found again.
bool reload() {
    return vivid::reload() && present();
}

// Instance 1 gives "v4l2:platform:vivid-001/vivid-001-vid-cap", 41 characters, which fits the
// buffer.
std::string devicePathOf(int instance) {
    char path[64];
    std::snprintf(path, sizeof path, "v4l2:platform:vivid-%03d/vivid-%03d-vid-cap", instance,
                  instance);
    return path;
}

int deviceOf(int instance) {
    return deviceIndex(devicePathOf(instance));
}

int deviceIndex(const std::string& devicePath) {
    int found = -1;
    ICreateDevEnum* devEnum = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICreateDevEnum, reinterpret_cast<void**>(&devEnum))))
        return -1;
    IEnumMoniker* monikers = nullptr;
    // Compared with S_OK, not tested with SUCCEEDED: an empty category returns S_FALSE, a success
    // code, and leaves no enumerator to call.
    if (devEnum->CreateClassEnumerator(CLSID_CVidCapClassManager, &monikers, 0) == S_OK) {
        IMoniker* moniker = nullptr;
        // The index advances for every moniker, including one whose properties cannot be read, so
        // it remains the position in the list.
        for (int index = 0; monikers->Next(1, &moniker, nullptr) == S_OK; ++index) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                 reinterpret_cast<void**>(&bag)))) {
                VARIANT value;
                VariantInit(&value);
                if (SUCCEEDED(bag->Read(u"DevicePath", &value, nullptr))) {
                    // Narrows UTF-16 to char unit by unit, which keeps ASCII paths such as those
                    // of devicePathOf intact.
                    std::u16string text(value.bstrVal, SysStringLen(value.bstrVal));
                    // The first match is kept, and the loop still runs on to the end.
                    if (std::string(text.begin(), text.end()) == devicePath && found < 0)
                        found = index;
                }
                VariantClear(&value);
                bag->Release();
            }
            moniker->Release();
        }
        monikers->Release();
    }
    devEnum->Release();
    return found;
}

int openVideoDescriptors() {
    return countProcEntries("/proc/self/fd", false);
}

int videoMappings() {
    return countProcEntries("/proc/self/maps", true);
}

// EXPECT rather than ASSERT: a control that cannot be set fails the test, yet the rest are still
// set. Only these four controls are touched.
void cleanPicture(const std::string& node, const std::string& pattern) {
    EXPECT_TRUE(setMenu(node, "Test Pattern", pattern));
    EXPECT_TRUE(setMenu(node, "OSD Text Mode", "None"));
    EXPECT_TRUE(setValue(node, "Percentage of Dropped Buffers", 0));
    EXPECT_TRUE(setValue(node, "Wrap Timestamp", 0));
}

} // namespace vividctl

namespace vividctl {

std::optional<Interval> currentInterval(const std::string& node) {
    vivid::Fd fd = openNode(node);
    if (!fd)
        return std::nullopt;
    v4l2_streamparm parm = {};
    parm.type = bufferType(fd.get());
    if (xioctl(fd.get(), VIDIOC_G_PARM, &parm) < 0)
        return std::nullopt;
    return Interval{parm.parm.capture.timeperframe.numerator,
                    parm.parm.capture.timeperframe.denominator};
}

// The driver may choose a nearby interval and still succeed; currentInterval tells what is in
// force. An interval of 1/30 means 30 frames per second.
bool setInterval(const std::string& node, Interval interval) {
    vivid::Fd fd = openNode(node);
    if (!fd)
        return false;
    v4l2_streamparm parm = {};
    parm.type = bufferType(fd.get());
    parm.parm.capture.timeperframe = {interval.numerator, interval.denominator};
    return xioctl(fd.get(), VIDIOC_S_PARM, &parm) == 0;
}

// Each enumeration counts up from 0 until the driver refuses the index. The result is flat, one
// entry per format and size: two formats of three sizes each give six entries.
std::vector<Listed> listed(const std::string& node) {
    std::vector<Listed> all;
    vivid::Fd fd = openNode(node);
    if (!fd)
        return all;
    std::uint32_t type = bufferType(fd.get());
    for (std::uint32_t f = 0;; ++f) {
        v4l2_fmtdesc desc = {};
        desc.index = f;
        desc.type = type;
        if (xioctl(fd.get(), VIDIOC_ENUM_FMT, &desc) < 0)
            break;
        for (std::uint32_t s = 0;; ++s) {
            v4l2_frmsizeenum size = {};
            size.index = s;
            size.pixel_format = desc.pixelformat;
            // A stepwise or continuous range ends the loop too, so a format described that way
            // adds no entry.
            if (xioctl(fd.get(), VIDIOC_ENUM_FRAMESIZES, &size) < 0 ||
                size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
            Listed entry{desc.pixelformat, size.discrete.width, size.discrete.height, {}};
            for (std::uint32_t i = 0;; ++i) {
                v4l2_frmivalenum ival = {};
                ival.index = i;
                ival.pixel_format = desc.pixelformat;
                ival.width = size.discrete.width;
                ival.height = size.discrete.height;
                // Here a range only ends the list of intervals: the size is still listed, with
                // none.
                if (xioctl(fd.get(), VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0 ||
                    ival.type != V4L2_FRMIVAL_TYPE_DISCRETE)
                    break;
                entry.intervals.push_back({ival.discrete.numerator, ival.discrete.denominator});
            }
            all.push_back(entry);
        }
    }
    return all;
}

} // namespace vividctl
