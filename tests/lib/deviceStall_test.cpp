// A device that stops delivering without an error (a virtual camera that hangs): with a stall
// time-out set the library says so once per time-out, restarts the graph and frames come
// again; without one nothing happens; a restart that fails is said and not repeated faster than
// the time-out; a lost device is no stall.
#include "libTestSupport.h"

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using lines = std::vector<std::string>;

const int kTimeoutMs = 500;
// The camera (30 fps) hangs at its tenth frame after the fault is set: nothing comes until a
// restart, whose run numbers its frames from 0 again.
const int kHangCall = 10;

const std::string kStalled =
    "ERROR: device 0 (Stall Cam) stalled: no frame for 0.5 s; restarting its stream";
const std::string kRunFailed = "ERROR: device 0 (Stall Cam) could not restart its stream: "
                               "IMediaControl::Run failed (0x80004005); tried again after another "
                               "0.5 s without a frame";
const std::string kLost = "ERROR: device 0 (Stall Cam) is lost: it was unplugged or its driver "
                          "went; close it and open it again once it is back";

enum class delivery { callback, buffered, bufferedWithMode };

struct stallCase {
    const char* name;
    delivery mode;
    int timeoutMs;
};

class deviceStall : public libtest::libraryTest {
  protected:
    void open(delivery mode, int timeoutMs) {
        ASSERT_TRUE(platform_testing::installCameras({libtest::webcam("Stall Cam")}));
        library = libtest::quietLibrary();
        library->setUseCallback(mode == delivery::callback);
        if (mode == delivery::bufferedWithMode) {
            ASSERT_TRUE(library->setMode(0, 0, 0, 0, 0));
        }
        ASSERT_TRUE(library->setStallTimeout(0, timeoutMs));
        verbose = false;
        ASSERT_TRUE(library->openDevice(0));
        verbose = true;
        frame.resize(static_cast<size_t>(library->frameSize(0)));
    }

    // One look as an application's loop makes it: hasNewFrame, then GetPixels when it says
    // so (buffered mode always does). The number of the frame collected, if one was.
    std::optional<std::uint32_t> look() {
        std::uint32_t number = 0;
        if (library->hasNewFrame(0) && library->GetPixels(0, frame.data(), false, false) &&
            platform_testing::readFrameNumber(frame.data(), library->frameWidth(0),
                                              library->frameHeight(0), &number)) {
            return number;
        }
        return std::nullopt;
    }

    // Looks until `done` or 15 s.
    template <class Done> bool lookUntil(Done&& done) {
        Clock::time_point end = Clock::now() + std::chrono::seconds(15);
        while (!done()) {
            if (Clock::now() > end) {
                return false;
            }
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // The number of the frame the camera hung in (0 before it hung).
    std::uint32_t hangFrame() {
        for (const platform_testing::LoggedCall& call : platform_testing::callLog()) {
            if (hungIn == 0 && call.name == "VirtualCamera::Hang") {
                hungIn = static_cast<std::uint32_t>(std::stoul(call.detail.substr(6)));
            }
        }
        return hungIn;
    }

    // Looks until a frame of the camera's new run comes: numbered below the last one before
    // the hang (which buffered mode hands out again while the camera hangs).
    bool lookForAFrameAfterTheRestart() {
        Clock::time_point end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end) {
            std::optional<std::uint32_t> number = look();
            if (number && *number + 1 < hangFrame()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    static bool hung() { return platform_testing::callCount("VirtualCamera::Hang") > 0; }

    std::vector<unsigned char> frame;
    std::uint32_t hungIn = 0;
};

class stallRestart : public deviceStall, public ::testing::WithParamInterface<stallCase> {};

// Catches: a stall never noticed, noticed before its time-out (a restart with frames still
// coming) or without one set, a line per look instead of one, a restart that is not the graph's
// Stop then Run, frames that do not come back, a stall not counted or counted twice.
TEST_P(stallRestart, IsSaidOnceRestartedAndCountedOnlyWithATimeout) {
    const stallCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open(c.mode, c.timeoutMs));
    if (c.timeoutMs == 0) {
        EXPECT_TRUE(library->setStallTimeout(0, kTimeoutMs));
        EXPECT_TRUE(library->setStallTimeout(0, 0)) << "0 switches the watch off";
    }
    platform_testing::clearCallLog();
    platform_testing::failCall("VirtualCamera::Hang", S_OK, kHangCall);
    bool restarted = false;
    lines printed = libtest::linesPrintedBy([&] {
        if (c.timeoutMs > 0) {
            restarted = lookUntil([&] { return library->stallCount(0) > 0; }) &&
                        lookForAFrameAfterTheRestart();
        } else {
            // Three time-outs' worth of looks after the camera hung.
            lookUntil(hung);
            Clock::time_point end = Clock::now() + std::chrono::milliseconds(3 * kTimeoutMs);
            lookUntil([&] { return Clock::now() > end; });
        }
    });
    std::vector<std::string> calls =
        libtest::callTextsOn({"IMediaControl::Stop", "IMediaControl::Run"});
    if (c.timeoutMs > 0) {
        EXPECT_TRUE(restarted) << "frames of a new run after the stall";
        EXPECT_EQ(printed, lines{kStalled});
        EXPECT_EQ(calls, (lines{"IMediaControl::Stop ", "IMediaControl::Run "}));
        EXPECT_EQ(library->stallCount(0), 1u);
    } else {
        EXPECT_TRUE(hung());
        EXPECT_EQ(printed, lines{});
        EXPECT_EQ(calls, lines{});
        EXPECT_EQ(library->stallCount(0), 0u);
        EXPECT_EQ(look().value_or(hangFrame() - 1), hangFrame() - 1)
            << "the hung camera stays hung";
    }
    verbose = false;
    library->closeDevice(0);
    EXPECT_EQ(library->stallCount(0), 0u) << "a close counts from 0 again";
}

INSTANTIATE_TEST_SUITE_P(Table, stallRestart,
                         ::testing::Values(stallCase{"callback", delivery::callback, kTimeoutMs},
                                           stallCase{"buffered", delivery::buffered, kTimeoutMs},
                                           stallCase{"bufferedWithMode", delivery::bufferedWithMode,
                                                     kTimeoutMs},
                                           stallCase{"callbackOff", delivery::callback, 0},
                                           stallCase{"bufferedOff", delivery::buffered, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class stallRestartFails : public deviceStall, public ::testing::WithParamInterface<delivery> {};

// Catches: a failed restart not said, taken for a recovery, or tried again at every look (a
// restart storm) instead of once a time-out; a device that cannot recover once the restart
// works again.
TEST_P(stallRestartFails, IsSaidAndTriedAgainOnlyAfterAnotherTimeout) {
    ASSERT_NO_FATAL_FAILURE(open(GetParam(), kTimeoutMs));
    platform_testing::clearCallLog();
    platform_testing::failCall("VirtualCamera::Hang", S_OK, kHangCall);
    platform_testing::failCall("IMediaControl::Run", E_FAIL, 1, false);
    long long lookedMs = 0;
    lines printed = libtest::linesPrintedBy([&] {
        lookUntil([&] { return library->stallCount(0) > 0; });
        // Two more time-outs of looks, as fast as the application makes them.
        Clock::time_point from = Clock::now();
        Clock::time_point end = from + std::chrono::milliseconds(2 * kTimeoutMs);
        lookUntil([&] { return Clock::now() > end; });
        lookedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
    });
    const unsigned long stalls = library->stallCount(0);
    std::vector<std::string> calls = libtest::callTextsOn({"IMediaControl::Run"});
    ASSERT_GE(stalls, 1u);
    // One restart when the stall is found, then at most one for each whole time-out looked.
    EXPECT_LE(stalls, 1u + static_cast<unsigned long>(lookedMs / kTimeoutMs));
    EXPECT_EQ(calls.size(), stalls) << "one Run for each stall said";
    lines expected;
    for (unsigned long i = 0; i < stalls; i++) {
        expected.push_back(kStalled);
        expected.push_back(kRunFailed);
    }
    EXPECT_EQ(printed, expected);

    platform_testing::clearFaults();
    verbose = false;
    EXPECT_TRUE(lookForAFrameAfterTheRestart()) << "the next restart that works brings frames";
    EXPECT_EQ(library->stallCount(0), stalls + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, stallRestartFails,
                         ::testing::Values(delivery::callback, delivery::buffered),
                         [](const auto& info) {
                             return info.param == delivery::callback ? "callback" : "buffered";
                         });

// Catches: a device that went taken for a stalled one (restarted, counted, said twice).
TEST_F(deviceStall, ALostDeviceIsNoStall) {
    ASSERT_NO_FATAL_FAILURE(open(delivery::callback, kTimeoutMs));
    platform_testing::failCall("VirtualCamera::Unplug", S_OK, 4);
    platform_testing::clearCallLog();
    lines printed = libtest::linesPrintedBy([&] {
        lookUntil([&] { return library->isDeviceLost(0); });
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(3 * kTimeoutMs);
        lookUntil([&] { return Clock::now() > end; });
    });
    EXPECT_EQ(printed, lines{kLost});
    EXPECT_EQ(library->stallCount(0), 0u);
    EXPECT_EQ(libtest::callTextsOn({"IMediaControl::Run"}), lines{});
}

// Catches: a time-out that cannot work (negative, beyond a day) or a slot that does not exist
// taken, or refused without its line; a refusal that changes the setting.
TEST_F(deviceStall, BadSettingsAreRefusedWithALine) {
    struct setting {
        int deviceId, milliseconds;
        bool taken;
        const char* line;
    };
    const setting settings[] = {
        {0, 0, true, nullptr},
        {0, 86400000, true, nullptr},
        {MAX_DEVICES - 1, 1, true, nullptr},
        {0, -1, false,
         "ERROR: setStallTimeout() - a time-out of -1 ms; 0 (off) to 86400000 ms are taken"},
        {0, 86400001, false,
         "ERROR: setStallTimeout() - a time-out of 86400001 ms; 0 (off) to 86400000 ms are taken"},
        {MAX_DEVICES, 500, false,
         "ERROR: setStallTimeout() - device 20 is not a slot; slots are 0 to 19"},
        {-1, 500, false, "ERROR: setStallTimeout() - device -1 is not a slot; slots are 0 to 19"},
    };
    library = libtest::quietLibrary();
    for (const setting& s : settings) {
        SCOPED_TRACE(std::to_string(s.deviceId) + ", " + std::to_string(s.milliseconds));
        bool taken = !s.taken;
        lines printed = libtest::linesPrintedBy(
            [&] { taken = library->setStallTimeout(s.deviceId, s.milliseconds); });
        EXPECT_EQ(taken, s.taken);
        EXPECT_EQ(printed, s.line ? lines{s.line} : lines{});
    }
    EXPECT_EQ(library->stalls[0].timeoutMs, 86400000) << "the refusals left the last setting";
    EXPECT_EQ(library->stallCount(MAX_DEVICES), 0u);
}

} // namespace
