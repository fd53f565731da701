// How a V4L2 control's value reads as a DirectShow property and back: the kernel's rounding onto
// a control's range and step, and the scales where the two APIs count in different units (pan
// and tilt in degrees against arc seconds, exposure in log2 seconds against 100 µs, iris in
// f-number × 10 against × 100, colour enable against a colour effect).
#pragma once

#include <cstdint>

namespace platform {

// A value as the kernel takes it for an integer control: onto the nearest step from the minimum
// (halves up), within [minimum, maximum]. A step of 0 counts as 1.
std::int64_t roundToStep(std::int64_t value, std::int64_t minimum, std::int64_t maximum,
                         std::uint64_t step);

enum class ControlScale {
    Same,          // the same unit on both sides
    ArcSeconds,    // V4L2 arc seconds, DirectShow degrees
    HundredMicros, // V4L2 100 µs, DirectShow log2 of seconds
    FNumber100,    // V4L2 f-number × 100, DirectShow f-number × 10
    ColourEffect,  // V4L2 V4L2_COLORFX_* (BW = 1), DirectShow colour enable (0 or 1)
};

struct ScaledRange {
    std::int64_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
};

// The DirectShow value nearest to a V4L2 value (halves away from zero).
std::int64_t toDirectShow(ControlScale scale, std::int64_t value);
// The V4L2 value a DirectShow value stands for, before the control's own rounding.
std::int64_t toV4l2(ControlScale scale, std::int64_t value);
// The DirectShow values that lie inside the V4L2 range, the step in DirectShow units (at least
// 1) and the default moved into that range. A V4L2 range too narrow to hold one whole
// DirectShow value gives the one nearest to its minimum.
ScaledRange scaleRange(ControlScale scale, std::int64_t minimum, std::int64_t maximum,
                       std::uint64_t step, std::int64_t defaultValue);
// A DirectShow value for Set: clamped to the scaled range, converted, then rounded as the kernel
// rounds it.
std::int64_t v4l2ValueFor(ControlScale scale, std::int64_t value, std::int64_t minimum,
                          std::int64_t maximum, std::uint64_t step, std::int64_t defaultValue);

} // namespace platform
