// Frame timing: the number and time of the frame GetPixels last handed out, and the frames the
// device delivered that nobody will collect, in both delivery modes.
#include "libTestSupport.h"

#include <chrono>
#include <memory>
#include <thread>

namespace {

using libtest::webcam;
using platform_testing::VirtualCamera;

// One hour in 100 ns units: the platform's injected clock jump.
const long long anHour = 36'000'000'000LL;

struct timingCase {
    const char* name;
    bool callbackMode;
    bool modeSet;     // setMode(0, 0, 0, 0, 0) before the open
    bool shortLast;   // the last sample delivered has the wrong length
    bool timed;       // frameTime answers
    int number;       // of the frame collected (0: frameTime false)
    int dropped;      // framesDropped after the collection
    bool holdsNumber; // a second collection hands out the same frame again
};

std::ostream& operator<<(std::ostream& out, const timingCase& c) {
    return out << c.name;
}

// The camera delivers samples 1 to 5 (its frames 0 to 4) and then nothing; only then is a
// frame collected.
const int delivered = 5;

class frameTiming : public libtest::libraryTest, public ::testing::WithParamInterface<timingCase> {
  protected:
    // Waits (bounded) until the camera has skipped its first frame after the last delivered.
    static bool waitForQuiet() {
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (platform_testing::callCount("VirtualCamera::SkipFrame") > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

// Callback mode keeps the first sample after a collection, buffered mode (with a mode set) the
// newest; every other sample is counted as dropped, the wrong-sized one too.
TEST_P(frameTiming, NumbersTheFrameCollectedAndCountsTheOthers) {
    const timingCase& c = GetParam();
    platform_testing::installCameras({webcam()});
    library = libtest::quietLibrary();
    library->setUseCallback(c.callbackMode);
    if (c.modeSet) {
        ASSERT_TRUE(library->setMode(0, 0, 0, 0, 0));
    }
    platform_testing::failCall("VirtualCamera::SkipFrame", S_OK, delivered + 1, false);
    if (c.shortLast) {
        platform_testing::failCall("VirtualCamera::ShortSample", S_OK, delivered);
    }
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    EXPECT_EQ(library->frameSize(0), 320 * 240 * 3) << "the current mode kept";
    ASSERT_TRUE(waitForQuiet());
    long long time = -1;
    unsigned long number = 0;
    EXPECT_FALSE(library->frameTime(0, time, number)) << "nothing collected yet";

    std::vector<unsigned char> frame(library->frameSize(0));
    ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
    EXPECT_EQ(library->frameTime(0, time, number), c.timed);
    std::uint32_t counter = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &counter));
    if (c.timed) {
        EXPECT_EQ(number, static_cast<unsigned long>(c.number));
        EXPECT_EQ(counter + 1, number) << "the camera numbers its frames from 0";
        EXPECT_GE(time, 0);
        EXPECT_LT(time, anHour);
    }
    EXPECT_EQ(library->framesDropped(0), static_cast<unsigned long>(c.dropped));

    if (c.holdsNumber) {
        long long again = -1;
        unsigned long numberAgain = 0;
        ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
        ASSERT_EQ(library->frameTime(0, again, numberAgain), c.timed);
        EXPECT_EQ(numberAgain, number);
        EXPECT_EQ(again, time);
        EXPECT_EQ(library->framesDropped(0), static_cast<unsigned long>(c.dropped));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, frameTiming,
    ::testing::Values(
        // Sample 1 waits; 2 to 5 arrive while it does.
        timingCase{"CallbackFirstWins", true, false, false, true, 1, delivered - 1, false},
        timingCase{"CallbackWithAMode", true, true, false, true, 1, delivered - 1, false},
        // Dropped at the wait, before its length is looked at.
        timingCase{"CallbackShortLast", true, false, true, true, 1, delivered - 1, false},
        // 1 to 4 replaced by the next.
        timingCase{"BufferedNewestWins", false, true, false, true, delivered, delivered - 1, true},
        // 1 to 3 replaced, 5 refused for its length.
        timingCase{"BufferedShortLast", false, true, true, true, delivered - 1, delivered - 1,
                   true},
        // The grabber's own buffer, as without the new calls: no times.
        timingCase{"BufferedWithoutAMode", false, false, false, false, 0, 0, true}),
    [](const ::testing::TestParamInfo<timingCase>& info) { return std::string(info.param.name); });

struct skipCase {
    const char* name;
    bool callbackMode;
    // The fault that keeps the camera's frames 1 and 2 from the library: "VirtualCamera::
    // SkipFrame" (never sent) or "VirtualCamera::CorruptFrame" (an MJPG camera's damaged JPEG,
    // which the decompressor drops).
    const char* fault;
};

class skippedFrames : public libtest::libraryTest,
                      public ::testing::WithParamInterface<skipCase> {};

// Catches: frames the device numbered but never delivered (a driver's broken buffers, which
// the source passes over; JPEGs the decompressor drops) left out of framesDropped, so that a
// stream losing frames reports none lost. The camera's frames 1 and 2 are lost, 0 and 3 to 6
// delivered, then nothing.
TEST_P(skippedFrames, CountAsDropped) {
    const skipCase& c = GetParam();
    const int lost = 2;
    const int samples = 5;
    VirtualCamera camera = webcam();
    if (std::string(c.fault) == "VirtualCamera::CorruptFrame") {
        camera.format = platform_testing::PixelFormat::MJPG;
    }
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(c.callbackMode);
    ASSERT_TRUE(library->setMode(0, 0, 0, 0, 0));
    for (int call = 2; call < 2 + lost; ++call) {
        platform_testing::failCall(c.fault, S_OK, call);
    }
    platform_testing::failCall("VirtualCamera::SkipFrame", S_OK, samples + lost + 1, false);
    verbose = false;
    // The damaged JPEGs' drops are said on stderr, as always.
    ASSERT_TRUE(library->openDevice(0));
    // Until the camera skipped its first frame after the last it delivers.
    const int earlySkips = std::string(c.fault) == "VirtualCamera::SkipFrame" ? lost : 0;
    bool quiet = false;
    for (int attempt = 0; attempt < 500 && !quiet; ++attempt) {
        quiet = platform_testing::callCount("VirtualCamera::SkipFrame") > earlySkips;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(quiet);
    std::vector<unsigned char> frame(library->frameSize(0));
    ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
    std::uint32_t counter = 0;
    ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &counter));
    // Callback mode kept frame 0, buffered mode the newest, frame 6; the other four samples
    // were dropped as before, and the two frames lost count too.
    EXPECT_EQ(counter, c.callbackMode ? 0u : static_cast<std::uint32_t>(samples + lost - 1));
    EXPECT_EQ(library->framesDropped(0), static_cast<unsigned long>(samples - 1 + lost));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, skippedFrames,
    ::testing::Values(skipCase{"CallbackNeverSent", true, "VirtualCamera::SkipFrame"},
                      skipCase{"BufferedNeverSent", false, "VirtualCamera::SkipFrame"},
                      skipCase{"CallbackDamagedJpeg", true, "VirtualCamera::CorruptFrame"},
                      skipCase{"BufferedDamagedJpeg", false, "VirtualCamera::CorruptFrame"}),
    [](const ::testing::TestParamInfo<skipCase>& info) { return std::string(info.param.name); });

class liveTiming : public libtest::libraryTest, public ::testing::WithParamInterface<bool> {};

// While frames stream: numbers follow the camera's frames, times grow with them, and a clock
// that jumps an hour ahead at frame 3 shows in the times of frame 3 and later.
TEST_P(liveTiming, TimesFollowTheSamples) {
    const bool callbackMode = GetParam();
    const std::uint32_t jumpAt = 3;
    VirtualCamera camera = webcam();
    camera.framesPerSecond = 100;
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(callbackMode);
    ASSERT_TRUE(library->setMode(0, 0, 0, 0, 0));
    platform_testing::failCall("VirtualCamera::TimeJumpForward", S_OK, jumpAt + 1);
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));

    std::vector<unsigned char> frame(library->frameSize(0));
    long long lastTime = -1;
    unsigned long lastNumber = 0;
    int distinct = 0;
    for (int attempt = 0; attempt < 2000 && distinct < 8; ++attempt) {
        ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
        long long time = 0;
        unsigned long number = 0;
        ASSERT_TRUE(library->frameTime(0, time, number));
        std::uint32_t counter = 0;
        ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &counter));
        EXPECT_EQ(number, counter + 1);
        if (number == lastNumber) {
            EXPECT_EQ(time, lastTime);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        EXPECT_GT(number, lastNumber);
        EXPECT_GT(time, lastTime);
        EXPECT_EQ(time >= anHour, counter >= jumpAt) << "frame " << counter << " at " << time;
        lastNumber = number;
        lastTime = time;
        distinct++;
    }
    ASSERT_EQ(distinct, 8);
    // Every sample before the last collected that was not collected was dropped.
    EXPECT_GE(library->framesDropped(0), lastNumber - 8);
}

// A consumer slower than the camera: after each collection it waits until the library has
// dropped a sample, so the numbers it sees jump (callback mode keeps the first sample after a
// collection, buffered mode the newest). Each number is still the camera's own count, and the
// frames skipped between collections are among those counted as dropped.
TEST_P(liveTiming, ASlowConsumerSeesTheGapsItLeft) {
    const bool callbackMode = GetParam();
    VirtualCamera camera = webcam();
    camera.framesPerSecond = 200;
    platform_testing::installCameras({camera});
    library = libtest::quietLibrary();
    library->setUseCallback(callbackMode);
    ASSERT_TRUE(library->setMode(0, 0, 0, 0, 0));
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));

    std::vector<unsigned char> frame(library->frameSize(0));
    std::vector<unsigned long> numbers;
    const int collections = 6;
    for (int k = 0; k < collections; ++k) {
        ASSERT_TRUE(library->GetPixels(0, frame.data(), false, false));
        long long time = 0;
        unsigned long number = 0;
        ASSERT_TRUE(library->frameTime(0, time, number));
        std::uint32_t counter = 0;
        ASSERT_TRUE(platform_testing::readFrameNumber(frame.data(), 320, 240, &counter));
        EXPECT_EQ(number, counter + 1) << "collection " << k;
        numbers.push_back(number);
        const unsigned long dropped = library->framesDropped(0);
        for (int attempt = 0; attempt < 2500 && library->framesDropped(0) == dropped; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GT(library->framesDropped(0), dropped)
            << "the camera went on after collection " << k;
    }
    unsigned long gaps = 0;
    for (size_t k = 1; k < numbers.size(); ++k) {
        ASSERT_GT(numbers[k], numbers[k - 1]);
        gaps += numbers[k] - numbers[k - 1] - 1;
    }
    // Callback mode: the sample dropped after collection k lies beyond k + 1, which waited.
    EXPECT_GE(gaps, callbackMode ? static_cast<unsigned long>(collections / 2 - 1)
                                 : static_cast<unsigned long>(collections - 1))
        << ::testing::PrintToString(numbers);
    EXPECT_GE(library->framesDropped(0), numbers.back() - collections)
        << ::testing::PrintToString(numbers);
}

INSTANTIATE_TEST_SUITE_P(DeliveryModes, liveTiming, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Callback" : "Buffered");
                         });

// Without an open device there is nothing to time or count.
TEST_F(liveTiming, NothingForADeviceThatIsNotOpen) {
    library = libtest::quietLibrary();
    long long time = -5;
    unsigned long number = 5;
    for (int deviceId : {-1, 0, MAX_DEVICES}) {
        EXPECT_FALSE(library->frameTime(deviceId, time, number));
        EXPECT_EQ(library->framesDropped(deviceId), 0u);
    }
    EXPECT_EQ(time, -5);
    EXPECT_EQ(number, 5u);
}

} // namespace
