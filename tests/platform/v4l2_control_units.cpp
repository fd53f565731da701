// The V4L2 controls' unit conversions, without a device: the kernel's rounding onto a control's
// range and step, and the DirectShow scales of pan and tilt (degrees against arc seconds),
// exposure (log2 seconds against 100 µs), iris (f-number × 10 against × 100) and colour enable.
#include "devices/v4l2/control_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using platform::ControlScale;

// These two ends of the 64-bit range put values where adding a half step or multiplying by a scale
// would leave std::int64_t. Signed overflow is undefined in C++, so the code under test has to
// avoid it beforehand; it cannot detect it from the result.
constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();

// Rows fill the fields by position. Swapping two of the integer fields here would still compile
// and quietly change what the table says.
struct StepCase {
    std::int64_t value, minimum, maximum;
    std::uint64_t step;
    std::int64_t expected;
    const char* fault; // what a wrong result would show
};

TEST(V4l2ControlUnits, RoundToStepAsTheKernelDoes) {
    // Steps count from the minimum and the nearest one wins: 10 in 2..100 by 5 lies 8 above the
    // minimum, nearer to 10 than to 5, so the result is 12. In the last row kMost - 1 is halfway
    // between two multiples of 4, but the upper one, kMost + 1, does not exist in 64 bits, so the
    // last step inside the range, kMost - 3, is expected.
    const StepCase cases[] = {
        {5, 0, 255, 1, 5, "a value in range changed"},
        {-5, 0, 255, 1, 0, "below the minimum not clamped"},
        {300, 0, 255, 1, 255, "above the maximum not clamped"},
        {7, 0, 100, 5, 5, "rounded up from below the half step"},
        {8, 0, 100, 5, 10, "rounded down from above the half step"},
        {10, 2, 100, 5, 12, "steps counted from zero instead of the minimum"},
        {99, 0, 100, 3, 99, "the maximum taken although it is not on a step"},
        {-7, -10, -1, 4, -6, "a negative range rounded the wrong way"},
        {5, 0, 10, 0, 5, "a step of 0 not taken as 1"},
        {kMost, kLeast, kMost, 1, kMost, "overflow at the top of a 64-bit range"},
        {kLeast, kLeast, kMost, 1, kLeast, "overflow at the bottom of a 64-bit range"},
        {kMost - 1, 0, kMost, 4, kMost - 3, "overflow adding the half step near the top"},
    };
    for (const StepCase& c : cases) {
        // The trace adds the row's text to a failure, which otherwise would show just two numbers
        // from somewhere in the loop. EXPECT rather than ASSERT lets the remaining rows run.
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(platform::roundToStep(c.value, c.minimum, c.maximum, c.step), c.expected);
    }
}

// Used for both directions: from is in the device's units in ToDirectShow and in DirectShow's
// units in ToV4l2, with to in the opposite one.
struct ValueCase {
    ControlScale scale;
    std::int64_t from, to;
    const char* fault;
};

TEST(V4l2ControlUnits, ToDirectShow) {
    // Arc seconds are divided by 3600 with halves going away from zero: 5400 is 1.5 degrees and
    // gives 2, -5400 gives -2. Exposure is the nearest log2 of value / 10000: 312 gives
    // log2(0.0312), about -5.002, so -5. Zero has no logarithm and shares the result of the
    // shortest exposure, 1 unit.
    const ValueCase cases[] = {
        {ControlScale::Same, -17, -17, "a plain value changed"},
        {ControlScale::ArcSeconds, 3600, 1, "one degree"},
        {ControlScale::ArcSeconds, 5399, 1, "rounded up below the half degree"},
        {ControlScale::ArcSeconds, 5400, 2, "half a degree not rounded away from zero"},
        {ControlScale::ArcSeconds, -5400, -2, "negative halves rounded towards zero"},
        {ControlScale::ArcSeconds, -3599, -1, "negative values truncated"},
        {ControlScale::ArcSeconds, 648000, 180, "half a turn"},
        {ControlScale::HundredMicros, 10000, 0, "one second is 2^0"},
        {ControlScale::HundredMicros, 5000, -1, "half a second is 2^-1"},
        {ControlScale::HundredMicros, 312, -5, "1/32 s"},
        {ControlScale::HundredMicros, 20000, 1, "two seconds"},
        {ControlScale::HundredMicros, 1, -13, "100 µs is nearest 2^-13"},
        {ControlScale::HundredMicros, 0, -13, "a zero exposure gives no finite logarithm"},
        {ControlScale::FNumber100, 280, 28, "f/2.8"},
        {ControlScale::FNumber100, 285, 29, "halves rounded down"},
        {ControlScale::ColourEffect, 0, 1, "no effect is colour"},
        {ControlScale::ColourEffect, 1, 0, "black and white is no colour"},
        {ControlScale::ColourEffect, 2, 1, "sepia still has colour"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(platform::toDirectShow(c.scale, c.from), c.to);
    }
}

TEST(V4l2ControlUnits, ToV4l2) {
    // The way back multiplies: an exposure of -5 is 10000 / 32 = 312.5 units, rounded to 313. It
    // does not restore what the first direction dropped: sepia reads as colour on, but colour on
    // is written as effect 0.
    const ValueCase cases[] = {
        {ControlScale::Same, 42, 42, "a plain value changed"},
        {ControlScale::ArcSeconds, -180, -648000, "degrees not scaled"},
        {ControlScale::ArcSeconds, kMost, kMost, "overflow instead of saturation"},
        {ControlScale::HundredMicros, 0, 10000, "2^0 is one second"},
        {ControlScale::HundredMicros, -1, 5000, "2^-1 is half a second"},
        {ControlScale::HundredMicros, -5, 313, "1/32 s is 312.5, rounded"},
        {ControlScale::HundredMicros, -13, 1, "2^-13 is 1.2 units"},
        {ControlScale::HundredMicros, 3, 80000, "eight seconds"},
        {ControlScale::FNumber100, 28, 280, "f/2.8"},
        {ControlScale::ColourEffect, 0, 1, "colour off is black and white"},
        {ControlScale::ColourEffect, 1, 0, "colour on is no effect"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(platform::toV4l2(c.scale, c.from), c.to);
    }
}

// The bounds, step and default are in the device's units, expected is in DirectShow's.
struct RangeCase {
    ControlScale scale;
    std::int64_t minimum, maximum;
    std::uint64_t step;
    std::int64_t defaultValue;
    platform::ScaledRange expected;
    const char* fault;
};

TEST(V4l2ControlUnits, ScaledRanges) {
    // Bounds round inwards so that no offered value lies outside the device: 3..2047 units are
    // log2 values of about -11.7 and -2.3, which become -11 and -3. The default goes to the
    // nearest value and is then clamped: 10000 units would be 0, but the range ends at -7. A step
    // never falls below 1, even where the device's is a fraction of a degree.
    const RangeCase cases[] = {
        {ControlScale::Same, 0, 255, 1, 128, {0, 255, 1, 128}, "a plain range changed"},
        {ControlScale::Same, 0, 255, 0, 128, {0, 255, 1, 128}, "a step of 0 passed on"},
        {ControlScale::ArcSeconds, -36000, 36000, 3600, 0, {-10, 10, 1, 0}, "a webcam's pan"},
        {ControlScale::ArcSeconds, -648000, 648000, 1, 0, {-180, 180, 1, 0}, "a fine step lost"},
        {ControlScale::ArcSeconds,
         -5000,
         5000,
         1,
         100,
         {-1, 1, 1, 0},
         "a bound rounded outside the device's range"},
        {ControlScale::ArcSeconds,
         100,
         200,
         1,
         150,
         {0, 0, 1, 0},
         "a range narrower than a degree gives an empty range"},
        {ControlScale::ArcSeconds, 0, 36000, 5400, 0, {0, 10, 2, 0}, "the step not rounded"},
        {ControlScale::HundredMicros, 1, 10000, 1, 156, {-13, 0, 1, -6}, "100 µs to 1 s"},
        {ControlScale::HundredMicros,
         3,
         2047,
         1,
         166,
         {-11, -3, 1, -6},
         "a webcam's exposure: bounds rounded outside the range"},
        {ControlScale::HundredMicros,
         5000,
         10000,
         1,
         5000,
         {-1, 0, 1, -1},
         "an exact power of two lost to rounding"},
        {ControlScale::HundredMicros,
         1,
         100,
         1,
         10000,
         {-13, -7, 1, -7},
         "a default outside the range"},
        {ControlScale::FNumber100, 100, 1600, 1, 280, {10, 160, 1, 28}, "f/1 to f/16"},
        {ControlScale::ColourEffect, 0, 15, 1, 0, {0, 1, 1, 1}, "colour enable is 0 or 1"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.fault);
        platform::ScaledRange range =
            platform::scaleRange(c.scale, c.minimum, c.maximum, c.step, c.defaultValue);
        // Compared field by field, so a failure names the part of the range that differs.
        EXPECT_EQ(range.minimum, c.expected.minimum);
        EXPECT_EQ(range.maximum, c.expected.maximum);
        EXPECT_EQ(range.step, c.expected.step);
        EXPECT_EQ(range.defaultValue, c.expected.defaultValue);
    }
}

// Here the units are mixed: value comes from a DirectShow client, while the range, the step and
// expected are the device's.
struct SetCase {
    ControlScale scale;
    std::int64_t value;
    std::int64_t minimum, maximum;
    std::uint64_t step;
    std::int64_t expected;
    const char* fault;
};

TEST(V4l2ControlUnits, ValuesForSet) {
    // The result must be something the driver accepts as it stands, so conversion alone is not
    // enough: -5 on a device counting 10, 20, 30 and so on becomes 312.5 units and then the
    // nearest step, 310. Colour enable turns round on the way, and a 5 counts as on, giving effect
    // 0.
    const SetCase cases[] = {
        {ControlScale::Same, 7, 0, 100, 5, 5, "not rounded onto the step"},
        {ControlScale::Same, 1000, 0, 100, 5, 100, "not clamped"},
        {ControlScale::ArcSeconds, 200, -648000, 648000, 1, 648000, "degrees not clamped"},
        {ControlScale::ArcSeconds, 3, -36000, 36000, 3600, 10800, "degrees not scaled"},
        {ControlScale::HundredMicros, -5, 1, 10000, 1, 313, "1/32 s"},
        {ControlScale::HundredMicros, 5, 1, 10000, 1, 10000, "longer than the device allows"},
        {ControlScale::HundredMicros, -20, 1, 10000, 1, 1, "shorter than the device allows"},
        {ControlScale::HundredMicros, -5, 10, 10000, 10, 310, "not onto the device's step"},
        {ControlScale::FNumber100, 28, 100, 1600, 1, 280, "f/2.8"},
        {ControlScale::FNumber100, 5, 100, 1600, 1, 100, "an f-number below the lens's"},
        {ControlScale::ColourEffect, 0, 0, 15, 1, 1, "colour off"},
        {ControlScale::ColourEffect, 1, 0, 15, 1, 0, "colour on"},
        {ControlScale::ColourEffect, 5, 0, 15, 1, 0, "not clamped to on"},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.fault);
        // The last argument stays 0 throughout, so this table says nothing about its influence.
        EXPECT_EQ(platform::v4l2ValueFor(c.scale, c.value, c.minimum, c.maximum, c.step, 0),
                  c.expected);
    }
}

} // namespace
