// Prints what vivid offers: every node with its capabilities and, for each capture node, its
// inputs, current format and rate, formats with sizes and intervals, and controls with menus.
// Run it in the VM: scripts/vivid-vm.sh build/tests/v4l2_dump
#include "vivid.h"

#include <cstdio>
#include <string>

namespace {

// Tests each table entry against the mask and joins the names of the set bits with "|", in table
// order rather than the order of the bits. A mask of VIDEO_CAPTURE, READWRITE and STREAMING
// (0x05000001) gives "VIDEO_CAPTURE|READWRITE|STREAMING", and 0 gives an empty string. A bit
// without an entry is dropped silently, which is why main prints the raw hex beside the names.
std::string capNames(std::uint32_t caps) {
    static const std::pair<std::uint32_t, const char*> names[] = {
        {V4L2_CAP_VIDEO_CAPTURE, "VIDEO_CAPTURE"},
        {V4L2_CAP_VIDEO_OUTPUT, "VIDEO_OUTPUT"},
        {V4L2_CAP_VIDEO_OVERLAY, "VIDEO_OVERLAY"},
        {V4L2_CAP_VBI_CAPTURE, "VBI_CAPTURE"},
        {V4L2_CAP_VBI_OUTPUT, "VBI_OUTPUT"},
        {V4L2_CAP_SLICED_VBI_CAPTURE, "SLICED_VBI_CAPTURE"},
        {V4L2_CAP_SLICED_VBI_OUTPUT, "SLICED_VBI_OUTPUT"},
        {V4L2_CAP_RDS_CAPTURE, "RDS_CAPTURE"},
        {V4L2_CAP_VIDEO_OUTPUT_OVERLAY, "VIDEO_OUTPUT_OVERLAY"},
        {V4L2_CAP_HW_FREQ_SEEK, "HW_FREQ_SEEK"},
        {V4L2_CAP_RDS_OUTPUT, "RDS_OUTPUT"},
        {V4L2_CAP_VIDEO_CAPTURE_MPLANE, "VIDEO_CAPTURE_MPLANE"},
        {V4L2_CAP_VIDEO_OUTPUT_MPLANE, "VIDEO_OUTPUT_MPLANE"},
        {V4L2_CAP_VIDEO_M2M_MPLANE, "VIDEO_M2M_MPLANE"},
        {V4L2_CAP_VIDEO_M2M, "VIDEO_M2M"},
        {V4L2_CAP_TUNER, "TUNER"},
        {V4L2_CAP_AUDIO, "AUDIO"},
        {V4L2_CAP_RADIO, "RADIO"},
        {V4L2_CAP_MODULATOR, "MODULATOR"},
        {V4L2_CAP_SDR_CAPTURE, "SDR_CAPTURE"},
        {V4L2_CAP_EXT_PIX_FORMAT, "EXT_PIX_FORMAT"},
        {V4L2_CAP_SDR_OUTPUT, "SDR_OUTPUT"},
        {V4L2_CAP_META_CAPTURE, "META_CAPTURE"},
        {V4L2_CAP_READWRITE, "READWRITE"},
        {V4L2_CAP_STREAMING, "STREAMING"},
        {V4L2_CAP_META_OUTPUT, "META_OUTPUT"},
        {V4L2_CAP_TOUCH, "TOUCH"},
        {V4L2_CAP_IO_MC, "IO_MC"},
        {V4L2_CAP_DEVICE_CAPS, "DEVICE_CAPS"},
    };
    std::string text;
    for (const auto& [bit, name] : names) {
        if (caps & bit) {
            text += text.empty() ? "" : "|";
            text += name;
        }
    }
    return text;
}

// Short names for the type column of printControls. Keep them to 7 characters, the width its %-7s
// pads to; "bitmask" and "intmenu" already fill it. A type without a case comes out as "other".
const char* typeName(std::uint32_t type) {
    switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
        return "int";
    case V4L2_CTRL_TYPE_BOOLEAN:
        return "bool";
    case V4L2_CTRL_TYPE_MENU:
        return "menu";
    case V4L2_CTRL_TYPE_BUTTON:
        return "button";
    case V4L2_CTRL_TYPE_INTEGER64:
        return "int64";
    case V4L2_CTRL_TYPE_STRING:
        return "string";
    case V4L2_CTRL_TYPE_BITMASK:
        return "bitmask";
    case V4L2_CTRL_TYPE_INTEGER_MENU:
        return "intmenu";
    case V4L2_CTRL_TYPE_U8:
        return "u8";
    case V4L2_CTRL_TYPE_U16:
        return "u16";
    case V4L2_CTRL_TYPE_U32:
        return "u32";
    case V4L2_CTRL_TYPE_AREA:
        return "area";
    default:
        return "other";
    }
}

// Appends to the line the caller has begun and leaves it open, so printFormats can add a note
// before it ends the line. Intervals belong to one pixel format at one exact size, so all three
// must be set before the first call.
void printIntervals(int fd, std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
    v4l2_frmivalenum ival{};
    ival.pixel_format = pixelFormat;
    ival.width = width;
    ival.height = height;
    std::printf(" fps:");
    for (ival.index = 0; vivid::xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            // V4L2 gives the seconds per frame, so the fraction is turned over to read as a rate:
            // an interval of 1/30 prints as 30/1.
            std::printf(" %u/%u", ival.discrete.denominator, ival.discrete.numerator);
        } else {
            std::printf(" %s %u/%u..%u/%u",
                        ival.type == V4L2_FRMIVAL_TYPE_STEPWISE ? "stepwise" : "continuous",
                        ival.stepwise.min.numerator, ival.stepwise.min.denominator,
                        ival.stepwise.max.numerator, ival.stepwise.max.denominator);
            break;
        }
    }
    if (ival.index == 0) {
        std::printf(" (none: %s)", vivid::errnoText(errno).c_str());
    }
}

// Prints the format and frame interval the node has at the moment of the call, so the result
// depends on the input selected before it. If G_FMT fails, G_PARM is not tried.
void printFormat(int fd, v4l2_buf_type type) {
    v4l2_format fmt{};
    fmt.type = type;
    if (vivid::xioctl(fd, VIDIOC_G_FMT, &fmt) != 0) {
        std::printf("    G_FMT: %s\n", vivid::errnoText(errno).c_str());
        return;
    }
    // fmt is a union and the buffer type decides which member the driver filled. Whatever is not
    // single-planar is read as pix_mp, so callers must pass one of the two video capture types.
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        const auto& p = fmt.fmt.pix;
        std::printf("    G_FMT: %ux%u %s field=%u bytesperline=%u sizeimage=%u colorspace=%u\n",
                    p.width, p.height, vivid::fourccName(p.pixelformat).c_str(), p.field,
                    p.bytesperline, p.sizeimage, p.colorspace);
    } else {
        const auto& p = fmt.fmt.pix_mp;
        std::printf("    G_FMT: %ux%u %s field=%u planes=%u colorspace=%u", p.width, p.height,
                    vivid::fourccName(p.pixelformat).c_str(), p.field, p.num_planes, p.colorspace);
        // In the multi-planar layout stride and size belong to each plane, so they are printed per
        // plane instead of once for the picture.
        for (unsigned i = 0; i < p.num_planes; ++i) {
            std::printf(" [plane %u: bytesperline=%u sizeimage=%u]", i, p.plane_fmt[i].bytesperline,
                        p.plane_fmt[i].sizeimage);
        }
        std::printf("\n");
    }
    v4l2_streamparm parm{};
    parm.type = type;
    if (vivid::xioctl(fd, VIDIOC_G_PARM, &parm) == 0) {
        std::printf("    G_PARM: timeperframe=%u/%u capability=0x%x\n",
                    parm.parm.capture.timeperframe.numerator,
                    parm.parm.capture.timeperframe.denominator, parm.parm.capture.capability);
    } else {
        std::printf("    G_PARM: %s\n", vivid::errnoText(errno).c_str());
    }
}

// Three nested enumerations: formats, the sizes of each format, and through printIntervals the
// rates of each size. Each counts an index up from 0 until the ioctl fails, which is how V4L2
// marks the end of a list.
void printFormats(int fd, v4l2_buf_type type) {
    v4l2_fmtdesc desc{};
    desc.type = type;
    for (desc.index = 0; vivid::xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
        std::printf("    format %u: %s \"%s\" flags=0x%x\n", desc.index,
                    vivid::fourccName(desc.pixelformat).c_str(),
                    reinterpret_cast<const char*>(desc.description), desc.flags);
        // Declared inside the loop so that each format starts from a zeroed structure and index 0.
        v4l2_frmsizeenum size{};
        size.pixel_format = desc.pixelformat;
        for (size.index = 0; vivid::xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                std::printf("      %ux%u", size.discrete.width, size.discrete.height);
                printIntervals(fd, desc.pixelformat, size.discrete.width, size.discrete.height);
                std::printf("\n");
            } else {
                const auto& s = size.stepwise;
                std::printf("      %s %ux%u..%ux%u step %ux%u",
                            size.type == V4L2_FRMSIZE_TYPE_STEPWISE ? "stepwise" : "continuous",
                            s.min_width, s.min_height, s.max_width, s.max_height, s.step_width,
                            s.step_height);
                // A range has no single size to ask about, so its smallest one stands as the
                // sample; the note after it says so.
                printIntervals(fd, desc.pixelformat, s.min_width, s.min_height);
                std::printf(" (at the minimum size)\n");
                // The break skips the loop's own increment. Counting the range here keeps index
                // above 0, so the check below does not report a failed enumeration.
                ++size.index;
                break;
            }
        }
        // Index 0 means the very first call failed, and errno is still the one it set.
        if (size.index == 0) {
            std::printf("      ENUM_FRAMESIZES: %s\n", vivid::errnoText(errno).c_str());
        }
    }
}

// Lists the inputs, then switches the device to each in turn, because the standard, formats and
// sizes can differ between inputs. This changes the state of the device while it runs.
void printInputs(int fd, v4l2_buf_type type) {
    // Stays -1 if G_INPUT fails; then no input is marked as current and none is restored at the
    // end.
    int current = -1;
    vivid::xioctl(fd, VIDIOC_G_INPUT, &current);
    v4l2_input input{};
    for (input.index = 0; vivid::xioctl(fd, VIDIOC_ENUMINPUT, &input) == 0; ++input.index) {
        std::printf("  input %u%s: \"%s\" type=%u std=0x%llx capabilities=0x%x status=0x%x\n",
                    input.index, static_cast<int>(input.index) == current ? " (current)" : "",
                    reinterpret_cast<const char*>(input.name), input.type,
                    static_cast<unsigned long long>(input.std), input.capabilities, input.status);
    }
    const unsigned count = input.index;
    for (unsigned i = 0; i < count; ++i) {
        // S_INPUT takes a pointer to int and may write through it, so it gets a copy and the loop
        // counter stays untouched.
        int index = static_cast<int>(i);
        if (vivid::xioctl(fd, VIDIOC_S_INPUT, &index) != 0) {
            std::printf("  S_INPUT %u: %s\n", i, vivid::errnoText(errno).c_str());
            // Without this, the formats of the input still selected would be printed as if they
            // were this one's.
            continue;
        }
        std::printf("  on input %u:\n", i);
        v4l2_std_id std = 0;
        // Inputs without an analog standard refuse G_STD; for them the line is simply left out.
        if (vivid::xioctl(fd, VIDIOC_G_STD, &std) == 0) {
            std::printf("    G_STD: 0x%llx\n", static_cast<unsigned long long>(std));
        }
        printFormat(fd, type);
        printFormats(fd, type);
    }
    // Puts back the input found at the start. In main the controls are printed after this, and
    // flags such as inactive can depend on the input.
    if (current >= 0) {
        vivid::xioctl(fd, VIDIOC_S_INPUT, &current);
    }
}

// Opens the node by its path for itself, so it does not use main's descriptor.
void printControls(const std::string& devPath) {
    vivid::Controls controls(devPath);
    for (const auto& c : controls.all()) {
        std::int64_t value = 0;
        // The tests on type and flags come before get, so it is called only for controls that can
        // hold a plain integer. Buttons have no value, strings do not fit, and types from 0x100 up
        // are V4L2's compound ones.
        const bool readable = c.type != V4L2_CTRL_TYPE_BUTTON && c.type < 0x100 &&
                              c.type != V4L2_CTRL_TYPE_STRING &&
                              !(c.flags & V4L2_CTRL_FLAG_WRITE_ONLY) && controls.get(c.name, value);
        std::printf("  control 0x%08x %-7s \"%s\" min=%lld max=%lld step=%llu default=%lld "
                    "flags=0x%x",
                    c.id, typeName(c.type), c.name.c_str(), static_cast<long long>(c.minimum),
                    static_cast<long long>(c.maximum), static_cast<unsigned long long>(c.step),
                    static_cast<long long>(c.defaultValue), c.flags);
        if (readable) {
            std::printf(" value=%lld", static_cast<long long>(value));
        }
        std::printf("\n");
        // The index is printed with each entry because menu indexes need not be consecutive.
        for (const auto& [index, name] : c.menu) {
            std::printf("      %lld: \"%s\"\n", static_cast<long long>(index), name.c_str());
        }
    }
}

} // namespace

// Returns 1 only when there are no vivid nodes. A node that does not open, or an ioctl that fails,
// is reported in the output and the dump goes on to a status of 0.
int main() {
    const auto nodes = vivid::nodes();
    if (nodes.empty()) {
        std::fprintf(stderr, "%s\n", vivid::kSkipReason);
        return 1;
    }
    for (const char* parameter :
         {"n_devs", "node_types", "num_inputs", "input_types", "multiplanar"}) {
        std::printf("vivid parameter %s=%s\n", parameter,
                    vivid::moduleParameter(parameter).c_str());
    }
    for (const auto& node : nodes) {
        // In V4L2 capabilities describes the whole device and device_caps just this node, so the
        // two masks can differ.
        std::printf("%s %s name=\"%s\" card=\"%s\" bus_info=\"%s\" capture=%s\n"
                    "  capabilities=0x%08x %s\n  device_caps=0x%08x %s\n",
                    node.sysName.c_str(), node.devPath.c_str(), node.name.c_str(),
                    node.card.c_str(), node.busInfo.c_str(), node.isCaptureNode() ? "yes" : "no",
                    node.capabilities, capNames(node.capabilities).c_str(), node.deviceCaps,
                    capNames(node.deviceCaps).c_str());
    }
    for (const auto& node : nodes) {
        if (!node.isCaptureNode()) {
            continue;
        }
        std::printf("\n=== %s (%s)\n", node.devPath.c_str(), node.name.c_str());
        vivid::Fd fd = vivid::openNode(node.devPath);
        if (!fd) {
            std::printf("  open: %s\n", vivid::errnoText(errno).c_str());
            continue;
        }
        std::printf("  initial:\n");
        // Must come before printInputs, which switches inputs and could change the format shown
        // here.
        printFormat(fd.get(), node.captureType());
        printInputs(fd.get(), node.captureType());
        printControls(node.devPath);
    }
    return 0;
}
