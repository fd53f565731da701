/*
 * Asks a V4L2 node what it offers and matches frame times and sizes against the answers. The
 * listing functions raise an index from 0 until the ioctl fails, which is how V4L2 marks the end
 * of an enumeration, so a real error also just ends the list and leaves what was collected. Frame
 * times are matched to the discrete intervals first, and only then turned into a fraction by a
 * search. Nothing is kept between calls.
 */
#include "devices/v4l2/listing.h"

#include "devices/v4l2/kernel.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {

constexpr std::uint64_t kUnitsPerSecond = 10000000;

// The fraction with the smallest denominator in [a/b, c/d] (0 < a/b <= c/d): the whole number
// past a/b if one lies inside, else the same search on the reciprocals of the fractional parts.
std::pair<std::uint64_t, std::uint64_t> simplestBetween(std::uint64_t a, std::uint64_t b,
                                                        std::uint64_t c, std::uint64_t d) {
    // For 333333 units the bounds are 666665/20000000 and 666667/20000000. No whole number lies
    // between them, so the search goes on with the reciprocals, about 29.999985 and 30.000075.
    // There 30 fits, and the way back turns 30/1 into 1/30.
    const std::uint64_t whole = a / b;
    if (whole * b == a)
        return {whole, 1};
    if ((whole + 1) * d <= c)
        return {whole + 1, 1};
    // Both bounds now lie strictly between whole and whole + 1, so neither remainder is 0 and no
    // division by zero follows. Reciprocals reverse the order, hence the upper bound goes first.
    auto [p, q] = simplestBetween(d, c - whole * d, b, a - whole * b);
    return {whole * p + q, p};
}

// Rounds to the nearest 100 ns unit by adding half a denominator: 1/30 gives 333333 and 1001/30000
// gives 333667. An interval with a zero member gives -1, which intervalFor skips.
std::int64_t unitsOf(const Interval& i) {
    if (i.numerator == 0 || i.denominator == 0)
        return -1;
    return static_cast<std::int64_t>(
        (std::uint64_t(i.numerator) * kUnitsPerSecond * 2 + i.denominator) /
        (std::uint64_t(i.denominator) * 2));
}

} // namespace

Interval intervalFor(std::int64_t time, const IntervalList& listed) {
    if (time <= 0)
        return {};
    // One unit apart still counts as the listed one: a rate turned into 100 ns units and back.
    const Interval* nearest = nullptr;
    // The strict comparison with 2 admits distances of 0 and 1, so 333334 still finds a listed
    // 1/30. Of two equally near intervals the first listed stays.
    std::int64_t nearestOff = 2;
    for (const Interval& i : listed.discrete) {
        std::int64_t units = unitsOf(i);
        if (units > 0 && std::llabs(units - time) < nearestOff) {
            nearest = &i;
            nearestOff = std::llabs(units - time);
        }
    }
    if (nearest)
        return *nearest;
    // Every fraction from time - 0.5 to time + 0.5 units rounds to `time`.
    const std::uint64_t t = static_cast<std::uint64_t>(time);
    // Doubling both sides keeps the half units whole: t - 0.5 units is (2t - 1) / 20000000
    // seconds.
    auto [numerator, denominator] =
        simplestBetween(2 * t - 1, 2 * kUnitsPerSecond, 2 * t + 1, 2 * kUnitsPerSecond);
    // V4L2 fractions have 32-bit members. The fallback caps the time at 4294967295 units, about
    // 429 seconds.
    if (numerator > UINT32_MAX || denominator > UINT32_MAX)
        return {static_cast<std::uint32_t>(std::min<std::uint64_t>(t, UINT32_MAX)),
                static_cast<std::uint32_t>(kUnitsPerSecond)};
    return {static_cast<std::uint32_t>(numerator), static_cast<std::uint32_t>(denominator)};
}

// Compares by cross-multiplying in 64 bits, so nothing is rounded: 1/60 against 1/30 is 30 < 60,
// which is true. Equal rates give false.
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
            // A stepwise or continuous answer is one entry that covers the whole range, so there
            // is no next index to ask for. The step is dropped.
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
    // The range is {min, max} in seconds per frame, so its first member is the highest rate.
    if (list.range)
        return list.range->first;
    std::optional<Interval> best;
    // Intervals with a zero member are skipped, as they would upset the cross-multiplication in
    // faster.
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
            // Equal minimum and maximum let listCapabilities treat a discrete size as a range of
            // one.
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
            // A step of 0 from the driver would make listsSize divide by zero.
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
        // The lower bounds are tested first, because the unsigned subtractions would wrap for a
        // smaller size. With a minimum width of 48 and a step of 2, 640 passes (592 % 2 is 0) and
        // 641 does not.
        if (s.stepwise && width >= s.minWidth && width <= s.width && height >= s.minHeight &&
            height <= s.height && (width - s.minWidth) % s.stepWidth == 0 &&
            (height - s.minHeight) % s.stepHeight == 0)
            return true;
    }
    return false;
}

} // namespace platform
