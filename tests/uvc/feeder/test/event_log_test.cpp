// The log's frame lines: the first of each stream, then at most one a second, or every one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "event_log.h"

namespace uvc_feeder {
namespace {

// Writes to a real file in a fresh temporary directory, once per LogCase, and compares the lines
// read back with the expected list. The frame times are passed in as arguments, so a second and a
// half of stream is tested without sleeping. Each EventLog lives in its own block, so it is
// destroyed before linesOf opens the file. The last test needs no stream and covers what open
// reports.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct LogCase {
    const char* name;
    bool everyFrame;
    std::vector<std::string> expected;
};

class FrameLines : public ::testing::TestWithParam<LogCase> {};

TEST_P(FrameLines, WrittenAsOftenAsAsked) {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char dir[] = "/tmp/uvc-feeder-log.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/log";
    {
        EventLog log;
        std::string error;
        ASSERT_TRUE(log.open(path, GetParam().everyFrame, error)) << error;
        using std::chrono::milliseconds;
        const Clock::time_point t0{std::chrono::seconds(50)};
        log.line("streamon YUYV 640x480 30");
        log.streamStarted();
        log.frame(0, t0);
        log.frame(1, t0 + milliseconds(500));
        log.frame(2, t0 + milliseconds(999));
        // Exactly 1000 ms after frame 0 is already due, while 999 ms was not. Frame 4 then comes
        // 500 ms after this one and is left out, because the second counts from the last frame
        // written.
        log.frame(3, t0 + milliseconds(1000));
        log.frame(4, t0 + milliseconds(1500));
        log.line("streamoff");
        // A new stream logs its first frame at once.
        log.streamStarted();
        // Just 600 ms after frame 3, so it is streamStarted and not the clock that lets this line
        // through.
        log.frame(0, t0 + milliseconds(1600));
    }
    EXPECT_EQ(linesOf(path), GetParam().expected);
    // Appended: a second run adds to what is there.
    {
        EventLog log;
        std::string error;
        ASSERT_TRUE(log.open(path, false, error));
        log.line("plugged");
    }
    std::vector<std::string> more = GetParam().expected;
    more.push_back("plugged");
    EXPECT_EQ(linesOf(path), more);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, FrameLines,
                         ::testing::Values(LogCase{"OneASecond",
                                                   false,
                                                   {"streamon YUYV 640x480 30", "frame 0",
                                                    "frame 3", "streamoff", "frame 0"}},
                                           LogCase{"Every",
                                                   true,
                                                   {"streamon YUYV 640x480 30", "frame 0",
                                                    "frame 1", "frame 2", "frame 3", "frame 4",
                                                    "streamoff", "frame 0"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EventLogFile, UnwritablePathRefusedWithReason) {
    EventLog log;
    std::string error;
    // The parent directory is missing, so opening fails even for root, which a check on
    // permissions could not promise.
    EXPECT_FALSE(log.open("/nonexistent-dir/log", false, error));
    EXPECT_NE(error.find("/nonexistent-dir/log"), std::string::npos);
    EventLog none;
    EXPECT_TRUE(none.open("", false, error));
    none.line("goes nowhere");
}

} // namespace
} // namespace uvc_feeder
