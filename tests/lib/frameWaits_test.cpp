// Waiting for frames: one device or several, in both delivery modes and across library
// objects; a wait that sleeps instead of spinning; bad input; and the newest-frame opt-in.
#include "libTestSupport.h"

#include <memory>
#include <thread>

namespace {

using platform_testing::VirtualCamera;

VirtualCamera smallCamera(const std::string& name, bool delivers = true) {
    VirtualCamera camera = libtest::webcam(name);
    camera.width = 32;
    camera.height = 24;
    camera.delivers = delivers;
    return camera;
}

// The waits this thread logged, as "time-out result".
std::vector<std::string> waitsLogged() {
    std::vector<std::string> waits;
    for (const platform_testing::LoggedCall& call : libtest::callsOn({"WaitForSingleObject"})) {
        waits.push_back(call.detail + " " + std::to_string(call.result));
    }
    return waits;
}

// Stops camera frames from the next one on, for a buffered-mode device that must fall silent
// after its open (which waits for a first frame).
void stallCameras() {
    platform_testing::failCall("VirtualCamera::SkipFrame", S_OK, 1, false);
}

struct modeCase {
    const char* name;
    bool callbackMode;
    bool modeSet; // buffered mode: a receiver keeps the newest frame only with a mode set
};

const modeCase modeCases[] = {
    {"Callback", true, false},
    {"BufferedTimed", false, true},
};

class waits : public libtest::libraryTest, public ::testing::WithParamInterface<modeCase> {
  protected:
    void openBoth(const VirtualCamera& first, const VirtualCamera& second) {
        platform_testing::installCameras({first, second});
        library = libtest::quietLibrary();
        library->setUseCallback(GetParam().callbackMode);
        verbose = false;
        for (int id : {0, 1}) {
            if (GetParam().modeSet) {
                ASSERT_TRUE(library->setMode(id, 0, 0, 0, 0));
            }
            ASSERT_TRUE(library->openDevice(id));
        }
    }
    // Takes whatever waits, so that only later frames count.
    void collectAll() {
        std::vector<unsigned char> pixels(32 * 24 * 3);
        long bytes = 0;
        for (int id : {0, 1}) {
            library->copyFrame(id, pixels.data(), static_cast<long>(pixels.size()), bytes);
        }
    }
};

// The device with a frame is the one returned, whichever position it has; a silent one never.
TEST_P(waits, ReturnTheDeviceWithAFrame) {
    if (GetParam().callbackMode) {
        openBoth(smallCamera("Silent", false), smallCamera("Live"));
    } else {
        openBoth(smallCamera("First"), smallCamera("Second"));
    }
    if (!GetParam().callbackMode) {
        // Both opened with a frame: once they are collected with the cameras stalled nothing
        // waits, and when the cameras go on a frame does.
        collectAll();
        stallCameras();
        collectAll();
        int ids[] = {1, 0};
        EXPECT_EQ(library->waitForFrames(ids, 2, 0), -1);
        platform_testing::clearFaults();
        ASSERT_GE(library->waitForFrames(ids, 2, 5000), 0);
        return;
    }
    int ids[] = {0, 1};
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(library->waitForFrames(ids, 2, 5000), 1) << "round " << round;
        collectAll();
    }
    int reversed[] = {1, 0};
    EXPECT_EQ(library->waitForFrames(reversed, 2, 5000), 0);
    EXPECT_TRUE(library->waitForFrame(1, 5000));
    EXPECT_FALSE(library->waitForFrame(0, 0));
}

// With nothing arriving a wait sleeps once for its whole time-out: no loop of short waits, no
// look every millisecond.
TEST_P(waits, SleepThroughTheTimeOutWhenNothingArrives) {
    openBoth(smallCamera("Silent A", GetParam().callbackMode ? false : true),
             smallCamera("Silent B", GetParam().callbackMode ? false : true));
    if (!GetParam().callbackMode) {
        stallCameras();
        collectAll();
    }
    int ids[] = {0, 1};
    platform_testing::clearCallLog();
    EXPECT_EQ(library->waitForFrames(ids, 2, 120), -1);
    EXPECT_EQ(waitsLogged(), std::vector<std::string>{"120 " + std::to_string(WAIT_TIMEOUT)});
    // 0 only looks: no wait at all.
    platform_testing::clearCallLog();
    EXPECT_EQ(library->waitForFrames(ids, 2, 0), -1);
    EXPECT_FALSE(library->waitForFrame(0, 0));
    EXPECT_EQ(waitsLogged(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, waits, ::testing::ValuesIn(modeCases),
                         [](const ::testing::TestParamInfo<modeCase>& info) {
                             return std::string(info.param.name);
                         });

class waitInput : public libtest::libraryTest {};

// Each bad input fails at once with its one line, and waits for nothing.
TEST_F(waitInput, RefusesClosedMissingAndNegative) {
    platform_testing::installCameras({smallCamera("Only")});
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    verbose = true;
    struct badWait {
        std::vector<int> ids;
        int count;
        int timeoutMs;
        const char* line;
    };
    const badWait cases[] = {
        // Never opened (no camera there).
        {{0, 3}, 2, 100, "ERROR: waitForFrames() - device 3 is not open"},
        // Out of every slot.
        {{-1}, 1, 100, "ERROR: waitForFrames() - device -1 is not open"},
        {{MAX_DEVICES}, 1, 100, "ERROR: waitForFrames() - device 20 is not open"},
        {{0}, 1, -1, "ERROR: waitForFrames() - a time-out of -1 ms; 0 or more are waited for"},
        {{0}, 0, 100, "ERROR: waitForFrames() - 0 devices to wait on; 1 to 64 are waited on"},
        {{0}, -2, 100, "ERROR: waitForFrames() - -2 devices to wait on; 1 to 64 are waited on"},
    };
    for (const badWait& c : cases) {
        platform_testing::clearCallLog();
        int result = 0;
        std::vector<std::string> lines = libtest::linesPrintedBy(
            [&] { result = library->waitForFrames(c.ids.data(), c.count, c.timeoutMs); });
        EXPECT_EQ(result, -2) << c.line;
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
        EXPECT_EQ(waitsLogged(), std::vector<std::string>{}) << c.line;
    }
    // A device closed is not open any more.
    verbose = false;
    library->closeDevice(0);
    verbose = true;
    std::vector<std::string> lines =
        libtest::linesPrintedBy([&] { EXPECT_FALSE(library->waitForFrame(0, 100)); });
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR: waitForFrames() - device 0 is not open"});
    lines = libtest::linesPrintedBy([&] { EXPECT_FALSE(library->waitForFrame(0, -5)); });
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ERROR: waitForFrames() - a time-out of -5 ms; 0 or more are waited for"});
}

// Devices of two library objects, one in each delivery mode, in one wait.
TEST_F(waitInput, WaitsAcrossLibraryObjects) {
    platform_testing::installCameras({smallCamera("Silent", false), smallCamera("Live")});
    std::unique_ptr<camTap> pushed = libtest::quietLibrary();
    std::unique_ptr<camTap> pulled = libtest::quietLibrary();
    pulled->setUseCallback(false);
    verbose = false;
    ASSERT_TRUE(pushed->openDevice(0));
    ASSERT_TRUE(pulled->setMode(1, 0, 0, 0, 0));
    ASSERT_TRUE(pulled->openDevice(1));
    camTap* libraries[] = {pushed.get(), pulled.get()};
    int ids[] = {0, 1};
    EXPECT_EQ(camTap::waitForFrames(libraries, ids, 2, 5000), 1);
    std::vector<unsigned char> pixels(32 * 24 * 3);
    long bytes = 0;
    ASSERT_TRUE(pulled->copyFrame(1, pixels.data(), static_cast<long>(pixels.size()), bytes));
    EXPECT_EQ(camTap::waitForFrames(libraries, ids, 2, 5000), 1);
    // Device 1 of the pushing object is not open: the pair names a device, not a slot.
    int wrong[] = {1, 1};
    EXPECT_EQ(camTap::waitForFrames(libraries, wrong, 2, 0), -2);
    pushed.reset();
    pulled.reset();
}

// A wait wakes when a frame comes: a device that starts delivering after the wait began is
// returned before the (long) time-out, through the event its receiver sets.
TEST_F(waitInput, WakesWhenAFrameArrives) {
    platform_testing::installCameras({smallCamera("Late")});
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    ASSERT_TRUE(library->waitForFrame(0, 5000));
    stallCameras();
    std::vector<unsigned char> pixels(32 * 24 * 3);
    long bytes = 0;
    ASSERT_TRUE(library->copyFrame(0, pixels.data(), static_cast<long>(pixels.size()), bytes));
    std::thread resume([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform_testing::clearFaults();
    });
    platform_testing::clearCallLog();
    EXPECT_TRUE(library->waitForFrame(0, 60000));
    resume.join();
    std::vector<std::string> waits = waitsLogged();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back(), "60000 0") << ::testing::PrintToString(waits);
}

// The newest-frame opt-in in callback mode: a frame arriving while one waits replaces it and
// counts as dropped; without it the first stays and the newcomers are dropped.
struct newestCase {
    const char* name;
    bool newest;
};
const newestCase newestCases[] = {{"OptedIn", true}, {"Default", false}};

class newestFrame : public libtest::libraryTest,
                    public ::testing::WithParamInterface<newestCase> {};

TEST_P(newestFrame, DecidesWhichWaitingFrameIsCollected) {
    platform_testing::installCameras({smallCamera("Fast")});
    library = libtest::quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->setNewestFrame(0, GetParam().newest));
    ASSERT_TRUE(library->openDevice(0));
    // Kept across a reopen.
    ASSERT_TRUE(library->reopenDevice(0));
    ASSERT_TRUE(library->waitForFrame(0, 5000));
    // Until three more frames came while the first waited (a bounded wait on a condition).
    for (int i = 0; i < 500 && library->framesDropped(0) < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(library->framesDropped(0), 3u);
    std::vector<unsigned char> pixels(32 * 24 * 3);
    long bytes = 0;
    ASSERT_TRUE(library->copyFrame(0, pixels.data(), static_cast<long>(pixels.size()), bytes));
    long long time = 0;
    unsigned long number = 0;
    ASSERT_TRUE(library->frameTime(0, time, number));
    if (GetParam().newest) {
        EXPECT_GE(number, 4u);
    } else {
        EXPECT_EQ(number, 1u);
    }
    std::uint32_t shown = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(pixels.data(), 32, 24, &shown));
    EXPECT_EQ(pixels, platform_testing::expectedFrame(smallCamera("Fast"), shown));
}

INSTANTIATE_TEST_SUITE_P(Cases, newestFrame, ::testing::ValuesIn(newestCases),
                         [](const ::testing::TestParamInfo<newestCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
