// When a waiting read looks again for its frame: the pacing learnt from stamped frames.
#include "framePacing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using camtap_python::framePacing;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using clock_type = framePacing::clock;

const clock_type::time_point start{std::chrono::hours(1000)};

clock_type::time_point at(double ms) {
    return start + std::chrono::duration_cast<clock_type::duration>(
                       std::chrono::duration<double, std::milli>(ms));
}

// 100 ns units.
long long stamp(double ms) {
    return static_cast<long long>(ms * 10000);
}

struct collection {
    double atMs;          // when the read collected it
    double stampMs;       // its stamp; negative: none
    unsigned long number; // 0: none
};

struct pacingCase {
    const char* name;
    std::vector<collection> frames;
    double nowMs;          // no frame waiting at this time
    double lookMs;         // the next look
    double promisedMs = 0; // the time between frames the device's rate promises; 0: none
};

void PrintTo(const pacingCase& c, std::ostream* os) {
    *os << c.name;
}

// 30 fps: stamps every 33.3 ms; a frame counts as late at 1/20 of that, 1.67 ms.
const double interval = 100.0 / 3;
const double late = interval / 20;

const std::vector<pacingCase> cases = {
    // Nothing learnt yet, or nothing to learn from: the steady pace.
    {"no frame yet", {}, 5, 6},
    {"one frame", {{10, 0, 1}}, 12, 13},
    {"frames without numbers", {{10, 0, 0}, {43, interval, 0}}, 45, 46},
    {"frames without stamps", {{10, -1, 1}, {43, -1, 2}}, 45, 46},
    // The next frame's stamp, on the clock of the quickest collection, a little late.
    {"steady frames", {{10, 0, 1}, {10 + interval, interval, 2}}, 50, 10 + 2 * interval + late},
    {"a slow collection does not move the clock",
     {{10, 0, 1}, {10 + interval + 5, interval, 2}},
     50,
     10 + 2 * interval + late},
    {"a quick one does", {{10, 0, 1}, {8 + interval, interval, 2}}, 50, 8 + 2 * interval + late},
    {"frames nobody read",
     {{10, 0, 1}, {10 + 3 * interval, 3 * interval, 4}},
     110,
     10 + 4 * interval + late},
    // A late frame: looked for often for half a frame's time, then at the steady pace.
    {"late",
     {{10, 0, 1}, {10 + interval, interval, 2}},
     10 + 2 * interval + late + 1,
     10 + 2 * interval + 2 * late + 1},
    {"very late",
     {{10, 0, 1}, {10 + interval, interval, 2}},
     10 + 2.6 * interval,
     10 + 2.6 * interval + 1},
    // Stamps that jump are learnt anew.
    {"stamps back", {{10, 0, 1}, {10 + interval, interval, 2}, {10 + 2 * interval, 0, 3}}, 90, 91},
    {"stamps an hour on",
     {{10, 0, 1}, {10 + interval, interval, 2}, {10 + 2 * interval, 3600000, 3}},
     90,
     91},
    {"numbers back", {{10, 0, 5}, {10 + interval, interval, 2}}, 50, 51},
    // A rate the device promises stands in for one learnt until the stamps give one.
    {"a promise and no frame yet", {}, 5, 6, interval},
    {"a promise and one frame", {{10, 0, 1}}, 12, 10 + interval + late, interval},
    {"a promise and a late second frame",
     {{10, 0, 1}},
     10 + interval + late + 1,
     10 + interval + 2 * late + 1,
     interval},
    {"the stamps over the promise",
     {{10, 0, 1}, {10 + interval, interval, 2}},
     50,
     10 + 2 * interval + late,
     2 * interval},
    {"a promise kept over stamps that jump",
     {{10, 0, 1}, {10 + interval, interval, 2}, {10 + 2 * interval, 0, 3}},
     90,
     10 + 3 * interval + late,
     interval},
};

class FramePacing : public ::testing::TestWithParam<pacingCase> {};

TEST_P(FramePacing, LooksWhenTheNextFrameIsDue) {
    framePacing pacing(std::chrono::duration_cast<clock_type::duration>(
        std::chrono::duration<double, std::milli>(GetParam().promisedMs)));
    for (const collection& frame : GetParam().frames) {
        pacing.collected(at(frame.atMs), frame.stampMs < 0 ? -1 : stamp(frame.stampMs),
                         frame.number);
    }
    clock_type::duration error = pacing.nextLook(at(GetParam().nowMs)) - at(GetParam().lookMs);
    EXPECT_LT(std::chrono::abs(error), microseconds(2));
}

INSTANTIATE_TEST_SUITE_P(Cases, FramePacing, ::testing::ValuesIn(cases));

// The margin of lateness is a twentieth of a frame, within 0.2 ms and 2 ms.
TEST(FramePacing, LatenessStaysWithinBounds) {
    for (double fps : {1000.0, 30.0, 5.0}) {
        framePacing pacing;
        double each = 1000 / fps;
        pacing.collected(at(0), 0, 1);
        pacing.collected(at(each), stamp(each), 2);
        double expected = std::min(std::max(each / 20, 0.2), 2.0);
        clock_type::duration error = pacing.nextLook(at(each)) - at(2 * each + expected);
        EXPECT_LT(std::chrono::abs(error), microseconds(2)) << fps << " fps";
    }
}

// A rate that changes is followed; each new frame time counts an eighth.
TEST(FramePacing, FollowsAChangingRate) {
    framePacing pacing;
    pacing.collected(at(0), 0, 1);
    pacing.collected(at(10), stamp(10), 2);
    EXPECT_EQ(pacing.interval(), milliseconds(10));
    pacing.collected(at(30), stamp(30), 3);
    EXPECT_EQ(pacing.interval(), microseconds(11250));
}

} // namespace
