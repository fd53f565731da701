// A camera whose firmware hangs (the feeder's stall-until-restart: no frame, no error, until the
// host stops and starts the stream): with a stall time-out the library says so, restarts the
// stream in the same mode and frames come again; without one it stays hung.
#include "uvc_bed.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

using uvctest::UvcTest;

// The library's lines (standard output) while it lives, read back by lines().
class StdoutCapture {
  public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { lines(); }
    std::vector<std::string> lines() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            std::rewind(file_);
            std::string line;
            for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
                if (c == '\n') {
                    lines_.push_back(line);
                    line.clear();
                } else {
                    line += static_cast<char>(c);
                }
            }
            std::fclose(file_);
        }
        return lines_;
    }

  private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    std::vector<std::string> lines_;
};

struct StallCase {
    const char* name;
    int timeoutMs; // 0: off
};

class UvcStall : public UvcTest, public ::testing::WithParamInterface<StallCase> {};

// The feeder's log lines about its stream and its faults after line `from`.
std::vector<std::string> streamLines(uvctest::Feeder& feeder, std::size_t from) {
    std::vector<std::string> all = feeder.logLines();
    std::vector<std::string> kept;
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].rfind("stream", 0) == 0 || all[i].rfind("stall", 0) == 0 ||
            all[i].rfind("fault", 0) == 0)
            kept.push_back(all[i]);
    return kept;
}

// Catches: a hung camera never noticed, or restarted without a time-out set; a restart in
// another mode, or one the camera never sees (no streamoff and streamon); frames that do not
// come back; the stall said more than once or not counted.
TEST_P(UvcStall, AHungCameraIsRestartedOnlyWithATimeout) {
    const StallCase& c = GetParam();
    std::string error;
    uvctest::Feeder* feeder = uvctest::sharedCamera(error);
    ASSERT_NE(feeder, nullptr) << error;
    int device = uvctest::deviceOfNode(feeder->waitHostNode());
    ASSERT_GE(device, 0);
    camTap library;
    ASSERT_TRUE(library.setMode(device, 320, 240, 30, camTap::formatCode("YUY2")));
    ASSERT_TRUE(library.setStallTimeout(device, c.timeoutMs));
    ASSERT_TRUE(library.openDevice(device));
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(uvctest::grab(library, device, frame, false, false));

    deviceDescription described;
    ASSERT_TRUE(camTap::describeDevice(device, described));
    std::size_t logFrom = feeder->logLines().size();
    ASSERT_TRUE(feeder->command("fault stall-until-restart", error)) << error;
    ASSERT_TRUE(feeder->waitLogLine("fault stall-until-restart", logFrom));
    bool resumed = false;
    auto printed = std::make_unique<StdoutCapture>();
    // Looks as an application's loop makes them, for three time-outs (or 6 s) after the
    // restart, or until frames come again.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeoutMs ? 30 : 6);
    while (std::chrono::steady_clock::now() < end && !resumed) {
        // Every frame is collected as it comes: one collected on a look that began after the
        // stall was found came after the restart.
        bool restarted = library.stallCount(device) > 0;
        if (library.hasNewFrame(device) && library.GetPixels(device, frame.data(), false, false))
            resumed = restarted;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> lines = printed->lines();
    printed.reset();
    std::vector<std::string> stream = streamLines(*feeder, logFrom);
    if (c.timeoutMs > 0) {
        EXPECT_TRUE(resumed) << "frames again after the restart";
        EXPECT_EQ(lines, std::vector<std::string>{"ERROR: device " + std::to_string(device) + " (" +
                                                  described.name +
                                                  ") stalled: no frame for 1.0 s; restarting "
                                                  "its stream"});
        EXPECT_EQ(stream, (std::vector<std::string>{"fault stall-until-restart", "streamoff",
                                                    "streamon YUYV 320x240 30", "stall over"}));
        EXPECT_EQ(library.stallCount(device), 1u);
        auto number = uvctest::frameNumberOf(frame, 320, 240, false, false);
        ASSERT_TRUE(number);
        EXPECT_TRUE(frame == uvctest::expectedFrame(false, *number, {}, 320, 240, false, false))
            << "frame " << *number << " after the restart";
    } else {
        EXPECT_FALSE(resumed);
        EXPECT_EQ(lines, std::vector<std::string>{});
        EXPECT_EQ(stream, std::vector<std::string>{"fault stall-until-restart"})
            << "no restart the camera saw";
        EXPECT_EQ(library.stallCount(device), 0u);
        EXPECT_FALSE(library.GetPixels(device, frame.data(), false, false)) << "still hung";
    }
    library.closeDevice(device);
    ASSERT_TRUE(feeder->command("fault clear", error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Uvc, UvcStall,
                         ::testing::Values(StallCase{"TimeoutOn", 1000},
                                           StallCase{"TimeoutOff", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
