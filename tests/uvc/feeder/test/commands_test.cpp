// The control FIFO's commands, the faults they start, and the lines they arrive in.
#include <gtest/gtest.h>

#include "control_fifo.h"
#include "faults.h"

namespace uvc_feeder {
namespace {

// A line, the command it must parse to, and the text describe() must give back for that command.
struct Good {
    const char* name;
    const char* line;
    Command command;
    const char* logged;
};

class GoodCommands : public ::testing::TestWithParam<Good> {};

// One pass checks both directions. The logged text is the tidy form, not an echo: "  plug" with a
// carriage return is logged as "plug".
TEST_P(GoodCommands, ParsedAndLoggedAsGiven) {
    std::string error;
    const auto command = parseCommand(GetParam().line, error);
    // An assertion, not an expectation, because the lines below dereference the command.
    ASSERT_TRUE(command.has_value()) << error;
    EXPECT_EQ(*command, GetParam().command);
    EXPECT_EQ(describe(*command), GetParam().logged);
}

using K = Command::Kind;
// Spaces, tabs and a trailing carriage return around words must not matter. Faults without a
// number carry count 0, and only stall-control fills the third field, with the control's name.
INSTANTIATE_TEST_SUITE_P(
    Lines, GoodCommands,
    ::testing::Values(
        Good{"Unplug", "unplug", {K::Unplug, 0, {}}, "unplug"},
        Good{"Plug", "plug", {K::Plug, 0, {}}, "plug"},
        Good{"PlugPadded", "  plug\r", {K::Plug, 0, {}}, "plug"},
        Good{"ErrorBit", "fault error-bit 3", {K::ErrorBit, 3, {}}, "fault error-bit 3"},
        Good{"Short", "fault short 1", {K::Short, 1, {}}, "fault short 1"},
        Good{"TruncateJpegSpaced",
             "fault\ttruncate-jpeg  12",
             {K::TruncateJpeg, 12, {}},
             "fault truncate-jpeg 12"},
        Good{"Stall", "fault stall 1500", {K::Stall, 1500, {}}, "fault stall 1500"},
        Good{"StallUntilRestart",
             "fault stall-until-restart",
             {K::Hang, 0, {}},
             "fault stall-until-restart"},
        Good{"StallControl",
             "fault stall-control exposure_time",
             {K::StallControl, 0, "exposure_time"},
             "fault stall-control exposure_time"},
        Good{"Clear", "fault clear", {K::Clear, 0, {}}, "fault clear"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
    const char* name;
    const char* line;
};

class BadCommands : public ::testing::TestWithParam<Bad> {};

// The reason matters as much as the refusal, so an empty error fails the test too.
TEST_P(BadCommands, RefusedWithReason) {
    std::string error;
    EXPECT_FALSE(parseCommand(GetParam().line, error).has_value());
    EXPECT_FALSE(error.empty());
}

// A count must be a whole number of at least 1: 0, -2 and 2x are refused. Words left over after a
// complete command are refused as well, and stall-control takes only names of known controls,
// which zoom is not.
INSTANTIATE_TEST_SUITE_P(
    Lines, BadCommands,
    ::testing::Values(
        Bad{"Empty", ""}, Bad{"UnplugWithArgument", "unplug now"}, Bad{"UnknownWord", "replug"},
        Bad{"FaultAlone", "fault"}, Bad{"ShortWithoutCount", "fault short"},
        Bad{"ShortZero", "fault short 0"}, Bad{"ShortNegative", "fault short -2"},
        Bad{"ShortNotNumber", "fault short 2x"}, Bad{"StallWithoutTime", "fault stall"},
        Bad{"StallUntilRestartWithTime", "fault stall-until-restart 500"},
        Bad{"ErrorBitTwoCounts", "fault error-bit 1 2"},
        Bad{"StallControlUnknown", "fault stall-control zoom"},
        Bad{"StallControlWithoutName", "fault stall-control"},
        Bad{"ClearWithArgument", "fault clear all"}, Bad{"UnknownFault", "fault melt 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Times are passed in, so the tests step through hours without waiting.
const Clock::time_point kStart{std::chrono::seconds(100)};

Command fault(K kind, int count) {
    return Command{kind, count, {}};
}

TEST(Faults, CountedFaultsLastTheirFrames) {
    FaultState f;
    f.apply(fault(K::ErrorBit, 2), kStart);
    f.apply(fault(K::Short, 1), kStart);
    // The two counts run side by side: frame 1 uses up the only short and the first error bit,
    // frame 2 the second error bit, and frame 3 is whole again.
    const FrameFaults expected[] = {
        {true, true, false}, {true, false, false}, {false, false, false}};
    for (const FrameFaults& e : expected)
        EXPECT_EQ(f.nextFrame(PixelKind::Yuyv), e);
}

TEST(Faults, TruncationWaitsForJpegFrames) {
    FaultState f;
    f.apply(fault(K::TruncateJpeg, 2), kStart);
    // Uncompressed frames must not use up the count: after two of them, both truncations are still
    // left for the JPEG frames.
    EXPECT_FALSE(f.nextFrame(PixelKind::Yuyv).truncateJpeg);
    EXPECT_FALSE(f.nextFrame(PixelKind::Yuyv).truncateJpeg);
    EXPECT_TRUE(f.nextFrame(PixelKind::Mjpeg).truncateJpeg);
    EXPECT_TRUE(f.nextFrame(PixelKind::Mjpeg).truncateJpeg);
    EXPECT_FALSE(f.nextFrame(PixelKind::Mjpeg).truncateJpeg);
}

TEST(Faults, StallLastsItsTimeAndEndsOnce) {
    using std::chrono::milliseconds;
    FaultState f;
    EXPECT_FALSE(f.stalled(kStart));
    // With no stall begun there is no end to report.
    EXPECT_FALSE(f.takeStallEnd(kStart));
    f.apply(fault(K::Stall, 500), kStart);
    EXPECT_TRUE(f.stalled(kStart));
    EXPECT_TRUE(f.stalled(kStart + milliseconds(499)));
    EXPECT_FALSE(f.takeStallEnd(kStart + milliseconds(499)));
    // The end is exclusive: a 500 ms stall still holds at 499 and is over at 500.
    EXPECT_FALSE(f.stalled(kStart + milliseconds(500)));
    // The end is reported to the first call after it, however late, and then not again.
    EXPECT_TRUE(f.takeStallEnd(kStart + milliseconds(501)));
    EXPECT_FALSE(f.takeStallEnd(kStart + milliseconds(502)));
}

// Catches: a hang that ends with time (the host's restart would then not be what cures it), or
// one the stream's stop does not end.
TEST(Faults, StallUntilRestartLastsUntilTheStreamStops) {
    using std::chrono::hours;
    FaultState f;
    f.apply(fault(K::Hang, 0), kStart);
    // An hour stands for any length of time: a version that treated the hang as a timed stall with
    // count 0 would fail here.
    EXPECT_TRUE(f.stalled(kStart + hours(1)));
    EXPECT_FALSE(f.takeStallEnd(kStart + hours(1)));
    f.streamStopped();
    EXPECT_FALSE(f.stalled(kStart + hours(1)));
    EXPECT_TRUE(f.takeStallEnd(kStart + hours(1))) << "the first frame after it says so";
    EXPECT_FALSE(f.takeStallEnd(kStart + hours(1)));
    // The second hang shows that clear is another way out, with no stream stop needed.
    f.apply(fault(K::Hang, 0), kStart);
    f.apply(fault(K::Clear, 0), kStart);
    EXPECT_FALSE(f.stalled(kStart));
}

TEST(Faults, ClearEndsEverything) {
    FaultState f;
    f.apply(fault(K::ErrorBit, 5), kStart);
    f.apply(fault(K::TruncateJpeg, 5), kStart);
    f.apply(fault(K::Stall, 10000), kStart);
    // Built by hand because fault() leaves the control name empty.
    f.apply(Command{K::StallControl, 0, "gain"}, kStart);
    EXPECT_EQ(f.stalledControl(), "gain");
    f.apply(fault(K::Clear, 0), kStart);
    EXPECT_FALSE(f.stalled(kStart));
    EXPECT_EQ(f.stalledControl(), "");
    // A JPEG frame is asked for because a leftover truncation would not show on an uncompressed
    // one.
    EXPECT_EQ(f.nextFrame(PixelKind::Mjpeg), FrameFaults{});
}

// The splitter keeps an unfinished line between reads: "fault sh" gives nothing until "ort 2" and
// its line end arrive, and "plu" then waits for its "g".
TEST(Lines, SplitAcrossReadsAndCarriageReturns) {
    LineSplitter s;
    EXPECT_TRUE(s.feed("fault sh").empty());
    EXPECT_EQ(s.feed("ort 2\r\nplu"), (std::vector<std::string>{"fault short 2"}));
    // An empty line is passed on as an empty string; refusing it is left to parseCommand().
    EXPECT_EQ(s.feed("g\n\nunplug\n"), (std::vector<std::string>{"plug", "", "unplug"}));
    // Nothing is left over after a final newline, and an empty read adds no line.
    EXPECT_TRUE(s.feed("").empty());
}

} // namespace
} // namespace uvc_feeder
