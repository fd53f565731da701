/*
 * Asks an open V4L2 node what it offers by calling the kernel's enumeration ioctls with a rising
 * index until one fails, and answers two questions from the lists: which interval is the fastest
 * and whether a size is offered. Nothing is cached or reported here. A first call that fails gives
 * an empty list, so a caller cannot tell an ioctl error from a device that lists nothing. Sizes
 * and intervals come as discrete entries or as one range, and a range ends the enumeration.
 */
#include "devices/v4l2/listing.h"

#include "devices/v4l2/kernel.h"

#include <linux/videodev2.h>

#include <algorithm>

namespace platform {

// Cross-multiplies instead of dividing, so nothing is rounded, and 64 bits hold the product of two
// 32-bit values. For 1/30 against 1/25 it tests 1 * 25 < 1 * 30: true. Equal fractions give false,
// so fastestInterval() keeps the first of equals.
bool faster(std::uint32_t n1, std::uint32_t d1, std::uint32_t n2, std::uint32_t d2) {
    return std::uint64_t(n1) * d2 < std::uint64_t(n2) * d1;
}

IntervalList listIntervals(int fd, std::uint32_t fourcc, std::uint32_t width,
                           std::uint32_t height) {
    IntervalList list;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum e = {};
        e.index = index;
        e.pixel_format = fourcc;
        e.width = width;
        e.height = height;
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) < 0)
            break;
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            list.discrete.push_back({e.discrete.numerator, e.discrete.denominator});
        } else {
            list.range = {{e.stepwise.min.numerator, e.stepwise.min.denominator},
                          {e.stepwise.max.numerator, e.stepwise.max.denominator}};
            break;
        }
    }
    return list;
}

std::optional<Interval> fastestInterval(int fd, std::uint32_t fourcc, std::uint32_t width,
                                        std::uint32_t height) {
    IntervalList list = listIntervals(fd, fourcc, width, height);
    // The shortest interval of a range is its minimum, so no search is needed.
    if (list.range)
        return list.range->first;
    std::optional<Interval> best;
    for (const Interval& i : list.discrete)
        if (i.numerator && i.denominator &&
            (!best || faster(i.numerator, i.denominator, best->numerator, best->denominator)))
            best = i;
    return best;
}

std::vector<SizeEntry> listSizes(int fd, std::uint32_t fourcc) {
    std::vector<SizeEntry> sizes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum e = {};
        e.index = index;
        e.pixel_format = fourcc;
        if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &e) < 0)
            break;
        if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            SizeEntry entry;
            entry.width = entry.minWidth = e.discrete.width;
            entry.height = entry.minHeight = e.discrete.height;
            sizes.push_back(entry);
        } else {
            SizeEntry entry;
            entry.stepwise = true;
            entry.width = e.stepwise.max_width;
            entry.height = e.stepwise.max_height;
            entry.minWidth = e.stepwise.min_width;
            entry.minHeight = e.stepwise.min_height;
            // listsSize() takes a remainder by the step, so a step of 0 from the driver becomes 1
            // here.
            entry.stepWidth = std::max(1u, e.stepwise.step_width);
            entry.stepHeight = std::max(1u, e.stepwise.step_height);
            sizes.push_back(entry);
            break;
        }
    }
    return sizes;
}

std::vector<std::uint32_t> listFormats(int fd, std::uint32_t type) {
    std::vector<std::uint32_t> formats;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc d = {};
        d.index = index;
        d.type = type;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &d) < 0)
            break;
        formats.push_back(d.pixelformat);
    }
    return formats;
}

bool listsSize(const std::vector<SizeEntry>& sizes, std::uint32_t width, std::uint32_t height) {
    for (const SizeEntry& s : sizes) {
        if (!s.stepwise && s.width == width && s.height == height)
            return true;
        // The lower bounds are tested first because the unsigned subtractions would wrap below
        // them. With widths 640 to 1920 in steps of 16, 1280 fits (640 % 16 is 0) and 1288 does
        // not (648 % 16 is 8).
        if (s.stepwise && width >= s.minWidth && width <= s.width && height >= s.minHeight &&
            height <= s.height && (width - s.minWidth) % s.stepWidth == 0 &&
            (height - s.minHeight) % s.stepHeight == 0)
            return true;
    }
    return false;
}

} // namespace platform
