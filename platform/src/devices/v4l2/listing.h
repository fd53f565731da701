// What a V4L2 node lists for its formats: pixel formats, frame sizes (discrete or stepwise) and
// frame intervals (discrete or a range).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace platform {

// Seconds per frame as V4L2 gives them.
struct Interval {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
};

// The intervals listed for a format and size: discrete values, or a range as {min, max}.
struct IntervalList {
    std::vector<Interval> discrete;
    std::optional<std::pair<Interval, Interval>> range;
};

struct SizeEntry {
    bool stepwise = false;
    std::uint32_t width = 0, height = 0;         // discrete; stepwise: the largest
    std::uint32_t minWidth = 0, minHeight = 0;   // stepwise
    std::uint32_t stepWidth = 1, stepHeight = 1; // stepwise
};

// The interval to ask the driver for a frame time of `time` (100 ns units): the listed discrete
// interval of that time, to the unit, as the driver lists it; else (a range, or a rate not
// listed) the fraction with the smallest denominator whose time rounds to `time`, so that
// 30 fps goes as 1/30 and not as 333333/10000000, which is a hair faster and which a driver
// may round up to its next faster rate.
Interval intervalFor(std::int64_t time, const IntervalList& listed);

// True when n1/d1 seconds per frame is the faster rate.
bool faster(std::uint32_t n1, std::uint32_t d1, std::uint32_t n2, std::uint32_t d2);
IntervalList listIntervals(int fd, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height);
std::optional<Interval> fastestInterval(int fd, std::uint32_t fourcc, std::uint32_t width,
                                        std::uint32_t height);
std::vector<SizeEntry> listSizes(int fd, std::uint32_t fourcc);
std::vector<std::uint32_t> listFormats(int fd, std::uint32_t type);
bool listsSize(const std::vector<SizeEntry>& sizes, std::uint32_t width, std::uint32_t height);

} // namespace platform
