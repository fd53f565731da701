/*
 * Converts control values and ranges between V4L2 and DirectShow units with pure integer and log2
 * arithmetic, keeping no state between calls. Each conversion switches on the scale, and the small
 * division helpers decide which way a fraction falls: to the nearest for values, inward for range
 * bounds. Setting a value runs the whole chain: scaleRange gives the limits, the clamped value
 * goes through toV4l2, and roundToStep puts the result onto the control's own grid.
 */
#include "devices/v4l2/control_units.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform {
namespace {

constexpr std::int64_t kArcSecondsPerDegree = 3600;
constexpr std::int64_t kFNumberRatio = 10;  // f-number × 100 per f-number × 10
constexpr double kUnitsPerSecond = 10000.0; // 100 µs
constexpr std::int64_t kColourFxNone = 0;   // V4L2_COLORFX_NONE
constexpr std::int64_t kColourFxBw = 1;     // V4L2_COLORFX_BW
constexpr std::int64_t kLog2Limit = 40;     // far beyond any exposure, short of overflow

// Expects a positive divisor. The sign comes from value because the quotient may already be 0:
// -1800 / 3600 leaves 0 with remainder -1800, and must become -1.
std::int64_t roundDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    std::int64_t remainder = value % divisor;
    if (2 * (remainder < 0 ? -remainder : remainder) >= divisor)
        quotient += value < 0 ? -1 : 1;
    return quotient;
}

// C++ division truncates toward zero, so only a negative inexact quotient needs moving down: -5000
// / 3600 gives -2, not -1.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::int64_t ceilDiv(std::int64_t value, std::int64_t divisor) {
    std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value > 0) ? quotient + 1 : quotient;
}

// Compares against the limits divided by the factor before multiplying, since signed overflow is
// undefined. The factor must be positive.
std::int64_t saturatingMultiply(std::int64_t value, std::int64_t factor) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    if (value > most / factor)
        return most;
    if (value < least / factor)
        return least;
    return value * factor;
}

std::int64_t divisorOf(ControlScale scale) {
    return scale == ControlScale::ArcSeconds ? kArcSecondsPerDegree : kFNumberRatio;
}

// Zero and negative times count as one unit, which keeps the logarithm finite; the lowest result
// is about -13.29.
double log2Seconds(std::int64_t units) {
    return std::log2(static_cast<double>(std::max<std::int64_t>(units, 1)) / kUnitsPerSecond);
}

} // namespace

std::int64_t roundToStep(std::int64_t value, std::int64_t minimum, std::int64_t maximum,
                         std::uint64_t step) {
    if (step == 0)
        step = 1;
    if (maximum < minimum)
        return minimum;
    // Comparing with maximum - half avoids overflow in value + half. That subtraction could itself
    // overflow for a negative maximum, but then value is negative too and the addition is
    // harmless. With range 0 to 10 and step 4, 6 becomes 8, while 9 is raised to 10 and then drops
    // to 8.
    const std::uint64_t half = step / 2;
    // The kernel's order: halves up, then the range, then down onto a step from the minimum.
    if (value >= maximum || (maximum >= 0 && value >= maximum - static_cast<std::int64_t>(half)))
        value = maximum;
    else
        value = std::min(value + static_cast<std::int64_t>(half), maximum);
    if (value < minimum)
        value = minimum;
    // Unsigned, because the distance between two signed 64-bit values can exceed the signed
    // maximum.
    std::uint64_t offset = static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(minimum);
    offset = step * (offset / step);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(minimum) + offset);
}

std::int64_t toDirectShow(ControlScale scale, std::int64_t value) {
    switch (scale) {
    case ControlScale::Same:
        return value;
    case ControlScale::ArcSeconds:
    case ControlScale::FNumber100:
        return roundDiv(value, divisorOf(scale));
    case ControlScale::HundredMicros:
        return std::llround(log2Seconds(value));
    case ControlScale::ColourEffect:
        // Every effect other than black and white reads as colour on.
        return value == kColourFxBw ? 0 : 1;
    }
    return value;
}

std::int64_t toV4l2(ControlScale scale, std::int64_t value) {
    switch (scale) {
    case ControlScale::Same:
        return value;
    case ControlScale::ArcSeconds:
    case ControlScale::FNumber100:
        return saturatingMultiply(value, divisorOf(scale));
    case ControlScale::HundredMicros:
        return std::llround(std::ldexp(
            kUnitsPerSecond, static_cast<int>(std::clamp(value, -kLog2Limit, kLog2Limit))));
    case ControlScale::ColourEffect:
        return value != 0 ? kColourFxNone : kColourFxBw;
    }
    return value;
}

ScaledRange scaleRange(ControlScale scale, std::int64_t minimum, std::int64_t maximum,
                       std::uint64_t step, std::int64_t defaultValue) {
    ScaledRange range;
    switch (scale) {
    case ControlScale::Same:
        range = {
            minimum, maximum,
            static_cast<std::int64_t>(std::clamp<std::uint64_t>(
                step, 1, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
            defaultValue};
        break;
    case ControlScale::ColourEffect:
        // The V4L2 bounds are menu indices here, so they play no part in the on/off range.
        return {0, 1, 1, toDirectShow(scale, defaultValue)};
    case ControlScale::ArcSeconds:
    case ControlScale::FNumber100: {
        const std::int64_t divisor = divisorOf(scale);
        range.minimum = ceilDiv(minimum, divisor);
        range.maximum = floorDiv(maximum, divisor);
        const std::uint64_t steps =
            step / static_cast<std::uint64_t>(divisor) +
            (2 * (step % static_cast<std::uint64_t>(divisor)) >= static_cast<std::uint64_t>(divisor)
                 ? 1
                 : 0);
        // A step under half a unit rounds to 0 and is raised to 1; 5400 arc seconds give 2
        // degrees.
        range.step = std::max<std::int64_t>(1, static_cast<std::int64_t>(steps));
        if (range.minimum > range.maximum)
            range.minimum = range.maximum = toDirectShow(scale, minimum);
        range.defaultValue = toDirectShow(scale, defaultValue);
        break;
    }
    case ControlScale::HundredMicros: {
        // A hair inside each bound, so that an exact power of two is not lost to rounding.
        range.minimum = static_cast<std::int64_t>(std::ceil(log2Seconds(minimum) - 1e-9));
        range.maximum = maximum <= 0
                            ? range.minimum
                            : static_cast<std::int64_t>(std::floor(log2Seconds(maximum) + 1e-9));
        // Bounds cross when no whole power of two lies between them. Normally they don't: 3 to
        // 2047 units are log2 -11.70 to -2.29, giving -11 to -3.
        if (range.minimum > range.maximum)
            range.minimum = range.maximum = toDirectShow(scale, minimum);
        range.step = 1;
        range.defaultValue = toDirectShow(scale, defaultValue);
        break;
    }
    }
    // The default is rounded to nearest but the bounds inward, so it can land outside: a default
    // of 2047 in that exposure range gives -2 and is moved to -3.
    range.defaultValue = std::clamp(range.defaultValue, range.minimum, range.maximum);
    return range;
}

std::int64_t v4l2ValueFor(ControlScale scale, std::int64_t value, std::int64_t minimum,
                          std::int64_t maximum, std::uint64_t step, std::int64_t defaultValue) {
    const ScaledRange range = scaleRange(scale, minimum, maximum, step, defaultValue);
    // Clamping comes first, in DirectShow units. For pan from -5000 to 5000 in steps of 1000, a
    // request of 2 degrees becomes 1, then 3600 arc seconds, then 4000 on the control's grid.
    const std::int64_t scaled = toV4l2(scale, std::clamp(value, range.minimum, range.maximum));
    if (scale == ControlScale::ColourEffect)
        return scaled; // a menu entry, not a step
    return roundToStep(scaled, minimum, maximum, step);
}

} // namespace platform
